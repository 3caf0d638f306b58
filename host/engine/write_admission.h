// SPDX-License-Identifier: MIT
// The one admission of writes. Every front end (--write, MQTT /set, a Sparkplug DCMD, the page)
// hands the label and the value of one write here, with the front end it comes from, and gets
// the write, ready for the queue, or the refusal with its reason: the same checks, in the same
// order, and the same words for all of them. The front ends word nothing of their own about the
// write itself; what they know of the message (retained, waited at the broker, its size) stays
// with them.
//
// The checks, in order:
//   1. the label names a variable of the project;
//   2. the front end's writes are on (--mqtt-writes, --http-writes; the command line's always);
//   3. the variable is "writable": true (not asked of the command line, whose operator may write
//      any variable);
//   4. it is not in area 0 (discrete inputs cannot be written);
//   5. the project's writeMode lets writes reach the PLC; under another writeMode the command
//      line's writes change the local image only (the write says so), the others are refused;
//   6. the value: one parser for raw and typed variables (parseValueText in value_text.h, or the
//      front end's own payload reader): one number or a comma-separated list for a variable of
//      several elements, each decimal (a fraction or an exponent where it is a whole number for
//      raw registers and bits), 0x hex, or true/false. Bit variables (areas 1 and 2) take 0/1 or
//      true/false per bit; raw word variables (area 3) take 0..65535 (or -32768..-1, stored as
//      16-bit two's complement). A list may be shorter than the variable: it writes its first
//      elements. A variable with a "type" takes engineering values, converted back to raw
//      registers, or refused when they do not fit;
//   7. it fits: its write entries (with those of the writes it goes with) fit the driver's write
//      list, and with record frames each piece fits a frame;
//   8. at submission: the front end has fewer writes waiting for their outcome than it may hold.
#pragma once

#include "engine/project_file.h"
#include "engine/write_outcome.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>

namespace host {

// Where a write comes from.
enum class FrontEnd { CommandLine, Mqtt, Sparkplug, Page };

struct WriteRequest {
    int variable = -1;    // index in Project::variables
    QVector<int> values;  // bits 0/1, words 0..65535 (a typed value: its raw registers)
    QByteArray bytes;     // host-buffer encoding: one byte per bit, words low byte first
    QString text;         // the value as given, for messages; empty: shown as the raw elements
    int pieces = 0;       // the write entries the driver makes of it (writePieces)
    // Not empty: the project's writeMode lets the write change the local image only, and this
    // says so (the command line's writes only: every other front end's are refused then).
    QString imageOnly;
    int count() const { return values.size(); }
    // How the value is named in messages: the engineering text, or the raw elements.
    QString shown() const;
};

// What the admission refused, for a front end that answers in kinds of its own (an HTTP status).
enum class Refusal {
    None,
    UnknownVariable,
    WritesOff,    // the front end's writes switch is off
    NotWritable,  // not "writable": true, or in area 0
    ImageOnly,    // writeMode lets writes change the local image only
    BadValue,     // the value does not parse or does not fit the variable
    DoesNotFit,   // the driver's write list or a record frame cannot take it
    Busy,         // the front end has as many writes waiting as it may
};

// The admission's answer: the write, or the refusal. Only the admission makes a write that is
// ok(), and the queue takes nothing else: no write reaches the driver unchecked.
class WriteAnswer {
public:
    WriteAnswer() = default;  // no write at all
    bool ok() const { return refusal_ == Refusal::None && request_.variable >= 0; }
    const WriteRequest& request() const { return request_; }
    Refusal refusal() const { return refusal_; }
    // The refusal's reason, in the words every front end shows.
    const QString& reason() const { return reason_; }
    // The refusal as an outcome: refused, with the reason.
    WriteResult result() const;
    // How messages name the value (a front end that echoes its own form of it).
    void showAs(const QString& text) { request_.text = text; }

private:
    friend class WriteAdmission;
    WriteRequest request_;
    Refusal refusal_ = Refusal::None;
    QString reason_;
};

class WriteQueue;

class WriteAdmission : private WriteListener {
public:
    // The most writes the broker's /set, a Sparkplug node or the page may have waiting for their
    // outcome at a time (the command line's are all known at start and need no bound).
    static constexpr int kMaxPendingWrites = 1000;

    // `writesOn`: the front end's writes switch (the command line's is always on).
    WriteAdmission(const Project& project, FrontEnd frontEnd, bool writesOn = true);
    WriteAdmission(const WriteAdmission&) = delete;
    WriteAdmission& operator=(const WriteAdmission&) = delete;

    // A payload of the front end's own form (MQTT's JSON or text, a Sparkplug metric): read into
    // values for the variable, or false with the reason.
    using ValueReader =
        std::function<bool(const ProjectVariable& v, QVector<EngValue>* out, QString* why)>;

    // The write of `text` (as a person types it) to the variable `label`. `earlierPieces`: the
    // write entries of the writes that go to the driver together with this one.
    WriteAnswer admit(const QString& label, const QString& text, int earlierPieces = 0) const;
    // The same for values already typed (a JSON payload's numbers and booleans).
    WriteAnswer admit(const QString& label, const QVector<EngValue>& values,
                      int earlierPieces = 0) const;
    // The same for a payload the front end reads itself, once the variable is known to be
    // writable from it.
    WriteAnswer admit(const QString& label, const ValueReader& read, int earlierPieces = 0) const;

    // Whether this front end writes the variable at all (for what it shows: the page's write
    // field, a Sparkplug metric's "writable", a Home Assistant command topic): it is writable
    // from here and not in area 0.
    bool writable(int variable) const;
    // Whether this front end's writes are on and reach the PLC (writeMode).
    bool takesWrites() const;
    // Writes that go to the driver all at once (the command line's): -1 when they fit its write
    // list together, else the index of the first that does not fit after those before it, and
    // the refusal.
    int fitTogether(const QVector<WriteAnswer>& writes, WriteAnswer* refusal) const;

    // Where submit hands the writes, and who is told of each outcome (once, on the polling
    // thread). The admission keeps the count of this front end's writes still waiting, and
    // counts every outcome of them in the queue (WriteQueue::counts), the refusals of admit and
    // submit too.
    void attach(WriteQueue* queue, WriteListener* listener);
    // Hands admitted writes (all together, or none) to the queue; their ids in order. Refused
    // (Busy) when they would make more writes of this front end wait than it may hold; the
    // refusal's reason says so.
    bool submit(const QVector<WriteAnswer>& writes, QVector<quint64>* ids, WriteAnswer* refusal);
    // One write; 0 with the refusal when it is refused.
    quint64 submit(const WriteAnswer& write, WriteAnswer* refusal);
    int pending() const { return pending_.load(); }

private:
    void writeEnded(quint64 id, const WriteRequest& write, const WriteResult& result) override;
    WriteAnswer check(const QString& label, const ValueReader& read, int earlierPieces) const;
    WriteAnswer variableFor(const QString& label, int* index) const;
    WriteAnswer finish(int index, const QVector<EngValue>& values, int earlierPieces) const;

    const Project& project_;
    FrontEnd frontEnd_;
    bool writesOn_;
    int maxPending_;
    WriteQueue* queue_ = nullptr;
    WriteListener* listener_ = nullptr;
    std::atomic<int> pending_{0};
};

// The write entries the driver makes of one write: one per bit in areas 1 and 2, one per block
// of at most maxBlockLength words in area 3.
int writePieces(const WriteRequest& w, const Project& project);

// Why `w` cannot go to the driver whole after writes that make `earlierPieces` write entries
// still waiting in its list: the list would overflow, or (record frames) a piece would not fit a
// frame. Empty when it fits.
QString fitRefusal(const WriteRequest& w, const Project& project, int earlierPieces = 0);

}  // namespace host
