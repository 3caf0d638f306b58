// SPDX-License-Identifier: MIT
// A line to the PLC over TCP: a serial device server that maps a TCP port onto an RS-485 line
// in raw mode ("tcp://HOST:PORT"). The frames are the same RTU (or record) frames as on a serial
// port, as bytes over one TCP connection (not the MBAP framing of Modbus TCP); the character
// timing of the serial side is the device server's business.
//
// TcpLine is only the byte line (LinePort): RtuLine drives it with the same time-outs,
// retries and reply matching as a serial port, and puts a reply together from as many TCP
// segments as it comes in. Qt Network carries it on POSIX systems, Winsock on Windows
// (tcp_line_winsock.cpp: the cross-built Qt has no Qt Network). Each open() is a new connection,
// so nothing a closed one delivered can reach a later request; a connection that fails or is
// closed by the other side is closed here and reported as failed, and the caller reopens it with
// back-off.
#pragma once

#include "line/line_port.h"

#include <QString>

#include <cstdint>
#include <memory>

class QTcpSocket;

namespace host {

// "tcp://HOST:PORT" (HOST may be "[v6-address]") -> host and port; false when `port` names no
// TCP line.
bool parseTcpPort(const QString& port, QString* host, int* tcpPort);
bool isTcpPort(const QString& port);

// The silence after a reply's last byte that ends a short reply over TCP unless --silence-ms
// says otherwise: a device server forwards a reply in pieces, with gaps far longer than the
// line's character times; a sender that waits for the acknowledgement of its first piece
// (Nagle) against a receiver that delays it holds the next piece back for up to 40 ms. A reply
// whose length is known ends the moment it is whole; this wait only ends a reply cut short.
constexpr qint64 kTcpReplySilenceUs = 50000;

class TcpLine : public LinePort {
public:
    // `url` is the "tcp://HOST:PORT" text.
    explicit TcpLine(const QString& url);
    ~TcpLine() override;

    bool open(QString* error) override;
    void close() override;
    bool isOpen() const override;
    bool write(const QByteArray& frame, qint64 giveUpUs) override;
    int read(qint64 waitUs, QByteArray* into) override;
    void flush() override;
    bool failed() const override { return lost_; }
    QString lastError() const override { return lastError_; }

private:
    void markLost(const QString& why);
    // True while the connection is there; marks it lost when Qt saw it end.
    bool usable();

    QString url_;
    QString host_;
    int port_ = 0;
#if defined(_WIN32)
    // A Winsock SOCKET (tcp_line_winsock.cpp), non-blocking; the header needs no winsock2.h.
    static constexpr std::uintptr_t kNoSocket = ~std::uintptr_t(0);
    std::uintptr_t socket_ = kNoSocket;
#else
    std::unique_ptr<QTcpSocket> socket_;
#endif
    bool lost_ = false;
    QString lastError_;
};

}  // namespace host
