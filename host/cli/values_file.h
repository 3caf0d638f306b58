// SPDX-License-Identifier: MIT
// The --values-out file: every variable's last value and the run's statistics, as JSON.
//   {"variables":[{"label","area","address","station","count","values":[..],"sources":[..],
//                  "stationAnswered"}],
//    "stats":{"framesSent","repliesGood","retries","failures","strays","lateReplies","echoes",
//             "passes","seconds"}}
// ("seconds": the time spent polling, without the start-up of the program).
#pragma once

#include "cli/live_view.h"
#include "engine/poller.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace host {

// "values" holds null where the value is not known (never read, or a write not confirmed);
// "sources" says per value "read", "written" (acknowledged, not read back), "unconfirmed" or
// "unknown"; "stationAnswered" (polled variables only) is false while its station never gave a
// good reply.
const char* sourceName(ValueSource source);
QByteArray valuesJson(const QVector<ValueRow>& rows, const PollStats& stats);
bool writeValuesFile(const QString& path, const QVector<ValueRow>& rows, const PollStats& stats,
                     QString* error);
// "stats: frames sent N, replies good N, retries N, failures N, loss X.X%, strays N,
//  late replies N, echoes N"
QString statsLine(const PollStats& stats);

}  // namespace host
