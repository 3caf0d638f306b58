// SPDX-License-Identifier: MIT
// What tessal-host shows while it polls: the value of every variable and, per pass, the requests,
// retries, failures and the pass time.
//
// On a terminal the table is redrawn in place (at most ten times a second); otherwise plain
// lines are written: the whole table after the first pass, then one line per pass and one per
// changed value. Quiet mode shows nothing here.
#pragma once

#include "engine/pass_model.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdio>

namespace host {

enum class ViewMode { Terminal, Plain, Quiet };

// The value as the table shows it: the engineering value with its unit, or the raw elements
// (see formatValues); elements that are not the PLC's as "?".
QString rowValueText(const ValueRow& row);

// "1", "0 1 1", "1234", "1000 1001"; long variables are cut after 16 elements.
QString formatValues(const QVector<int>& values);
// Terminal columns a text takes: wide (East Asian, emoji) characters two, combining marks none.
int displayColumns(const QString& text);
// The longest start of `text` that takes at most `columns` terminal columns (as displayColumns
// counts them): a wide character that would pass the limit is left out whole, a character is
// never split, and the combining marks of the last character kept stay with it.
QString cutToColumns(const QString& text, int columns);
// A row's values: unknown ones as "?", written ones not read back since with a "*".
QString formatValues(const ValueRow& row);
// "pass 3: requests 9, retries 0, failures 0, time 24.3 ms"
QString formatPass(const PassCounts& pass);

class LiveView {
public:
    LiveView(ViewMode mode, const QString& title, FILE* out = stdout);

    ViewMode mode() const { return mode_; }
    // A pass, its rows, and the statistics of the run so far (the terminal's totals line).
    void showPass(const PassCounts& pass, const QVector<ValueRow>& rows,
                  const PollStats& totals = PollStats());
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
    PassCounts lastPass_;
    PollStats totals_;
    QVector<ValueRow> rows_;
    QVector<ValueRow> shownPlain_;
    QStringList notes_;
    int drawnLines_ = 0;
    qint64 lastDrawMs_ = -1;
    bool havePass_ = false;
};

}  // namespace host
