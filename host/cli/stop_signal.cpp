// SPDX-License-Identifier: MIT
#include "cli/stop_signal.h"

#include <QtGlobal>

#include <csignal>

#if defined(Q_OS_UNIX)
#    include <fcntl.h>
#    include <unistd.h>
#endif

namespace host {

namespace {

volatile std::sig_atomic_t g_signal = 0;
#if defined(Q_OS_UNIX)
int g_pipe[2] = {-1, -1};
#endif

extern "C" void onStopSignal(int number) {
    g_signal = number;
#if defined(Q_OS_UNIX)
    if (g_pipe[1] >= 0) {
        const char byte = 1;
        const ssize_t ignored = ::write(g_pipe[1], &byte, 1);  // a full pipe is readable anyway
        (void)ignored;
    }
#endif
}

}  // namespace

bool installStopSignals() {
    bool ok = true;
#if defined(Q_OS_UNIX)
    if (g_pipe[0] < 0) {
        if (::pipe(g_pipe) == 0) {
            for (int fd : g_pipe) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        } else {
            g_pipe[0] = g_pipe[1] = -1;
            ok = false;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocking call returns at the signal
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#else
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#endif
    return ok;
}

bool stopRequested() { return g_signal != 0; }

int stopSignalNumber() { return g_signal; }

int stopWakeFd() {
#if defined(Q_OS_UNIX)
    return g_pipe[0];
#else
    return -1;
#endif
}

}  // namespace host
