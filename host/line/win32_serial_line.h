// SPDX-License-Identifier: MIT
// LinePort on a Windows COM port through the Win32 comm API (CreateFileW, SetCommState,
// SetCommTimeouts, ReadFile/WriteFile, PurgeComm). The port's own time-outs give the read with a
// deadline; they count whole milliseconds. A wait goes in slices of at most 50 ms, and a stop
// request ends it between two of them.
#pragma once

#include "line/frame_timing.h"
#include "line/line_port.h"

#include <QString>

namespace host {

class Win32SerialLine : public LinePort {
public:
    // `portName`: "COM7", "com12" or a device path such as "\\.\COM7".
    Win32SerialLine(const QString& portName, const LineFormat& format);
    ~Win32SerialLine() override;
    Win32SerialLine(const Win32SerialLine&) = delete;
    Win32SerialLine& operator=(const Win32SerialLine&) = delete;

    bool open(QString* error) override;
    void close() override;
    bool isOpen() const override { return handle_ != nullptr; }
    bool write(const QByteArray& frame, qint64 giveUpUs) override;
    int read(qint64 waitUs, QByteArray* into) override;
    void flush() override;
    bool failed() const override { return lost_; }
    QString lastError() const override { return lastError_; }

    // The device path that open() uses for a port name ("COM7" -> "\\.\COM7").
    static QString devicePath(const QString& portName);

private:
    // Read and write time-outs in milliseconds, set on the port only when they change.
    // readMs 0: a read returns at once with what there is.
    bool setTimeouts(unsigned long readMs, unsigned long writeMs);
    // Closes the port as failed; `err` is the system's error code (0: not known).
    void markLost(unsigned long err);

    QString portName_;
    LineFormat format_;
    void* handle_ = nullptr;  // HANDLE; nullptr while closed
    unsigned long readMs_ = 0;
    unsigned long writeMs_ = 0;
    bool timeoutsSet_ = false;
    bool lost_ = false;
    QString lastError_;
};

}  // namespace host
