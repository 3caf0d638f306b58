// SPDX-License-Identifier: MIT
// The one place that chooses the line from --port: "tcp://HOST:PORT" is a serial device server
// (where the host is built with Qt Network), any other name a serial port: the Win32 comm API on
// Windows, Qt SerialPort elsewhere.
#pragma once

#include "line/line_port.h"
#include "line/rtu_line.h"

#include <QString>

#include <memory>

namespace host {

// The port that `settings->portName` names, with `settings` adjusted to it (a device server keeps
// the character timing itself: no gap is kept here, and a reply in TCP segments ends early only
// after a silence longer than their gaps). Null, with the reason in *error (naming no option),
// when the name cannot be a line of this build.
std::unique_ptr<LinePort> makeLinePort(LineSettings* settings, QString* error);
// This platform's serial port of that name.
std::unique_ptr<LinePort> makeSerialPort(const QString& name, const LineFormat& format);

}  // namespace host
