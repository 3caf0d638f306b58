// SPDX-License-Identifier: MIT
// The topics under PREFIX are the host's: PREFIX/LABEL carries a value, PREFIX/LABEL/set takes
// writes, PREFIX/LABEL/result answers them, PREFIX/LABEL/history (with --store) carries the
// changes that waited in the store, PREFIX/status and everything under it is the host's state. A label must make a topic of its own that none of those can be mistaken for, or the
// host would take its own retained value for a write (a label "Pump/set" beside "Pump"), or
// overwrite its own status. A project with such a label is refused before anything is
// published; so are labels that MQTT cannot carry (control characters, lone surrogates,
// wildcards) and two labels that make one topic.
#pragma once

#include "engine/project_file.h"

#include <QString>
#include <QStringList>

namespace host {

// One line per label (or pair of labels) that cannot be published under `prefix`, naming the
// labels and why; empty when every label makes a topic of its own. `history`: the host publishes
// PREFIX/LABEL/history too (--store).
QStringList topicOwnershipProblems(const QString& prefix, const Project& project,
                                   bool history = false);

// Why `label` on its own cannot be a topic level text under a prefix (wildcards, NUL and other
// control characters, lone surrogates, a leading or trailing "/", a level the host keeps for
// itself); empty when it can.
QString labelTopicProblem(const QString& label, bool history = false);

}  // namespace host
