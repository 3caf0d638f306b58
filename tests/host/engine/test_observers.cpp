// SPDX-License-Identifier: MIT
// The poller's observers told as one: a pass skipped for an observer that asked for fewer, the
// values read once and only for those that want them, exchanges only to those that ask, and the
// --trace lines of an exchange.
#include "engine/observers.h"

#include <gtest/gtest.h>

#include <QThread>

namespace {

struct Recorder : host::PassObserver {
    bool rows = true;
    bool exchanges = false;
    qint64 minNs = 0;
    QVector<host::PassModel> passes;
    QStringList notes;
    QVector<QByteArray> replies;
    bool wantsRows() const override { return rows; }
    qint64 minIntervalNs() const override { return minNs; }
    bool wantsExchanges() const override { return exchanges; }
    void passEnded(const host::PassModel& p) override { passes.append(p); }
    void exchanged(const host::ExchangeRecord& r) override { replies.append(r.line.reply); }
    void note(host::NoteKind, const QString& m) override { notes << m; }
};

host::PassModel model(host::PassKind kind) {
    host::PassModel m;
    m.kind = kind;
    return m;
}

}  // namespace

TEST(Observers, EachGetsThePassesItAskedForAndTheRowsOnlyWhenItWantsThem) {
    Recorder every, slow, bare;
    slow.minNs = 3600LL * 1000000000;  // an hour: one pass, then only line-down and the end
    bare.rows = false;
    bare.exchanges = true;
    host::Observers observers({&every, &slow, &bare}, false);
    int reads = 0;
    const auto rows = [&reads] {
        ++reads;
        return QVector<host::ValueRow>(2);
    };
    observers.tell(model(host::PassKind::Pass), rows);
    observers.tell(model(host::PassKind::Pass), rows);
    observers.tell(model(host::PassKind::LineDown), rows);
    observers.tell(model(host::PassKind::Final), rows);
    EXPECT_EQ(reads, 4);  // once per report, however many want them
    EXPECT_EQ(every.passes.size(), 4);
    ASSERT_EQ(slow.passes.size(), 3);
    EXPECT_EQ(slow.passes[1].kind, host::PassKind::LineDown);
    EXPECT_EQ(bare.passes.size(), 4);
    for (const host::PassModel& p : bare.passes) EXPECT_TRUE(p.rows.isEmpty());
    for (const host::PassModel& p : every.passes) EXPECT_EQ(p.rows.size(), 2);

    // Nobody wants the rows: none are read.
    Recorder quiet;
    quiet.rows = false;
    host::Observers none({&quiet}, false);
    none.tell(model(host::PassKind::Pass), rows);
    EXPECT_EQ(reads, 4);

    host::Exchange ex;
    ex.sent = true;
    ex.reply = QByteArray::fromHex("0104020007");
    observers.exchanged(1, QByteArray::fromHex("010475950001"), ex, 1, 0);
    EXPECT_TRUE(every.replies.isEmpty());
    ASSERT_EQ(bare.replies.size(), 1);
    EXPECT_EQ(bare.replies[0], ex.reply);
}

TEST(Observers, TraceSaysEveryFrameOfAnExchange) {
    Recorder console;
    host::Observers observers({&console}, true);
    host::Exchange ex;
    ex.sent = true;
    ex.reply = QByteArray::fromHex("01840630");
    ex.end = host::ReplyEnd::Silence;
    ex.strays = QByteArray::fromHex("0104");
    ex.surplus = QByteArray::fromHex("FF");
    observers.traceFrame("TX", QByteArray::fromHex("010475950001"), QString());
    observers.traceReply(ex, 0);
    EXPECT_EQ(console.notes,
              (QStringList{QStringLiteral("TX 01 04 75 95 00 01"),
                           QStringLiteral("dropped 01 04 [stray: no reply to this request]"),
                           QStringLiteral("RX 01 84 06 30 [4 bytes, silence] -> result 0"),
                           QStringLiteral("dropped FF [after the reply]")}))
        << console.notes.join(QLatin1Char('|')).toStdString();
    host::Observers quiet({&console}, false);
    quiet.traceReply(ex, 0);
    EXPECT_EQ(console.notes.size(), 4);
}
