// A line to the PLC over TCP: a serial device server that maps a TCP port onto an RS-485 line
// in raw mode ("tcp://HOST:PORT"). The frames are the same RTU (or record) frames as on a serial
// port, as bytes over one TCP connection (not the MBAP framing of Modbus TCP); the character
// timing of the serial side is the device server's business.
//
// The operations are those of SerialLine, so that the polling loop can drive either:
// - before sending, bytes that came after the last exchange (a late reply) are dropped;
// - the reply ends the moment the expected number of bytes is in (put together from as many TCP
//   segments as it came in), else at a silence of the reply-silence time after its last byte
//   (a short or exception reply), else at the time-out from the end of the send;
// - a connection that fails or is closed by the other side is closed here and reported as lost,
//   with what it had delivered of the current reply dropped: bytes of a closed connection never
//   count for a request; the caller reopens (a new connection) with back-off.
#pragma once

#include "serial_line.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <memory>

class QTcpSocket;

namespace host {

// "tcp://HOST:PORT" -> host and port; false when `port` names no TCP line.
bool parseTcpPort(const QString& port, QString* host, int* tcpPort);

class TcpLine {
public:
    // `settings.portName` is the "tcp://HOST:PORT" text; timeoutMs the reply time-out;
    // silenceUs the silence that ends a short reply (below 1 ms: the default of 20 ms).
    explicit TcpLine(const SerialSettings& settings);
    ~TcpLine();

    bool open(QString* error);
    void close();
    bool isOpen() const;
    Exchange exchange(const QByteArray& frame, int expectedLength);

    qint64 silenceUs() const { return 0; }  // no gap is kept between frames
    qint64 replySilenceUs() const { return replySilenceUs_; }
    const SerialSettings& settings() const { return settings_; }
    QString lastError() const { return lastError_; }

private:
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }
    void markLost(const QString& why);
    // Reads what the connection holds now, without waiting.
    QByteArray readAvailable();

    SerialSettings settings_;
    QString host_;
    int port_ = 0;
    qint64 replySilenceUs_;
    std::unique_ptr<QTcpSocket> socket_;
    QElapsedTimer clock_;
    bool lost_ = false;
    QString lastError_;
};

}  // namespace host
