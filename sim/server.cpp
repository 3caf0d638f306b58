// SPDX-License-Identifier: MIT
#include "server.h"

#include "record_frames.h"
#include "requests.h"

#include "socket_pair.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>

namespace plcsim {

namespace {

uint16_t word(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

Server::Server(Line& line, AddressMap& map, const ServerOptions& options)
    : line_(line), map_(map), options_(options), faults_(options.faults) {}

Server::~Server() {
    if (ctx_) modbus_free(ctx_);  // does not close the socket given with modbus_set_socket
    if (writeLog_) std::fclose(writeLog_);
}

bool Server::init(std::string* error) {
    if (!replies_.open(error)) return false;
    // libmodbus answers on a socket of a connected pair, in Modbus TCP form (reply() turns it into
    // the RTU form): its RTU back end writes to a serial port handle on Windows, never to a
    // socket, while its TCP back end writes to the socket on every system. The address and port
    // are only stored: the context is never connected.
    ctx_ = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
    if (!ctx_) {
        *error = std::string("modbus_new_tcp: ") + modbus_strerror(errno);
        return false;
    }
    modbus_set_socket(ctx_, replies_.libmodbusEnd());
    // libmodbus sleeps for the response time-out before some exception answers; keep that short.
    modbus_set_response_timeout(ctx_, 0, 1000);
    if (!options_.writeLogPath.empty()) {
        writeLog_ = std::fopen(options_.writeLogPath.c_str(), "w");
        if (!writeLog_) {
            *error = "cannot write " + options_.writeLogPath + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void Server::note(const char* format, ...) const {
    if (options_.quiet) return;
    std::va_list args;
    va_start(args, format);
    std::fputs("plcsim: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

Server::Clock::time_point Server::sendDueRepeats(Clock::time_point now) {
    while (!repeats_.empty() && repeats_.front().due <= now) {
        send(repeats_.front().bytes);
        ++stats_.repeats;
        repeats_.pop_front();
    }
    return repeats_.empty() ? Clock::time_point::max() : repeats_.front().due;
}

// In slices of at most 20 ms, so that a stop request is seen; a repeat that falls due goes out to
// the microsecond, not at the end of a slice.
void Server::waitUntil(Clock::time_point until, const volatile std::sig_atomic_t* stop) {
    while (!*stop) {
        const auto now = Clock::now();
        const Clock::time_point due = sendDueRepeats(now);
        if (now >= until) return;
        const Clock::time_point next = std::min({until, due, now + std::chrono::milliseconds(20)});
        std::this_thread::sleep_until(next);
    }
}

void Server::run(Clock::time_point deadline, const volatile std::sig_atomic_t* stop) {
    Clock::time_point lastByte = Clock::now();
    uint8_t chunk[512];
    while (!*stop) {
        auto now = Clock::now();
        if (now >= deadline) break;
        const Clock::time_point due = sendDueRepeats(now);
        if (due - now < std::chrono::milliseconds(1)) {
            // The line's wait counts whole milliseconds: a repeat due sooner is waited for here.
            std::this_thread::sleep_until(due);
            continue;
        }
        const bool silent = now - lastByte >= std::chrono::milliseconds(options_.frameGapMs);
        Frame frame;
        if (splitter_.next(silent, &frame)) {
            handle(frame, lastByte, stop);
            continue;
        }
        int waitMs = 100;
        if (!splitter_.empty()) waitMs = options_.frameGapMs;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, due) - now)
                .count();
        waitMs = int(std::max<long long>(1, std::min<long long>(waitMs, left)));
        bool masterChanged = false;
        const std::size_t n = line_.receive(chunk, sizeof chunk, waitMs, &masterChanged);
        if (masterChanged) {
            ++stats_.masters;
            note("master gone, %zu bytes it left unfinished dropped", splitter_.buffered());
            splitter_.clear();
            repeats_.clear();  // nothing of one master goes to the next
        }
        if (n > 0) {
            splitter_.feed(chunk, n);
            lastByte = Clock::now();
        }
    }
}

// The RTU request (station, PDU, CRC) goes to libmodbus with an MBAP header in place of the
// station and the CRC; its answer comes back the same way and leaves as station, PDU and CRC.
std::vector<uint8_t> Server::reply(const std::vector<uint8_t>& req, modbus_mapping_t* mapping) {
    std::vector<uint8_t> answer;
    if (req.size() < 4) return answer;
    const std::size_t pdu = req.size() - 3;  // without the station and the CRC
    std::vector<uint8_t> adu{0, 1, 0, 0, uint8_t((pdu + 1) >> 8), uint8_t(pdu + 1), req[0]};
    adu.insert(adu.end(), req.begin() + 1, req.end() - 2);
    const int sent = modbus_reply(ctx_, adu.data(), int(adu.size()), mapping);
    if (sent <= kMbapLength) return answer;
    const std::vector<uint8_t> tcp = replies_.receive(std::size_t(sent));
    if (tcp.size() != std::size_t(sent)) return answer;
    answer.push_back(req[0]);
    answer.insert(answer.end(), tcp.begin() + kMbapLength, tcp.end());
    appendCrc(answer);
    return answer;
}

void Server::recordWrite(int station, const std::vector<uint8_t>& req) {
    ++stats_.writes;
    ++stats_.writesByFunction[req[1]];
    if (!writeLog_) return;
    const int function = req[1];
    const uint16_t address = word(&req[2]);
    std::fprintf(writeLog_, "%d %d %u", station, function, unsigned(address));
    switch (function) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
        std::fprintf(writeLog_, " %d", word(&req[4]) == 0xFF00 ? 1 : 0);
        break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        std::fprintf(writeLog_, " %u", unsigned(word(&req[4])));
        break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        for (int i = 0; i < word(&req[4]); ++i)
            std::fprintf(writeLog_, " %d", (req[7 + i / 8] >> (i % 8)) & 1);
        break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        for (int i = 0; i < word(&req[4]); ++i)
            std::fprintf(writeLog_, " %u", unsigned(word(&req[7 + 2 * i])));
        break;
    default: break;
    }
    std::fputc('\n', writeLog_);
    std::fflush(writeLog_);
}

void Server::handleBroadcast(const std::vector<uint8_t>& req) {
    ++stats_.broadcasts;
    if (!isServedWrite(req[1]) || refusal(req.data(), req.size()) != 0) {
        note("broadcast of function %d ignored", req[1]);
        return;
    }
    bool accepted = false;
    for (int s : map_.stations()) {
        // Executed as if addressed to the station itself, so that a refusal shows in the answer,
        // which is then thrown away: a broadcast is never answered.
        std::vector<uint8_t> own = req;
        own[0] = uint8_t(s);
        const std::vector<uint8_t> answer = reply(own, map_.mapping(s));
        if (answer.size() < 2 || (answer[1] & 0x80)) continue;
        map_.mirrorWrite(s, own.data(), int(own.size()));
        accepted = true;
    }
    if (accepted) recordWrite(0, req);
    note("broadcast write function %d address %u executed on every station", req[1], word(&req[2]));
}

void Server::send(const std::vector<uint8_t>& bytes) { line_.send(bytes.data(), bytes.size()); }

void Server::handle(const Frame& frame, Clock::time_point arrival,
                    const volatile std::sig_atomic_t* stop) {
    std::vector<uint8_t> req = frame.bytes;
    bool unsupported = false;
    if (frame.kind == FrameKind::Record) {
        const RecordFrame record = parseRecordFrame(frame.bytes);
        req = toModbusRequest(record, &unsupported);
        note("record frame: direction %d station %d area %d address %d count %d", record.direction,
             record.station, record.area, int(record.address), record.count);
    }
    const int station = req[0];
    if (station == 0) {
        if (!unsupported) handleBroadcast(req);
        return;
    }
    modbus_mapping_t* mapping = map_.mapping(station);
    if (!mapping) {
        ++stats_.otherStations;
        note("request for station %d ignored (not served)", station);
        return;
    }
    ++stats_.requests;
    if (frame.kind == FrameKind::Record) ++stats_.recordFrames;
    if (options_.echo) send(frame.bytes);

    const FaultDecision decision = faults_.next(req.size() >= 4 ? (req[2] << 8) | req[3] : -1);
    const unsigned long long k = decision.requestNumber;
    if (decision.action == FaultAction::Drop) {
        ++stats_.dropped;
        note("#%llu station %d function %d: dropped", k, station, req[1]);
        return;
    }
    std::vector<uint8_t> answer;
    map_.animate(Clock::now());  // live values: as they are at this request
    const uint8_t refused = unsupported ? kIllegalDataAddress : refusal(req.data(), req.size());
    if (decision.action == FaultAction::Exception) {
        ++stats_.exceptions;
        answer = exceptionAnswer(req[0], req[1], kServerBusy);
    } else if (refused) {
        if (!unsupported) ++stats_.rejected;
        answer = exceptionAnswer(req[0], req[1], refused);
    } else {
        answer = reply(req, mapping);
        const bool failed = answer.size() < 2 || (answer[1] & 0x80);
        if (!failed && isServedWrite(req[1])) {
            map_.mirrorWrite(station, req.data(), int(req.size()));
            recordWrite(station, req);
        }
    }
    if (decision.corrupt) {
        ++stats_.corrupted;
        corruptAnswer(answer);
    }
    if (options_.faults.delayMs > 0)
        waitUntil(arrival + std::chrono::milliseconds(options_.faults.delayMs), stop);
    // A copy of the answer before goes out in front of this one: in the same piece, or alone and
    // the answer --copy-gap-ms after it.
    std::vector<uint8_t> copy;
    const bool copied = decision.copyFirst && !lastAnswer_.empty();
    if (copied) {
        ++stats_.copies;
        copy = lastAnswer_;
        if (options_.faults.copyGapMs > 0) {
            send(copy);
            copy.clear();
            waitUntil(Clock::now() + std::chrono::milliseconds(options_.faults.copyGapMs), stop);
        }
    }
    lastAnswer_ = answer;
    if (options_.splitMs > 0 && answer.size() >= 2) {
        const auto half = static_cast<std::ptrdiff_t>(answer.size() / 2);
        copy.insert(copy.end(), answer.begin(), answer.begin() + half);
        send(copy);
        waitUntil(Clock::now() + std::chrono::milliseconds(options_.splitMs), stop);
        send(std::vector<uint8_t>(answer.begin() + half, answer.end()));
    } else {
        copy.insert(copy.end(), answer.begin(), answer.end());
        send(copy);
    }
    if (decision.repeat && options_.faults.repeatMs > 0)
        repeats_.push_back(
            {Clock::now() + std::chrono::milliseconds(options_.faults.repeatMs), answer});
    ++stats_.answered;
    note("#%llu station %d function %d address %u: %s%s (%zu bytes)", k, station, req[1],
         req.size() >= 4 ? unsigned(word(&req[2])) : 0u,
         answer.size() >= 2 && (answer[1] & 0x80) ? "exception" : "answered",
         decision.corrupt ? ", corrupted" : "", answer.size());
    if (copied) note("#%llu: behind a copy of the answer before it", k);
    if (decision.repeat && options_.faults.repeatMs > 0)
        note("#%llu: sent again in %d ms", k, options_.faults.repeatMs);
}

QJsonObject Server::statsJson() const {
    QJsonObject o;
    o["requests"] = double(stats_.requests);
    o["recordFrames"] = double(stats_.recordFrames);
    o["answered"] = double(stats_.answered);
    o["dropped"] = double(stats_.dropped);
    o["exceptions"] = double(stats_.exceptions);
    o["rejected"] = double(stats_.rejected);
    o["corrupted"] = double(stats_.corrupted);
    o["copies"] = double(stats_.copies);
    o["repeats"] = double(stats_.repeats);
    o["broadcasts"] = double(stats_.broadcasts);
    o["otherStations"] = double(stats_.otherStations);
    o["writes"] = double(stats_.writes);
    QJsonObject byFunction;
    for (const auto& entry : stats_.writesByFunction)
        byFunction[QString::number(entry.first)] = double(entry.second);
    o["writesByFunction"] = byFunction;
    o["discardedBytes"] = double(splitter_.discarded());
    o["mastersGone"] = double(stats_.masters);
    return o;
}

}  // namespace plcsim
