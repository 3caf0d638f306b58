// SPDX-License-Identifier: MIT
// Values as people type them: the one parser of write values, raw and typed alike.
#pragma once

#include "engine/typed_value.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace host {

// Parses the VALUE of a --write or the text of a /set message in plain form: for a string
// variable the whole text; otherwise one value or a comma-separated list, each a decimal
// number (fractions and exponents allowed), 0x hex, true or false. Sets *error on failure.
bool parseValueText(const ValueFormat& format, int area, const QString& text,
                    QVector<EngValue>* out, QString* error);

}  // namespace host
