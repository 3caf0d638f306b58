// SPDX-License-Identifier: MIT
#include "cli/console_observer.h"

#include <cstdio>

namespace host {

void ConsoleObserver::passEnded(const PassModel& pass) {
    // The view shows passes; the final state is shown by the caller (LiveView::finish).
    if (pass.kind == PassKind::Pass) view_.showPass(pass.pass, pass.rows, pass.stats);
}

void ConsoleObserver::note(NoteKind kind, const QString& message) {
    if (kind == NoteKind::Event ||
        (kind == NoteKind::Warning && view_.mode() == ViewMode::Terminal)) {
        view_.note(message);
        return;
    }
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace host
