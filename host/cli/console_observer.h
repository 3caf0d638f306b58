// SPDX-License-Identifier: MIT
// The command line's observer of passes: the live view shows every pass; the poller's messages
// go inside the table on a terminal, else (warnings and --trace lines) to stderr.
#pragma once

#include "cli/live_view.h"
#include "engine/pass_observer.h"

namespace host {

class ConsoleObserver : public PassObserver {
public:
    explicit ConsoleObserver(LiveView& view) : view_(view) {}
    bool wantsRows() const override { return view_.mode() != ViewMode::Quiet; }
    void passEnded(const PassModel& pass) override;
    void note(NoteKind kind, const QString& message) override;

private:
    LiveView& view_;
};

}  // namespace host
