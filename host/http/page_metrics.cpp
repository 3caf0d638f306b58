// SPDX-License-Identifier: MIT
#include "http/page_metrics.h"

#include "http/prometheus_text.h"

namespace host {
namespace http {

namespace {

using Labels = PrometheusText::Labels;

// Renders one scrape of GET /metrics as text and keeps no state between calls. The plain counts
// are driven by two constant tables that pair a metric name and help text with a pointer to a
// member, so a loop can write them; figures that need a conversion or a condition are written by
// hand. metricsText starts the text and passes it to linePart, which reads one finished pass
// snapshot, then to gatewayPart, which reads the bridges' running counts directly. The gateway
// figures can therefore be newer than the line figures in the same answer.
struct Counter {
    const char* name;
    const char* help;
    // Says which count to read, not its value: the object is supplied later, as in s.*c.count.
    // Only quint64 members of PollStats fit here, so times in seconds are written separately in
    // linePart.
    quint64 PollStats::*count;
};

// The line's counts, as the poller keeps them (engine/pass_model.h).
const Counter kLineCounters[] = {
    {"tessal_line_requests_total", "Requests sent on the line, every try counted.",
     &PollStats::framesSent},
    {"tessal_line_replies_good_total", "Good replies.", &PollStats::repliesGood},
    {"tessal_line_retries_total",
     "Replies that were not good (none, short, bad CRC, an exception), after which the request "
     "went out again.",
     &PollStats::retries},
    {"tessal_line_timeouts_total", "Exchanges that ended without a byte of reply.",
     &PollStats::timeouts},
    {"tessal_line_given_up_total", "Requests given up after their retries.", &PollStats::failures},
    {"tessal_line_strays_total",
     "Runs of bytes dropped while a reply was awaited because they could not be it.",
     &PollStats::strays},
    {"tessal_line_late_replies_total",
     "Bytes that came between exchanges (after a time-out, mostly), dropped.",
     &PollStats::lateReplies},
    {"tessal_line_echoes_total", "Echoes of the host's own requests (2-wire RS-485), dropped.",
     &PollStats::echoes},
    {"tessal_line_repeats_total",
     "Copies of earlier replies the line delivered again (a line that repeats replies), dropped.",
     &PollStats::repeats},
    {"tessal_line_open_failures_total",
     "Attempts to open the line (to connect to it) that failed while it was down.",
     &PollStats::openFailures},
    {"tessal_pass_overruns_total",
     "Passes that ran past the next one's start (--interval), or started a whole interval late.",
     &PollStats::overruns},
    {"tessal_slow_reads_deferred_total",
     "Slow reads that did not fit the gap before the next pass and waited for a later one.",
     &PollStats::slowDeferred},
};

// A type of its own because a pointer to member is tied to its class: these point into
// StationCounts, of which there is one per station, and not into PollStats.
struct StationCounter {
    const char* name;
    const char* help;
    quint64 StationCounts::*count;
};

// A new row is all it takes to export another count per station; the loop in linePart adds the
// labels.
const StationCounter kStationCounters[] = {
    {"tessal_station_requests_total", "Requests sent to the station, every try counted.",
     &StationCounts::requests},
    {"tessal_station_replies_good_total", "Good replies of the station.", &StationCounts::good},
    {"tessal_station_retries_total",
     "Replies of the station that were not good, after which the request went out again.",
     &StationCounts::retries},
    {"tessal_station_timeouts_total",
     "Exchanges with the station that ended without a byte of reply.", &StationCounts::timeouts},
    {"tessal_station_given_up_total", "Requests to the station given up after their retries.",
     &StationCounts::failures},
};

// Each family is announced once and its samples follow at once, since the text format wants all
// the lines of a metric in one group. Keep that order when adding one.
void linePart(PrometheusText& out, const std::string& line, const PassView& pass) {
    const PollStats& s = pass.stats;
    const Labels labels{{"line", line}};
    for (const Counter& c : kLineCounters) {
        out.family(c.name, "counter", c.help);
        out.sample(labels, s.*c.count);
    }
    out.family("tessal_line_down_seconds_total", "counter",
               "Time without a line (the port or the connection lost), outages added up.");
    out.sample(labels, s.downSeconds);
    out.family("tessal_line_connected", "gauge",
               "1 while the line (the port or the connection) is open, 0 while it is lost.");
    // The state comes from the page's LineView, not from PollStats: PageObserver remembers it from
    // the kind of the last report.
    out.sample(labels, quint64(pass.line.lineUp ? 1 : 0));
    out.family("tessal_line_reply_guard_seconds", "gauge",
               "How long the line stays with each reply before the next request may go out: the "
               "inter-frame gap, grown to cover the repeats and late frames seen behind replies.");
    // Microseconds to seconds, Prometheus's base unit: a guard of 2500 us is written as 0.0025.
    out.sample(labels, double(s.guardUs) / 1e6);
    out.family("tessal_pass_duration_seconds", "summary", "Time of the polling passes.");
    // A summary without quantiles: the sum and the count are enough for a monitor to work out the
    // mean pass time over a period. With 12 s over 48 passes the mean is 0.25 s.
    out.sample(labels, s.passSeconds, "_sum");
    out.sample(labels, s.passes, "_count");
    out.family("tessal_pass_last_duration_seconds", "gauge", "Time of the last pass.");
    // Before the first pass the family stands without a sample, because a 0 would read as a pass
    // that took no time.
    if (s.passes > 0) out.sample(labels, s.lastPassSeconds);

    // The metric is the outer loop and the station the inner one, to keep a family's samples
    // together: two stations give five families of two samples each, not two runs through all
    // five.
    for (const StationCounter& c : kStationCounters) {
        out.family(c.name, "counter", c.help);
        for (const StationCounts& st : s.stations)
            out.sample({{"line", line}, {"station", std::to_string(st.station)}}, st.*c.count);
    }
    out.family("tessal_station_up", "gauge",
               "1 when the station answered in its last pass that asked it, 0 when it did not "
               "(none before such a pass).");
    for (const StationStatus& st : pass.stations) {
        // No sample at all for a station whose state is not known yet, so that it does not look
        // down. Station 0 is the broadcast address, which nobody answers, so it has no state to
        // show.
        if (st.state == StationState::Unknown || st.station == 0) continue;
        out.sample({{"line", line}, {"station", std::to_string(st.station)}},
                   quint64(st.state == StationState::Up ? 1 : 0));
    }

    out.family("tessal_writes_total", "counter",
               "Writes of the gateway's front ends (the broker's /set, Sparkplug commands, the "
               "page) by how they ended; refused: by the write admission.");
    // Every outcome gets its sample, also at 0, so a series exists before its first event. The
    // index serves both as the enum value and as the place in byOutcome, so the outcomes must stay
    // numbered from 0 without gaps.
    for (int i = 0; i < kWriteOutcomes; ++i)
        out.sample({{"line", line}, {"outcome", outcomeName(WriteOutcome(i))}},
                   s.writes.byOutcome[i]);
}

// Each figure is loaded on its own while the bridges go on counting, so two samples of one scrape
// may belong to slightly different moments.
void gatewayPart(PrometheusText& out, const std::string& line, const GatewayStats& g) {
    const Labels labels{{"line", line}};
    // With the broker off its families are missing altogether; zeros would look like a broker that
    // is configured but down.
    if (g.broker.enabled.load()) {
        const BrokerStats& b = g.broker;
        out.family("tessal_broker_connected", "gauge",
                   "1 while the broker has accepted the connection and it is up, 0 otherwise.");
        out.sample(labels, quint64(b.connected.load() ? 1 : 0));
        out.family("tessal_broker_connections_total", "counter",
                   "Connections the broker accepted (the first and every reconnection).");
        out.sample(labels, b.connections.load());
        out.family("tessal_broker_messages_merged_total", "counter",
                   "Values merged into a newer value of the same topic before they went out.");
        out.sample(labels, b.merged.load());
        out.family("tessal_broker_messages_held_back_total", "counter",
                   "Values held back while the broker's window of messages in flight was full.");
        out.sample(labels, b.heldBack.load());
        out.family("tessal_broker_messages_waiting", "gauge",
                   "Values, statistics and health messages waiting in the bridge's queue for "
                   "room in the broker's window.");
        out.sample(labels, b.waiting.load());
        // Before the first attempt no broker is in use: no sample.
        const int index = b.brokerIndex.load();
        // 0 is a valid index, the first broker in the list, so a negative value marks none. The
        // check also has to come before the conversion below, where -1 would wrap to
        // 18446744073709551615.
        if (index >= 0) {
            out.family("tessal_broker_index", "gauge",
                       "The broker in use or tried last: its place in the list of brokers, from "
                       "0.");
            out.sample(labels, quint64(index));
        }
    }
    if (g.store.enabled.load()) {
        const StoreStats& st = g.store;
        out.family("tessal_store_changes_waiting", "gauge",
                   "Changes of values held in the store for the broker, not yet acknowledged.");
        out.sample(labels, st.waiting.load());
        out.family("tessal_store_changes_dropped_total", "counter",
                   "Changes the store dropped (too old, beyond its size, refused by the disk, or "
                   "no longer in the project).");
        // One total for all drops, while the page's StoreView shows them by cause.
        out.sample(labels, st.dropped());
    }
}

}  // namespace

// Either pointer may be null independently of the other, and its part is then left out. The
// snapshot is only borrowed, so the caller must keep it alive until the text is returned.
std::string metricsText(const QString& line, const PassSnapshot* pass,
                        const GatewayStats* gateway) {
    PrometheusText out;
    const std::string name = line.toStdString();
    if (pass) linePart(out, name, pass->pass());
    if (gateway) gatewayPart(out, name, *gateway);
    return out.text();
}

}  // namespace http
}  // namespace host
