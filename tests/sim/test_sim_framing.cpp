// SPDX-License-Identifier: MIT
// Cutting the master's byte stream into frames: whole frames at once, garbage dropped without
// losing the request after it, and a buffer that stays bounded however long the garbage goes on.
#include "framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace plcsim;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes withCrc(Bytes frame) {
    appendCrc(frame);
    return frame;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A record frame: length byte, 20 header bytes, the value bytes, the sum byte.
Bytes record(uint8_t station, Bytes value = {}, bool goodSum = true) {
    Bytes f{0, 0, 0, 0, station, 0, 3, 0, 0, 0, 10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    f.insert(f.end(), value.begin(), value.end());
    f[0] = uint8_t(f.size() + 1);
    unsigned sum = 0;
    for (uint8_t b : f) sum += b;
    f.push_back(uint8_t(sum + (goodSum ? 0 : 1)));
    return f;
}

const Bytes kRead = withCrc({1, 4, 0x75, 0x95, 0, 1});
const Bytes kRead2 = withCrc({1, 4, 0x75, 0x96, 0, 2});
const Bytes kWrite = withCrc({1, 16, 0x9C, 0xA5, 0, 2, 4, 0x12, 0x34, 0x56, 0x78});
Bytes garbled(Bytes f) {
    f[f.size() - 3] ^= 0x01;
    return f;
}

// Feeds `bytes`, then takes every frame there is; `silent`: the frame gap has passed.
struct Step {
    Bytes bytes;
    bool silent;
};
struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Bytes> framesAfterStep;  // per step, all frames taken, joined
    std::size_t discarded;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Splitting : public ::testing::TestWithParam<Case> {};

TEST_P(Splitting, TakesTheFramesAndDropsTheRest) {
    const Case& c = GetParam();
    ASSERT_EQ(c.steps.size(), c.framesAfterStep.size());
    FrameSplitter splitter;
    std::size_t fed = 0, taken = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        splitter.feed(c.steps[i].bytes.data(), c.steps[i].bytes.size());
        fed += c.steps[i].bytes.size();
        Bytes got;
        Frame f;
        while (splitter.next(c.steps[i].silent, &f)) {
            got.insert(got.end(), f.bytes.begin(), f.bytes.end());
            taken += f.bytes.size();
        }
        EXPECT_EQ(got, c.framesAfterStep[i]) << "after step " << i;
        if (c.steps[i].silent) {
            EXPECT_TRUE(splitter.empty()) << "a pause leaves nothing buffered";
        }
    }
    EXPECT_EQ(splitter.discarded(), c.discarded);
    EXPECT_EQ(taken + splitter.discarded() + splitter.buffered(), fed)
        << "every byte is accounted for";
}

const Case kCases[] = {
    {"one request", {{kRead, false}}, {kRead}, 0},
    {"two requests in one read", {{cat({kRead, kWrite}), false}}, {cat({kRead, kWrite})}, 0},
    {"a request in pieces",
     {{Bytes(kWrite.begin(), kWrite.begin() + 3), false},
      {Bytes(kWrite.begin() + 3, kWrite.end()), false}},
     {{}, kWrite},
     0},
    {"a request right after a bad-CRC frame, no pause between",
     {{garbled(kRead), false}, {kRead2, false}},
     {{}, kRead2},
     8},
    {"a request after noise in the same read",
     {{cat({{0x55, 0x13, 0x00, 0xFF}, kRead}), false}},
     {kRead},
     4},
    {"a request after a long frame's header that never completes",
     {{{1, 16, 0x9C, 0xA5, 0, 100, 200, 1, 2}, false}, {kRead, false}},
     {{}, kRead},
     9},
    {"a function without a known length waits for the pause",
     {{withCrc({1, 43, 14, 1, 0}), false}, {{}, true}},
     {{}, withCrc({1, 43, 14, 1, 0})},
     0},
    {"a function without a known length from a station that reads as a record length",
     {{withCrc({22, 65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}),
       false},
      {{}, true}},
     {{},
      withCrc({22, 65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21})},
     0},
    {"a four-byte request of a known length is taken at once",
     {{withCrc({1, 7}), false}},
     {withCrc({1, 7})},
     0},
    {"a four-byte request that ends the buffer after a frame start that needs more, no pause",
     {{cat({{1, 3, 0}, withCrc({1, 7})}), false}},
     {withCrc({1, 7})},
     3},
    {"a malformed request closed by the pause (byte count off by one)",
     {{withCrc({1, 16, 0x9C, 0xA5, 0, 1, 3, 0x12, 0x34}), false}, {{}, true}},
     {{}, withCrc({1, 16, 0x9C, 0xA5, 0, 1, 3, 0x12, 0x34})},
     0},
    {"an unfinished request is dropped at the pause",
     {{Bytes(kRead.begin(), kRead.begin() + 5), false}, {{}, true}, {kRead, false}},
     {{}, {}, kRead},
     5},
    {"a record frame", {{record(1), false}}, {record(1)}, 0},
    {"a record frame with a value, then a request",
     {{cat({record(1, {0x34, 0x12}), kRead}), false}},
     {cat({record(1, {0x34, 0x12}), kRead})},
     0},
    {"a record frame right after a request found in the middle of noise",
     {{cat({{0x07, 0x03, 0x00, 0xFF}, kRead, record(2)}), false}},
     {cat({kRead, record(2)})},
     4},
    {"a record frame right after one with a wrong sum",
     {{cat({record(1, {}, false), record(2)}), false}},
     {record(2)},
     22},
    {"two requests for a station whose number reads as a record length: at the pause, none lost",
     {{cat({withCrc({30, 4, 0, 1, 0, 1}), withCrc({30, 4, 0, 2, 0, 1})}), false}, {{}, true}},
     {{}, cat({withCrc({30, 4, 0, 1, 0, 1}), withCrc({30, 4, 0, 2, 0, 1})})},
     0},
};

INSTANTIATE_TEST_SUITE_P(Stream, Splitting, ::testing::ValuesIn(kCases));

TEST(Splitting, AnEndlessStreamOfNoiseKeepsTheBufferBoundedAndTheNextRequestIsFound) {
    std::mt19937 random(20261230);
    std::uniform_int_distribution<int> byte(0, 255);
    FrameSplitter splitter;
    Frame f;
    const std::size_t chunk = 512;
    std::size_t most = 0;
    for (int round = 0; round < 4096; ++round) {  // 2 MiB without a pause
        Bytes noise(chunk);
        for (uint8_t& b : noise) b = uint8_t(byte(random));
        splitter.feed(noise.data(), noise.size());
        while (splitter.next(false, &f)) {}
        most = std::max(most, splitter.buffered());
    }
    EXPECT_LE(most, kMaxFrameLength);
    // the request right after the stream is taken without waiting for a pause
    splitter.feed(kRead.data(), kRead.size());
    Bytes last;
    while (splitter.next(false, &f)) last = f.bytes;
    EXPECT_EQ(last, kRead);
}

TEST(Splitting, ClearForgetsHalfAFrameOfAMasterThatWentAway) {
    FrameSplitter splitter;
    splitter.feed(kWrite.data(), 6);
    Frame f;
    EXPECT_FALSE(splitter.next(false, &f));
    splitter.clear();
    EXPECT_EQ(splitter.discarded(), 6u);
    // the next master's request is taken as it is, not as the end of the first one's
    splitter.feed(kRead.data(), kRead.size());
    ASSERT_TRUE(splitter.next(false, &f));
    EXPECT_EQ(f.bytes, kRead);
}

TEST(RequestLength, FollowsTheFunctionAndItsByteCount) {
    struct Row {
        Bytes head;
        RequestLength::Kind kind;
        std::size_t length;
    };
    const Row rows[] = {
        {{1}, RequestLength::NeedMore, 0},
        {{1, 3}, RequestLength::Known, 8},
        {{1, 17}, RequestLength::Known, 4},
        {{1, 22}, RequestLength::Known, 10},
        {{1, 24}, RequestLength::Known, 6},
        {{1, 16, 0, 0, 0, 2}, RequestLength::NeedMore, 0},
        {{1, 16, 0, 0, 0, 2, 4}, RequestLength::Known, 13},
        {{1, 15, 0, 0, 0, 9, 2}, RequestLength::Known, 11},
        {{1, 20, 7}, RequestLength::Known, 12},
        {{1, 23, 0, 0, 0, 1, 0, 0, 0, 1, 2}, RequestLength::Known, 15},
        {{1, 43, 14}, RequestLength::Unknown, 0},
        {{1, 0x90}, RequestLength::Unknown, 0},
    };
    for (const Row& r : rows) {
        const RequestLength l = requestLength(r.head.data(), r.head.size());
        EXPECT_EQ(l.kind, r.kind) << int(r.head.size() > 1 ? r.head[1] : 0);
        EXPECT_EQ(l.length, r.length) << int(r.head.size() > 1 ? r.head[1] : 0);
    }
}

}  // namespace
