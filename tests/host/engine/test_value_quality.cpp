// SPDX-License-Identifier: MIT
// Quality per variable: unknown before the first read, good after a good one, stale after a
// read of one of its blocks was given up (only that block's variables) or while the line is down,
// uncertain after a good read whose reply the line showed may have been a copy.
#include "engine/pass_model.h"
#include "engine/value_quality.h"

#include <gtest/gtest.h>

using namespace host;

namespace {

Project project() {
    Project p;
    QString error;
    EXPECT_TRUE(parseProject(R"({"settings": {"maxBlockLength": 4}, "variables": [
        {"label": "Coils", "area": 1, "address": "1.0", "count": 8},
        {"label": "Words", "area": 3, "address": "0", "count": 6},
        {"label": "Other", "area": 3, "address": "100", "count": 1}]})",
                             QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    return p;
}

}  // namespace

TEST(ValueQuality, FollowsTheReadsOfEachVariablesBlocks) {
    const Project p = project();
    ValueQuality q(p);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.quality(i), Quality::Unknown);

    // "Words" is read in two blocks (words 0-3 and 4-5).
    q.afterRead(3, 1, 0, 4, true);
    EXPECT_EQ(q.quality(1), Quality::Good);
    EXPECT_EQ(q.quality(2), Quality::Unknown);
    q.afterRead(3, 1, 4, 2, false);
    EXPECT_EQ(q.quality(1), Quality::Stale);
    q.afterRead(3, 1, 0, 4, true);  // the other block: still stale
    EXPECT_EQ(q.quality(1), Quality::Stale);
    q.afterRead(3, 1, 4, 2, true);
    EXPECT_EQ(q.quality(1), Quality::Good);

    // Bit blocks: bit address, count in bytes; another station is another variable's.
    q.afterRead(1, 1, 8, 1, true);
    EXPECT_EQ(q.quality(0), Quality::Good);
    q.afterRead(1, 2, 8, 1, false);
    EXPECT_EQ(q.quality(0), Quality::Good);
    q.afterRead(1, 1, 0, 1, false);  // bits 0-7: not this variable's
    EXPECT_EQ(q.quality(0), Quality::Good);

    q.lineDown();
    EXPECT_EQ(q.quality(0), Quality::Stale);
    EXPECT_EQ(q.quality(1), Quality::Stale);
    EXPECT_EQ(q.quality(2), Quality::Unknown);  // never read: still unknown
    q.afterRead(3, 1, 50, 1, true);             // byte 100 is word 50
    EXPECT_EQ(q.quality(2), Quality::Good);
}

// A block's last word (or last byte of bits) is its end: the variable that starts right after it
// is another block's, and neither a good nor a failed read of this one changes its quality.
TEST(ValueQuality, AReadNeverTouchesTheVariableRightAfterIt) {
    Project p;
    QString error;
    ASSERT_TRUE(parseProject(R"({"variables": [
        {"label": "Words", "area": 3, "address": "0", "count": 4},
        {"label": "Next", "area": 3, "address": "8", "count": 1},
        {"label": "Bits", "area": 1, "address": "1.0", "count": 8},
        {"label": "NextBit", "area": 1, "address": "2.0", "count": 1}]})",
                             QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    ValueQuality q(p);
    q.afterRead(3, 1, 0, 4, true);  // words 0-3
    EXPECT_EQ(q.quality(0), Quality::Good);
    EXPECT_EQ(q.quality(1), Quality::Unknown);
    q.afterRead(3, 1, 4, 1, true);
    q.afterRead(3, 1, 0, 4, false);
    EXPECT_EQ(q.quality(0), Quality::Stale);
    EXPECT_EQ(q.quality(1), Quality::Good);

    q.afterRead(1, 1, 8, 1, true);  // bits 8-15
    EXPECT_EQ(q.quality(2), Quality::Good);
    EXPECT_EQ(q.quality(3), Quality::Unknown);
    q.afterRead(1, 1, 16, 1, true);
    q.afterRead(1, 1, 8, 1, false);
    EXPECT_EQ(q.quality(2), Quality::Stale);
    EXPECT_EQ(q.quality(3), Quality::Good);
}

// The line judges an exchange's reply in the exchange after it: a suspect reply makes the values
// of the read it ended (and only of that one) uncertain until their block is read well again; a
// good read of another block of the same variable does not confirm them, and a write or a failed
// read between leaves nothing to be suspect.
TEST(ValueQuality, AReadWhoseReplyMayHaveBeenACopyIsUncertainUntilItsBlockIsReadAgain) {
    const Project p = project();  // "Words": blocks at words 0-3 and 4-5; "Other": word 50
    ValueQuality q(p);
    auto exchange = [&](bool lastSuspect, int address, int count, bool good) {
        q.exchangeEnded(lastSuspect);
        if (address >= 0) q.afterRead(3, 1, address, count, good);
    };
    exchange(false, 0, 4, true);
    exchange(false, 4, 2, true);
    exchange(false, 50, 1, true);
    EXPECT_EQ(q.quality(1), Quality::Good);
    exchange(true, 0, 4, true);  // the read of word 50 was suspect
    EXPECT_EQ(q.quality(2), Quality::Uncertain);
    EXPECT_EQ(q.quality(1), Quality::Good);
    EXPECT_STREQ(qualityName(q.quality(2)), "uncertain");
    EXPECT_STRNE(qualityReasonText(q.quality(2)), "");
    exchange(true, 4, 2, true);  // the read of words 0-3: "Words" is uncertain ...
    EXPECT_EQ(q.quality(1), Quality::Uncertain);
    exchange(false, 0, 4, true);  // ... though block 4-5 is read well; until 0-3 is
    EXPECT_EQ(q.quality(1), Quality::Good);
    exchange(false, 50, 1, true);
    EXPECT_EQ(q.quality(2), Quality::Good);

    exchange(false, -1, 0, false);  // a write
    exchange(true, -1, 0, false);   // its reply suspect: no values concerned
    exchange(false, 0, 4, false);   // a read given up
    exchange(true, 50, 1, true);    // suspect after it: nothing read to doubt
    EXPECT_EQ(q.quality(1), Quality::Stale);
    EXPECT_EQ(q.quality(2), Quality::Good);
    exchange(true, -1, 0, false);  // word 50 suspect, then the line goes down: stale
    EXPECT_EQ(q.quality(2), Quality::Uncertain);
    q.lineDown();
    EXPECT_EQ(q.quality(2), Quality::Stale);
    exchange(false, 50, 1, true);
    EXPECT_EQ(q.quality(2), Quality::Good);
    EXPECT_STREQ(qualityReasonText(Quality::Good), "");
}

TEST(ValueQuality, WhatTheImageHoldsHasTheLastWordOnTheShownQuality) {
    using S = ValueSource;
    struct Case {
        Quality reads;
        QVector<ValueSource> sources;
        Quality shown;
    };
    const Case cases[] = {
        {Quality::Good, {S::Read, S::Read}, Quality::Good},
        {Quality::Stale, {S::Read, S::Written}, Quality::Stale},
        {Quality::Good, {S::Read, S::Written}, Quality::Good},  // acknowledged: the PLC's
        // A read given up before the first good one: the image's 0 is no value of the PLC.
        {Quality::Stale, {S::Unknown}, Quality::Unknown},
        {Quality::Good, {S::Read, S::Unknown}, Quality::Unknown},
        {Quality::Good, {S::Unconfirmed, S::Read}, Quality::Unconfirmed},
        {Quality::Stale, {S::Unconfirmed}, Quality::Unconfirmed},
        {Quality::Good, {S::Unconfirmed, S::Unknown}, Quality::Unknown},
        {Quality::Uncertain, {S::Read, S::Read}, Quality::Uncertain},
        {Quality::Uncertain, {S::Unconfirmed}, Quality::Unconfirmed},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(qualityName(shownQuality(c.reads, c.sources)), qualityName(c.shown))
            << qualityName(c.reads) << " with " << c.sources.size() << " element(s)";
}

// A value of a float or through a scale that is no number is bad, with the reason: what the PLC
// holds (NaN, an infinity), or a finite raw value that the scale takes out of range.
TEST(ValueQuality, ANonFiniteValueIsBadWithTheRightReason) {
    struct Case {
        ValueType type;
        double scale;
        QVector<int> words;
        const char* reason;  // a part of it; nullptr: good
    };
    const Case cases[] = {
        {ValueType::Float32, 1, {0x7FC0, 0}, "the PLC holds NaN"},
        {ValueType::Float32, 1, {0xFF80, 0}, "the PLC holds an infinity"},
        {ValueType::Float32, 10, {0x7F80, 0}, "the PLC holds an infinity"},
        {ValueType::Float32,
         1e300,
         {0x7F7F, 0xFFFF},
         "the scaled value is out of range: the PLC holds 3.4028235e+38, which the scale 1e+300 "
         "and offset 0 take beyond"},
        {ValueType::Int16,
         -1e305,
         {0x7FFF},
         "the scaled value is out of range: the PLC holds 32767"},
        {ValueType::Float32, 1e300, {0x3F80, 0}, nullptr},  // 1 x 1e300
    };
    for (const Case& c : cases) {
        ValueRow row;
        row.typed = true;
        row.area = 3;
        row.format.type = c.type;
        row.format.scale = c.scale;
        row.values = c.words;
        QByteArray image;
        for (int w : c.words) image.append(char(w & 0xFF)).append(char(w >> 8));
        row.value = decodeValue(row.format, 3, c.words.size(), image);
        row.quality = Quality::Good;
        markNonFiniteValue(&row);
        SCOPED_TRACE(row.qualityReason.toStdString());
        EXPECT_EQ(row.quality, c.reason ? Quality::Bad : Quality::Good);
        if (c.reason) {
            EXPECT_TRUE(row.qualityReason.startsWith(QString::fromUtf8(c.reason)));
        }
    }
}
