// SPDX-License-Identifier: MIT
// The cyclic block reads from the host's whole variable set.
//
// Each definition is cut at the request limit, sorted by address within its area (single-station)
// or within its (area, station) group (multi-station), and neighbours are merged into blocks: an
// entry joins the current block while the span from the block's start to the entry's end stays
// within the limit, the bits or words in between being read along.
//
// The pieces of a definition are not made one by one: a long definition at a small block length
// stands for tens of thousands of them, nearly all of which lie inside a block made by another
// definition. A definition is kept as a run, an arithmetic row of full pieces (and a shorter last
// one), and the walk in address order visits only the pieces that end past the current block: all
// others would be skipped by the merge. The cost follows the definitions and the blocks made.
//
// Why that is exact: a skipped piece changes nothing, and a piece that is not skipped ends past
// the block and leaves the block ending at its own end (rounded up to a byte in the bit areas). So
// the block's end is always the rounded largest end of the pieces before it in address order, and
// the next piece to look at is the first one after the last piece visited that ends past it:
// either a full piece of some run, which can only start at a grid point of its run at or after
// end - L + 1, or one of the last pieces, one per run, kept in a sorted list.

#include "vars/rebuild.h"

#include "core/areas.h"
#include "core/int32_math.h"
#include "vars/address.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace {

constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
constexpr int64_t kWrap = int64_t(1) << 32;

// Definitions with a count below 1 yield no block; a count larger than the area's address space
// is cut to it (nothing lies beyond).
int64_t usableCount(int32_t area, int32_t count) {
    return count < 1 ? 0 : std::min<int64_t>(count, elementLimit(area));
}

// Bytes that cover `bits` bits starting at bit position `offset` (0..7) of a byte.
int64_t coveringBytes(int64_t offset, int64_t bits) {
    const int64_t total = offset + bits;
    return total / 8 + (total % 8 ? 1 : 0);
}

// Pieces of one definition whose addresses, as the 32-bit field holds them, rise by `step`: full
// pieces at start, start + step, ..., and a shorter last piece after them when `lastLength` > 0.
// Addresses and lengths are in the list's address units (bits or words). A definition whose pieces
// pass the top of the 32-bit range is two runs, the pieces past the wrap being negative.
struct Run {
    int64_t start;
    int64_t fullPieces;
    int64_t lastLength;
    int64_t order;  // place among pieces of equal address (lower first)
    int entry;      // the definition's entry template
    int64_t lastFull(int64_t step) const { return start + (fullPieces - 1) * step; }
};

// One work list: the runs of one area (single-station) or of one (area, station) group.
struct WorkList {
    int32_t area = 0;
    int32_t station = 0;
    std::vector<Run> runs;
};

// A piece met by the walk: its address and length in address units, and its order and entry.
struct Piece {
    int64_t address = kNone;
    int64_t length = 0;
    int64_t order = 0;
    int entry = -1;
    bool valid() const { return entry >= 0; }
};
bool before(const Piece& a, const Piece& b) {
    return a.address != b.address ? a.address < b.address : a.order < b.order;
}

// The containers below hold only types of this file, so that none of their code is exported
// from the library (standard containers of plain integers would be).
struct RunRef {
    int run;
};
// An active run: the phase of its grid (start mod step), its order, the run.
struct ActiveKey {
    int64_t phase;
    int64_t order;
    int run;
    bool operator<(const ActiveKey& o) const {
        if (phase != o.phase) return phase < o.phase;
        if (order != o.order) return order < o.order;
        return run < o.run;
    }
};
struct GroupKey {
    int32_t areaAndStation;
    bool operator<(const GroupKey& o) const { return areaAndStation < o.areaAndStation; }
};

// Adds the pieces of a total of `total` units cut at `step` (the first at `start`), split at
// the 32-bit wrap, to the list.
void addRuns(WorkList& list, int64_t start, int64_t total, int64_t step, int64_t order, int entry) {
    const Pieces pieces(total, step);
    if (pieces.count == 0) return;
    const int64_t full = pieces.last == step ? pieces.count : pieces.count - 1;
    const int64_t lastLength = pieces.last == step ? 0 : pieces.last;
    // Pieces 0 .. wrapAt - 1 keep their address, the rest lie 2^32 lower.
    const int64_t top = std::numeric_limits<int32_t>::max();
    const int64_t wrapAt =
        start + (pieces.count - 1) * step <= top ? pieces.count : (top - start) / step + 1;
    if (wrapAt == pieces.count) {
        list.runs.push_back(Run{start, full, lastLength, order, entry});
        return;
    }
    list.runs.push_back(Run{start, wrapAt, 0, order, entry});  // all full: the last one is later
    list.runs.push_back(
        Run{start + wrapAt * step - kWrap, full - wrapAt, lastLength, order, entry});
}

// Merges one sorted work list into blocks appended to `out`. `step` is the pieces' step and full
// length, `limit` the most units a lengthened block may span, `unitBits` the bits one unit of a
// piece's count stands for in a bit area (1 for counts in bits, 8 for counts in bytes; words: 1).
class Merge {
public:
    Merge(const WorkList& list, const std::vector<PlcVar>& entries, bool bits, int64_t step,
          int64_t limit, int32_t unitBits, QList<PlcVar>& out)
        : list_(list),
          entries_(entries),
          bits_(bits),
          step_(step),
          limit_(limit),
          unitBits_(unitBits),
          out_(out) {
        const std::vector<Run>& runs = list.runs;
        for (int i = 0; i < int(runs.size()); ++i) {
            const Run& r = runs[std::size_t(i)];
            if (r.fullPieces > 0) byStart_.push_back(RunRef{i});
            if (r.lastLength > 0)
                lastPieces_.push_back(
                    Piece{r.start + r.fullPieces * step, r.lastLength, r.order, r.entry});
        }
        std::sort(byStart_.begin(), byStart_.end(), [&](RunRef a, RunRef b) {
            const Run& x = runs[std::size_t(a.run)];
            const Run& y = runs[std::size_t(b.run)];
            return x.start != y.start ? x.start < y.start : x.order < y.order;
        });
        byLastFull_ = byStart_;
        std::sort(byLastFull_.begin(), byLastFull_.end(), [&](RunRef a, RunRef b) {
            return runs[std::size_t(a.run)].lastFull(step) <
                   runs[std::size_t(b.run)].lastFull(step);
        });
        std::sort(lastPieces_.begin(), lastPieces_.end(), before);
    }

    void run() {
        for (Piece q = next(); q.valid(); q = next()) {
            take(q);
            at_ = q;
            first_ = false;
        }
    }

private:
    // The first piece after the last one visited that ends past the current block, or none.
    Piece next() {
        Piece last;
        while (nextLast_ < lastPieces_.size()) {
            const Piece& p = lastPieces_[nextLast_];
            if (!first_ && (!before(at_, p) || p.address + p.length <= end_)) {
                ++nextLast_;
                continue;
            }
            last = p;
            break;
        }
        const Piece full = nextFull();
        if (!full.valid()) return last;
        if (!last.valid()) return full;
        return before(full, last) ? full : last;
    }

    // The first full piece that ends past the current block: the lowest grid point at or after
    // from = max(end - step + 1, address of the last piece visited) of any run, and there the run
    // of the lowest order.
    Piece nextFull() {
        const std::vector<Run>& runs = list_.runs;
        const int64_t from = first_ ? kNone : std::max(end_ - step_ + 1, at_.address);
        if (!first_) {
            while (nextEnd_ < byLastFull_.size() &&
                   runs[std::size_t(byLastFull_[nextEnd_].run)].lastFull(step_) < from) {
                active_.erase(key(byLastFull_[nextEnd_].run));
                ++nextEnd_;
            }
            while (nextStart_ < byStart_.size() &&
                   runs[std::size_t(byStart_[nextStart_].run)].start < from) {
                const int i = byStart_[nextStart_++].run;
                if (runs[std::size_t(i)].lastFull(step_) >= from) active_.insert(key(i));
            }
        }
        Piece best;
        if (!active_.empty()) {
            const int64_t phase = modulo(from);
            auto it = active_.lower_bound(ActiveKey{phase, kNone, -1});
            if (it == active_.end()) it = active_.begin();
            const Run& r = runs[std::size_t(it->run)];
            best = Piece{from + modulo(it->phase - phase), step_, r.order, r.entry};
        }
        if (nextStart_ < byStart_.size()) {
            const Run& r = runs[std::size_t(byStart_[nextStart_].run)];
            const Piece p{r.start, step_, r.order, r.entry};
            if (!best.valid() || before(p, best)) best = p;
        }
        return best;
    }

    // The merge step for one piece that ends past the current block (or is the list's first).
    void take(const Piece& q) {
        PlcVar e = entries_[std::size_t(q.entry)];
        e.address = int32_t(q.address);
        e.count = int32_t(q.length / unitBits_);
        const int64_t a = e.address;
        const int64_t len = q.length;
        if (!first_) {
            PlcVar& block = out_.last();
            const int64_t start = block.address;
            const int64_t span = a + len - start;
            if (span <= limit_) {
                block.count = int32_t(bits_ ? coveringBytes(0, span) : span);
                end_ = blockEnd(block);
                return;
            }
        }
        if (bits_) {
            e.count = int32_t(coveringBytes(e.address & 7, len));
            e.address = byteAligned(e.address);
        }
        out_.append(e);
        end_ = blockEnd(e);
    }

    int64_t blockEnd(const PlcVar& block) const {
        return int64_t(block.address) + (bits_ ? 8 * int64_t(block.count) : int64_t(block.count));
    }
    int64_t modulo(int64_t x) const { return ((x % step_) + step_) % step_; }
    ActiveKey key(int i) const {
        const Run& r = list_.runs[std::size_t(i)];
        return ActiveKey{modulo(r.start), r.order, i};
    }

    const WorkList& list_;
    const std::vector<PlcVar>& entries_;
    const bool bits_;
    const int64_t step_;
    const int64_t limit_;
    const int32_t unitBits_;
    QList<PlcVar>& out_;

    std::vector<RunRef> byStart_;     // runs with full pieces, by (start, order): not yet active
    std::vector<RunRef> byLastFull_;  // the same, by their last full piece: to retire
    std::vector<Piece> lastPieces_;
    std::size_t nextStart_ = 0, nextEnd_ = 0, nextLast_ = 0;
    std::set<ActiveKey> active_;
    bool first_ = true;
    Piece at_;             // the last piece visited
    int64_t end_ = kNone;  // the end of the current block
};

PlcVar entryFor(const PlcVar& templ, const PlcVarDef& def, int32_t station) {
    PlcVar e = templ;
    e.station = station;
    e.label = def.label;
    e.addressText = def.addressText;
    e.area = def.area;
    return e;
}

void rebuildSingleStation(const QList<PlcVarDef>& defs, const PlcVar& templ, int32_t m,
                          int32_t defaultStation, QList<PlcVar>& out) {
    WorkList work[4];
    std::vector<PlcVar> entries;
    const int64_t bitLimit = 8 * int64_t(m);
    int64_t order = 0;
    for (const PlcVarDef& def : defs) {
        const int32_t area = def.area;
        if (area > kWordArea) continue;
        const int32_t u = convertAddress(area, def.addressText);
        const int64_t count = usableCount(area, def.count);
        if (u < 0 || count == 0) continue;
        // Areas 0 and 1 are cut at the bit limit, area 2 at m bits, area 3 at m words; pieces of
        // equal address keep the order of their making.
        entries.push_back(entryFor(templ, def, defaultStation));
        addRuns(work[area], u, count, area <= 1 ? bitLimit : m, order++, int(entries.size()) - 1);
    }
    for (int area = 0; area < kWordArea; ++area)
        Merge(work[area], entries, true, area <= 1 ? bitLimit : m, bitLimit, 1, out).run();
    Merge(work[kWordArea], entries, false, m, m, 1, out).run();
}

void rebuildMultiStation(const QList<PlcVarDef>& defs, const PlcVar& templ, int32_t m,
                         QList<PlcVar>& out) {
    std::vector<WorkList> groups;     // in order of first appearance
    std::map<GroupKey, int> groupOf;  // area * 256 + station
    std::vector<PlcVar> entries;
    int64_t made = 0;
    for (const PlcVarDef& def : defs) {
        const int32_t area = def.area;
        const int32_t u = convertAddress(area, def.addressText);
        const int64_t n = usableCount(area, def.count);
        if (u < 0 || n == 0) continue;
        auto g = groupOf.find(GroupKey{area * 256 + def.station});
        if (g == groupOf.end()) {
            g = groupOf.emplace(GroupKey{area * 256 + def.station}, int(groups.size())).first;
            groups.push_back(WorkList{area, def.station, {}});
        }
        entries.push_back(entryFor(templ, def, def.station));
        // Bit areas: the bytes from the start byte on, always one more than whole bytes need, in
        // pieces of m bytes 8m bits apart (kept in bits here). Pieces of equal address end up in
        // the reverse order of their making.
        const int entry = int(entries.size()) - 1;
        if (isBitArea(area))
            addRuns(groups[std::size_t(g->second)], byteAligned(u),
                    8 * ((int64_t(u & 7) + n) / 8 + 1), 8 * int64_t(m), -made, entry);
        else
            addRuns(groups[std::size_t(g->second)], u, n, m, -made, entry);
        ++made;
    }
    for (const WorkList& g : groups) {
        // The prepared bit-area entries start on a byte and count bytes: merged 8 bits per unit.
        if (isBitArea(g.area))
            Merge(g, entries, true, 8 * int64_t(m), 8 * int64_t(m), 8, out).run();
        else
            Merge(g, entries, false, m, m, 1, out).run();
    }
}

}  // namespace

QList<PlcVar> buildReadBlocks(const QList<PlcVarDef>& defs, const RebuildSettings& s) {
    QList<PlcVar> out;
    const PlcVar templ{0, -1, 0, s.frameVariant, s.linkId, 0, QString(), QString(), 0, 0, 0,
                       0, 0,  0, QByteArray()};
    if (s.multiStation)
        rebuildMultiStation(defs, templ, s.blockLength, out);
    else
        rebuildSingleStation(defs, templ, s.blockLength, s.defaultStation, out);
    return out;
}
