// SPDX-License-Identifier: MIT
// The one QCoreApplication that the host's Qt classes (serial port, processes) need in a test.
#pragma once

#include <QCoreApplication>

inline void ensureQtApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    new QCoreApplication(argc, argv);  // lives until the test program ends
}
