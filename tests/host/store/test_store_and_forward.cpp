// SPDX-License-Identifier: MIT
// Store and forward (store/store_and_forward.h) with a sink of the test's own in place of a
// bridge: changes written off the caller's thread, handed over in order within the window and
// the rate once connected, deleted only once acknowledged, handed over again after a lost
// connection, set aside and taken up again, dropped when their key is gone.
#include "store/store_and_forward.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using host::ChangeStore;
using host::ForwardOptions;
using host::ForwardSink;
using host::Handed;
using host::StoreAndForward;
using host::StoreBounds;
using host::StoredChange;

namespace {

// Publishes into a list; what it makes of each change is the test's to say.
class Sink : public ForwardSink {
public:
    void forward(const QVector<StoredChange>& changes, QVector<Handed>* out) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (down) {  // as a bridge's client that let go of its connection
            out->append(Handed{Handed::Refused});
            return;
        }
        for (const StoredChange& c : changes) {
            Handed h;
            h.kind = decide ? decide(c) : Handed::Sent;
            if (h.kind == Handed::Sent) {
                h.mid = ++lastMid;
                sent.append(c);
                mids.append(h.mid);
            }
            out->append(h);
            if (h.kind == Handed::Refused) break;
        }
        if (ackAtOnce) {
            // The broker's acknowledgement may come before publish() has even returned.
            for (int mid : mids) early.emplace_back([this, mid] { forwarder->acknowledged(mid); });
            mids.clear();
        }
    }
    // Acknowledges everything sent so far.
    void ackAll() {
        QVector<int> m;
        {
            std::lock_guard<std::mutex> lock(mutex);
            m.swap(mids);
        }
        for (int mid : m) forwarder->acknowledged(mid);
    }
    // A copy of its own (not one shared with the list the store's thread appends to).
    QVector<StoredChange> sentCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        QVector<StoredChange> out;
        out.reserve(sent.size());
        for (const StoredChange& c : sent) out.append(c);
        return out;
    }
    int unacked() {
        std::lock_guard<std::mutex> lock(mutex);
        return mids.size();
    }
    void joinEarly() {
        for (std::thread& t : early) t.join();
        early.clear();
    }

    std::mutex mutex;
    std::function<Handed::Kind(const StoredChange&)> decide;
    StoreAndForward* forwarder = nullptr;
    QVector<StoredChange> sent;
    QVector<int> mids;
    int lastMid = 0;
    bool ackAtOnce = false;
    bool down = false;
    std::vector<std::thread> early;
};

StoredChange change(int n, const QString& key = "Counter") {
    StoredChange c;
    static const qint64 start = QDateTime::currentMSecsSinceEpoch();
    c.timeMs = start + n;
    c.key = key;
    c.quality = 1;
    c.value = QByteArray::number(n);
    return c;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QThread::msleep(2);
    }
    return true;
}

class StoreAndForwardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QString error;
        ASSERT_TRUE(store->open(dir.filePath("s.store"), "test", StoreBounds(), &error))
            << error.toStdString();
    }
    void TearDown() override {
        if (forwarder) forwarder->stop();
        if (HasFailure())
            for (const QString& l : log) std::fprintf(stderr, "log: %s\n", qPrintable(l));
        sink.joinEarly();
    }
    void start(const ForwardOptions& o) {
        forwarder.reset(new StoreAndForward(store.get(), o, &sink, [this](const QString& l) {
            std::lock_guard<std::mutex> lock(logMutex);
            log << l;
        }));
        sink.forwarder = forwarder.get();
        forwarder->start();
    }
    static ForwardOptions options(int rate = 100000, int window = 1000) {
        ForwardOptions o;
        o.ratePerS = rate;
        o.window = window;
        o.commitMs = 20;
        return o;
    }
    // The values handed over, in order.
    QList<int> sentValues() {
        QList<int> v;
        for (const StoredChange& c : sink.sentCopy()) v << c.value.toInt();
        return v;
    }
    static QList<int> range(int from, int to) {
        QList<int> v;
        for (int i = from; i < to; ++i) v << i;
        return v;
    }

    QTemporaryDir dir;
    std::unique_ptr<ChangeStore> store{new ChangeStore};
    Sink sink;
    std::unique_ptr<StoreAndForward> forwarder;
    std::mutex logMutex;
    QStringList log;
};

}  // namespace

TEST_F(StoreAndForwardTest, WritesOffTheCallersThreadAndForwardsInOrderOnceAcknowledged) {
    start(options(100000, 50));
    for (int i = 0; i < 300; ++i) forwarder->add(change(i));
    EXPECT_EQ(forwarder->counters().waiting.load(), 300u);
    ASSERT_TRUE(waitFor([&] { return forwarder->counters().stored.load() == 300; }));
    EXPECT_TRUE(sink.sentCopy().isEmpty());  // not connected: nothing goes out
    forwarder->connected();
    // Never more than the window waits for an acknowledgement.
    int acked = 0;
    while (acked < 300) {
        ASSERT_TRUE(waitFor([&] { return sink.unacked() > 0; })) << acked;
        EXPECT_LE(sink.unacked(), 50);
        acked += sink.unacked();
        sink.ackAll();
    }
    EXPECT_EQ(sentValues(), range(0, 300));
    EXPECT_EQ(sink.sentCopy().first().timeMs, change(0).timeMs);
    ASSERT_TRUE(forwarder->waitIdle(10000));
    EXPECT_EQ(forwarder->counters().forwarded.load(), 300u);
    EXPECT_EQ(forwarder->counters().waiting.load(), 0u);
}

TEST_F(StoreAndForwardTest, AnAcknowledgementThatComesBeforePublishReturnedIsKept) {
    sink.ackAtOnce = true;
    start(options());
    for (int i = 0; i < 200; ++i) forwarder->add(change(i));
    forwarder->connected();
    ASSERT_TRUE(waitFor([&] { return forwarder->counters().forwarded.load() == 200; }));
    ASSERT_TRUE(forwarder->waitIdle(10000));
    EXPECT_EQ(forwarder->counters().waiting.load(), 0u);
    EXPECT_EQ(sentValues(), range(0, 200));
}

TEST_F(StoreAndForwardTest, KeepsToTheRate) {
    // 200 a second, a bucket of 20: however slow the machine, no more than the bucket and the
    // time since the connection allow.
    start(options(200, 1000));
    for (int i = 0; i < 400; ++i) forwarder->add(change(i));
    ASSERT_TRUE(waitFor([&] { return forwarder->counters().stored.load() == 400; }));
    QElapsedTimer t;
    forwarder->connected();
    t.start();
    ASSERT_TRUE(waitFor([&] { return sink.sentCopy().size() >= 60; }));
    for (int k = 0; k < 10; ++k) {
        const int sent = sink.sentCopy().size();
        EXPECT_LE(sent, 20 + 1 + int(t.elapsed() * 200 / 1000)) << t.elapsed();
        QThread::msleep(20);
    }
}

TEST_F(StoreAndForwardTest, HandsOverAgainWhatALostConnectionLeftUnacknowledged) {
    start(options(100000, 20));
    for (int i = 0; i < 50; ++i) forwarder->add(change(i));
    forwarder->connected();
    ASSERT_TRUE(waitFor([&] { return sink.unacked() == 20; }));
    // 0..9 acknowledged, then the connection goes with 10..19 on their way. (Acknowledged
    // holding none of the sink's locks, as a bridge does: the store's thread holds its own while
    // it calls the sink.)
    QVector<int> first;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        first = sink.mids.mid(0, 10);
        sink.mids.remove(0, 10);
    }
    for (int mid : first) forwarder->acknowledged(mid);
    {
        // The connection is gone: what the store's thread hands over from now on is refused (a
        // round that began before may have sent 20.. on the old connection: lost with it).
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.down = true;
        sink.mids.clear();  // their acknowledgements never come
        sink.sent.clear();
    }
    forwarder->disconnected();
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.down = false;
    }
    forwarder->connected();
    while (sentValues().size() < 40 || sink.unacked() > 0) {
        ASSERT_TRUE(waitFor([&] { return sink.unacked() > 0; }));
        sink.ackAll();
    }
    EXPECT_EQ(sentValues(), range(10, 50));
    ASSERT_TRUE(forwarder->waitIdle(10000));
    EXPECT_EQ(store->count(), 0);
}

TEST_F(StoreAndForwardTest, SetsAsideRefusesAndDropsAsTheBridgeSays) {
    // "b" cannot go out for now (its device is not born), "gone" never (not in the project);
    // a refusal (the client let go of the connection) ends the round: the rest come later.
    std::atomic<bool> bReady{false};
    std::atomic<int> refusals{1};
    sink.decide = [&](const StoredChange& c) {
        if (c.key == "gone") return Handed::Unknown;
        if (c.key == "b" && !bReady.load()) return Handed::Later;
        if (c.value == "5" && refusals.fetch_sub(1) > 0) return Handed::Refused;
        return Handed::Sent;
    };
    start(options());
    for (int i = 0; i < 12; ++i)
        forwarder->add(change(i, i % 3 == 1 ? "b" : i == 2 ? "gone" : "a"));
    forwarder->connected();
    ASSERT_TRUE(waitFor([&] { return sentValues().size() == 7; }));
    EXPECT_EQ(sentValues(), (QList<int>{0, 3, 5, 6, 8, 9, 11}));
    sink.ackAll();
    ASSERT_TRUE(waitFor([&] { return forwarder->counters().droppedUnknown.load() == 1; }));
    // The device is born: what was set aside goes, in its order.
    bReady.store(true);
    forwarder->rewind();
    ASSERT_TRUE(waitFor([&] { return sentValues().size() == 11; }));
    EXPECT_EQ(sentValues().mid(7), (QList<int>{1, 4, 7, 10}));
    sink.ackAll();
    ASSERT_TRUE(waitFor([&] { return forwarder->counters().waiting.load() == 0; }));
    EXPECT_EQ(forwarder->counters().forwarded.load(), 11u);
}

TEST_F(StoreAndForwardTest, AStopWritesWhatWasQueued) {
    ForwardOptions o = options();
    o.commitMs = 60000;  // nothing would be written before the stop
    start(o);
    for (int i = 0; i < 25; ++i) forwarder->add(change(i));
    forwarder->stop();
    forwarder.reset();
    EXPECT_EQ(store->count(), 25);
}
