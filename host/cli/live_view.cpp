// SPDX-License-Identifier: MIT
#include "cli/live_view.h"

#include <QDateTime>

#include <algorithm>

#if defined(Q_OS_UNIX)
#    include <sys/ioctl.h>
#    include <unistd.h>
#elif defined(Q_OS_WIN)
#    include <windows.h>
#endif

namespace host {

namespace {

constexpr int kMaxShownElements = 16;
constexpr int kMaxNotes = 4;

// The defaults stand when the size can't be read, so callers get a usable size in every case.
struct TerminalSize {
    int rows = 24;
    int columns = 80;
};

// The size is asked for afresh on every call, so a resized terminal is picked up at the next
// redraw. If the ioctl fails, or reports zero for a dimension, the default for it is kept. Outside
// Unix the result is 24 by 80.
TerminalSize terminalSize(FILE* out) {
    TerminalSize size;
#if defined(Q_OS_UNIX)
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_row > 0) size.rows = ws.ws_row;
        if (ws.ws_col > 0) size.columns = ws.ws_col;
    }
#else
    Q_UNUSED(out);
#endif
    return size;
}

// A line's bytes: UTF-8 on Windows, whose ANSI code page holds few of the characters a label may
// have (the console is switched to UTF-8 for them), the locale's encoding elsewhere.
QByteArray encoded(const QString& s) {
#if defined(Q_OS_WIN)
    return s.toUtf8();
#else
    return s.toLocal8Bit();
#endif
}

// Takes a whole code point, not a UTF-16 unit: the ranges from 0x1F300 up are reached only when
// surrogate pairs have been joined first. Both ends of each range are included.
bool isWide(uint u) {
    return (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0x303E) ||
           (u >= 0x3041 && u <= 0x33FF) || (u >= 0x3400 && u <= 0x4DBF) ||
           (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xA000 && u <= 0xA4CF) ||
           (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) ||
           (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60) ||
           (u >= 0xFFE0 && u <= 0xFFE6) || (u >= 0x1F300 && u <= 0x1F64F) ||
           (u >= 0x1F900 && u <= 0x1F9FF) || (u >= 0x20000 && u <= 0x3FFFD);
}

// The columns of one character.
int columnsOf(uint u) {
    // Marks are tested before width, so a mark that lies inside a wide range still counts as zero.
    const QChar::Category cat = QChar::category(u);
    if (cat == QChar::Mark_NonSpacing || cat == QChar::Mark_Enclosing) return 0;
    return isWide(u) ? 2 : 1;
}

}  // namespace

int displayColumns(const QString& text) {
    int n = 0;
    // toUcs4 joins surrogate pairs, so an emoji is measured once as a wide character, not as two
    // halves.
    for (uint u : text.toUcs4()) n += columnsOf(u);
    return n;
}

// Walks UTF-16 units because the cut is made with left(), which counts units, while the limit
// counts columns. With columns 3, "a" followed by two wide characters goes 1, 3, then 5 would pass
// the limit, so "a" and the first wide one are kept.
QString cutToColumns(const QString& text, int columns) {
    int used = 0;
    int i = 0;
    while (i < text.size()) {
        uint u = text.at(i).unicode();
        int units = 1;
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() &&
            text.at(i + 1).isLowSurrogate()) {
            u = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        }
        const int w = columnsOf(u);
        // A combining mark has width 0 and so never ends the loop, even when the columns are used
        // up; it stays with its base character.
        if (used + w > columns) break;
        used += w;
        i += units;
    }
    return text.left(i);
}

namespace {

// Pads by display width, since QString's own field width counts UTF-16 units and would misalign
// wide labels. Text already wider than the column comes back unchanged.
QString padded(const QString& text, int columns) {
    return text + QString(std::max(0, columns - displayColumns(text)), QLatin1Char(' '));
}

// At most one remark is added, and the order decides which: a row that is not polled is called
// written only before the station check can say that its station never answered.
QString rowValue(const ValueRow& r) {
    QString s = rowValueText(r);
    if (!r.polled)
        s += QStringLiteral("  (broadcast, written only)");
    else if (!r.stationAnswered)
        s += QStringLiteral("  (station %1 never answered)").arg(r.station);
    else if (r.quality == Quality::Uncertain)
        s += QStringLiteral("  (uncertain: may come from a copy of another reply; read again)");
    return s;
}

// Decides whether plain mode prints a row again. Sources count as well as values: a written 5 that
// is read back as 5 loses its "*" and so gets a new line. Quality matters only as uncertain or
// not, the one distinction rowValue prints.
bool sameShown(const ValueRow& a, const ValueRow& b) {
    return a.values == b.values && a.sources == b.sources &&
           a.stationAnswered == b.stationAnswered &&
           (a.quality == Quality::Uncertain) == (b.quality == Quality::Uncertain);
}

}  // namespace

QString rowValueText(const ValueRow& r) {
    if (!r.typed) return formatValues(r);
    const QString v = displayValue(r.value);
    return r.format.unit.isEmpty() ? v : v + QLatin1Char(' ') + r.format.unit;
}

QString formatValues(const QVector<int>& values) {
    QStringList parts;
    // With 20 values the first 16 are printed, followed by " ... (4 more)".
    const int shown = std::min<int>(values.size(), kMaxShownElements);
    for (int i = 0; i < shown; ++i) parts << QString::number(values[i]);
    QString s = parts.join(QLatin1Char(' '));
    if (values.size() > shown) s += QStringLiteral(" ... (%1 more)").arg(values.size() - shown);
    return s;
}

QString formatValues(const ValueRow& row) {
    QStringList parts;
    const int shown = std::min<int>(row.values.size(), kMaxShownElements);
    for (int i = 0; i < shown; ++i) {
        const ValueSource s = row.sourceOf(i);
        // Unknown is tested before the source, so an element that isn't known shows "?" and no
        // number, even if its source is Written.
        if (!row.known(i))
            parts << QStringLiteral("?");
        else if (s == ValueSource::Written)
            parts << QString::number(row.values[i]) + QLatin1Char('*');
        else
            parts << QString::number(row.values[i]);
    }
    QString s = parts.join(QLatin1Char(' '));
    if (row.values.size() > shown)
        s += QStringLiteral(" ... (%1 more)").arg(row.values.size() - shown);
    return s;
}

QString formatPass(const PassCounts& p) {
    return QStringLiteral("pass %1: requests %2, retries %3, failures %4, time %5 ms")
        .arg(p.number)
        .arg(p.requests)
        .arg(p.retries)
        .arg(p.failures)
        .arg(p.milliseconds, 0, 'f', 1);
}

LiveView::LiveView(ViewMode mode, const QString& title, FILE* out)
    : mode_(mode), title_(title), out_(out) {
#if defined(Q_OS_WIN)
    SetConsoleOutputCP(CP_UTF8);
#endif
}

// Doesn't flush; the callers flush once after their last line.
void LiveView::writeLine(const QString& line) {
    std::fputs(encoded(line).constData(), out_);
    std::fputc('\n', out_);
}

QStringList LiveView::tableLines(const QVector<ValueRow>& rows, int maxRows) const {
    // The label column is at least 5 wide, the length of "LABEL", and at most 32, so one long
    // label can't push the values of all rows far right. A longer label is still printed whole and
    // shifts only its own row.
    int width = 5;
    for (const ValueRow& r : rows)
        width = std::max(width, std::min(displayColumns(printableLabel(r.label)), 32));
    QStringList lines;
    lines << padded(QStringLiteral("LABEL"), width) +
                 QStringLiteral("  AREA  ADDRESS   STATION  VALUE");
    // When not all rows fit, one of the lines goes to the note that says how many are left out.
    const int shown = rows.size() <= maxRows ? rows.size() : std::max(maxRows - 1, 1);
    // For 10 rows and maxRows 6, 5 rows are listed and the sixth line says "... 5 more variables".
    for (int i = 0; i < shown; ++i) {
        const ValueRow& r = rows[i];
        // The value goes in last because each arg() call searches the text built so far: a percent
        // sign in a unit can then not be taken for a place marker.
        lines << padded(printableLabel(r.label), width) + QStringLiteral("  %1  %2  %3  %4")
                                                              .arg(r.area, 4)
                                                              .arg(r.address, -8)
                                                              .arg(r.station, 7)
                                                              .arg(rowValue(r));
    }
    if (shown < rows.size())
        lines << QStringLiteral("... %1 more variables (enlarge the terminal to see them)")
                     .arg(rows.size() - shown);
    // Looks through all rows and elements, including those cut from the display, with the same
    // precedence as formatValues: an unknown element doesn't count as written.
    bool unknown = false, written = false;
    for (const ValueRow& r : rows)
        for (int i = 0; i < r.values.size(); ++i) {
            unknown = unknown || !r.known(i);
            written = written || (r.known(i) && r.sourceOf(i) == ValueSource::Written);
        }
    if (unknown || written) {
        QStringList legend;
        if (unknown) legend << QStringLiteral("? not known (never read, or a write not confirmed)");
        if (written) legend << QStringLiteral("* written, not read back yet");
        lines << legend.join(QStringLiteral("; "));
    }
    return lines;
}

void LiveView::redraw(bool force) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A skipped draw loses nothing, since the callers store their state first and the next draw
    // shows the latest. Notes and the final state pass force to get around the limit.
    if (!force && lastDrawMs_ >= 0 && now - lastDrawMs_ < 100) return;
    lastDrawMs_ = now;

    QStringList lines;
    lines << title_;
    lines << (havePass_ ? formatPass(lastPass_) : QStringLiteral("waiting for the first pass ..."));
    lines << QStringLiteral("total: frames sent %1, replies good %2, retries %3, failures %4")
                 .arg(totals_.framesSent)
                 .arg(totals_.repliesGood)
                 .arg(totals_.retries)
                 .arg(totals_.failures);
    // Title, pass, totals, column heads, the notes, the line the cursor rests on and the legend.
    const int fixed = 3 + 1 + notes_.size() + 1 + 1;  // and a legend line
    const TerminalSize size = terminalSize(out_);
    // In 24 rows without notes, fixed is 6 and room is 18. A longer table then gives 3 lines on
    // top, the heads, 18 table lines and a legend: 23, with the cursor on the 24th.
    const int room = size.rows - fixed;
    lines << tableLines(rows_, room > 2 ? room : 2);
    lines << notes_;

    // Lines are cut to the width: a wrapped line would take two rows and spoil the redraw.
    QByteArray text;
    // After a draw the cursor rests on the line below the last one, so going up by drawnLines_
    // returns to the title. The first draw has nothing to go back over.
    if (drawnLines_ > 0) text += "\x1b[" + QByteArray::number(drawnLines_) + "A\r";
    // One column is left free at the right edge. The erase code after each line removes what a
    // longer earlier line left there.
    for (const QString& l : lines)
        text += encoded(cutToColumns(l, std::max(size.columns - 1, 1))) + "\x1b[K\n";
    // Clears the lines below when this draw is shorter than the last, for example after the legend
    // has gone.
    text += "\x1b[J";
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), out_);
    std::fflush(out_);
    drawnLines_ = lines.size();
}

void LiveView::showPass(const PassCounts& pass, const QVector<ValueRow>& rows,
                        const PollStats& totals) {
    // Stored in every mode before the switch, because a later note() redraws the whole screen from
    // these fields.
    lastPass_ = pass;
    totals_ = totals;
    havePass_ = true;
    rows_ = rows;
    switch (mode_) {
    case ViewMode::Quiet: return;
    case ViewMode::Terminal: redraw(false); return;
    case ViewMode::Plain:
        writeLine(formatPass(pass));
        if (shownPlain_.isEmpty()) {
            for (const QString& l : tableLines(rows, rows.size()))
                writeLine(QStringLiteral("  ") + l);
        } else {
            // Rows are matched by index, so they must keep their order from pass to pass. The
            // two-argument arg() fills both places at once, which keeps a "%2" inside a label as
            // plain text.
            for (int i = 0; i < rows.size() && i < shownPlain_.size(); ++i)
                if (!sameShown(rows[i], shownPlain_[i]))
                    writeLine(QStringLiteral("  %1 = %2")
                                  .arg(printableLabel(rows[i].label), rowValue(rows[i])));
        }
        shownPlain_ = rows;
        std::fflush(out_);
        return;
    }
}

void LiveView::note(const QString& line) {
    switch (mode_) {
    case ViewMode::Quiet: return;
    case ViewMode::Plain:
        writeLine(line);
        std::fflush(out_);
        return;
    case ViewMode::Terminal:
        // Notes stay on screen under the table until newer ones push them out: the fifth removes
        // the first.
        notes_ << line;
        while (notes_.size() > kMaxNotes) notes_.removeFirst();
        redraw(true);
        return;
    }
}

// Replaces only the rows; on a terminal the pass and totals lines still come from the last
// showPass().
void LiveView::finish(const QVector<ValueRow>& rows) {
    rows_ = rows;
    switch (mode_) {
    case ViewMode::Quiet: return;
    case ViewMode::Terminal: redraw(true); return;
    case ViewMode::Plain:
        writeLine(QStringLiteral("final values:"));
        for (const QString& l : tableLines(rows, rows.size())) writeLine(QStringLiteral("  ") + l);
        std::fflush(out_);
        return;
    }
}

}  // namespace host
