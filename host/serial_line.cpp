#include "serial_line.h"

#include <QFileInfo>

namespace host {

namespace {

QSerialPort::Parity toQt(char parity) {
    switch (parity) {
    case 'E': return QSerialPort::EvenParity;
    case 'O': return QSerialPort::OddParity;
    default: return QSerialPort::NoParity;
    }
}

// Bytes no reply can exceed: a Modbus RTU frame is at most 256 bytes; record-frame replies are
// no longer.
constexpr int kMaxFrameBytes = 256;

}  // namespace

SerialLine::SerialLine(const SerialSettings& settings)
    : settings_(settings),
      silenceUs_(settings.silenceUs > 0 ? settings.silenceUs : defaultSilenceUs(settings.format)) {
    clock_.start();
}

bool SerialLine::open(QString* error) {
    if (port_.isOpen()) port_.close();
    lost_ = false;
    // QSerialPort takes a name without a directory as one under /dev; a relative path that
    // names an existing file (a symlink to a pseudo-terminal, say) is meant as that file.
    QString name = settings_.portName;
    const QFileInfo info(name);
    if (!name.startsWith(QLatin1Char('/')) && info.exists()) name = info.absoluteFilePath();
    port_.setPortName(name);
    port_.setBaudRate(settings_.format.baud);
    port_.setDataBits(settings_.format.dataBits == 7 ? QSerialPort::Data7 : QSerialPort::Data8);
    port_.setParity(toQt(settings_.format.parity));
    port_.setStopBits(settings_.format.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    if (!port_.open(QIODevice::ReadWrite)) {
        lastError_ = QStringLiteral("cannot open %1: %2").arg(settings_.portName, port_.errorString());
        if (error) *error = lastError_;
        return false;
    }
    port_.clear(QSerialPort::AllDirections);
    lineQuietSinceUs_ = nowUs();
    return true;
}

void SerialLine::close() {
    if (port_.isOpen()) port_.close();
}

void SerialLine::markLost() {
    lost_ = true;
    QString what;
    switch (port_.error()) {
    case QSerialPort::ResourceError: what = QStringLiteral("the device went away (unplugged?)"); break;
    case QSerialPort::ReadError: what = QStringLiteral("reading failed"); break;
    case QSerialPort::WriteError: what = QStringLiteral("writing failed"); break;
    case QSerialPort::PermissionError: what = QStringLiteral("permission denied"); break;
    case QSerialPort::DeviceNotFoundError: what = QStringLiteral("no such device"); break;
    default: what = QStringLiteral("it takes no more data"); break;
    }
    const QString detail = port_.errorString();
    if (!detail.isEmpty() && detail != QLatin1String("Unknown error") &&
        detail != QLatin1String("No error"))
        what += QStringLiteral(" (%1)").arg(detail);
    lastError_ = QStringLiteral("port %1 failed: %2").arg(settings_.portName, what);
    port_.close();
}

bool SerialLine::waitForBytes(int ms) {
    if (!port_.isOpen()) return false;
    if (port_.bytesAvailable() > 0) return true;
    port_.clearError();
    if (port_.waitForReadyRead(ms)) return true;
    const QSerialPort::SerialPortError e = port_.error();
    if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError) markLost();
    return false;
}

void SerialLine::drainUntil(qint64 untilUs, QByteArray* into) {
    for (;;) {
        const qint64 left = untilUs - nowUs();
        if (left <= 0 || lost_) return;
        if (waitForBytes(waitMs(left))) {
            const QByteArray got = port_.readAll();
            if (into) into->append(got);
        }
    }
}

void SerialLine::keepInterFrameSilence(Exchange* ex) {
    // Stray bytes restart the silence, but a line that never goes quiet must not hold the
    // request back for ever: after one time-out it is sent anyway.
    const qint64 giveUpUs = nowUs() + qint64(settings_.timeoutMs) * 1000;
    // Bytes may wait in the system's buffer that the port has not fetched yet: look first.
    while (waitForBytes(0)) {
        ex->stale.append(port_.readAll());
        lineQuietSinceUs_ = nowUs();
        if (nowUs() >= giveUpUs) break;
    }
    for (;;) {
        const qint64 now = nowUs();
        const qint64 left = lineQuietSinceUs_ + silenceUs_ - now;
        if (left <= 0 || now >= giveUpUs || lost_) return;
        if (waitForBytes(waitMs(left))) {
            ex->stale.append(port_.readAll());
            lineQuietSinceUs_ = nowUs();
        }
    }
}

Exchange SerialLine::exchange(const QByteArray& frame, int expectedLength) {
    Exchange ex;
    if (!port_.isOpen()) return ex;
    keepInterFrameSilence(&ex);
    if (lost_) {
        ex.portLost = true;
        return ex;
    }

    const qint64 writeStart = nowUs();
    const qint64 written = port_.write(frame);
    const int writeWaitMs = waitMs(transmitTimeUs(frame.size(), settings_.format)) + 1000;
    while (written == frame.size() && port_.bytesToWrite() > 0) {
        port_.clearError();
        if (!port_.waitForBytesWritten(writeWaitMs)) break;
    }
    if (written != frame.size() || port_.bytesToWrite() > 0) {
        // A port that takes no bytes is as good as gone: close it, so that it is reopened.
        markLost();
        ex.portLost = true;
        return ex;  // not sent: the caller sends it again once the port is back
    }
    ex.sent = true;
    // The port takes the bytes at once; they are on the line until their transmit time is over.
    const qint64 lineFree = std::max(writeStart + transmitTimeUs(frame.size(), settings_.format),
                                     nowUs());

    if (expectedLength == 0) {
        // Broadcast: nothing answers. Keep the turnaround delay, dropping the echo and anything
        // else that turns up meanwhile.
        ex.broadcast = true;
        QByteArray dropped;
        drainUntil(lineFree + qint64(settings_.turnaroundMs) * 1000, &dropped);
        ex.echoBytes = settings_.echo ? std::min<int>(dropped.size(), frame.size()) : 0;
        if (dropped.size() > ex.echoBytes) ex.surplus = dropped.mid(ex.echoBytes);
        ex.end = ReplyEnd::Complete;
        ex.portLost = lost_;
        lineQuietSinceUs_ = nowUs();
        return ex;
    }

    ReplyCollector::Timing timing;
    timing.timeoutUs = qint64(settings_.timeoutMs) * 1000;
    timing.silenceUs = silenceUs_;
    timing.capUs = transmitTimeUs(2 * kMaxFrameBytes, settings_.format);
    ReplyCollector collector(frame, expectedLength, settings_.echo, lineFree, timing);
    for (;;) {
        const qint64 now = nowUs();
        if (collector.check(now) != ReplyEnd::Pending) break;
        if (waitForBytes(waitMs(collector.waitUs(now)))) {
            collector.feed(port_.readAll(), nowUs());
        } else if (lost_) {
            collector.check(nowUs());
            break;
        }
    }
    ex.end = collector.check(nowUs());
    if (ex.end == ReplyEnd::Pending) ex.end = ReplyEnd::Timeout;  // the port failed meanwhile
    ex.reply = collector.reply();
    ex.surplus = collector.surplus();
    ex.echoBytes = collector.echoBytes();
    ex.echoMismatch = collector.echoMismatch();
    ex.portLost = lost_;
    lineQuietSinceUs_ = std::max(collector.lastByteUs(), lineFree);
    if (!ex.surplus.isEmpty()) lineQuietSinceUs_ = nowUs();
    return ex;
}

}  // namespace host
