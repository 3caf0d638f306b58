// SPDX-License-Identifier: MIT
// Fuzz target: the host's entry points with arbitrary records, texts, buffers and counts, null
// pointers included: AddListReadVar, AddListWriteVar, AddListOnceReadVar, ReCreatReadVarList,
// GetRegisterData and SetRegisterData, under settings that the input picks (and may drop with
// SetComInfo(nullptr)).
//
// Besides ASan/UBSan, every call is checked against what must hold for any input: list lengths and
// the 1024-entry limit, unchanged state after a null pointer or an unusable address text, buffer
// lengths after a read, values written to the image read back unchanged, and a rebuilt read list
// that covers every definition with blocks no longer than a request may be.
#include "fuzz_common.h"

#include "core/int32_math.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kBits = kBitAreaBits;     // 65544
constexpr int64_t kWords = kWordAreaWords;  // 65536

int64_t elementsCut(int32_t area, int32_t count) {
    if (count < 1) return 0;
    return std::min<int64_t>(count, area == 3 ? kWords : kBits);
}

bool hasImage(int32_t area) { return area >= 0 && area <= 3; }

struct Harness {
    NorvadTessal& d;
    ComInfo& ci;
    FuzzedDataProvider& in;

    int32_t m() { return d.blockLength(); }

    // The image elements [0, n) of a read as a vector of element values.
    std::vector<int32_t> read(int32_t area, const QString& text, int32_t station, int64_t n) {
        QByteArray buf;
        d.GetRegisterData(nullptr, area, &text, station, &buf, int32_t(n));
        std::vector<int32_t> out(size_t(n), 0);
        const auto* b = reinterpret_cast<const uint8_t*>(buf.constData());
        for (int64_t i = 0; i < n; ++i) {
            if (area == 3) {
                FUZZ_CHECK(buf.size() >= 2 * n);
                out[size_t(i)] = b[2 * i] | b[2 * i + 1] << 8;
            } else {
                FUZZ_CHECK(buf.size() >= n);
                FUZZ_CHECK(b[i] == 0 || b[i] == 1);
                out[size_t(i)] = b[i];
            }
        }
        return out;
    }

    void getRegisterData() {
        const int32_t area = fz::area(in);
        const QString text = fz::addressText(in);
        const int32_t station = fz::number(in, 0, 4);
        const int32_t count = fz::count(in);
        QByteArray values = fz::bytes(in, 40);
        const QByteArray before = values;
        const bool nullText = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const bool nullValues = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const int32_t r = d.GetRegisterData(nullptr, area, nullText ? nullptr : &text, station,
                                            nullValues ? nullptr : &values, count);
        if (nullText || nullValues || convertAddress(area, text) < 0) {
            FUZZ_CHECK(r == 0);
            FUZZ_CHECK(values == before);
            return;
        }
        FUZZ_CHECK(r == 1);
        const int64_t n = elementsCut(area, count);
        if (!hasImage(area) || n == 0) {
            FUZZ_CHECK(values == before);
            return;
        }
        const int64_t written = area == 3 ? 2 * n : n;
        FUZZ_CHECK(values.size() == std::max<int64_t>(before.size(), written));
        FUZZ_CHECK(values.mid(int(written)) == before.mid(int(written)));
    }

    void setRegisterData() {
        const int32_t area = fz::area(in);
        const QString text = fz::addressText(in);
        const int32_t station = fz::number(in, 0, 4);
        const int32_t count = fz::count(in);
        const QByteArray values = fz::bytes(in, 80);
        const bool nullText = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const bool nullValues = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) d.commError = !d.commError;

        const int32_t address = convertAddress(area, text);
        const int64_t n = elementsCut(area, count);
        const bool usable = !nullText && address >= 0;
        std::vector<int32_t> before;
        if (usable && hasImage(area)) before = read(area, text, station, n);
        const int writesBefore = d.writeList.size();
        const bool queued = d.info().writeMode == 2;

        const int32_t r = d.SetRegisterData(nullptr, area, nullText ? nullptr : &text, station,
                                            nullValues ? nullptr : &values, count, 3, 9);
        if (!usable) {
            FUZZ_CHECK(r == 0);
            FUZZ_CHECK(d.writeList.size() == writesBefore);
            return;
        }
        const QByteArray v = nullValues ? QByteArray() : values;
        const auto* b = reinterpret_cast<const uint8_t*>(v.constData());
        auto byteAt = [&](int64_t i) -> int32_t { return i < v.size() ? b[i] : -1; };

        bool imageChanged = true;
        std::vector<int32_t> expected = before;
        if (!queued) {
            FUZZ_CHECK(r == 1);
            FUZZ_CHECK(d.writeList.size() == writesBefore);
            // Only the elements the buffer holds are written.
            for (int64_t i = 0; i < n && hasImage(area); ++i) {
                if (area == 3) {
                    if (byteAt(2 * i + 1) >= 0) expected[size_t(i)] = b[2 * i] | b[2 * i + 1] << 8;
                } else if (byteAt(i) >= 0) {
                    expected[size_t(i)] = b[i] == 1;
                }
            }
        } else if (area == 1 || area == 2 || area == 3) {
            if (count < 1) {
                FUZZ_CHECK(r == 0);
                FUZZ_CHECK(d.writeList.size() == writesBefore);
                return;
            }
            FUZZ_CHECK(r == d.writeList.size());
            FUZZ_CHECK(d.writeList.size() <= std::max(1024, writesBefore));
            checkQueuedWrite(area, address, station, n, v);
            // Queued writes reach the image at once only while the last reply failed; missing
            // buffer bytes are written as 0.
            imageChanged = d.commError;
            for (int64_t i = 0; i < n && imageChanged; ++i) {
                if (area == 3) {
                    const int32_t lo = std::max(byteAt(2 * i), 0),
                                  hi = std::max(byteAt(2 * i + 1), 0);
                    expected[size_t(i)] = lo | hi << 8;
                } else {
                    expected[size_t(i)] = byteAt(i) == 1;
                }
            }
        } else {
            FUZZ_CHECK(r == 0);
            FUZZ_CHECK(d.writeList.size() == writesBefore);
            imageChanged = false;
        }
        if (!hasImage(area)) return;
        if (!imageChanged) expected = before;
        const std::vector<int32_t> after = read(area, text, station, n);
        // Flat image: elements outside the area are never stored and read as 0.
        if (!d.multiStationMode()) {
            for (int64_t i = 0; i < n; ++i) {
                const int64_t at = int64_t(wrapAdd(address, i));
                if (at < 0 || at >= (area == 3 ? kWords : kBits)) expected[size_t(i)] = 0;
            }
        }
        FUZZ_CHECK(after == expected);
    }

    // The last record SetRegisterData queued (the last bit, or the last block of words) sits in
    // writeList with its key and value, unless the list was full.
    void checkQueuedWrite(int32_t area, int32_t address, int32_t station, int64_t n,
                          const QByteArray& v) {
        if (d.writeList.size() >= 1024) return;
        PlcVar last{};
        last.area = area;
        last.station = d.multiStationMode() ? station : d.info().defaultStation;
        if (area == 3) {
            const Pieces blocks(n, m());
            const int64_t lastBlock = blocks.count - 1;
            last.address = wrapAdd(address, lastBlock * blocks.limit);
            last.count = int32_t(blocks.last);
            const int64_t from = 2 * lastBlock * blocks.limit;
            for (int64_t i = 0; i < 2 * blocks.last; ++i)
                last.value.append(from + i < v.size() ? v.at(int(from + i)) : '\0');
        } else {
            last.address = wrapAdd(address, n - 1);
            last.count = 1;
            last.value.append(n - 1 < v.size() ? v.at(int(n - 1)) : '\0');
        }
        bool found = false;
        for (const PlcVar& w : d.writeList) {
            FUZZ_CHECK(w.direction == 1);
            found |= w.station == last.station && w.area == last.area &&
                     w.address == last.address && w.count == last.count && w.value == last.value;
        }
        FUZZ_CHECK(found);
    }

    void addListOnceReadVar() {
        PlcVar v = fz::plcVar(in, ci);
        const bool nullVar = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const int32_t direct = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? 1 : fz::number(in, 0, 2);
        const PlcVar before = v;
        const int listBefore = d.onceReadList.size();
        const int32_t r = d.AddListOnceReadVar(nullVar ? nullptr : &v, direct);
        if (nullVar) {
            FUZZ_CHECK(r == listBefore && d.onceReadList.size() == listBefore);
            return;
        }
        if (direct == 1) {
            FUZZ_CHECK(r == listBefore + 1 && d.onceReadList.size() == r);
            return;
        }
        if (convertAddress(before.area, before.addressText) < 0) {
            FUZZ_CHECK(r == 0 && d.onceReadList.size() == listBefore);
            FUZZ_CHECK(v.address == before.address && v.count == before.count &&
                       v.station == before.station && v.param1 == before.param1);
            return;
        }
        FUZZ_CHECK(r == d.onceReadList.size());
        FUZZ_CHECK(r <= std::max(1024, listBefore));
        FUZZ_CHECK(v.param1 == 0 && v.param2 == 0);
        if (!d.multiStationMode()) FUZZ_CHECK(v.station == d.info().defaultStation);
    }

    void addListWriteVar() {
        PlcVar v = fz::plcVar(in, ci);
        v.direction = 1;
        const bool nullVar = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const int32_t force = in.ConsumeBool() ? 1 : fz::number(in, 0, 2);
        const int listBefore = d.writeList.size();
        const int32_t r = d.AddListWriteVar(nullVar ? nullptr : &v, force);
        FUZZ_CHECK(r == d.writeList.size());
        if (nullVar)
            FUZZ_CHECK(r == listBefore);
        else if (force == 1 || listBefore < 2)
            FUZZ_CHECK(r == listBefore + 1);
        else
            FUZZ_CHECK(r == listBefore || (r == listBefore + 1 && listBefore < 1024));
    }

    void addListReadVar() {
        PlcVar v = fz::plcVar(in, ci);
        const bool nullVar = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const int listBefore = d.cyclicReadList.size();
        const int32_t r = d.AddListReadVar(nullVar ? nullptr : &v);
        FUZZ_CHECK(r == listBefore + (nullVar ? 0 : 1) && r == d.cyclicReadList.size());
    }

    void reCreatReadVarList() {
        const QList<PlcVarDef> defs = fz::defs(in, 10);
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
            const int before = d.cyclicReadList.size();
            FUZZ_CHECK(d.ReCreatReadVarList(nullptr) == 0 && d.cyclicReadList.size() == before);
            return;
        }
        const int32_t r = d.ReCreatReadVarList(&defs);
        const bool multi = d.multiStationMode();
        FUZZ_CHECK(r == (multi && !defs.isEmpty() ? d.cyclicReadList.size() : 0));
        if (defs.isEmpty()) {
            FUZZ_CHECK(d.cyclicReadList.isEmpty());
            return;
        }
        FUZZ_CHECK(d.info().cycleFinished == 0);
        const int64_t limit = m();
        for (const PlcVar& blk : d.cyclicReadList) {
            FUZZ_CHECK(blk.direction == 0 && blk.hostType == 0 && blk.hostId == -1);
            FUZZ_CHECK(blk.count >= 1 && blk.count <= limit + 1);
            if (isBitArea(blk.area)) FUZZ_CHECK((blk.address & 7) == 0);
        }
        // The blocks' spans per (area, station), sorted once for all definitions.
        std::map<std::pair<int32_t, int32_t>, std::vector<std::pair<int64_t, int64_t>>> spans;
        for (const PlcVar& blk : d.cyclicReadList) {
            const int64_t from = blk.address;
            const int64_t units = isBitArea(blk.area) ? 8 * int64_t(blk.count) : blk.count;
            spans[{blk.area, blk.station}].emplace_back(from, from + units);
        }
        for (auto& group : spans) std::sort(group.second.begin(), group.second.end());
        for (const PlcVarDef& def : defs) checkCovered(def, multi, limit, spans);
    }

    // Every element of a definition lies inside a block of its area (and station).
    void checkCovered(const PlcVarDef& def, bool multi, int64_t limit,
                      const std::map<std::pair<int32_t, int32_t>,
                                     std::vector<std::pair<int64_t, int64_t>>>& spansOf) {
        const int32_t area = def.area;
        const int32_t u = convertAddress(area, def.addressText);
        if (u < 0 || def.count < 1) return;
        if (!multi && area > 3) return;
        const bool bits = isBitArea(area);
        const int64_t n = std::min<int64_t>(def.count, bits ? kBits : kWords);
        const int64_t start = u, end = int64_t(u) + n;
        if (end + 8 * std::min<int64_t>(limit, 1 << 20) + 64 > INT32_MAX) return;  // wraps
        const int32_t station = multi ? def.station : d.info().defaultStation;
        const auto group = spansOf.find({area, station});
        int64_t covered = start;
        if (group == spansOf.end()) FUZZ_CHECK(covered >= end);
        for (const auto& s : group->second) {
            if (s.first > covered) break;
            covered = std::max(covered, s.second);
            if (covered >= end) break;
        }
        FUZZ_CHECK(covered >= end);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    auto d = std::make_unique<NorvadTessal>();
    ComInfo ci{};
    fz::settings(in, ci);
    d->SetComInfo(in.ConsumeIntegralInRange<int>(0, 7) ? &ci : nullptr);
    Harness h{*d, ci, in};
    for (int step = 0; step < 32 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: h.addListReadVar(); break;
        case 1: h.addListWriteVar(); break;
        case 2: h.addListOnceReadVar(); break;
        case 3: h.reCreatReadVarList(); break;
        case 4: h.getRegisterData(); break;
        case 5: h.setRegisterData(); break;
        case 6: h.setRegisterData(); break;
        default:
            if (in.ConsumeBool())
                fz::settings(in, ci);
            else
                d->SetComInfo(in.ConsumeBool() ? &ci : nullptr);
            break;
        }
    }
    return 0;
}
