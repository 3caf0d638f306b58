// SPDX-License-Identifier: MIT
// --write LABEL=VALUE, the command line's front end to the write admission
// (engine/write_admission.h): it splits the argument and words the admission's answer for the
// command line.
//
// LABEL may itself hold "=": the longest label of the project that the argument starts with,
// followed by "=", is taken. VALUE is what the admission takes for that variable.
#pragma once

#include "engine/project_file.h"
#include "engine/write_admission.h"

#include <QString>
#include <QVector>

namespace host {

// Parses one --write argument against the project. On failure returns false and sets *error to
// a message naming the option.
bool parseWrite(const QString& arg, const Project& project, WriteAnswer* out, QString* error);

// All --write values are queued at once after the first pass: together they must fit the
// driver's write list, and (record frames) every piece must fit a frame. Otherwise returns false
// with a message that says why; nothing is sent then.
bool checkWritesFit(const QVector<WriteAnswer>& writes, const Project& project, QString* error);

}  // namespace host
