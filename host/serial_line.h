// The serial line to the PLC: a QSerialPort driven with Modbus RTU frame timing.
//
// One exchange = keep the inter-frame silence, send the request, collect its reply:
// - before sending, the line must have been silent for the inter-frame time since the last byte
//   received (or since the end of the last request when nothing answered); stray bytes (a late
//   reply to an earlier request, noise) are read and dropped, and restart that silence;
// - the reply ends the moment the expected number of bytes is in, else at a silence after its
//   last byte, else at the time-out counted from the end of the request's transmit time
//   (ReplyCollector);
// - a request that expects no reply (broadcast to station 0) waits for none and keeps the
//   turnaround delay instead, so that slow slaves are done with it before the next request;
// - with echo discarding, the local echo of a 2-wire RS-485 adapter is dropped first;
// - a failing port (adapter unplugged) is closed and reported as lost; the caller reopens it.
//
// Waits are exact to the microsecond (ppoll on the port's descriptor, which is then read and
// written directly, without Qt's buffers); where the system has no such wait, Qt's port waits in
// whole milliseconds are used.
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
    // Inter-frame silence: below 0 the default for the line format; 0 keeps no gap between
    // frames (a short reply then ends after the inter-character limit).
    qint64 silenceUs = -1;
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

    // The gap kept between frames, and the silence after the last byte that ends a short reply.
    qint64 silenceUs() const { return gapUs_; }
    qint64 replySilenceUs() const { return replySilenceUs_; }
    const SerialSettings& settings() const { return settings_; }
    QString lastError() const { return lastError_; }

private:
    qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }
    // Waits up to `us` microseconds for bytes and appends all the port holds to *into. Returns
    // the number of bytes read: 0 on time-out, or when the port failed (then lost_ is set).
    int receive(qint64 us, QByteArray* into);
    // Hands the whole frame to the port; false when the port failed (then lost_ is set).
    bool send(const QByteArray& frame);
    // Closes the port as failed; `err` is the system's error number (0: not known).
    void markLost(int err);
    void keepInterFrameSilence(Exchange* ex);
    void drainUntil(qint64 untilUs, QByteArray* into);

    SerialSettings settings_;
    qint64 gapUs_;
    qint64 replySilenceUs_;
    QSerialPort port_;
    QElapsedTimer clock_;
    qint64 lineQuietSinceUs_ = 0;
    // The last exchange ended with its whole reply and nothing after it: without an inter-frame
    // gap to keep, nothing is expected on the line before the next request.
    bool lastExchangeClean_ = false;
    bool lost_ = false;
    QString lastError_;
};

}  // namespace host
