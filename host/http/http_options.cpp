// SPDX-License-Identifier: MIT
#include "http/http_options.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>

namespace host {
namespace http {

// Turns the page's option texts into values and judges addresses, tokens and Host and Origin
// headers, as free functions that share no state. The functions that read or check options return
// false with *error filled, and the parsers leave their other outputs untouched then. Both header
// rules rest on parseHostHeader(), so names are compared in lower case and a port left out counts
// as 80.
bool parseHttpAddress(const QString& text, QString* address, int* port, QString* error) {
    QString host = QStringLiteral("127.0.0.1");
    QString portText = text.trimmed();
    // The last colon splits address from port: "[::1]:8080" gives "[::1]" and "8080". Without a
    // colon the whole text is the port and the address stays 127.0.0.1.
    const int colon = portText.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = portText.left(colon);
        portText = portText.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        else if (host.contains(QLatin1Char(':')))
            host.clear();  // an IPv6 address needs its brackets
        // "::1:8080" arrives here with its host cleared and is refused, as is ":8080", which has
        // nothing before the colon.
        if (host.isEmpty() || QHostAddress(host).isNull()) {
            *error = QStringLiteral(
                         "--http %1: the address must be an IP address such as "
                         "127.0.0.1, [::1] or 0.0.0.0, then :PORT")
                         .arg(text);
            return false;
        }
    }
    bool ok = false;
    const int p = portText.toInt(&ok);
    if (!ok || p < 0 || p > 65535) {
        *error = QStringLiteral("--http %1: the port must be a number 0..65535").arg(text);
        return false;
    }
    *address = QHostAddress(host).toString();
    *port = p;
    return true;
}

bool isLoopbackAddress(const QString& address) { return QHostAddress(address).isLoopback(); }

bool readTokenFile(const QString& path, QByteArray* token, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--http-token-file %1: %2").arg(path, f.errorString());
        return false;
    }
    // At most 4096 bytes are read; trimming also drops the '\r' of a file with CRLF line ends.
    const QByteArray first = f.read(4096).split('\n').value(0).trimmed();
    if (first.isEmpty()) {
        *error = QStringLiteral("--http-token-file %1: the first line holds no token").arg(path);
        return false;
    }
    *token = first;
    return true;
}

bool checkHttpOptions(const HttpOptions& o, QString* error) {
    // Without a token sameToken() refuses everything, so reads that need one could not be answered
    // at all.
    if (o.token.isEmpty() && o.tokenForReads) {
        *error = QStringLiteral("reads from the page need --http-token-file");
        return false;
    }
    if (o.token.isEmpty() && !isLoopbackAddress(o.address)) {
        *error = QStringLiteral(
                     "--http %1: an address other than loopback needs "
                     "--http-token-file")
                     .arg(o.address);
        return false;
    }
    if (o.token.isEmpty() && o.writes) {
        *error = QStringLiteral("--http-writes on needs --http-token-file");
        return false;
    }
    return true;
}

bool sameToken(const QByteArray& a, const QByteArray& b) {
    // Digests of equal length, compared without an early exit.
    const QByteArray da = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray db = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (int i = 0; i < da.size(); ++i) diff |= uchar(da[i]) ^ uchar(db[i]);
    // Two empty texts have equal digests; the second test keeps an empty token from matching when
    // none is configured.
    return diff == 0 && !a.isEmpty();
}

bool parseHostHeader(const QByteArray& text, QString* name, int* port) {
    // A registered name or IPv4 address, or an IPv6 address in brackets; then :PORT or nothing.
    static const QRegularExpression re(
        QStringLiteral(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._~-]+)(?::([0-9]{1,5}))?$)"));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(text));
    if (!m.hasMatch()) return false;
    // The name keeps its brackets: "[::1]:8080" gives "[::1]" and 8080, the form
    // loopbackHostServed() compares with.
    const int p = m.captured(2).isEmpty() ? 80 : m.captured(2).toInt();
    // Five digits can reach 99999, so the range still has to be checked.
    if (p < 1 || p > 65535) return false;
    *name = m.captured(1).toLower();
    *port = p;
    return true;
}

bool loopbackHostServed(const QByteArray& hostHeader, int port) {
    QString name;
    int p = 0;
    if (!parseHostHeader(hostHeader, &name, &p) || p != port) return false;
    return name == QLatin1String("127.0.0.1") || name == QLatin1String("localhost") ||
           name == QLatin1String("[::1]");
}

bool sameOrigin(const QByteArray& origin, const QByteArray& hostHeader) {
    static const QByteArray kScheme = "http://";
    if (!origin.startsWith(kScheme)) return false;
    QString originName, hostName;
    int originPort = 0, hostPort = 0;
    return parseHostHeader(origin.mid(kScheme.size()), &originName, &originPort) &&
           parseHostHeader(hostHeader, &hostName, &hostPort) && originName == hostName &&
           originPort == hostPort;
}

}  // namespace http
}  // namespace host
