// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM as a request to stop: a flag, and on POSIX a self-pipe whose read end
// becomes readable at the signal, so that a wait on the line ends at once instead of at its
// time-out.
#pragma once

namespace host {

// Installs the handlers (once). Returns false when the pipe could not be made; the flag works
// even then.
bool installStopSignals();
bool stopRequested();
// The signal that asked to stop (0: none yet).
int stopSignalNumber();
// Readable once a stop was requested; -1 where there is no such descriptor.
int stopWakeFd();

}  // namespace host
