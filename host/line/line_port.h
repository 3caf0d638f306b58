// SPDX-License-Identifier: MIT
// The byte line to the PLC, as the exchange logic (RtuLine) sees it: open, write, read with
// a deadline, flush. The serial port is one implementation (SerialPortLine); a network line can
// be another.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace host {

class LinePort {
public:
    virtual ~LinePort() = default;

    virtual bool open(QString* error) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Hands all of `frame` to the line, waiting up to `giveUpUs` for it to take the bytes. False
    // when the line failed (then failed() is true and it is closed).
    virtual bool write(const QByteArray& frame, qint64 giveUpUs) = 0;
    // Waits up to `waitUs` for bytes and appends all there are to *into. Returns the number
    // appended: 0 on time-out, on a wake-up (woken() is then true) or when the line failed.
    virtual int read(qint64 waitUs, QByteArray* into) = 0;
    // Drops whatever waits in the buffers in both directions.
    virtual void flush() = 0;

    virtual bool failed() const = 0;
    virtual QString lastError() const = 0;

    // A descriptor whose readability ends every wait at once (a stop request); -1: none.
    void setWakeFd(int fd) { wakeFd_ = fd; }
    // Asked between the slices of a wait where there is no descriptor to wake it: true ends
    // the wait as a wake-up does.
    void setStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }
    bool woken() const { return woken_; }

protected:
    bool stopAsked() const { return stopCheck_ && stopCheck_(); }
    int wakeFd_ = -1;
    std::function<bool()> stopCheck_;
    bool woken_ = false;
};

}  // namespace host
