// SPDX-License-Identifier: MIT
// The poller's observers, told as one: every pass (the values read only when an observer wants
// them, and a pass skipped for an observer that asked for fewer), every exchange for those that
// want them, the notes, the signs of life; and --trace, one note per frame on the line.
#pragma once

#include "engine/pass_model.h"
#include "engine/pass_observer.h"
#include "line/rtu_line.h"

#include <QElapsedTimer>
#include <QVector>

#include <functional>

namespace host {

class Observers {
public:
    Observers(const QVector<PassObserver*>& observers, bool trace);

    // Hands `model` to every observer; `rows` reads the values, at most once, when one wants
    // them. Passes (kind Pass) far shorter than an observer's minimum interval are not handed to
    // it; line-down and final reports always are.
    void tell(PassModel model, const std::function<QVector<ValueRow>()>& rows);
    // An exchange the driver judged (`result`), for the observers that want them.
    // `lineNowUs`: the line's clock now (RtuLine::nowUs), to put the exchange's times on the wall
    // clock.
    void exchanged(int station, const QByteArray& request, const Exchange& ex, int result,
                   qint64 lineNowUs);
    void note(NoteKind kind, const QString& message);
    void warn(const QString& message) { note(NoteKind::Warning, message); }
    void alive();

    // --trace: the frames of an exchange, one note each.
    bool tracing() const { return trace_; }
    void traceFrame(const char* direction, const QByteArray& bytes, const QString& suffix);
    void traceReply(const Exchange& ex, int result);

private:
    QVector<PassObserver*> observers_;
    bool trace_;
    QVector<QElapsedTimer> toldClock_;  // per observer: since it was last told of a pass
};

// "01 04 75 95" (upper-case hex, spaced).
QString hexBytes(const QByteArray& bytes);

}  // namespace host
