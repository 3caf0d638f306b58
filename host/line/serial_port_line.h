// SPDX-License-Identifier: MIT
// LinePort on a serial device (QSerialPort). Where the system offers it, the port's descriptor
// is waited on with ppoll to the microsecond and read and written directly, without Qt's
// buffers; elsewhere Qt's port waits in whole milliseconds are used.
#pragma once

#include "line/frame_timing.h"
#include "line/line_port.h"

#include <QElapsedTimer>
#include <QSerialPort>

namespace host {

class SerialPortLine : public LinePort {
public:
    SerialPortLine(const QString& portName, const LineFormat& format);

    bool open(QString* error) override;
    void close() override;
    bool isOpen() const override { return port_.isOpen(); }
    bool write(const QByteArray& frame, qint64 giveUpUs) override;
    int read(qint64 waitUs, QByteArray* into) override;
    void flush() override;
    bool failed() const override { return lost_; }
    QString lastError() const override { return lastError_; }

private:
    // Closes the port as failed; `err` is the system's error number (0: not known).
    void markLost(int err);

    QString portName_;
    LineFormat format_;
    QSerialPort port_;
    QElapsedTimer clock_;
    bool lost_ = false;
    QString lastError_;
};

}  // namespace host
