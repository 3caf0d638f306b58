// SPDX-License-Identifier: MIT
// The commissioning page's side of the poller: an observer of passes and of every exchange on
// the line that fills the page's feed, and the page's front end to the one write admission.
//
// passEnded and exchanged run on the polling thread and only copy into the feed (a short lock);
// submit runs on an HTTP thread and only queues the write; the outcome comes back through
// writeEnded, on the polling thread, and is handed to the waiting request.
#pragma once

#include "engine/gateway_stats.h"
#include "engine/pass_observer.h"
#include "engine/project_file.h"
#include "engine/write_queue.h"
#include "http/page_feed.h"

#include <QElapsedTimer>
#include <QMutex>

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace host {
namespace http {

class PageObserver : public PassObserver, public WriteListener, public PageWriteHandler {
public:
    // `writes`: --http-writes (the server refuses writes while it is off too, before a body is
    // read).
    PageObserver(const Project& project, WriteQueue& queue, PageFeed& feed, bool writes);
    // Before the first pass: what the bridges count (the store's, the broker connection's and
    // the JSON bridge's queue), shown with the line's statistics.
    void setGatewayStats(const GatewayStats* stats) { gateway_ = stats; }

    // PassObserver (polling thread)
    qint64 minIntervalNs() const override { return 10000000; }
    void passEnded(const PassModel& pass) override;
    bool wantsExchanges() const override { return true; }
    void exchanged(const ExchangeRecord& exchange) override;

    // PageWriteHandler (HTTP threads)
    void submit(const QString& label, const QString& value,
                std::function<void(const PageWrite&)> done) override;
    // WriteListener (polling thread)
    void writeEnded(quint64 id, const WriteRequest& write, const WriteResult& result) override;

private:
    struct StationCount {
        quint64 good = 0;
        quint64 failed = 0;  // exchanges without a good reply (retried or given up)
        bool answered = false;
    };
    StationCount& station(int s);

    const Project& project_;
    WriteAdmission writes_;
    PageFeed& feed_;
    const GatewayStats* gateway_ = nullptr;
    // Polling thread only.
    std::vector<std::pair<int, StationCount>> stations_;
    quint64 timeouts_ = 0;
    QElapsedTimer runClock_;  // since the first exchange: the poller gives its time at the end
    bool lineUp_ = true;

    QMutex mutex_;  // guards pending_
    std::map<quint64, std::function<void(const PageWrite&)>> pending_;
};

// A row of the pass model as the page shows it.
VariableView variableView(const ValueRow& row, bool writable);

}  // namespace http
}  // namespace host
