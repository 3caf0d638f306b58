// SPDX-License-Identifier: MIT
// The one interface through which the poller tells the world what it does: the terminal view,
// the MQTT bridge (and any later observer) each get a copy of every pass, the messages worth a
// line, and the outcome of the writes they handed in. The poller calls them on its own thread;
// an observer that is also fed from another thread (a network loop) guards its side itself.
#pragma once

#include "engine/pass_model.h"
#include "engine/write_queue.h"

#include <QString>

namespace host {

enum class NoteKind {
    Event,    // a write queued or confirmed: the terminal shows it inside the table
    Warning,  // a failure, a lost port, a hint: inside the table on a terminal, else on stderr
    Trace,    // --trace: one line per frame on the line
};

class PassObserver {
public:
    virtual ~PassObserver() = default;
    // Whether passes must carry the rows (reading them from the driver costs time): a quiet
    // view takes none.
    virtual bool wantsRows() const { return true; }
    // The shortest time between two passes handed on (0: every one). A pass in between is
    // skipped for this observer, never delayed; line-down and final reports always come.
    virtual qint64 minIntervalNs() const { return 0; }
    virtual void passEnded(const PassModel& pass) = 0;
    // Every exchange on the line, for an observer that wants them (a bus monitor); none are made
    // while no observer does.
    virtual bool wantsExchanges() const { return false; }
    virtual void exchanged(const ExchangeRecord&) {}
    virtual void note(NoteKind, const QString&) {}
    // The loop made progress: an exchange ended, or a wait goes on (for the next pass of
    // --interval, for a lost port). Called often, on the poller's thread, and never while the
    // loop hangs: a service manager's watchdog. Must be cheap.
    virtual void alive() {}
};

}  // namespace host
