// The serial line to the PLC: a QSerialPort driven with Modbus RTU frame timing.
//
// One exchange = keep the inter-frame silence, send the request, collect its reply:
// - before sending, the line must have been silent for the inter-frame time; stray bytes (a late
//   reply to an earlier request, noise) are read and dropped, and restart that silence;
// - the reply ends at the expected length, else at a silence after its last byte, else at the
//   time-out (ReplyCollector);
// - a request that expects no reply (broadcast to station 0) waits for none and keeps the
//   turnaround delay instead, so that slow slaves are done with it before the next request;
// - with echo discarding, the local echo of a 2-wire RS-485 adapter is dropped first;
// - a failing port (adapter unplugged) is closed and reported as lost; the caller reopens it.
#pragma once

#include "frame_timing.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QString>

namespace host {

struct SerialSettings {
    QString portName;
    LineFormat format;
    int timeoutMs = 300;
    qint64 silenceUs = 0;  // 0: the default for the line format
    int turnaroundMs = 100;
    bool echo = false;
};

struct Exchange {
    bool sent = false;        // the whole frame was handed to the port
    bool portLost = false;    // the port failed; it is closed now
    bool broadcast = false;   // no reply was expected
    QByteArray reply;         // what to hand to the driver
    ReplyEnd end = ReplyEnd::Timeout;
    int echoBytes = 0;        // local echo bytes dropped
    bool echoMismatch = false;
    QByteArray stale;         // bytes dropped before sending
    QByteArray surplus;       // bytes that came after the expected reply, dropped
};

class SerialLine {
public:
    explicit SerialLine(const SerialSettings& settings);

    bool open(QString* error);
    void close();
    bool isOpen() const { return port_.isOpen(); }
    // Sends `frame` and collects the reply of `expectedLength` bytes (0: none expected;
    // -1: any length).
    Exchange exchange(const QByteArray& frame, int expectedLength);

    qint64 silenceUs() const { return silenceUs_; }
    const SerialSettings& settings() const { return settings_; }
    QString lastError() const { return lastError_; }

private:
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }
    // Waits up to `ms` for bytes; false on time-out or when the port failed (then lost_ is set).
    bool waitForBytes(int ms);
    void markLost();
    void keepInterFrameSilence(Exchange* ex);
    void drainUntil(qint64 untilUs, QByteArray* into);

    SerialSettings settings_;
    qint64 silenceUs_;
    QSerialPort port_;
    QElapsedTimer clock_;
    qint64 lineQuietSinceUs_ = 0;
    bool lost_ = false;
    QString lastError_;
};

}  // namespace host
