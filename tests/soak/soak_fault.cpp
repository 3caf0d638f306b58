// SPDX-License-Identifier: MIT
// Fault soak over a pseudo-terminal.
//
// This program is the host: it loads the driver library with QLibrary (as an HMI runtime does),
// starts tessal-plcsim with dropped, corrupted and refused (exception) replies and a reply delay,
// and runs the polling loop itself with plain termios I/O on the simulator's pseudo-terminal. Now
// and then a transaction gets a time-out shorter than the simulator's delay, so its reply arrives
// late and is thrown away like a host throws away a late reply. Three stations, multi-station mode,
// writes queued with SetRegisterData, one-shot reads, and the frame variant switched half-way.
//
// Because the program drives the driver itself, it knows every request's fate. It keeps a model of
// the driver's write list (queue order, replacement of waiting writes, purge of the failed
// station after a give-up) and checks, transaction by transaction:
//   - a failed reply is retried while retryCount stays within retryLimit: the very same frame goes
//     out again; at the limit the request is given up and retryCount is reset;
//   - the loop never stalls: ComCommunication always has a request (the cyclic list is never
//     empty), and writes go out in queue order (the frame matches the model's head write);
//   - the driver's write list length equals the model's.
// At the end, against the simulator's write log and its dump:
//   - every write that was not purged or replaced reached the simulator exactly once per executed
//     transmission, in queue order: acknowledged writes at least once (exactly once when they were
//     sent once), given-up writes at most as often as they were sent, purged ones never;
//   - every cyclic variable in the image equals the simulator's value.
//
// NT_SOAK_TRANSACTIONS overrides the number of transactions with faults (default 4000).
#include <gtest/gtest.h>

#include "norvad_tessal.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace api = norvad_tessal_api;

constexpr int kRetryLimit = 2;
constexpr int kMaxBlockLength = 16;
constexpr int kSimDelayMs = 2;
constexpr int kTimeoutMs = 30;     // reply time-out of a normal transaction
constexpr int kLateTimeoutMs = 1;  // shorter than the simulator's delay: the reply comes late
constexpr int kLateEvery = 23;
constexpr int kGapMs = 4;            // silence after the last byte that ends a reply early
constexpr int kDrainSilenceMs = 15;  // after a failure: wait for this much silence, drop the bytes
constexpr auto kWallLimit = std::chrono::seconds(240);
const std::vector<int> kStations = {1, 2, 3};

int transactionsWanted() {
    const char* env = std::getenv("NT_SOAK_TRANSACTIONS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 4000;
}

struct Driver {
    QLibrary lib{QStringLiteral(NT_LIBRARY_PATH)};
    api::SetComInfoFn setComInfo = nullptr;
    api::RegistCallBackFuncIntfFn registCallBack = nullptr;
    api::ComCommunicationFn comCommunication = nullptr;
    api::DataComFn dataCom = nullptr;
    api::AddListWriteVarFn addListWriteVar = nullptr;
    api::AddListOnceReadVarFn addListOnceReadVar = nullptr;
    api::ReCreatReadVarListFn reCreatReadVarList = nullptr;
    api::GetRegisterDataFn getRegisterData = nullptr;
    api::SetRegisterDataFn setRegisterData = nullptr;

    bool load() {
        if (!lib.load()) return false;
        auto r = [this](const char* name) { return lib.resolve(name); };
        setComInfo = reinterpret_cast<api::SetComInfoFn>(r("SetComInfo"));
        registCallBack =
            reinterpret_cast<api::RegistCallBackFuncIntfFn>(r("RegistCallBackFuncIntf"));
        comCommunication = reinterpret_cast<api::ComCommunicationFn>(r("ComCommunication"));
        dataCom = reinterpret_cast<api::DataComFn>(r("DataCom"));
        addListWriteVar = reinterpret_cast<api::AddListWriteVarFn>(r("AddListWriteVar"));
        addListOnceReadVar = reinterpret_cast<api::AddListOnceReadVarFn>(r("AddListOnceReadVar"));
        reCreatReadVarList = reinterpret_cast<api::ReCreatReadVarListFn>(r("ReCreatReadVarList"));
        getRegisterData = reinterpret_cast<api::GetRegisterDataFn>(r("GetRegisterData"));
        setRegisterData = reinterpret_cast<api::SetRegisterDataFn>(r("SetRegisterData"));
        return setComInfo && registCallBack && comCommunication && dataCom && addListWriteVar &&
               addListOnceReadVar && reCreatReadVarList && getRegisterData && setRegisterData;
    }
    int writeListLength() { return addListWriteVar(nullptr, 0); }
    int onceReadListLength() { return addListOnceReadVar(nullptr, 0); }
};

// The simulator's side of the pseudo-terminal, opened raw by the host.
class Line {
public:
    ~Line() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const QByteArray& device) {
        fd_ = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return false;
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return false;
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        return tcsetattr(fd_, TCSANOW, &t) == 0;
    }
    bool send(const QByteArray& frame) {
        int done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::write(fd_, frame.constData() + done, size_t(frame.size() - done));
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (n > 0)
                done += int(n);
            else
                waitFor(POLLOUT, 10);
        }
        return true;
    }
    // Bytes until `expected` have come, or `gapMs` of silence after the last byte, or `timeoutMs`
    // without any byte.
    QByteArray receive(int expected, int timeoutMs) {
        QByteArray got;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < expected || expected <= 0) {
            int wait = kGapMs;
            if (got.isEmpty()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                if (left <= 0) break;
                wait = int(left);
            }
            if (!waitFor(POLLIN, wait)) break;
            got.append(readAvailable());
        }
        return got;
    }
    // Throws away everything until the line has been silent for `silenceMs` (at most 500 ms).
    int drain(int silenceMs) {
        int dropped = 0;
        const auto limit = Clock::now() + std::chrono::milliseconds(500);
        while (Clock::now() < limit && waitFor(POLLIN, silenceMs))
            dropped += readAvailable().size();
        return dropped;
    }

private:
    bool waitFor(short events, int ms) {
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, ms) > 0 && (p.revents & events);
    }
    QByteArray readAvailable() {
        char buf[512];
        QByteArray out;
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, int(n));
        return out;
    }
    int fd_ = -1;
};

// ---- The model of the driver's write list -------------------------------------------------------

enum class Outcome { Queued, Acked, GivenUp, Purged, Replaced };

struct Write {
    int station, area, address, count;
    QByteArray value;
    int sent = 0;  // transmissions
    Outcome outcome = Outcome::Queued;

    // The line the simulator's write log shows for one executed transmission.
    std::string logLine() const {
        std::ostringstream s;
        if (area == 1 || area == 2) {
            s << station << " 5 " << address + (area == 1 ? 1 : 321) << ' '
              << (!value.isEmpty() && value.at(0) == 1 ? 1 : 0);
        } else {
            s << station << (count == 1 ? " 6 " : " 16 ") << 40101 + address;
            for (int k = 0; k < count; ++k)
                s << ' ' << (uint8_t(value.at(2 * k)) | uint8_t(value.at(2 * k + 1)) << 8);
        }
        return s.str();
    }
};

struct WriteModel {
    std::vector<Write> all;
    std::deque<int> queue;  // indices into `all`, in the driver's writeList order
    std::vector<int> sentOrder;

    // AddListWriteVar with force 0: appended while the list holds fewer than two; otherwise a
    // waiting write (behind the head) to the same place is replaced in place.
    void add(const Write& w) {
        const int id = int(all.size());
        all.push_back(w);
        if (queue.size() >= 2) {
            for (size_t i = 1; i < queue.size(); ++i) {
                Write& old = all[size_t(queue[i])];
                if (old.station == w.station && old.area == w.area && old.address == w.address &&
                    old.count == w.count) {
                    old.outcome = Outcome::Replaced;
                    queue[i] = id;
                    return;
                }
            }
        }
        queue.push_back(id);
    }
    void finishHead(Outcome o) {
        all[size_t(queue.front())].outcome = o;
        sentOrder.push_back(queue.front());
        queue.pop_front();
    }
    void purgeStation(int station) {
        for (auto it = queue.begin(); it != queue.end();) {
            if (all[size_t(*it)].station == station) {
                all[size_t(*it)].outcome = Outcome::Purged;
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Station and start address a write frame of either variant carries.
bool writeFrameTarget(const QByteArray& f, int variant, int* station, int* area, int* address) {
    const auto b = [&f](int i) { return int(uint8_t(f.at(i))); };
    if (variant == 0) {
        if (f.size() < 8) return false;
        const int fn = b(1);
        if (fn != 5 && fn != 6 && fn != 16) return false;
        *station = b(0);
        const int start = b(2) << 8 | b(3);
        if (fn == 5) {
            *area = start >= 321 ? 2 : 1;
            *address = start - (*area == 1 ? 1 : 321);
        } else {
            *area = 3;
            *address = start - 40101;
        }
        return true;
    }
    if (f.size() < 22 || b(2) != 1) return false;
    *station = b(4);
    *area = b(5) << 8 | b(6);
    *address = b(7) << 24 | b(8) << 16 | b(9) << 8 | b(10);
    return true;
}

// Can the write log be cut into runs, one per sent write in order, of at most `sent` copies of the
// write's line, and at least one for an acknowledged write?
bool logMatches(const std::vector<std::string>& log, const WriteModel& m, std::string* why) {
    std::set<size_t> reach{0};
    for (int id : m.sentOrder) {
        const Write& w = m.all[size_t(id)];
        const std::string line = w.logLine();
        const int least = w.outcome == Outcome::Acked ? 1 : 0;
        std::set<size_t> next;
        for (size_t p : reach) {
            for (int k = 0; k <= w.sent; ++k) {
                if (k >= least) next.insert(p + size_t(k));
                if (p + size_t(k) >= log.size() || log[p + size_t(k)] != line) break;
            }
        }
        if (next.empty()) {
            *why = "no place in the write log for write \"" + line + "\" (sent " +
                   std::to_string(w.sent) + " times, " +
                   (w.outcome == Outcome::Acked ? "acknowledged" : "given up") + ")";
            return false;
        }
        reach.swap(next);
    }
    if (!reach.count(log.size())) {
        *why =
            "the write log holds writes the driver never sent, or more copies than transmissions";
        return false;
    }
    return true;
}

std::set<std::pair<int, int>> g_notified;  // (hostType, hostId) of ended one-shot reads
int g_doubleNotifications = 0;
void NT_CALL onOnceReadEnded(int32_t, int32_t hostType, int32_t hostId, int32_t) {
    if (!g_notified.insert({hostType, hostId}).second) ++g_doubleNotifications;
}

PlcVarDef def(int area, const char* text, int count, int station) {
    PlcVarDef d{};
    d.area = uint8_t(area);
    d.station = uint8_t(station);
    d.addressText = QString::fromLatin1(text);
    d.label = QStringLiteral("s%1.a%2").arg(station).arg(area);
    d.count = count;
    return d;
}

int initialDiscreteInput(int offset, int station) { return (offset * 7 + station) % 3 == 0; }

}  // namespace

TEST(Soak, FaultyLineKeepsValuesAndWrites) {
    const auto started = Clock::now();
    Driver drv;
    ASSERT_TRUE(drv.load()) << drv.lib.errorString().toStdString();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString writeLog = dir.filePath(QStringLiteral("writes.log"));
    const QString dump = dir.filePath(QStringLiteral("dump.json"));
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(
        QStringLiteral(NT_PLCSIM_PATH),
        {QStringLiteral("--stations"), QStringLiteral("1,2,3"), QStringLiteral("--drop-every"),
         QStringLiteral("7"), QStringLiteral("--corrupt-every"), QStringLiteral("11"),
         QStringLiteral("--exception-every"), QStringLiteral("13"), QStringLiteral("--delay-ms"),
         QString::number(kSimDelayMs), QStringLiteral("--max-seconds"), QStringLiteral("300"),
         QStringLiteral("--write-log"), writeLog, QStringLiteral("--dump"), dump,
         QStringLiteral("--quiet")});
    ASSERT_TRUE(sim.waitForStarted(10000));
    QByteArray device;
    for (int i = 0; i < 100 && !sim.canReadLine(); ++i) sim.waitForReadyRead(100);
    const QByteArray first = sim.readLine().trimmed();
    ASSERT_TRUE(first.startsWith("PTY ")) << first.constData();
    device = first.mid(4);
    for (int i = 0; i < 100 && !sim.canReadLine(); ++i) sim.waitForReadyRead(100);
    ASSERT_EQ(sim.readLine().trimmed(), QByteArray("READY"));
    Line line;
    ASSERT_TRUE(line.open(device)) << device.constData();

    ComInfo ci{};
    ci.maxBlockLength = kMaxBlockLength;
    ci.defaultStation = 1;
    ci.retryLimit = kRetryLimit;
    ci.multiStation = 1;
    ci.linkId = 1;
    ci.writeMode = 2;
    drv.setComInfo(&ci);
    drv.registCallBack(onOnceReadEnded, 0);
    QList<PlcVarDef> defs;
    for (int s : kStations) {
        defs << def(0, "0.0", 40, s) << def(1, "0.0", 32, s) << def(2, "0.0", 16, s)
             << def(3, "0", 48, s);
    }
    const int blocks = drv.reCreatReadVarList(&defs);
    ASSERT_GT(blocks, 0);

    WriteModel model;
    std::mt19937 rng(2024);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::map<std::tuple<int, int, int>, int> coilState;
    int nextWordValue = 1, nextOnceId = 0;
    Write lastWordWrite{1, 3, 0, 1, QByteArray()};
    std::set<std::pair<int, int>> onceKeys;

    // Queues one host write with SetRegisterData and mirrors the records it makes.
    auto hostWrite = [&] {
        int station = kStations[size_t(pick(0, 2))];
        const int kind = pick(0, 9);
        QByteArray values;
        int area, address, count;
        if (kind < 6) {
            area = 3;
            address = pick(0, 47);
            count = kind < 4 ? 1 : std::min(pick(2, 5), 48 - address);
            if (pick(0, 3) == 0) {  // a newer value for the last word write, maybe still waiting
                station = lastWordWrite.station;
                address = lastWordWrite.address;
                count = lastWordWrite.count;
            }
            for (int k = 0; k < count; ++k) {
                const int v = nextWordValue++ & 0xFFFF;
                values.append(char(v & 0xFF)).append(char(v >> 8));
            }
            Write w{station, 3, address, count, values};
            model.add(w);  // count <= maxBlockLength: one record
            lastWordWrite = w;
        } else {
            area = kind < 9 ? 1 : 2;
            address = pick(0, area == 1 ? 29 : 15);
            count = kind < 8 ? 1 : 2;
            for (int i = 0; i < count; ++i) {
                int& state = coilState[{station, area, address + i}];
                state = !state;
                values.append(char(state));
                Write w{station, area, address + i, 1, QByteArray(1, char(state))};
                model.add(w);
            }
        }
        const QString text = area == 3 ? QString::number(2 * address)
                                       : QStringLiteral("%1.%2").arg(address / 8).arg(address % 8);
        const QString label = QStringLiteral("soak");
        const int r = drv.setRegisterData(&label, area, &text, station, &values, count, 1, 0);
        EXPECT_EQ(r, int(model.queue.size()));
    };
    auto onceRead = [&] {
        PlcVar v{};
        v.hostType = 7;
        v.hostId = nextOnceId++;
        v.linkId = 1;
        v.area = pick(0, 3);
        v.station = kStations[size_t(pick(0, 2))];
        v.addressText =
            v.area == 3 ? QString::number(2 * pick(0, 40)) : QStringLiteral("0.%1").arg(pick(0, 7));
        v.count = pick(1, 20);
        if (drv.addListOnceReadVar(&v, 0) > 0) onceKeys.insert({7, v.hostId});
    };

    const int wanted = transactionsWanted();
    long transactions = 0, good = 0, retries = 0, givenUp = 0, lateReplies = 0, drained = 0;
    bool finalPhase = false;
    std::set<std::tuple<int, int, int>> cyclicSeenGood;  // final phase: blocks answered well
    QByteArray lastFrame;
    bool resendDue = false;
    const int maxTransactions = wanted + 4000;

    while (transactions < maxTransactions) {
        ASSERT_LT(Clock::now() - started, kWallLimit) << "the soak stalled";
        if (!finalPhase && transactions >= wanted) finalPhase = true;
        if (!finalPhase) {
            // Writes come in small bursts, so that newer values meet waiting writes now and then.
            if (transactions % 6 == 0 && model.queue.size() < 5)
                for (int n = pick(1, 3); n > 0; --n) hostWrite();
            if (transactions % 40 == 0) onceRead();
            if (transactions == wanted / 2) ci.frameVariant = 1;
        }
        PendingRequest* req = drv.comCommunication();
        ASSERT_NE(req, nullptr) << "no request although the cyclic list is not empty";
        const QByteArray frame = req->frame;
        if (resendDue) {
            ASSERT_EQ(frame, lastFrame) << "a failed request was not sent again unchanged";
        }

        int st = 0, area = 0, address = 0;
        const int variant = frame.size() >= 22 && uint8_t(frame.at(0)) == frame.size() ? 1 : 0;
        const bool isWrite = writeFrameTarget(frame, variant, &st, &area, &address);
        if (isWrite) {
            ASSERT_FALSE(model.queue.empty()) << "a write went out that the host never queued";
            Write& head = model.all[size_t(model.queue.front())];
            ASSERT_TRUE(head.station == st && head.area == area && head.address == address)
                << "write out of queue order: frame for station " << st << " area " << area
                << " address " << address << ", queue head " << head.logLine();
            ++head.sent;
        }

        ASSERT_TRUE(line.send(frame));
        const bool late = !finalPhase && transactions % kLateEvery == kLateEvery - 1;
        const QByteArray reply = line.receive(req->replyLength, late ? kLateTimeoutMs : kTimeoutMs);
        ++transactions;

        const int32_t retryBefore = ci.retryCount;
        const PlcVar* r = drv.dataCom(&reply, reply.size());
        const int32_t code = r->resultCode;
        const bool success = code == 1 || code == 100;
        lastFrame = frame;
        resendDue = code == 0;
        if (success) {
            ++good;
            ASSERT_EQ(ci.retryCount, retryBefore);
            if (isWrite) model.finishHead(Outcome::Acked);
            if (finalPhase && !isWrite && model.queue.empty() && drv.onceReadListLength() == 0)
                cyclicSeenGood.insert({r->station, r->area, r->address});
        } else if (code == 0) {
            ++retries;
            ASSERT_EQ(ci.retryCount, retryBefore + 1);
            ASSERT_LE(ci.retryCount, kRetryLimit);
        } else {
            ++givenUp;
            ASSERT_GT(retryBefore + 1, kRetryLimit) << "given up before the retry limit";
            ASSERT_EQ(ci.retryCount, 0);
            if (isWrite) model.finishHead(Outcome::GivenUp);
            model.purgeStation(r->station);
        }
        ASSERT_EQ(drv.writeListLength(), int(model.queue.size()))
            << "the driver's write list differs from the queue model after transaction "
            << transactions;
        if (!success) {
            if (late) ++lateReplies;
            drained += line.drain(kDrainSilenceMs);
        }
        if (finalPhase && int(cyclicSeenGood.size()) >= blocks) break;
    }
    ASSERT_GE(int(cyclicSeenGood.size()), blocks) << "the final pass did not complete";
    ASSERT_TRUE(model.queue.empty());
    EXPECT_EQ(g_doubleNotifications, 0);
    for (const auto& key : g_notified) EXPECT_TRUE(onceKeys.count(key)) << key.second;

    // Values the image holds now, read before the simulator stops.
    std::map<std::pair<int, int>, QByteArray> image;
    for (const PlcVarDef& d : defs) {
        QByteArray v;
        ASSERT_EQ(drv.getRegisterData(nullptr, d.area, &d.addressText, d.station, &v, d.count), 1);
        image[{d.station, d.area}] = v;
    }

    sim.terminate();
    ASSERT_TRUE(sim.waitForFinished(10000));
    QFile dumpFile(dump);
    ASSERT_TRUE(dumpFile.open(QIODevice::ReadOnly));
    const QJsonObject dumpJson = QJsonDocument::fromJson(dumpFile.readAll()).object();
    std::map<int, QJsonObject> simStations;
    for (const QJsonValue& s : dumpJson.value(QStringLiteral("stations")).toArray())
        simStations[s.toObject().value(QStringLiteral("station")).toInt()] = s.toObject();
    const QJsonObject simStats = dumpJson.value(QStringLiteral("stats")).toObject();

    // Every cyclic variable equals the simulator's value.
    for (int s : kStations) {
        const QJsonObject st = simStations[s];
        auto table = [&st](const char* name, int address, int initial) {
            const QJsonValue v =
                st.value(QLatin1String(name)).toObject().value(QString::number(address));
            return v.isUndefined() ? initial : v.toInt();
        };
        const QByteArray& words = image[{s, 3}];
        for (int w = 0; w < 48; ++w) {
            const int got = uint8_t(words.at(2 * w)) | uint8_t(words.at(2 * w + 1)) << 8;
            EXPECT_EQ(got, table("inputRegisters", 30101 + w, (s * 1000 + w) % 65536))
                << "station " << s << " word " << w;
        }
        for (int b = 0; b < 40; ++b)
            EXPECT_EQ(int(image[{s, 0}].at(b)), initialDiscreteInput(b, s))
                << "station " << s << " area 0 bit " << b;
        for (int b = 0; b < 32; ++b)
            EXPECT_EQ(int(image[{s, 1}].at(b)), table("coils", 1 + b, 0))
                << "station " << s << " area 1 bit " << b;
        for (int b = 0; b < 16; ++b)
            EXPECT_EQ(int(image[{s, 2}].at(b)),
                      table("discreteInputs", 10321 + b, initialDiscreteInput(b, s)))
                << "station " << s << " area 2 bit " << b;
    }

    // Every write that was sent reached the simulator in queue order, once per executed
    // transmission; purged and replaced writes never did.
    std::vector<std::string> log;
    {
        std::ifstream in(writeLog.toStdString());
        std::string l;
        while (std::getline(in, l))
            if (!l.empty()) log.push_back(l);
    }
    std::string why;
    EXPECT_TRUE(logMatches(log, model, &why)) << why;
    int acked = 0, ackedOnce = 0, gaveUp = 0, purged = 0, replaced = 0;
    for (const Write& w : model.all) {
        if (w.outcome == Outcome::Purged || w.outcome == Outcome::Replaced) {
            EXPECT_EQ(w.sent, 0);
        }
        acked += w.outcome == Outcome::Acked;
        ackedOnce += w.outcome == Outcome::Acked && w.sent == 1;
        gaveUp += w.outcome == Outcome::GivenUp;
        purged += w.outcome == Outcome::Purged;
        replaced += w.outcome == Outcome::Replaced;
    }
    EXPECT_GT(acked, 0);
    EXPECT_GT(givenUp, 0);
    EXPECT_GT(purged, 0);

    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf(
        "soak: %ld transactions in %.1f s: %ld good, %ld retried, %ld given up; faults "
        "injected: %d dropped, %d corrupted, %d exception replies, %ld late replies "
        "(%ld stale bytes drained); writes: %zu queued, %d acknowledged (%d sent once), %d "
        "given up, %d purged, %d replaced while waiting; %zu write-log lines; %zu one-shot "
        "reads ended\n",
        transactions, seconds, good, retries, givenUp,
        simStats.value(QStringLiteral("dropped")).toInt(),
        simStats.value(QStringLiteral("corrupted")).toInt(),
        simStats.value(QStringLiteral("exceptions")).toInt(), lateReplies, drained,
        model.all.size(), acked, ackedOnce, gaveUp, purged, replaced, log.size(),
        g_notified.size());
}
