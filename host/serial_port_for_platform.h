// SPDX-License-Identifier: MIT
// The serial port implementation of LinePort that this platform's host uses: the Win32 comm API
// on Windows, Qt SerialPort elsewhere.
#pragma once

#if defined(_WIN32)
#    include "win32_serial_line.h"
namespace host {
using PlatformSerialLine = Win32SerialLine;
}
#else
#    include "serial_port_line.h"
namespace host {
using PlatformSerialLine = SerialPortLine;
}
#endif
