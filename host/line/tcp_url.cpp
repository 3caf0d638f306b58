// SPDX-License-Identifier: MIT
// The "tcp://HOST:PORT" text of a line over TCP, for every TcpLine (Qt Network or Winsock).
#include "line/tcp_line.h"

namespace host {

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

bool isTcpPort(const QString& port) { return port.startsWith(QLatin1String("tcp://")); }

}  // namespace host
