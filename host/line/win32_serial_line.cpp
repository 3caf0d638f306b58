// SPDX-License-Identifier: MIT
#include "line/win32_serial_line.h"

#include <QElapsedTimer>

#include <algorithm>

#ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#    define NOMINMAX
#endif
#include <windows.h>

namespace host {

namespace {

// The longest single wait on the port: a stop request is seen between two of them.
constexpr int kStopSliceMs = 50;

HANDLE asHandle(void* h) { return static_cast<HANDLE>(h); }

BYTE parityOf(char parity) {
    switch (parity) {
    case 'E': return EVENPARITY;
    case 'O': return ODDPARITY;
    default: return NOPARITY;
    }
}

QString systemMessage(DWORD err) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString s = n ? QString::fromWCharArray(text, static_cast<int>(n)).trimmed()
                  : QStringLiteral("error %1").arg(err);
    if (text) LocalFree(text);
    return s;
}

}  // namespace

Win32SerialLine::Win32SerialLine(const QString& portName, const LineFormat& format)
    : portName_(portName), format_(format) {}

Win32SerialLine::~Win32SerialLine() { close(); }

QString Win32SerialLine::devicePath(const QString& portName) {
    if (portName.startsWith(QLatin1String("\\\\"))) return portName;
    // COM10 and above open only through the device namespace; COM1 to COM9 open either way.
    return QStringLiteral("\\\\.\\") + portName;
}

bool Win32SerialLine::open(QString* error) {
    close();
    lost_ = false;
    woken_ = false;
    timeoutsSet_ = false;
    auto fail = [&](const QString& what) {
        lastError_ = QStringLiteral("cannot open %1: %2").arg(portName_, what);
        if (error) *error = lastError_;
        close();
        return false;
    };
    const std::wstring path = devicePath(portName_).toStdWString();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return fail(QStringLiteral("no such port"));
        case ERROR_ACCESS_DENIED: return fail(QStringLiteral("in use or permission denied"));
        default: return fail(systemMessage(err));
        }
    }
    handle_ = h;

    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        return fail(QStringLiteral("not a serial port (%1)").arg(systemMessage(GetLastError())));
    dcb.BaudRate = static_cast<DWORD>(format_.baud);
    dcb.ByteSize = static_cast<BYTE>(format_.dataBits == 7 ? 7 : 8);
    dcb.Parity = parityOf(format_.parity);
    dcb.StopBits = format_.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = dcb.Parity != NOPARITY;
    // No flow control of any kind; DTR and RTS on, as adapters that draw power from them expect.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;  // a zero byte is data
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb))
        return fail(QStringLiteral("the line settings are refused (%1)")
                        .arg(systemMessage(GetLastError())));
    if (!setTimeouts(0, 1000)) return fail(systemMessage(GetLastError()));
    flush();
    return true;
}

void Win32SerialLine::close() {
    if (handle_) CloseHandle(asHandle(handle_));
    handle_ = nullptr;
}

void Win32SerialLine::flush() {
    if (handle_)
        PurgeComm(asHandle(handle_), PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
}

bool Win32SerialLine::setTimeouts(unsigned long readMs, unsigned long writeMs) {
    if (timeoutsSet_ && readMs == readMs_ && writeMs == writeMs_) return true;
    COMMTIMEOUTS t;
    ZeroMemory(&t, sizeof t);
    // MAXDWORD, MAXDWORD, n: a read returns at once with the bytes there are, else with the first
    // bytes that arrive within n ms, else empty after n ms. MAXDWORD, 0, 0: at once, always.
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = readMs ? MAXDWORD : 0;
    t.ReadTotalTimeoutConstant = readMs;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = writeMs;
    if (!SetCommTimeouts(asHandle(handle_), &t)) return false;
    readMs_ = readMs;
    writeMs_ = writeMs;
    timeoutsSet_ = true;
    return true;
}

void Win32SerialLine::markLost(unsigned long err) {
    lost_ = true;
    QString what;
    switch (err) {
    case 0:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_INVALID_HANDLE: what = QStringLiteral("the device went away (unplugged?)"); break;
    case ERROR_ACCESS_DENIED: what = QStringLiteral("permission denied"); break;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT: what = QStringLiteral("it takes no more data"); break;
    default: what = systemMessage(err); break;
    }
    lastError_ = QStringLiteral("port %1 failed: %2").arg(portName_, what);
    close();
}

int Win32SerialLine::read(qint64 us, QByteArray* into) {
    if (!handle_ || lost_ || woken_) return 0;
    QElapsedTimer waited;
    waited.start();
    char buf[512];
    for (;;) {
        if (stopAsked()) {
            woken_ = true;
            return 0;
        }
        const qint64 leftUs = us - waited.nsecsElapsed() / 1000;
        const int ms = std::min(waitMs(leftUs), kStopSliceMs);
        if (!setTimeouts(static_cast<unsigned long>(ms), writeMs_)) {
            markLost(GetLastError());
            return 0;
        }
        DWORD n = 0;
        if (!ReadFile(asHandle(handle_), buf, sizeof buf, &n, nullptr)) {
            markLost(GetLastError());
            return 0;
        }
        if (n > 0) {
            into->append(buf, static_cast<int>(n));
            int got = static_cast<int>(n);
            // More than one buffer's worth waited: take the rest without waiting.
            while (n == sizeof buf && setTimeouts(0, writeMs_) &&
                   ReadFile(asHandle(handle_), buf, sizeof buf, &n, nullptr) && n > 0) {
                into->append(buf, static_cast<int>(n));
                got += static_cast<int>(n);
            }
            return got;
        }
        if (ms == 0 || waited.nsecsElapsed() / 1000 >= us) return 0;
    }
}

bool Win32SerialLine::write(const QByteArray& frame, qint64 giveUpAfterUs) {
    if (!handle_) return false;
    const unsigned long giveUpMs = static_cast<unsigned long>(std::max(1, waitMs(giveUpAfterUs)));
    if (!setTimeouts(readMs_, giveUpMs)) {
        markLost(GetLastError());
        return false;
    }
    DWORD n = 0;
    if (!WriteFile(asHandle(handle_), frame.constData(), static_cast<DWORD>(frame.size()), &n,
                   nullptr)) {
        markLost(GetLastError());
        return false;
    }
    if (n != static_cast<DWORD>(frame.size())) {
        markLost(ERROR_TIMEOUT);
        return false;
    }
    return true;
}

}  // namespace host
