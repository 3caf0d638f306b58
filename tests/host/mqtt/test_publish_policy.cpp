// SPDX-License-Identifier: MIT
// When a value is published: deadband, minimum interval, quality changes and the republish.
#include "mqtt/publish_policy.h"

#include "engine/value_json.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace host;

namespace {

Project project() {
    Project p;
    QString error;
    EXPECT_TRUE(parseProject(R"({"variables": [
        {"label": "Level", "area": 3, "address": "0", "count": 2, "type": "float32",
         "deadband": 0.5},
        {"label": "Pair", "area": 3, "address": "4", "count": 2, "type": "int16", "deadband": 2},
        {"label": "Plain", "area": 3, "address": "8", "count": 1}]})",
                             QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    return p;
}

TypedValue values(std::initializer_list<double> list) {
    TypedValue v;
    for (double d : list) v.elements.append(EngValue::ofReal(d));
    v.array = v.elements.size() > 1;
    return v;
}

QByteArray keyOf(const TypedValue& v, Quality q) {
    QByteArray key(qualityName(q));
    appendJson(&key, v);
    return key;
}

// Publishes `v` at `now` when due; returns whether it was.
bool offer(PublishPolicy& p, int i, const TypedValue& v, qint64 now, Quality q = Quality::Good) {
    const QByteArray key = keyOf(v, q);
    if (!p.due(i, v, q, key, now)) return false;
    p.published(i, v, q, key, now);
    return true;
}

}  // namespace

TEST(PublishPolicy, TheDeadbandHoldsBackSmallMovesOfEveryElementFromTheLastPublished) {
    const Project pr = project();
    PublishPolicy p(pr, 0, 0);
    EXPECT_TRUE(offer(p, 0, values({10.0}), 0));
    EXPECT_FALSE(offer(p, 0, values({10.0}), 1));  // unchanged
    EXPECT_FALSE(offer(p, 0, values({10.4}), 2));  // within 0.5
    EXPECT_FALSE(offer(p, 0, values({10.5}), 3));  // not more than 0.5
    EXPECT_FALSE(offer(p, 0, values({9.6}), 4));   // measured from 10.0, not from 10.5
    EXPECT_TRUE(offer(p, 0, values({10.6}), 5));
    EXPECT_FALSE(offer(p, 0, values({11.0}), 6));  // from 10.6 now
    // A creep in small steps goes out once it adds up.
    EXPECT_TRUE(offer(p, 0, values({11.2}), 7));
    // Not a number is a change, and so is a number after it.
    EXPECT_TRUE(offer(p, 0, values({std::nan("")}), 8));
    EXPECT_TRUE(offer(p, 0, values({11.2}), 9));

    // An array: any element beyond the band.
    EXPECT_TRUE(offer(p, 1, values({0, 0}), 0));
    EXPECT_FALSE(offer(p, 1, values({2, -2}), 1));
    EXPECT_TRUE(offer(p, 1, values({0, 3}), 2));
    // An element that becomes unknown (a write not confirmed) is a change.
    TypedValue unknown = values({0, 3});
    unknown.elements[0].unknown = true;
    EXPECT_TRUE(offer(p, 1, unknown, 3));

    // No deadband: every change.
    EXPECT_TRUE(offer(p, 2, values({1}), 0));
    EXPECT_TRUE(offer(p, 2, values({1.001}), 1));
}

TEST(PublishPolicy, AQualityChangeGoesOutAtOnceAndAHeldChangeOnceTheIntervalIsOver) {
    const Project pr = project();
    PublishPolicy p(pr, 1000, 0);
    EXPECT_TRUE(offer(p, 2, values({1}), 0));
    EXPECT_FALSE(offer(p, 2, values({2}), 100));  // held back
    EXPECT_FALSE(offer(p, 2, values({3}), 999));
    EXPECT_TRUE(offer(p, 2, values({3}), 1000));   // the value then current
    EXPECT_FALSE(offer(p, 2, values({3}), 5000));  // nothing changed since
    // Within the interval and within the deadband: a quality change goes out all the same.
    EXPECT_TRUE(offer(p, 0, values({10}), 0));
    EXPECT_TRUE(offer(p, 0, values({10}), 10, Quality::Stale));
    EXPECT_TRUE(offer(p, 0, values({10.1}), 20, Quality::Good));
}

TEST(PublishPolicy, AnUnchangedValueAndOneWithinTheDeadbandAreRepublishedOnTime) {
    const Project pr = project();
    PublishPolicy p(pr, 0, 60000);
    EXPECT_TRUE(offer(p, 0, values({10}), 0));
    EXPECT_FALSE(offer(p, 0, values({10.2}), 59999));
    EXPECT_TRUE(offer(p, 0, values({10.2}), 60000));
    EXPECT_FALSE(offer(p, 0, values({10.2}), 60001));
}
