// SPDX-License-Identifier: MIT
#include "http/prometheus_text.h"

#include <charconv>
#include <cmath>

namespace host {
namespace http {

namespace {

// The text format's escapes: a backslash and a line feed, and in a label value the double quote.
std::string escaped(const std::string& text, bool quote) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (quote && c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string PrometheusText::escapedHelp(const std::string& text) { return escaped(text, false); }

std::string PrometheusText::escapedLabelValue(const std::string& text) {
    return escaped(text, true);
}

std::string PrometheusText::number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

void PrometheusText::family(const char* name, const char* type, const char* help) {
    name_ = name;
    pending_ = std::string("# HELP ") + name + ' ' + escapedHelp(help) + "\n# TYPE " + name + ' ' +
               type + '\n';
}

void PrometheusText::begin(const Labels& labels, const char* suffix) {
    text_ += pending_;
    pending_.clear();
    text_ += name_;
    text_ += suffix;
    if (!labels.empty()) {
        text_ += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) text_ += ',';
            text_ += labels[i].first;
            text_ += "=\"";
            text_ += escapedLabelValue(labels[i].second);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
}

void PrometheusText::sample(const Labels& labels, double value, const char* suffix) {
    begin(labels, suffix);
    text_ += number(value);
    text_ += '\n';
}

void PrometheusText::sample(const Labels& labels, quint64 value, const char* suffix) {
    begin(labels, suffix);
    text_ += std::to_string(value);
    text_ += '\n';
}

}  // namespace http
}  // namespace host
