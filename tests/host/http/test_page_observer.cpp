// SPDX-License-Identifier: MIT
// The page's observer: what each exchange on the line shows as in the bus monitor, how rows
// become the page's variables, and writes from the page through the one write queue with one
// true outcome each.
#include "engine/write_queue.h"
#include "http/page_observer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace host;
using namespace host::http;

namespace {

// The page's outcome (text for the page), not the engine's enum.
using host::http::PageWrite;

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

// Every exchange in these cases has the same times: the request handed to the port at 5000 ms,
// off the line at 5004.2 ms, the reply's last byte (where one came) at 5016.7 ms, the end at
// 5020.9 ms.
constexpr qint64 kSentUs = 5000000, kRequestEndUs = 5004200, kReplyEndUs = 5016700,
                 kEndUs = 5020900;
// The line's clock counts from its start, the wall clock from 1970.
constexpr qint64 kLineToWallUs = 4000000;

struct Shown {
    const char* direction;
    const char* verdict;
    qint64 ms;
};

struct ExchangeCase {
    const char* name;
    ReplyEnd end;
    const char* reply;  // hex
    int result;
    const char* stale;
    const char* strays;
    const char* surplus;
    int echoBytes;
    bool broadcast;
    std::vector<Shown> shown;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class PageExchange : public ::testing::TestWithParam<ExchangeCase> {};

// Each frame with its verdict and its own time; a reply with the time since its request's end,
// a time-out with none.
TEST_P(PageExchange, ShowsEveryFrameWithItsVerdictAndTime) {
    const ExchangeCase& c = GetParam();
    const Project p = project();
    WriteQueue queue;
    PageFeed feed;
    PageObserver observer(p, queue, feed, true);
    Exchange ex;
    ex.sent = true;
    ex.reply = QByteArray::fromHex(c.reply);
    ex.end = c.end;
    ex.stale = QByteArray::fromHex(c.stale);
    ex.strays = QByteArray::fromHex(c.strays);
    ex.surplus = QByteArray::fromHex(c.surplus);
    ex.echoBytes = c.echoBytes;
    ex.broadcast = c.broadcast;
    // The line's clock starts at 0; the wall clock is kLineToWallUs ahead of it.
    ex.sentUs = kSentUs - kLineToWallUs;
    ex.requestEndUs = kRequestEndUs - kLineToWallUs;
    ex.replyEndUs = ex.reply.isEmpty() ? -1 : kReplyEndUs - kLineToWallUs;
    ex.endedUs = kEndUs - kLineToWallUs;
    const QByteArray request = QByteArray::fromHex("010300140001C40E");
    observer.exchanged(
        ExchangeRecord{5021, c.broadcast ? 0 : 1, request, ex, c.result, kLineToWallUs});
    quint64 next = 0;
    const QVector<ExchangeView> got = feed.exchangesSince(0, &next);
    ASSERT_EQ(got.size(), int(c.shown.size()));
    for (int i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].direction.toStdString(), c.shown[i].direction) << i;
        EXPECT_EQ(got[i].verdict.toStdString(), c.shown[i].verdict) << i;
        EXPECT_EQ(got[i].ms, c.shown[i].ms) << i;
        const QJsonObject o = toJson(got[i]).toObject();
        if (got[i].direction != QLatin1String("rx")) {
            EXPECT_FALSE(o.contains(QLatin1String("latencyMs"))) << i;
        } else if (ex.reply.isEmpty()) {
            EXPECT_TRUE(o.value(QLatin1String("latencyMs")).isNull()) << i;
        } else {
            EXPECT_DOUBLE_EQ(o.value(QLatin1String("latencyMs")).toDouble(), 12.5) << i;
        }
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
                     "",
                     0,
                     false,
                     {{"tx", "sent", 5004}, {"rx", "good", 5016}}},
        // The wait ran out at the exchange's end.
        ExchangeCase{"TimeOut",
                     ReplyEnd::Timeout,
                     "",
                     0,
                     "",
                     "",
                     "",
                     0,
                     false,
                     {{"tx", "sent", 5004}, {"rx", "time-out", 5020}}},
        ExchangeCase{"BadCrcRetried",
                     ReplyEnd::Complete,
                     "01030204D2BA98",
                     0,
                     "",
                     "",
                     "",
                     0,
                     false,
                     {{"tx", "sent", 5004}, {"rx", "retried", 5016}}},
        ExchangeCase{"GivenUp",
                     ReplyEnd::Timeout,
                     "",
                     41,
                     "",
                     "",
                     "",
                     0,
                     false,
                     {{"tx", "sent", 5004}, {"rx", "time-out", 5020}}},
        ExchangeCase{"ExceptionGivenUp",
                     ReplyEnd::Complete,
                     "018306C0F2",
                     43,
                     "",
                     "",
                     "",
                     0,
                     false,
                     {{"tx", "sent", 5004}, {"rx", "failed", 5016}}},
        // Dropped bytes at the time the host had them by: late ones when the request went out,
        // the echo and strays with the reply, those after it at the end.
        ExchangeCase{"LateEchoStraySurplus",
                     ReplyEnd::Complete,
                     "01030204D2BA99",
                     1,
                     "0103020001",
                     "0203",
                     "0405",
                     8,
                     false,
                     {{"dropped", "late", 5000},
                      {"tx", "sent", 5004},
                      {"dropped", "echo", 5016},
                      {"dropped", "stray", 5016},
                      {"rx", "good", 5016},
                      {"dropped", "stray", 5020}}},
        ExchangeCase{
            "Broadcast", ReplyEnd::Timeout, "", 1, "", "", "", 0, true, {{"tx", "sent", 5004}}}),
    [](const ::testing::TestParamInfo<ExchangeCase>& i) { return std::string(i.param.name); });

TEST(PageObserver, RowsBecomeThePagesVariables) {
    const Project p = project();
    WriteQueue queue;
    PageFeed feed;
    PageObserver observer(p, queue, feed, true);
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
    PageObserver observer(p, queue, feed, true);
    QVector<PageWrite> outcomes;
    auto collect = [&outcomes](const PageWrite& w) { outcomes.append(w); };

    observer.submit(QStringLiteral("Level"), QStringLiteral("5"), collect);
    observer.submit(QStringLiteral("Nope"), QStringLiteral("5"), collect);
    observer.submit(QStringLiteral("Setpoint"), QStringLiteral("70000"), collect);
    ASSERT_EQ(outcomes.size(), 3);
    for (const PageWrite& w : outcomes) EXPECT_EQ(w.outcome, QStringLiteral("refused"));
    EXPECT_NE(outcomes[0].reason.indexOf(QLatin1String("not writable")), -1);
    QueuedWrite taken;
    EXPECT_FALSE(queue.take(true, &taken));  // nothing refused reached the queue

    observer.submit(QStringLiteral("Setpoint"), QStringLiteral("12"), collect);
    observer.submit(QStringLiteral("Setpoint"), QStringLiteral("13"), collect);
    observer.submit(QStringLiteral("Setpoint"), QStringLiteral("14"), collect);
    QVector<QueuedWrite> queued(3);
    for (QueuedWrite& q : queued) ASSERT_TRUE(queue.take(true, &q));
    EXPECT_EQ(queued[0].request.values, QVector<int>{12});
    ASSERT_NE(queued[0].listener, nullptr);
    EXPECT_EQ(outcomes.size(), 3);  // no outcome before the poller tells one

    // The poller tells each outcome to the listener the write was queued with, as here.
    const auto ended = [](host::WriteOutcome outcome, const QString& reason) {
        host::WriteResult r;
        r.outcome = outcome;
        r.reason = reason;
        return r;
    };
    queued[0].listener->writeEnded(queued[0].id, queued[0].request,
                                   ended(host::WriteOutcome::Confirmed, QString()));
    queued[1].listener->writeEnded(
        queued[1].id, queued[1].request,
        ended(host::WriteOutcome::Superseded,
              QStringLiteral("the later write Setpoint = 14 to the same address took its place "
                             "before it was sent")));
    queued[2].listener->writeEnded(queued[2].id, queued[2].request,
                                   ended(host::WriteOutcome::Failed, QStringLiteral("time-out")));
    queued[2].listener->writeEnded(queued[2].id, queued[2].request,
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
    PageObserver imageOnly(local, queue, feed, true);
    imageOnly.submit(QStringLiteral("Setpoint"), QStringLiteral("12"), collect);
    ASSERT_EQ(outcomes.size(), 7);
    EXPECT_EQ(outcomes[6].outcome, QStringLiteral("refused"));
    EXPECT_FALSE(queue.take(true, &taken));
}

}  // namespace

TEST(PageObserver, TheStoresCountsGoWithTheLinesStatistics) {
    const Project p = project();
    WriteQueue queue;
    PageFeed feed;
    PageObserver observer(p, queue, feed, true);
    observer.passEnded(PassModel());
    // Without --store the statistics say nothing of a store.
    EXPECT_FALSE(QJsonDocument::fromJson(feed.latest()->statsJson())
                     .object()["line"]
                     .toObject()
                     .contains("store"));
    GatewayStats stats;
    stats.store.enabled = true;
    stats.store.waiting = 120;
    stats.store.forwarded = 7;
    stats.store.droppedBySize = 3;
    stats.store.droppedUnknown = 2;
    stats.store.oldestMs = 1700000000123;
    observer.setGatewayStats(&stats);
    observer.passEnded(PassModel());
    const QJsonObject store = QJsonDocument::fromJson(feed.latest()->statsJson())
                                  .object()["line"]
                                  .toObject()["store"]
                                  .toObject();
    EXPECT_EQ(store["waiting"].toInt(), 120);
    EXPECT_EQ(store["forwarded"].toInt(), 7);
    EXPECT_EQ(store["dropped"].toInt(), 5);
    EXPECT_EQ(store["droppedBySize"].toInt(), 3);
    EXPECT_EQ(store["droppedUnknown"].toInt(), 2);
    EXPECT_EQ(store["oldest"].toDouble(), 1700000000123.0);
}
