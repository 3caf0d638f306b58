/*
 * Sends one request frame at a time over a TCP connection and gathers its reply, blocking the
 * caller in socket waits. open() must succeed first; exchange() then takes leftover input off the
 * socket, writes the frame and feeds incoming chunks to a ReplyCollector until that ends the
 * reply. A failure during an exchange goes through markLost(), which sets lost_ and destroys the
 * socket, so code that has called readAvailable() must test lost_ before it touches socket_ again.
 * lost_ stays set until the next open().
 */
#include "tcp_line.h"

#include <QTcpSocket>

#include <algorithm>

namespace host {

namespace {

constexpr qint64 kDefaultReplySilenceUs = 20000;
constexpr int kConnectTimeoutMs = 3000;

}  // namespace

bool parseTcpPort(const QString& port, QString* host, int* tcpPort) {
    static const QString scheme = QStringLiteral("tcp://");
    if (!port.startsWith(scheme)) return false;
    const QString rest = port.mid(scheme.size());
    const int colon = rest.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    bool ok = false;
    const int p = rest.mid(colon + 1).toInt(&ok);
    if (!ok || p < 1 || p > 65535) return false;
    QString h = rest.left(colon);
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) h = h.mid(1, h.size() - 2);
    if (h.isEmpty()) return false;
    *host = h;
    *tcpPort = p;
    return true;
}

TcpLine::TcpLine(const SerialSettings& settings)
    : settings_(settings),
      replySilenceUs_(settings.silenceUs >= 1000 ? settings.silenceUs : kDefaultReplySilenceUs) {
    // The result is not checked here: a refused text leaves port_ at 0, which open() turns into an
    // error.
    parseTcpPort(settings.portName, &host_, &port_);
    clock_.start();
}

TcpLine::~TcpLine() { close(); }

bool TcpLine::isOpen() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState && !lost_; }

void TcpLine::close() {
    if (!socket_) return;
    socket_->abort();
    socket_.reset();
}

bool TcpLine::open(QString* error) {
    close();
    lost_ = false;
    if (port_ == 0) {
        *error = QStringLiteral("%1: not a tcp://HOST:PORT line").arg(settings_.portName);
        return false;
    }
    // A new connection each time: nothing of an earlier one can reach a later request.
    socket_.reset(new QTcpSocket);
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_->connectToHost(host_, static_cast<quint16>(port_));
    if (!socket_->waitForConnected(kConnectTimeoutMs)) {
        lastError_ = QStringLiteral("%1: cannot connect: %2").arg(settings_.portName, socket_->errorString());
        *error = lastError_;
        close();
        return false;
    }
    return true;
}

void TcpLine::markLost(const QString& why) {
    lost_ = true;
    lastError_ = QStringLiteral("%1: connection lost: %2").arg(settings_.portName, why);
    close();
}

QByteArray TcpLine::readAvailable() {
    QByteArray out;
    if (!socket_) return out;
    socket_->waitForReadyRead(0);
    out = socket_->readAll();
    // The state is tested after the read, so bytes that arrived ahead of a close are still
    // returned, with lost_ set.
    if (socket_->state() != QAbstractSocket::ConnectedState) markLost(socket_->errorString());
    return out;
}

Exchange TcpLine::exchange(const QByteArray& frame, int expectedLength) {
    Exchange ex;
    if (!isOpen()) {
        // A line that was never opened is not reported as lost.
        ex.portLost = lost_;
        return ex;
    }
    ex.stale = readAvailable();  // a late reply to an earlier request
    if (lost_) {
        ex.stale.clear();
        ex.portLost = true;
        return ex;
    }
    if (socket_->write(frame) != frame.size() || !socket_->waitForBytesWritten(settings_.timeoutMs)) {
        markLost(socket_ ? socket_->errorString() : QStringLiteral("write failed"));
        ex.portLost = true;
        return ex;  // not sent: the caller sends it again once the line is back
    }
    ex.sent = true;
    const qint64 sentAt = nowUs();
    if (expectedLength == 0) {
        ex.broadcast = true;
        // The device server sends the frame on; wait the turnaround time and drop what comes.
        const qint64 until = sentAt + qint64(settings_.turnaroundMs) * 1000;
        while (!lost_ && nowUs() < until) {
            // The wait is at least 1 ms: 400 us left would divide down to 0 and spin, and a
            // negative wait would block without limit in Qt.
            socket_->waitForReadyRead(static_cast<int>(std::max<qint64>(1, (until - nowUs()) / 1000)));
            ex.surplus += readAvailable();
        }
        ex.end = ReplyEnd::Complete;
        ex.portLost = lost_;
        return ex;
    }

    ReplyCollector::Timing timing;
    timing.timeoutUs = qint64(settings_.timeoutMs) * 1000;
    timing.silenceUs = replySilenceUs_;
    timing.capUs = timing.timeoutUs + replySilenceUs_;
    ReplyShape shape;
    shape.request = frame;
    shape.expectedLength = expectedLength;
    ReplyCollector collector(shape, EchoState::NoEcho, sentAt, timing);
    for (;;) {
        const qint64 now = nowUs();
        if (collector.check(now) != ReplyEnd::Pending) break;
        // Rounded up so that the wait does not end just short of the collector's deadline: 20001
        // us becomes 21 ms.
        const int waitMs = static_cast<int>(std::max<qint64>(1, (collector.waitUs(now) + 999) / 1000));
        if (!socket_->bytesAvailable()) socket_->waitForReadyRead(waitMs);
        const QByteArray chunk = readAvailable();
        // Fed before lost_ is tested, since the last chunk may complete the reply although the
        // connection closed behind it.
        if (!chunk.isEmpty()) collector.feed(chunk, nowUs());
        if (lost_) break;
    }
    ex.end = collector.check(nowUs());
    if (lost_) {
        ex.portLost = true;
        // The connection closed under the reply: what it delivered of an unfinished reply does
        // not count. A reply that was whole before the close is handed on.
        if (ex.end != ReplyEnd::Complete) {
            ex.end = ReplyEnd::Timeout;
            return ex;
        }
    }
    ex.reply = collector.reply();
    ex.surplus = collector.surplus();
    return ex;
}

}  // namespace host
