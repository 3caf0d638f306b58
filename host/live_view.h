// SPDX-License-Identifier: MIT
// What tessal-host shows while it polls: the value of every variable and, per pass, the requests,
// retries, failures and the pass time.
//
// On a terminal the table is redrawn in place (at most ten times a second); otherwise plain
// lines are written: the whole table after the first pass, then one line per pass and one per
// changed value. Quiet mode shows nothing here.
#pragma once

#include "typed_value.h"
#include "value_quality.h"
#include "value_states.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdio>

namespace host {

enum class ViewMode { Terminal, Plain, Quiet };

struct ValueRow {
    QString label;
    int area = 0;
    QString address;
    int station = 0;
    bool polled = true;   // false: a broadcast variable, written only
    QVector<int> values;  // bits 0/1, words 0..65535
    // A variable with a "type": its format (unit included) and its engineering value, decoded
    // from `values`.
    bool typed = false;
    ValueFormat format;
    TypedValue value;
    Quality quality = Quality::Unknown;
    // Where each value comes from; empty: all read from the PLC.
    QVector<ValueSource> sources;
    bool stationAnswered = true;  // false: its station never gave a good reply
    ValueSource sourceOf(int i) const {
        return i < sources.size() ? sources[i] : ValueSource::Read;
    }
    // The value is the PLC's as far as the host knows: read, or written and acknowledged.
    bool known(int i) const {
        const ValueSource s = sourceOf(i);
        return s == ValueSource::Read || s == ValueSource::Written;
    }
};

// The value as the table shows it: the engineering value with its unit, or the raw elements
// (see formatValues); elements that are not the PLC's as "?".
QString rowValueText(const ValueRow& row);
// Marks the elements of a typed row's value whose registers or bits are not all known.
void markUnknownElements(ValueRow* row);

struct PassReport {
    quint64 number = 0;
    int requests = 0;
    int retries = 0;
    int failures = 0;
    double milliseconds = 0;
    // Totals of the run so far, shown on the terminal.
    quint64 totalFrames = 0;
    quint64 totalGood = 0;
    quint64 totalRetries = 0;
    quint64 totalFailures = 0;
};

// "1", "0 1 1", "1234", "1000 1001"; long variables are cut after 16 elements.
QString formatValues(const QVector<int>& values);
// A label as the table shows it: control and format characters (which would move the cursor or
// break the line) as \xNN or \uNNNN escapes.
QString printableLabel(const QString& label);
// Terminal columns a text takes: wide (East Asian, emoji) characters two, combining marks none.
int displayColumns(const QString& text);
// A row's values: unknown ones as "?", written ones not read back since with a "*".
QString formatValues(const ValueRow& row);
// "pass 3: requests 9, retries 0, failures 0, time 24.3 ms"
QString formatPass(const PassReport& pass);

class LiveView {
public:
    LiveView(ViewMode mode, const QString& title, FILE* out = stdout);

    ViewMode mode() const { return mode_; }
    void showPass(const PassReport& pass, const QVector<ValueRow>& rows);
    // An event worth a line of its own (a write confirmed, the port lost or back).
    void note(const QString& line);
    // Shows the final state; the caller prints the statistics line after it.
    void finish(const QVector<ValueRow>& rows);

private:
    // Column heads and rows; at most `maxRows` lines of rows (a cut table ends with a note).
    QStringList tableLines(const QVector<ValueRow>& rows, int maxRows) const;
    void redraw(bool force);
    void writeLine(const QString& line);

    ViewMode mode_;
    QString title_;
    FILE* out_;
    PassReport lastPass_;
    QVector<ValueRow> rows_;
    QVector<ValueRow> shownPlain_;
    QStringList notes_;
    int drawnLines_ = 0;
    qint64 lastDrawMs_ = -1;
    bool havePass_ = false;
};

}  // namespace host
