// SPDX-License-Identifier: MIT
// The one way in for writes. Every front end (--write, MQTT /set, any later one) turns its text
// into the label and the engineering values of one variable and hands them here; the answer is
// the write request, or the reason it is refused. The reason names no option and no topic: each
// front end adds its own wording.
//
// One parser for raw and typed variables (parseValueText in typed_value.h): a value is one number
// or a comma-separated list for a variable of several elements, each decimal (a fraction or an
// exponent where it is a whole number for raw registers and bits), 0x hex, or true/false. Bit
// variables (areas 1 and 2) take 0/1 or true/false per bit; raw word variables (area 3) take
// 0..65535 (or -32768..-1, stored as 16-bit two's complement). A list may be shorter than the
// variable: it writes its first elements. A variable with a "type" takes engineering values:
// they are converted back to raw registers, or refused when they do not fit.
#pragma once

#include "engine/project_file.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace host {

struct WriteRequest {
    int variable = -1;    // index in Project::variables
    QVector<int> values;  // bits 0/1, words 0..65535 (a typed value: its raw registers)
    QByteArray bytes;     // host-buffer encoding: one byte per bit, words low byte first
    QString text;         // the value as given, for messages; empty: shown as the raw elements
    int count() const { return values.size(); }
    // How the value is named in messages: the engineering text, or the raw elements.
    QString shown() const;
};

struct WriteAnswer {
    WriteRequest request;
    QString refusal;          // empty: the write is good
    bool aboutValue = false;  // the refusal is about the value given, not about the variable
    bool ok() const { return refusal.isEmpty(); }
};

// The write of `values` (text, as a person types it) to the variable `label`.
WriteAnswer intakeWrite(const Project& project, const QString& label, const QString& values);
// The same for values already typed (a JSON payload's numbers and booleans).
WriteAnswer intakeWrite(const Project& project, const QString& label,
                        const QVector<EngValue>& values);

// The write entries the driver makes of one write: one per bit in areas 1 and 2, one per block
// of at most maxBlockLength words in area 3.
int writePieces(const WriteRequest& w, const Project& project);

// Why `w` cannot go to the driver whole after writes that make `earlierPieces` write entries
// still waiting in its list: the list would overflow, or (record frames) a piece would not fit a
// frame. Empty when it fits.
QString fitRefusal(const WriteRequest& w, const Project& project, int earlierPieces = 0);

}  // namespace host
