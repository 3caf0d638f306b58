// SPDX-License-Identifier: MIT
// The serial example's line: Modbus RTU frames on a serial port through Qt SerialPort, with the
// timing RTU asks of a master. Between frames the line stays silent for 3.5 character times (at
// least 1.75 ms above 19200 baud). A reply ends the moment `replyLength` bytes have come; one that
// stops short, or one of any length (`replyLength` -1), ends when the line has been silent for
// that long after its last byte; nothing at all ends at the time-out. A broadcast (`replyLength`
// 0) gets no reply: the line then waits the turnaround time, so that slow stations have executed
// it before the next request.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QString>
#include <QThread>

#include <algorithm>
#include <cmath>

class SerialLine {
public:
    // `name`: /dev/ttyUSB0, COM3, or a link to a pseudo-terminal; 8 data bits, 1 stop bit.
    bool open(const QString& name, qint32 baud, QSerialPort::Parity parity) {
        port_.setPortName(name);
        if (!port_.open(QIODevice::ReadWrite)) return false;
        if (!port_.setBaudRate(baud) || !port_.setDataBits(QSerialPort::Data8) ||
            !port_.setParity(parity) || !port_.setStopBits(QSerialPort::OneStop) ||
            !port_.setFlowControl(QSerialPort::NoFlowControl))
            return false;
        // A character is 11 bits on the line: start, 8 data, parity or a second stop bit, stop.
        const double characterMs = 11000.0 / baud;
        silenceMs_ = baud > 19200 ? 2 : std::max(1, int(std::ceil(3.5 * characterMs)));
        characterMs_ = characterMs;
        sinceLastByte_.start();
        return true;
    }

    // Sends a request and collects its reply (see above); an empty reply when nothing came.
    QByteArray exchange(const QByteArray& frame, int replyLength, int timeoutMs = 500) {
        // Bytes that came after the last exchange ended are a late reply to an earlier request:
        // they are no reply to this one.
        while (port_.waitForReadyRead(0)) port_.readAll();
        port_.readAll();
        const qint64 quiet = silenceMs_ - sinceLastByte_.elapsed();
        if (quiet > 0) QThread::msleep(quiet);

        port_.write(frame);
        const int sendMs = int(std::ceil(frame.size() * characterMs_));
        if (!port_.waitForBytesWritten(sendMs + timeoutMs)) return QByteArray();
        sinceLastByte_.restart();
        if (replyLength == 0) {
            QThread::msleep(kTurnaroundMs);
            return QByteArray();
        }
        QByteArray reply;
        QElapsedTimer waited;
        waited.start();
        while (replyLength < 0 || reply.size() < replyLength) {
            // Before the first byte: the rest of the time-out; after it: the silence that ends
            // a reply.
            const qint64 wait = reply.isEmpty() ? timeoutMs - waited.elapsed() : silenceMs_;
            if (wait <= 0 || !port_.waitForReadyRead(int(wait))) break;
            reply += port_.readAll();
            sinceLastByte_.restart();
        }
        return reply;
    }

private:
    static constexpr int kTurnaroundMs = 100;
    QSerialPort port_;
    double characterMs_ = 0;
    int silenceMs_ = 2;
    QElapsedTimer sinceLastByte_;
};
