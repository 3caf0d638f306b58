// SPDX-License-Identifier: MIT
// GET /api/events: the page's server-sent events. Each stream runs on a request thread of its
// own and waits on the feed: values and stats after a pass (at most every eventIntervalMs), the
// new frames (at most every traceIntervalMs, the newest traceBatch), every write outcome, and a
// comment now and then so that a page that went away is noticed.
#include "http/http_routes.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <memory>
#include <thread>

namespace host {
namespace http {

namespace {

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

bool send(EventSink& sink, const char* event, const QByteArray& data) {
    std::string m = "event: ";
    m += event;
    m += "\ndata: ";
    m.append(data.constData(), std::size_t(data.size()));
    m += "\n\n";
    return sink.write(m);
}

}  // namespace

void PageRoutes::serveEvents(const HttpRequest&, HttpResponse& res) {
    if (streams_.fetch_add(1) >= options_.maxStreams) {
        streams_.fetch_sub(1);
        res.setHeader("Retry-After", "5");
        return refuse(res, 503, QStringLiteral("too many event streams open"));
    }
    // The stream's place is given back when the server lets go of it, whether it ran or not
    // (a client gone before the head went out, a HEAD request).
    struct Place {
        explicit Place(std::atomic<int>& n) : count(n) {}
        ~Place() { count.fetch_sub(1); }
        std::atomic<int>& count;
    };
    auto place = std::make_shared<Place>(streams_);
    res.contentType = "text/event-stream";
    res.setHeader("X-Accel-Buffering", "no");
    res.stream = [this, place](EventSink& sink) { runEvents(sink); };
}

void PageRoutes::runEvents(EventSink& sink) {
    // The whole ring of frames first, then what is new.
    PageFeed::Seen now = feed_.now();
    PageFeed::Seen seen = now;
    seen.exchange = 0;
    seen.pass = now.pass == 0 ? 0 : now.pass - 1;
    qint64 lastValuesMs = 0, lastTraceMs = 0, lastSentMs = 0;
    for (bool first = true;; first = false) {
        if (!first) now = feed_.wait(seen, std::chrono::milliseconds(options_.traceIntervalMs));
        if (stopping_ || feed_.closed()) return;
        bool wrote = false;
        if (now.pass != seen.pass) {
            const qint64 wait = lastValuesMs + options_.eventIntervalMs - nowMs();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            const auto snap = feed_.latest();
            if (snap) {
                if (!send(sink, "values", snap->valuesJson()) ||
                    !send(sink, "stats", snap->statsJson()))
                    return;
                seen.pass = snap->pass().number;
                lastValuesMs = nowMs();
                wrote = true;
            }
        }
        if (now.exchange != seen.exchange && nowMs() - lastTraceMs >= options_.traceIntervalMs) {
            quint64 next = 0, skipped = 0;
            QJsonArray list;
            for (const ExchangeView& e : feed_.exchangesSince(
                     seen.exchange, &next, seen.exchange ? options_.traceBatch : 0, &skipped))
                list.append(toJson(e));
            QJsonObject o;
            o.insert(QStringLiteral("next"), double(next));
            o.insert(QStringLiteral("skipped"), double(skipped));
            o.insert(QStringLiteral("exchanges"), list);
            if (!send(sink, "trace", QJsonDocument(o).toJson(QJsonDocument::Compact))) return;
            seen.exchange = next;
            lastTraceMs = nowMs();
            wrote = true;
        }
        if (now.write != seen.write) {
            quint64 next = 0;
            for (const PageWrite& w : feed_.writesSince(seen.write, &next))
                if (!send(sink, "write",
                          QJsonDocument(toJson(w).toObject()).toJson(QJsonDocument::Compact)))
                    return;
            seen.write = next;
            wrote = true;
        }
        if (wrote) {
            lastSentMs = nowMs();
        } else if (nowMs() - lastSentMs >= options_.keepAliveMs) {
            if (!sink.write(": keep-alive\n\n")) return;
            lastSentMs = nowMs();
        }
    }
}

}  // namespace http
}  // namespace host
