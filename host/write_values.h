// SPDX-License-Identifier: MIT
// --write LABEL=VALUE: which variable, and the bytes SetRegisterData takes for it.
//
// LABEL may itself hold "=": the longest label of the project that the argument starts with,
// followed by "=", is taken. VALUE is one number or a comma-separated list for a variable of several elements, each decimal
// or 0x hex. Bit variables (areas 1 and 2) take 0 or 1 per bit; word variables (area 3) take
// 0..65535 (or -32768..-1, stored as 16-bit two's complement). A list may be shorter than the
// variable: it writes its first elements. A variable with a "type" takes engineering values
// (see typed_value.h): they are converted back to raw registers, or refused when they do not fit.
#pragma once

#include "project_file.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace host {

struct WriteRequest {
    int variable = -1;    // index in Project::variables
    QVector<int> values;  // bits 0/1, words 0..65535 (a typed value: its raw registers)
    QByteArray bytes;     // host-buffer encoding: one byte per bit, words low byte first
    QString text;         // a typed value as given, for messages; empty for raw values
    int count() const { return values.size(); }
    // How the value is named in messages: the engineering text, or the raw elements.
    QString shown() const;
};

// Turns typed values (already parsed) into the write of variable `index`; the same checks as
// --write, with `error` naming only the reason.
bool typedWrite(const Project& project, int index, const QVector<EngValue>& values,
                WriteRequest* out, QString* error);

// The write entries the driver makes of one --write: one per bit in areas 1 and 2, one per block
// of at most maxBlockLength words in area 3.
int writePieces(const WriteRequest& w, const Project& project);

// Entries the driver's write list holds at a time; it drops what comes beyond.
constexpr int kDriverWriteListCapacity = 1024;
// The value bytes a record frame carries before its length byte wraps (255 - 21 - 1).
constexpr int kMaxRecordValueBytes = 233;

// All --write values are queued at once after the first pass: they must fit the driver's write
// list, and (record frames) every piece must fit a frame. Otherwise returns false with a message
// that says why; nothing is sent then.
bool checkWritesFit(const QVector<WriteRequest>& writes, const Project& project, QString* error);

// Parses one --write argument against the project. On failure returns false and sets *error to
// a message naming the option.
bool parseWrite(const QString& arg, const Project& project, WriteRequest* out, QString* error);

// Parses one number: decimal (optionally negative) or 0x/0X hex.
bool parseNumber(const QString& text, qint64* out);

}  // namespace host
