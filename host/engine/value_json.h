// SPDX-License-Identifier: MIT
// Values as JSON, for every JSON output of the host (the values file, the MQTT payloads).
#pragma once

#include "engine/typed_value.h"

#include <QByteArray>
#include <QString>

namespace host {

// The value as JSON: a number, true/false, a string, or an array of them. JSON has no NaN or
// infinity: such a float is written as null, and so is an element that is not known.
void appendJson(QByteArray* out, const TypedValue& value);
void appendJson(QByteArray* out, const EngValue& value);
// A JSON string literal, quotes included.
void appendJsonString(QByteArray* out, const QString& text);

}  // namespace host
