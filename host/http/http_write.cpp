// SPDX-License-Identifier: MIT
// POST /api/write: one write from the page, through the host's one write intake, answered with
// its outcome (or 202 "pending" when it takes longer than writeWaitMs; the outcome then follows
// on the event stream). The head is checked before the body is read: writes on, the token, the
// page's own origin, a JSON body.
#include "http/http_routes.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace host {
namespace http {

// Handles a page write in two steps. checkWrite judges the head alone and returns true once it has
// put a refusal in res, or false to let the request on; serveWrite then parses the body, looks the
// variable up in the latest pass and submits the write to the intake. The intake's callback and
// the waiting request meet in a shared Pending. The callback also records the outcome in the feed,
// so one that comes after the answer can still be read there.
bool PageRoutes::checkWrite(const HttpRequest& req, HttpResponse& res) const {
    if (!options_.writes) {
        refuse(res, 403,
               QStringLiteral("writes from the page are off (tessal-host --http-writes on)"));
        return true;
    }
    if (!authorised(req)) {
        refuseToken(req, res,
                    QStringLiteral("a write needs the token (Authorization: Bearer, the token "
                                   "of --http-token-file)"));
        return true;
    }
    // A form of another site cannot set Authorization, but say so plainly when one tries.
    if (req.hasHeader("Origin") && !sameOrigin(QByteArray::fromStdString(req.header("Origin")),
                                               QByteArray::fromStdString(req.header("Host")))) {
        refuse(res, 403, QStringLiteral("cross-origin write"));
        return true;
    }
    // Matched as a prefix, so "application/json; charset=utf-8" passes too.
    if (req.header("Content-Type").rfind("application/json", 0) != 0) {
        refuse(res, 415, QStringLiteral("the body must be application/json"));
        return true;
    }
    return false;
}

void PageRoutes::serveWrite(const HttpRequest& req, HttpResponse& res) {
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &perr);
    const QJsonObject o = doc.object();
    // Both members must be JSON strings: {"label": "T1", "value": 5} gets 400, since the number is
    // not text.
    if (perr.error != QJsonParseError::NoError || !doc.isObject() ||
        !o.value(QStringLiteral("label")).isString() ||
        !o.value(QStringLiteral("value")).isString())
        return refuse(res, 400,
                      QStringLiteral("the body must be {\"label\": TEXT, \"value\": TEXT}"));
    const QString label = o.value(QStringLiteral("label")).toString();
    const QString value = o.value(QStringLiteral("value")).toString();
    // Holding snap keeps the pass alive while var points into it, even if a newer pass is
    // published meanwhile.
    const auto snap = feed_.latest();
    const VariableView* var = nullptr;
    if (snap)
        for (const VariableView& v : snap->pass().variables)
            if (v.label == label) var = &v;
    if (!var) return refuse(res, 404, QStringLiteral("no such variable"));
    if (!var->writable) return refuse(res, 403, QStringLiteral("the variable is not writable"));
    if (!intake_) return refuse(res, 503, QStringLiteral("no write intake"));

    struct Pending {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        PageWrite outcome;
    };
    // Shared with the callback, which may run after this function has given up waiting and
    // returned.
    auto pending = std::make_shared<Pending>();
    const quint64 id = nextWrite_.fetch_add(1);
    PageFeed* f = &feed_;
    // No lock is held here, so the callback may run inside submit itself. It captures the feed as
    // a plain pointer, so the feed must outlive every outcome still to come.
    intake_->submit(label, value, [pending, id, label, value, f](const PageWrite& given) {
        PageWrite w = given;
        // The same id goes into the 202 answer, which lets the page match the later outcome to its
        // request.
        w.id = id;
        w.label = label;
        w.value = value;
        if (w.ms == 0) w.ms = QDateTime::currentMSecsSinceEpoch();
        f->addWrite(w);
        {
            std::lock_guard<std::mutex> lock(pending->m);
            pending->done = true;
            pending->outcome = w;
        }
        pending->cv.notify_all();
    });
    PageWrite out;
    {
        std::unique_lock<std::mutex> lock(pending->m);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.writeWaitMs);
        // Waits in steps of at most 100 ms because stopping_ is polled: nothing here notifies cv
        // when it changes. An outcome already delivered skips the loop.
        while (!pending->done && !stopping_ && std::chrono::steady_clock::now() < until)
            pending->cv.wait_for(lock, std::chrono::milliseconds(100));
        if (pending->done) {
            out = pending->outcome;
        } else {
            out.id = id;
            out.label = label;
            out.value = value;
            out.outcome = QStringLiteral("pending");
            out.reason = QStringLiteral("no outcome yet; it follows on /api/events");
            out.ms = QDateTime::currentMSecsSinceEpoch();
        }
    }
    res.status = out.outcome == QLatin1String("pending") ? 202 : 200;
    res.contentType = "application/json";
    res.body = QJsonDocument(toJson(out).toObject()).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace http
}  // namespace host
