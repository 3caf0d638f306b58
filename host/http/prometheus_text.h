// SPDX-License-Identifier: MIT
// Text in Prometheus's exposition format, version 0.0.4 (Content-Type: text/plain;
// version=0.0.4): families of samples, each with its "# HELP" and "# TYPE" lines, help texts and
// label values escaped as the format has it (\\, \n, and \" in label values), numbers as Go's
// parser reads them (NaN, +Inf, -Inf). A family is written only once it has a sample.
//
// Debian 12 has prometheus-cpp 1.0, but its development package brings its own HTTP server and
// push client (civetweb, libcurl) to every build, for a serializer of what is this much here:
// the page has its server, and keeps its counts where they are counted. What this writes is read
// by Prometheus's own parser in the tests (python3-prometheus-client).
#pragma once

#include <QtGlobal>

#include <string>
#include <utility>
#include <vector>

namespace host {
namespace http {

class PrometheusText {
public:
    using Labels = std::vector<std::pair<const char*, std::string>>;

    // Begins a family: `name` as the samples carry it (a counter's with _total), `type`
    // "counter", "gauge" or "summary", `help` one line.
    void family(const char* name, const char* type, const char* help);
    // A sample of the family begun last; `suffix` names a summary's "_sum" or "_count".
    void sample(const Labels& labels, double value, const char* suffix = "");
    void sample(const Labels& labels, quint64 value, const char* suffix = "");

    const std::string& text() const { return text_; }

    static std::string escapedHelp(const std::string& text);
    static std::string escapedLabelValue(const std::string& text);
    // The shortest text that reads back as `value`.
    static std::string number(double value);

private:
    void begin(const Labels& labels, const char* suffix);

    std::string text_;
    std::string name_;
    std::string pending_;  // the family's HELP and TYPE lines, until its first sample
};

}  // namespace http
}  // namespace host
