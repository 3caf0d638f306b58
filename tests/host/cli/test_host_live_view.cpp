// SPDX-License-Identifier: MIT
// The live view: the terminal table must fit the screen (or the in-place redraw scrolls and
// garbles), and plain output must show each change once.
#include "cli/live_view.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

using host::LiveView;
using host::PassCounts;
using host::ValueRow;
using host::ViewMode;

namespace {

QVector<ValueRow> rows(int n) {
    QVector<ValueRow> r;
    for (int i = 0; i < n; ++i) {
        ValueRow row;
        row.label = QStringLiteral("Variable.%1").arg(i);
        row.area = 3;
        row.address = QString::number(2 * i);
        row.station = 1;
        row.values = {1000 + i};
        r.append(row);
    }
    return r;
}

QByteArray contents(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    QByteArray all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, static_cast<int>(n));
    return all;
}

}  // namespace

// Output that is not a terminal reports no size, so the view assumes 24 rows of 80 columns.
TEST(HostLiveView, TheTerminalTableFitsTheScreenAndRedrawsInPlace) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        LiveView view(ViewMode::Terminal, QString(200, QLatin1Char('T')), f);
        PassCounts pass;
        pass.number = 1;
        view.showPass(pass, rows(31));
        view.note(QStringLiteral("write Variable.3 = 7 confirmed by the PLC"));
    }
    const QByteArray out = contents(f);
    std::fclose(f);

    // The stream: each line followed by ESC[K and a newline, each frame closed by ESC[J, and
    // every frame after the first opened by ESC[<n>A and a carriage return.
    QList<QList<QByteArray>> drawn;
    QList<int> movedUp;
    QList<QByteArray> current;
    const QRegularExpression up(QStringLiteral("^\\[(\\d+)A\r"));
    for (const QByteArray& piece : out.split('\x1b')) {
        QByteArray line = piece;
        if (piece.startsWith("[J")) {
            drawn.append(current);
            current.clear();
            continue;
        }
        if (piece.startsWith("[K\n")) {
            line = piece.mid(3);
        } else {
            const QRegularExpressionMatch m = up.match(QString::fromLatin1(piece));
            if (m.hasMatch()) {
                movedUp.append(m.captured(1).toInt());
                line = piece.mid(m.capturedLength());
            }
        }
        if (!line.isEmpty()) current.append(line);
    }
    ASSERT_EQ(drawn.size(), 2);
    for (const QList<QByteArray>& lines : drawn) {
        EXPECT_LE(lines.size(), 23) << "one row stays free for the cursor";
        for (const QByteArray& line : lines) EXPECT_LE(line.size(), 79) << line.constData();
    }
    EXPECT_TRUE(drawn[0].last().contains("more variables")) << drawn[0].last().constData();
    EXPECT_TRUE(drawn[1].last().contains("confirmed by the PLC"));
    EXPECT_EQ(movedUp, QList<int>({static_cast<int>(drawn[0].size())}))
        << "a redraw goes up the lines drawn before";
}

// Lines are cut by the terminal columns they take, not by characters: a wide character counts
// two, a combining mark none, and a character is never split.
TEST(HostLiveView, LinesAreCutByColumns) {
    const QString wide = QStringLiteral("\u6E29\u5EA6");        // two wide characters: 4 columns
    const QString combined = QStringLiteral("e\u0301");         // e and a combining acute: 1
    const QString emoji = QString::fromUcs4(U"\U0001F600", 1);  // a surrogate pair: 2 columns
    struct Case {
        QString text;
        int columns;
        QString cut;
    };
    const Case cases[] = {
        {QStringLiteral("abcdef"), 4, QStringLiteral("abcd")},
        {wide + QStringLiteral("ab"), 4, wide},
        {wide + QStringLiteral("ab"), 3, wide.left(1)},  // the second would pass the limit
        {QStringLiteral("a") + wide, 2, QStringLiteral("a")},
        {combined + QStringLiteral("x"), 1, combined},  // the mark stays with its character
        {QStringLiteral("a") + emoji + QStringLiteral("b"), 2, QStringLiteral("a")},
        {QStringLiteral("a") + emoji + QStringLiteral("b"), 3, QStringLiteral("a") + emoji},
        {wide, 10, wide},
    };
    for (const Case& c : cases) {
        const QString cut = host::cutToColumns(c.text, c.columns);
        EXPECT_EQ(cut, c.cut) << c.text.toStdString() << " in " << c.columns;
        EXPECT_LE(host::displayColumns(cut), c.columns);
    }

    // A table of wide labels on the 80 columns the view assumes off a terminal: no line it draws
    // takes more than 79.
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        LiveView view(ViewMode::Terminal, wide.repeated(60), f);
        QVector<ValueRow> r = rows(3);
        r[1].label = wide.repeated(30);
        view.showPass(PassCounts(), r);
    }
    // Decoded as the view encodes it: UTF-8 on Windows, the locale's encoding elsewhere.
#if defined(Q_OS_WIN)
    const QString out = QString::fromUtf8(contents(f));
#else
    const QString out = QString::fromLocal8Bit(contents(f));
#endif
    std::fclose(f);
    for (QString line : out.split(QLatin1Char('\n'))) {
        line.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9]*[A-Z]|\r")));
        EXPECT_LE(host::displayColumns(line), 79) << line.toStdString();
    }
}

TEST(HostLiveView, PlainOutputShowsTheTableOnceThenOnlyChanges) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        LiveView view(ViewMode::Plain, QStringLiteral("title"), f);
        QVector<ValueRow> r = rows(3);
        PassCounts pass;
        pass.number = 1;
        pass.requests = 4;
        pass.milliseconds = 12.34;
        view.showPass(pass, r);
        r[1].values = {7, 8};
        pass.number = 2;
        view.showPass(pass, r);
        pass.number = 3;
        view.showPass(pass, r);
    }
    const QStringList lines =
        QString::fromLocal8Bit(contents(f)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::fclose(f);
    const QStringList expected = {
        QStringLiteral("pass 1: requests 4, retries 0, failures 0, time 12.3 ms"),
        QStringLiteral("  LABEL       AREA  ADDRESS   STATION  VALUE"),
        QStringLiteral("  Variable.0     3  0               1  1000"),
        QStringLiteral("  Variable.1     3  2               1  1001"),
        QStringLiteral("  Variable.2     3  4               1  1002"),
        QStringLiteral("pass 2: requests 4, retries 0, failures 0, time 12.3 ms"),
        QStringLiteral("  Variable.1 = 7 8"),
        QStringLiteral("pass 3: requests 4, retries 0, failures 0, time 12.3 ms"),
    };
    EXPECT_EQ(lines, expected) << lines.join(QLatin1Char('\n')).toStdString();
}

TEST(HostLiveView, LongVariablesAreCutAfterSixteenElements) {
    QVector<int> values;
    for (int i = 0; i < 20; ++i) values << i % 2;
    EXPECT_EQ(host::formatValues(values),
              QStringLiteral("0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 ... (4 more)"));
    EXPECT_EQ(host::formatValues({65535}), QStringLiteral("65535"));
}

// What the table shows of a row: unknown values, written values not read back, a station that
// never answered; labels with control or wide characters keep the columns in line.
TEST(HostLiveView, RowsSayWhatIsKnownAndLabelsKeepTheColumns) {
    using host::ValueSource;
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        LiveView view(ViewMode::Plain, QStringLiteral("title"), f);
        QVector<ValueRow> r = rows(4);
        r[0].label = QStringLiteral("Clear\x1b[2J");
        r[1].label = QString::fromUtf8("\xE6\xB8\xA9\xE5\xBA\xA6");  // two wide characters
        r[1].values = {5, 6, 7};
        r[1].sources = {ValueSource::Read, ValueSource::Unknown, ValueSource::Written};
        r[2].sources = {ValueSource::Unconfirmed};
        r[3].sources = {ValueSource::Unknown};
        r[3].stationAnswered = false;
        r[3].station = 9;
        view.finish(r);
    }
    const QStringList lines =
        QString::fromUtf8(contents(f)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::fclose(f);
    const QStringList expected = {
        QStringLiteral("final values:"),
        QStringLiteral("  LABEL         AREA  ADDRESS   STATION  VALUE"),
        QStringLiteral("  Clear\\x1b[2J     3  0               1  1000"),
        QString::fromUtf8("  \xE6\xB8\xA9\xE5\xBA\xA6             3  2               1  5 ? 7*"),
        QStringLiteral("  Variable.2       3  4               1  ?"),
        QStringLiteral("  Variable.3       3  6               9  ?  (station 9 never answered)"),
        QStringLiteral(
            "  ? not known (never read, or a write not confirmed); * written, not read back yet"),
    };
    EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(),
              expected.join(QLatin1Char('\n')).toStdString());
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(host::displayColumns(lines[i].section(QStringLiteral("  3  "), 0, 0)),
                  host::displayColumns(lines[2].section(QStringLiteral("  3  "), 0, 0)))
            << lines[i].toStdString();
}
