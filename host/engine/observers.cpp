// SPDX-License-Identifier: MIT
#include "engine/observers.h"

#include <chrono>

namespace host {

QString hexBytes(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

Observers::Observers(const QVector<PassObserver*>& observers, bool trace)
    : observers_(observers), trace_(trace), toldClock_(observers.size()) {}

void Observers::note(NoteKind kind, const QString& message) {
    for (PassObserver* o : observers_) o->note(kind, message);
}

void Observers::alive() {
    for (PassObserver* o : observers_) o->alive();
}

void Observers::tell(PassModel model, const std::function<QVector<ValueRow>()>& rows) {
    const PassKind kind = model.kind;
    bool rowsRead = false;
    for (int i = 0; i < observers_.size(); ++i) {
        PassObserver* o = observers_[i];
        // A pass far shorter than an observer's interval (a pty at full speed) is not handed to
        // it: reading the values would cost more than the polling, while a change still reaches
        // it at most one pass and that interval late.
        if (kind == PassKind::Pass && toldClock_[i].isValid() &&
            toldClock_[i].nsecsElapsed() < o->minIntervalNs())
            continue;
        if (kind == PassKind::Pass) toldClock_[i].start();
        if (o->wantsRows() && !rowsRead) {
            model.rows = rows();
            rowsRead = true;
        }
        if (o->wantsRows()) {
            o->passEnded(model);
        } else {
            PassModel bare = model;
            bare.rows.clear();
            o->passEnded(bare);
        }
    }
}

void Observers::exchanged(int station, const QByteArray& request, const Exchange& ex, int result,
                          qint64 lineNowUs) {
    qint64 atMs = -1;
    qint64 lineToWallUs = 0;
    for (PassObserver* o : observers_) {
        if (!o->wantsExchanges()) continue;
        if (atMs < 0) {
            // One reading of both clocks puts the line's times on the wall clock.
            const qint64 wallUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
            atMs = wallUs / 1000;
            lineToWallUs = wallUs - lineNowUs;
        }
        o->exchanged(ExchangeRecord{atMs, station, request, ex, result, lineToWallUs});
    }
}

void Observers::traceFrame(const char* direction, const QByteArray& bytes, const QString& suffix) {
    if (!trace_) return;
    note(NoteKind::Trace, QStringLiteral("%1 %2%3").arg(
                              QLatin1String(direction),
                              bytes.isEmpty() ? QStringLiteral("-") : hexBytes(bytes), suffix));
}

void Observers::traceReply(const Exchange& ex, int result) {
    if (!trace_) return;
    QString how;
    if (ex.broadcast) {
        how = QStringLiteral(" [broadcast, no reply expected]");
    } else {
        how = QStringLiteral(" [%1 byte%2, %3")
                  .arg(ex.reply.size())
                  .arg(ex.reply.size() == 1 ? QString() : QStringLiteral("s"))
                  .arg(ex.withheld.isEmpty() ? QLatin1String(replyEndName(ex.end))
                                             : QLatin1String("two different replies"));
        if (ex.echoBytes > 0) how += QStringLiteral(", %1 echo bytes dropped").arg(ex.echoBytes);
        if (ex.watched)
            how += ex.replyIsCopy ? QStringLiteral(", a copy of an earlier frame: watched")
                                  : QStringLiteral(
                                        ", at an unusual time or behind a doubtful reply: "
                                        "watched");
        how += QLatin1Char(']');
    }
    if (!ex.strays.isEmpty())
        traceFrame("dropped", ex.strays, QStringLiteral(" [stray: no reply to this request]"));
    if (!ex.withheld.isEmpty())
        traceFrame("dropped", ex.withheld,
                   QStringLiteral(" [a reply, but another one of its shape followed: either may "
                                  "be a copy, neither is taken]"));
    if (ex.previousSuspect)
        note(NoteKind::Trace,
             QStringLiteral("note: a reply of the shape of the last one came after it: the last "
                            "reply may have been a copy, its values are uncertain"));
    traceFrame("RX", ex.reply, how + QStringLiteral(" -> result %1").arg(result));
    if (!ex.surplus.isEmpty())
        traceFrame("dropped", ex.surplus,
                   !ex.withheld.isEmpty()                   ? QStringLiteral(" [the other reply]")
                   : ex.surplus.size() == ex.repeats.size() ? QStringLiteral(" [a repeat]")
                                                            : QStringLiteral(" [after the reply]"));
}

}  // namespace host
