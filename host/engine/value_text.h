// SPDX-License-Identifier: MIT
// Values as people type and read them: the one parser of write values (raw and typed alike) and
// the display text.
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

// The value as a person reads it: "12.5", "-3 7 12", "true", "\"PUMP-01\"" (unit not included);
// an element not known as "?".
QString displayValue(const TypedValue& value);
QString displayValue(const EngValue& value);
void appendValueText(QByteArray* out, const EngValue& value);
// A real number's text: the shortest that reads back as the float (single precision) or the
// double, or with 15 significant digits (`scaledDigits`); "nan", "inf", "-inf".
void appendReal(QByteArray* out, const EngValue& v, bool scaledDigits);

}  // namespace host
