// SPDX-License-Identifier: MIT
// The page's observer: what each exchange on the line shows as in the bus monitor, how rows
// become the page's variables, and writes from the page through the one write queue with one
// true outcome each.
#include "engine/write_queue.h"
#include "http/page_observer.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <cmath>

using namespace host;
using namespace host::http;

namespace {

// The page's outcome (text for the page), not the engine's enum.
using host::http::WriteOutcome;

Project project(int writeMode = 2) {
    const QByteArray json = QStringLiteral(R"({
      "settings": {"maxBlockLength": 16, "defaultStation": 1, "retryLimit": 1,
                   "multiStation": 0, "frameVariant": 0, "linkId": 0, "writeMode": %1},
      "variables": [
        {"label": "Level", "area": 3, "address": "20", "count": 1, "type": "uint16",
         "unit": "mm"},
        {"label": "Setpoint", "area": 3, "address": "40", "count": 1, "writable": true},
        {"label": "Words", "area": 3, "address": "60", "count": 2}
      ]})")
                                .arg(writeMode)
                                .toUtf8();
    Project p;
    QString error;
    EXPECT_TRUE(parseProject(json, QStringLiteral("test.json"), &p, &error)) << error.toStdString();
    return p;
}

struct ExchangeCase {
    const char* name;
    ReplyEnd end;
    const char* reply;  // hex
    int result;
    const char* stale;
    const char* strays;
    int echoBytes;
    bool broadcast;
    std::vector<std::pair<const char*, const char*>> shown;  // direction, verdict
};

class PageExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(PageExchange, ShowsEveryFrameWithItsVerdict) {
    const ExchangeCase& c = GetParam();
    const Project p = project();
    WriteQueue queue;
    PageFeed feed;
    PageObserver observer(p, queue, feed);
    ExchangeRecord r;
    r.atMs = 1000;
    r.station = c.broadcast ? 0 : 1;
    r.request = QByteArray::fromHex("010300140001C40E");
    r.reply = QByteArray::fromHex(c.reply);
    r.end = c.end;
    r.result = c.result;
    r.stale = QByteArray::fromHex(c.stale);
    r.strays = QByteArray::fromHex(c.strays);
    r.echoBytes = c.echoBytes;
    r.broadcast = c.broadcast;
    observer.exchanged(r);
    quint64 next = 0;
    const QVector<ExchangeView> got = feed.exchangesSince(0, &next);
    ASSERT_EQ(got.size(), int(c.shown.size()));
    for (int i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].direction.toStdString(), c.shown[i].first) << i;
        EXPECT_EQ(got[i].verdict.toStdString(), c.shown[i].second) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageExchange,
    ::testing::Values(
        ExchangeCase{"Good",
                     ReplyEnd::Complete,
                     "01030204D2BA99",
                     1,
                     "",
                     "",
                     0,
                     false,
                     {{"tx", "sent"}, {"rx", "good"}}},
        ExchangeCase{"TimeOut",
                     ReplyEnd::Timeout,
                     "",
                     0,
                     "",
                     "",
                     0,
                     false,
                     {{"tx", "sent"}, {"rx", "time-out"}}},
        ExchangeCase{"BadCrcRetried",
                     ReplyEnd::Complete,
                     "01030204D2BA98",
                     0,
                     "",
                     "",
                     0,
                     false,
                     {{"tx", "sent"}, {"rx", "retried"}}},
        ExchangeCase{"GivenUp",
                     ReplyEnd::Timeout,
                     "",
                     41,
                     "",
                     "",
                     0,
                     false,
                     {{"tx", "sent"}, {"rx", "time-out"}}},
        ExchangeCase{"ExceptionGivenUp",
                     ReplyEnd::Complete,
                     "018306C0F2",
                     43,
                     "",
                     "",
                     0,
                     false,
                     {{"tx", "sent"}, {"rx", "failed"}}},
        ExchangeCase{"LateEchoStray",
                     ReplyEnd::Complete,
                     "01030204D2BA99",
                     1,
                     "0103020001",
                     "0203",
                     8,
                     false,
                     {{"dropped", "late"},
                      {"tx", "sent"},
                      {"dropped", "echo"},
                      {"dropped", "stray"},
                      {"rx", "good"}}},
        ExchangeCase{"Broadcast", ReplyEnd::Timeout, "", 1, "", "", 0, true, {{"tx", "sent"}}}),
    [](const ::testing::TestParamInfo<ExchangeCase>& i) { return std::string(i.param.name); });

TEST(PageObserver, RowsBecomeThePagesVariables) {
    const Project p = project();
    WriteQueue queue;
    PageFeed feed;
    PageObserver observer(p, queue, feed);
    PassModel m;
    m.stats.passes = 3;
    m.pass.milliseconds = 12.5;
    ValueRow level;
    level.label = QStringLiteral("Level");
    level.area = 3;
    level.typed = true;
    level.format = p.variables[0].format;
    level.values = {1234};
    level.value.elements = {EngValue::ofUInt(1234)};
    level.quality = Quality::Good;
    level.changedMs = 1700000000123;
    ValueRow setpoint;
    setpoint.label = QStringLiteral("Setpoint");
    setpoint.area = 3;
    setpoint.values = {7};
    setpoint.sources = {ValueSource::Unconfirmed};
    setpoint.quality = Quality::Unconfirmed;
    ValueRow words;
    words.label = QStringLiteral("Words");
    words.area = 3;
    words.values = {1, 2};
    words.sources = {ValueSource::Read, ValueSource::Unknown};
    // A float the PLC holds as NaN: quality bad, no number (neither value nor trend point).
    ValueRow nan = level;
    nan.value.elements = {EngValue::ofReal(std::nan(""), false)};
    nan.quality = Quality::Bad;
    nan.qualityReason = QStringLiteral("the PLC holds NaN");
    m.rows = {level, setpoint, words, nan};
    observer.passEnded(m);

    const auto snap = feed.latest();
    ASSERT_TRUE(snap);
    const QVector<VariableView>& v = snap->pass().variables;
    ASSERT_EQ(v.size(), 4);
    EXPECT_EQ(v[0].text, QStringLiteral("1234"));
    EXPECT_EQ(v[0].unit, QStringLiteral("mm"));
    EXPECT_EQ(v[0].value.toDouble(), 1234);
    EXPECT_TRUE(v[0].hasNumber);
    EXPECT_FALSE(v[0].writable);
    // When a value changed is the poller's word (it sees every pass); never read: not known.
    EXPECT_EQ(v[0].changedMs, 1700000000123);
    EXPECT_EQ(v[2].changedMs, -1);
    // A write not confirmed is not the PLC's value: not known, and no trend point.
    EXPECT_EQ(v[1].text, QStringLiteral("?"));
    EXPECT_TRUE(v[1].value.isNull());
    EXPECT_FALSE(v[1].hasNumber);
    EXPECT_EQ(v[1].source, QStringLiteral("unconfirmed"));
    EXPECT_EQ(v[1].quality, QStringLiteral("unconfirmed"));
    EXPECT_TRUE(v[1].writable);
    EXPECT_EQ(v[2].text, QStringLiteral("1 ?"));
    EXPECT_EQ(v[2].value.toArray(), (QJsonArray{1, QJsonValue()}));
    EXPECT_EQ(v[2].source, QStringLiteral("unknown"));
    EXPECT_EQ(v[3].quality, QStringLiteral("bad"));
    EXPECT_EQ(v[3].reason, QStringLiteral("the PLC holds NaN"));
    EXPECT_TRUE(v[0].reason.isEmpty());
    EXPECT_TRUE(v[3].value.isNull());
    EXPECT_FALSE(v[3].hasNumber);
    EXPECT_EQ(snap->pass().line.passMs, 12.5);

    // A value read from a reply that may have been a copy: the value read, uncertain, with the
    // reason; the line's repeats and guard beside it.
    level.quality = Quality::Uncertain;
    level.qualityReason = QStringLiteral("may be a copy");
    m.rows = {level};
    m.stats.repeats = 5;
    m.stats.guardUs = 5125;
    observer.passEnded(m);
    const auto next = feed.latest();
    ASSERT_TRUE(next);
    const VariableView& u = next->pass().variables[0];
    EXPECT_EQ(u.quality, QStringLiteral("uncertain"));
    EXPECT_EQ(u.reason, QStringLiteral("may be a copy"));
    EXPECT_EQ(u.value.toDouble(), 1234);
    EXPECT_TRUE(u.hasNumber);
    EXPECT_EQ(next->pass().line.repeats, 5u);
    EXPECT_EQ(next->pass().line.guardMs, 5.125);
}

TEST(PageObserver, WritesGoThroughTheQueueWithOneOutcomeEach) {
    const Project p = project();
    WriteQueue queue;
    PageFeed feed;
    PageObserver observer(p, queue, feed);
    QVector<WriteOutcome> outcomes;
    auto collect = [&outcomes](const WriteOutcome& w) { outcomes.append(w); };

    observer.submit(QStringLiteral("Level"), QStringLiteral("5"), collect);
    observer.submit(QStringLiteral("Nope"), QStringLiteral("5"), collect);
    observer.submit(QStringLiteral("Setpoint"), QStringLiteral("70000"), collect);
    ASSERT_EQ(outcomes.size(), 3);
    for (const WriteOutcome& w : outcomes) EXPECT_EQ(w.outcome, QStringLiteral("refused"));
    EXPECT_NE(outcomes[0].reason.indexOf(QLatin1String("not writable")), -1);
    QueuedWrite taken;
    EXPECT_FALSE(queue.take(true, &taken));  // nothing refused reached the queue

    observer.submit(QStringLiteral("Setpoint"), QStringLiteral("12"), collect);
    observer.submit(QStringLiteral("Setpoint"), QStringLiteral("13"), collect);
    observer.submit(QStringLiteral("Setpoint"), QStringLiteral("14"), collect);
    QVector<QueuedWrite> queued(3);
    for (QueuedWrite& q : queued) ASSERT_TRUE(queue.take(true, &q));
    EXPECT_EQ(queued[0].request.values, QVector<int>{12});
    EXPECT_EQ(queued[0].listener, &observer);
    EXPECT_EQ(outcomes.size(), 3);  // no outcome before the poller tells one

    const auto ended = [](host::WriteOutcome outcome, const QString& reason,
                          const QString& replacedBy = QString()) {
        host::WriteResult r;
        r.outcome = outcome;
        r.reason = reason;
        r.replacedBy = replacedBy;
        return r;
    };
    observer.writeEnded(queued[0].id, queued[0].request,
                        ended(host::WriteOutcome::Confirmed, QString()));
    observer.writeEnded(queued[1].id, queued[1].request,
                        ended(host::WriteOutcome::Superseded, QString(), QStringLiteral("14")));
    observer.writeEnded(queued[2].id, queued[2].request,
                        ended(host::WriteOutcome::Failed, QStringLiteral("time-out")));
    observer.writeEnded(queued[2].id, queued[2].request,
                        ended(host::WriteOutcome::Failed, QStringLiteral("again")));
    ASSERT_EQ(outcomes.size(), 6);
    EXPECT_EQ(outcomes[3].outcome, QStringLiteral("confirmed"));
    EXPECT_EQ(outcomes[4].outcome, QStringLiteral("superseded"));
    EXPECT_NE(outcomes[4].reason.indexOf(QLatin1String("14")), -1)
        << outcomes[4].reason.toStdString();
    EXPECT_EQ(outcomes[5].outcome, QStringLiteral("failed"));
    EXPECT_EQ(outcomes[5].reason, QStringLiteral("time-out"));

    // A project whose writes change the local image only refuses at once.
    const Project local = project(1);
    PageObserver imageOnly(local, queue, feed);
    imageOnly.submit(QStringLiteral("Setpoint"), QStringLiteral("12"), collect);
    ASSERT_EQ(outcomes.size(), 7);
    EXPECT_EQ(outcomes[6].outcome, QStringLiteral("refused"));
    EXPECT_FALSE(queue.take(true, &taken));
}

}  // namespace
