// SPDX-License-Identifier: MIT
#include "line/port_factory.h"

#if defined(_WIN32)
#    include "line/win32_serial_line.h"
#else
#    include "line/serial_port_line.h"
#endif
#if defined(NT_HOST_TCP)
#    include "line/tcp_line.h"
#endif

namespace host {

std::unique_ptr<LinePort> makeLinePort(LineSettings* settings, QString* error) {
    if (settings->portName.startsWith(QLatin1String("tcp://"))) {
#if defined(NT_HOST_TCP)
        QString tcpHost;
        int tcpPort = 0;
        if (!parseTcpPort(settings->portName, &tcpHost, &tcpPort)) {
            *error = QStringLiteral("a line over TCP is tcp://HOST:PORT");
            return nullptr;
        }
        if (settings->replySilenceUs < 0)
            settings->replySilenceUs =
                settings->silenceUs >= 0 ? settings->silenceUs : kTcpReplySilenceUs;
        settings->silenceUs = 0;
        return std::make_unique<TcpLine>(settings->portName);
#else
        *error = QStringLiteral("this tessal-host was built without lines over TCP");
        return nullptr;
#endif
    }
    return makeSerialPort(settings->portName, settings->format);
}

std::unique_ptr<LinePort> makeSerialPort(const QString& name, const LineFormat& format) {
#if defined(_WIN32)
    return std::make_unique<Win32SerialLine>(name, format);
#else
    return std::make_unique<SerialPortLine>(name, format);
#endif
}

RtuLine::RtuLine(const LineSettings& settings)
    : RtuLine(settings, makeSerialPort(settings.portName, settings.format)) {}

}  // namespace host
