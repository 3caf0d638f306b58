// SPDX-License-Identifier: MIT
// The shared fixture of the engine's tests: a fake driver behind a DriverApi and a fake PLC on a
// LinePort, so that the pass loop and its parts run in a test of their own, fast, without the
// library or a pseudo-terminal.
//
// The driver keeps the three lists and the order of docs/HOST_API.md (up to five writes, then up
// to five one-shot reads, then one cyclic block), builds Modbus RTU frames, judges a reply by its
// length and CRC, retries up to retryLimit and gives up with its result codes, dropping the
// queued writes and one-shot reads; it merges a waiting write into one for the same place and
// calls the host callback when a one-shot read has ended. It does not merge neighbouring
// variables into one block, and keeps one image whatever multiStation says.
//
// The PLC answers the reads (functions 1, 2, 4) and writes (5, 6, 16) of those frames; a write
// of a holding register shows in the input register 10000 below it. Faults per data address (the
// first address of a request): no answer, or exception 06.
#pragma once

#include "engine/driver_api.h"
#include "engine/project_file.h"
#include "line/line_port.h"
#include "line/rtu_line.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <memory>

namespace fake {

inline quint16 crc16(const QByteArray& bytes) {
    quint16 crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= static_cast<quint8>(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

inline QByteArray withCrc(QByteArray frame) {
    const quint16 crc = crc16(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

// Byte `at` of `b`, 0 past its end.
inline char byteAt(const QByteArray& b, int at) { return at >= 0 && at < b.size() ? b[at] : 0; }

inline int wordAt(const QByteArray& b, int at) { return (quint8(b[at]) << 8) | quint8(b[at + 1]); }

inline host::Project project(const QByteArray& json) {
    host::Project p;
    QString error;
    if (!host::parseProject(json, QStringLiteral("p.json"), &p, &error))
        ADD_FAILURE() << error.toStdString();
    return p;
}

// ---- the driver --------------------------------------------------------------------------------

class Driver {
public:
    Driver() : api_(makeApi()) { current() = this; }
    ~Driver() { current() = nullptr; }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The exports, as DriverLibrary::api() gives them: kept for the driver's life (the poller
    // keeps a reference).
    const host::DriverApi& api() const { return api_; }
    static host::DriverApi makeApi() {
        host::DriverApi a;
        a.SetComInfo = [](ComInfo* i) { current()->info = i; };
        a.RegistCallBackFuncIntf = [](NorvadTessalCallback f, int32_t) { current()->callback = f; };
        a.ComCommunication = [] { return current()->com(); };
        a.DataCom = [](const QByteArray* r, int32_t n) { return current()->dataCom(r, n); };
        a.AddListOnceReadVar = [](PlcVar* v, int32_t) { return current()->addOnce(v); };
        a.ReCreatReadVarList = [](const QList<PlcVarDef>* d) { return current()->rebuild(d); };
        a.GetRegisterData = [](const QString*, int32_t area, const QString* text, int32_t,
                               QByteArray* out,
                               int32_t n) { return current()->get(area, *text, out, n); };
        a.SetRegisterData = [](const QString* label, int32_t area, const QString* text,
                               int32_t station, const QByteArray* values, int32_t n, int32_t,
                               int32_t hostId) {
            return current()->set(*label, area, *text, station, *values, n, hostId);
        };
        return a;
    }

    // What it may do: take writes at all (SetRegisterData 0), and ever send them.
    bool takesWrites = true;
    bool sendsWrites = true;

    // What it saw.
    ComInfo* info = nullptr;
    QVector<int> writeIds;  // hostId of every SetRegisterData, in turn
    int givenUp = 0;        // requests given up
    QVector<int> onceEnds;  // hostIds the callback was called with

    QVector<PlcVar> cyclic, writes, once;

    static int convert(int area, const QString& text) {
        if (area >= 0 && area <= 2) {
            const int dot = text.indexOf(QLatin1Char('.'));
            if (dot < 0) return -1;
            return text.left(dot).toInt() * 8 + text.mid(dot + 1).toInt();
        }
        return text.toInt() / 2;
    }

private:
    static Driver*& current() {
        static Driver* d = nullptr;
        return d;
    }
    int maxBlock() const { return std::max(1, info ? info->maxBlockLength : 16); }
    int stationOf(int station) const {
        return info && info->multiStation ? station : (info ? info->defaultStation : 1);
    }

    // Cuts a read of `count` elements at `address` into entries (bit areas: whole bytes).
    QVector<PlcVar> pieces(PlcVar base, int address, int count) const {
        QVector<PlcVar> out;
        int start = address, total = count, step = maxBlock();
        if (base.area != 3) {
            const int bits = address % 8 + count;
            start = address - address % 8;
            total = (bits + 7) / 8;
            step = 8 * maxBlock();
        }
        for (int i = 0; i * maxBlock() < total; ++i) {
            PlcVar p = base;
            p.address = start + i * step;
            p.count = std::min(maxBlock(), total - i * maxBlock());
            out.append(p);
        }
        return out;
    }

    int32_t rebuild(const QList<PlcVarDef>* defs) {
        if (!defs) return 0;
        cyclic.clear();
        for (const PlcVarDef& d : *defs) {
            PlcVar v{};
            v.hostId = -1;
            v.direction = 0;
            v.area = d.area;
            v.station = stationOf(d.station);
            v.label = d.label;
            v.linkId = info ? info->linkId : 0;
            const int address = convert(d.area, d.addressText);
            if (address < 0 || d.count < 1) continue;
            cyclic += pieces(v, address, d.count);
        }
        if (!defs->isEmpty() && info) info->cycleFinished = 0;
        goodRun_ = 0;
        return 0;
    }

    int32_t addOnce(PlcVar* v) {
        const int address = convert(v->area, v->addressText);
        if (address < 0) return 0;
        v->station = stationOf(v->station);
        for (const PlcVar& p : pieces(*v, address, v->count)) {
            const bool queued = std::any_of(once.begin(), once.end(), [&](const PlcVar& o) {
                return o.hostId == p.hostId && o.area == p.area && o.address == p.address;
            });
            if (!queued && once.size() < 1024) once.append(p);
        }
        return once.size();
    }

    int32_t set(const QString& label, int area, const QString& text, int station,
                const QByteArray& values, int n, int hostId) {
        writeIds.append(hostId);
        if (!takesWrites) return 0;
        const int address = convert(area, text);
        if (address < 0) return 0;
        if (!info || info->writeMode != 2) {
            for (int i = 0; i < n; ++i)
                store(area, address + i,
                      area == 3
                          ? quint8(byteAt(values, 2 * i)) | quint8(byteAt(values, 2 * i + 1)) << 8
                          : (byteAt(values, i) == 1 ? 1 : 0));
            return 1;
        }
        if (area < 1 || area > 3 || n < 1) return 0;
        const int step = area == 3 ? maxBlock() : 1;
        for (int i = 0; i < n; i += step) {
            PlcVar w{};
            w.hostId = hostId;
            w.direction = 1;
            w.area = area;
            w.station = stationOf(station);
            w.label = label;
            w.address = address + i;
            w.count = std::min(step, n - i);
            w.linkId = info->linkId;
            w.value = area == 3 ? values.mid(2 * i, 2 * w.count) : values.mid(i, 1);
            addWrite(w);
        }
        return writes.size();
    }

    void addWrite(const PlcVar& w) {
        if (writes.size() >= 2) {
            for (int i = 1; i < writes.size(); ++i) {
                PlcVar& o = writes[i];
                if (o.station == w.station && o.area == w.area && o.address == w.address &&
                    o.count == w.count) {
                    o = w;
                    return;
                }
            }
        }
        if (writes.size() < 1024) writes.append(w);
    }

    void store(int area, int element, int value) {
        if (area == 3)
            words_[element] = quint16(value);
        else
            bits_[area][element] = value ? 1 : 0;
    }

    int32_t get(int area, const QString& text, QByteArray* out, int n) {
        const int address = convert(area, text);
        if (address < 0 || !out) return 0;
        const int size = area == 3 ? 2 * n : n;
        if (out->size() < size) out->resize(size);
        for (int i = 0; i < n; ++i) {
            if (area == 3) {
                const quint16 w = words_.value(address + i);
                (*out)[2 * i] = char(w & 0xFF);
                (*out)[2 * i + 1] = char(w >> 8);
            } else {
                (*out)[i] = char(bits_[area].value(address + i));
            }
        }
        return 1;
    }

    PendingRequest* com() {
        asked_ = true;
        if (waiting_) return &req_;
        const bool writesDue = sendsWrites && !writes.isEmpty() && writesInRow_ < 5;
        const bool onceDue = !once.isEmpty() && onceInRow_ < 5;
        if (writesDue) {
            ++writesInRow_;
            from_ = &writes;
        } else if (onceDue) {
            ++onceInRow_;
            from_ = &once;
        } else if (!cyclic.isEmpty()) {
            writesInRow_ = onceInRow_ = 0;
            from_ = &cyclic;
        } else {
            writesInRow_ = onceInRow_ = 0;
            if (info) info->cycleFinished = 1;
            asked_ = false;
            return nullptr;
        }
        build(from_->first());
        waiting_ = true;
        return &req_;
    }

    void build(const PlcVar& v) {
        req_ = PendingRequest{};
        req_.var = v;
        QByteArray f;
        f.append(char(v.station));
        auto word = [&f](int x) {
            f.append(char((x >> 8) & 0xFF));
            f.append(char(x & 0xFF));
        };
        if (v.direction == 0) {
            if (v.area == 3) {
                f.append(char(4));
                word(30101 + v.address);
                word(v.count);
                req_.replyLength = 5 + 2 * v.count;
            } else {
                f.append(char(v.area == 1 ? 1 : 2));
                word((v.area == 1 ? 1 : v.area == 0 ? 10001 : 10321) + v.address);
                word(8 * v.count);
                req_.replyLength = 5 + v.count;
            }
        } else {
            if (v.area == 3 && v.count == 1) {
                f.append(char(6));
                word(40101 + v.address);
                f.append(byteAt(v.value, 1));
                f.append(byteAt(v.value, 0));
            } else if (v.area == 3) {
                f.append(char(16));
                word(40101 + v.address);
                word(v.count);
                f.append(char(2 * v.count));
                for (int i = 0; i < v.count; ++i) {
                    f.append(byteAt(v.value, 2 * i + 1));
                    f.append(byteAt(v.value, 2 * i));
                }
            } else {
                f.append(char(5));
                word((v.area == 1 ? 1 : 321) + v.address);
                word(byteAt(v.value, 0) == 1 ? 0xFF00 : 0);
            }
            req_.replyLength = 8;
            // The driver puts a write's value into its image when it builds the request.
            for (int i = 0; i < v.count; ++i)
                store(v.area, v.address + i,
                      v.area == 3
                          ? quint8(byteAt(v.value, 2 * i)) | quint8(byteAt(v.value, 2 * i + 1)) << 8
                          : (byteAt(v.value, 0) == 1 ? 1 : 0));
        }
        if (v.station == 0) req_.replyLength = 0;
        req_.frame = withCrc(f);
        req_.frameLength = req_.frame.size();
    }

    PlcVar* dataCom(const QByteArray* reply, int n) {
        // The calling contract: one DataCom for each request ComCommunication handed out.
        EXPECT_TRUE(asked_) << "DataCom without a request from ComCommunication before it";
        asked_ = false;
        if (!waiting_) {
            last_.resultCode = 1;
            return &last_;
        }
        const QByteArray r = reply ? reply->left(n) : QByteArray();
        const bool good =
            n == req_.replyLength &&
            (n == 0 ||
             (n >= 4 && crc16(r.left(n - 2)) == quint16(quint8(r[n - 2]) | quint8(r[n - 1]) << 8)));
        const PlcVar served = req_.var;
        if (good) {
            if (served.direction == 0 && served.area == 3) {
                for (int i = 0; i < served.count; ++i)
                    store(3, served.address + i, wordAt(r, 3 + 2 * i));
            } else if (served.direction == 0) {
                for (int i = 0; i < served.count; ++i)
                    for (int b = 0; b < 8; ++b)
                        store(served.area, served.address + 8 * i + b, (quint8(r[3 + i]) >> b) & 1);
            }
            finish();
            last_ = served;
            last_.value.clear();
            last_.resultCode = 1;
            if (++goodRun_ >= cyclic.size() + 1 && info) {
                info->cycleFinished = 1;
                goodRun_ = 0;
            }
            endOnce(served, 1);
            return &last_;
        }
        goodRun_ = 0;
        if (info) info->cycleFinished = 0;
        if (info && ++info->retryCount <= info->retryLimit) {
            last_.resultCode = 0;
            return &last_;
        }
        // Given up.
        ++givenUp;
        if (info) info->retryCount = 0;
        finish();
        const bool multi = info && info->multiStation != 0;
        const bool lastPiece = from_ == &once && served.hostId >= 0 &&
                               std::none_of(once.begin(), once.end(), [&](const PlcVar& o) {
                                   return o.hostId == served.hostId;
                               });
        auto dropped = [&](const PlcVar& v) { return !multi || v.station == served.station; };
        writes.erase(std::remove_if(writes.begin(), writes.end(), dropped), writes.end());
        once.erase(std::remove_if(once.begin(), once.end(), dropped), once.end());
        last_ = served;
        last_.value.clear();
        const int s = served.hostType >= 0 && served.hostType <= 11 ? served.hostType + 1 : 1;
        last_.resultCode = n == 0 ? 40 + s : n != req_.replyLength ? 70 + s : 10 + s;
        if (lastPiece && callback) {
            onceEnds.append(served.hostId);
            callback(0, served.hostType, served.hostId, 2);
        }
        return &last_;
    }

    // The waiting request is done: its list moves on.
    void finish() {
        waiting_ = false;
        if (from_ == &cyclic) {
            cyclic.append(cyclic.takeFirst());
        } else if (!from_->isEmpty()) {
            from_->removeFirst();
        }
    }

    void endOnce(const PlcVar& served, int status) {
        if (from_ != &once || served.hostId < 0) return;
        for (const PlcVar& o : once)
            if (o.hostId == served.hostId) return;
        onceEnds.append(served.hostId);
        if (callback) callback(0, served.hostType, served.hostId, status);
    }

    host::DriverApi api_;
    NorvadTessalCallback callback = nullptr;
    PendingRequest req_{};
    PlcVar last_{};
    bool waiting_ = false;
    bool asked_ = false;  // ComCommunication handed out a request that no DataCom answered yet
    QVector<PlcVar>* from_ = nullptr;
    int writesInRow_ = 0, onceInRow_ = 0, goodRun_ = 0;
    QMap<int, quint16> words_;
    QMap<int, int> bits_[3];
};

// ---- the PLC -----------------------------------------------------------------------------------

class Plc : public host::LinePort {
public:
    // Input registers by word (30101 + word); a write of holding register 40101 + word sets it.
    QMap<int, int> inputs;
    // Faults by the data address a request starts at (30101 + word for register reads).
    QSet<int> silentAt, exceptionAt;
    bool answering = true;
    int failOpens = 0;   // opens that fail before one succeeds (-1: every one)
    int loseAfter = -1;  // the port is lost when this many more frames were sent (-1: never)
    QVector<QByteArray> requests;
    QVector<QPair<int, int>> written;  // data address, value of every register or coil written
    int opens = 0;

    bool open(QString* error) override {
        ++opens;
        if (failOpens != 0) {
            if (failOpens > 0) --failOpens;
            if (error) *error = QStringLiteral("fake: the port cannot be opened");
            return false;
        }
        failed_ = false;
        return open_ = true;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool write(const QByteArray& frame, qint64) override {
        if (loseAfter == 0) {
            loseAfter = -1;
            failed_ = true;
            open_ = false;
            return false;
        }
        if (loseAfter > 0) --loseAfter;
        requests.append(frame);
        pending_ = answer(frame);
        return true;
    }
    int read(qint64 waitUs, QByteArray* into) override {
        if (!pending_.isEmpty()) {
            into->append(pending_);
            const int n = pending_.size();
            pending_.clear();
            return n;
        }
        if (waitUs > 0) QThread::usleep(static_cast<unsigned long>(std::min<qint64>(waitUs, 2000)));
        return 0;
    }
    void flush() override { pending_.clear(); }
    bool failed() const override { return failed_; }
    QString lastError() const override {
        return failed_ ? QStringLiteral("fake: the port was lost") : QString();
    }

private:
    QByteArray answer(const QByteArray& f) {
        if (!answering || f.size() < 8 || f[0] == 0) return QByteArray();
        const int function = quint8(f[1]);
        const int address = wordAt(f, 2);
        if (silentAt.contains(address)) return QByteArray();
        QByteArray r;
        r.append(f[0]);
        if (exceptionAt.contains(address)) {
            r.append(char(function | 0x80));
            r.append(char(6));
            return withCrc(r);
        }
        r.append(char(function));
        switch (function) {
        case 4: {
            const int count = wordAt(f, 4);
            r.append(char(2 * count));
            for (int i = 0; i < count; ++i) {
                const int v = inputs.value(address - 30101 + i, address - 30101 + i + 1000);
                r.append(char(v >> 8));
                r.append(char(v & 0xFF));
            }
            return withCrc(r);
        }
        case 1:
        case 2: {
            const int bytes = (wordAt(f, 4) + 7) / 8;
            r.append(char(bytes));
            for (int i = 0; i < bytes; ++i) r.append(char(0));
            return withCrc(r);
        }
        case 5:
        case 6:
            written.append({address, wordAt(f, 4)});
            if (function == 6) inputs[address - 40101] = wordAt(f, 4);
            return f;
        case 16: {
            const int count = wordAt(f, 4);
            for (int i = 0; i < count && 7 + 2 * i + 1 < f.size(); ++i) {
                written.append({address + i, wordAt(f, 7 + 2 * i)});
                inputs[address - 40101 + i] = wordAt(f, 7 + 2 * i);
            }
            return withCrc(f.left(6));
        }
        default: return QByteArray();
        }
    }

    bool open_ = false;
    bool failed_ = false;
    QByteArray pending_;
};

// A line on the fake PLC, with short time-outs; `plc` stays the line's.
inline std::unique_ptr<host::RtuLine> lineTo(Plc** plc, int timeoutMs = 5) {
    auto port = std::make_unique<Plc>();
    *plc = port.get();
    host::LineSettings settings;
    settings.portName = QStringLiteral("fake");
    settings.silenceUs = 0;
    settings.timeoutMs = timeoutMs;
    settings.quietMs = 0;
    return std::make_unique<host::RtuLine>(settings, std::move(port));
}

}  // namespace fake
