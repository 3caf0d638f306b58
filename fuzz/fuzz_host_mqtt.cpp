// SPDX-License-Identifier: MIT
// What the broker and the command line hand to tessal-host's gateway: /set topics and payloads,
// labels that become topics, --mqtt URLs and tcp:// ports. Nothing crashes; a /set payload either
// gives values that the variable's codec takes or a reason; a label taken from a topic makes that
// topic again; a label the ownership check lets through cannot be mistaken for a /set topic or
// the status; what goes to the log is free of control characters and bounded; an error about a
// URL never carries what stood before its "@".
#include "engine/outside_text.h"
#include "engine/project_file.h"
#include "engine/typed_value.h"
#include "fuzz_check.h"
#include "line/tcp_line.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/mqtt_payload.h"
#include "mqtt/topic_ownership.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace {

host::ProjectVariable variable(FuzzedDataProvider& in) {
    static const host::ValueType kTypes[] = {
        host::ValueType::Raw,     host::ValueType::Bool,  host::ValueType::Int16,
        host::ValueType::UInt16,  host::ValueType::Int32, host::ValueType::UInt32,
        host::ValueType::Float32, host::ValueType::Int64, host::ValueType::UInt64,
        host::ValueType::Float64, host::ValueType::String};
    host::ProjectVariable v;
    v.area = in.ConsumeIntegralInRange<int>(1, 3);
    v.count = in.ConsumeIntegralInRange<int>(1, 12);
    v.format.type = kTypes[in.ConsumeIntegralInRange<int>(0, 10)];
    v.format.wordOrderGiven = in.ConsumeBool();
    if (v.format.wordOrderGiven)
        v.format.wordOrder = static_cast<host::WordOrder>(in.ConsumeIntegralInRange<int>(0, 3));
    if (in.ConsumeBool()) v.format.scale = in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
    if (in.ConsumeBool()) v.format.offset = in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
    if (!host::checkFormat(v.format, v.area, v.count).isEmpty()) v.format = host::ValueFormat();
    return v;
}

// Nothing that moves a terminal's cursor or starts a new line.
bool printable(const QString& s) {
    for (QChar c : s)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F) ||
            c.unicode() == 0x2028 || c.unicode() == 0x2029)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const QString prefix = QStringLiteral("site/line1");
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {  // a /set payload for a variable
        const host::ProjectVariable v = variable(in);
        const QByteArray payload = QByteArray::fromStdString(in.ConsumeRemainingBytesAsString());
        QVector<host::EngValue> values;
        QString error;
        if (host::parseSetPayload(v, payload, &values, &error)) {
            QByteArray image;
            if (host::encodeValues(v.format, v.area, v.count, values, &image, &error))
                FUZZ_CHECK(image.size() <= v.count * (v.area == 3 ? 2 : 1));
            else
                FUZZ_CHECK(!error.isEmpty());
        } else {
            FUZZ_CHECK(!error.isEmpty());
        }
        const QString quoted = host::quotedText(payload);
        FUZZ_CHECK(printable(quoted));
        FUZZ_CHECK(quoted.size() <= 6 * host::kQuotedTextChars + 40);
        FUZZ_CHECK(host::shortPrefix(QString::fromUtf8(payload)).size() <=
                   host::kEchoedValueChars + 3);
        break;
    }
    case 1: {  // a topic from the broker, and labels from a project
        const QString topic = QString::fromUtf8(in.ConsumeRandomLengthString(200).c_str());
        const QString label = host::labelOfSetTopic(prefix, topic);
        if (!label.isEmpty()) FUZZ_CHECK(prefix + QLatin1Char('/') + label + "/set" == topic);
        host::Project p;
        const int n = in.ConsumeIntegralInRange<int>(1, 4);
        for (int i = 0; i < n; ++i) {
            host::ProjectVariable v;
            const std::string raw = in.ConsumeRandomLengthString(40);
            // Lone surrogates and other UTF-16 a project's JSON may carry, as well as UTF-8.
            v.label = in.ConsumeBool()
                          ? QString::fromUtf8(raw.c_str(), int(raw.size()))
                          : QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.data()),
                                               int(raw.size() / 2));
            p.variables.append(v);
        }
        const QStringList problems = host::topicOwnershipProblems(prefix, p);
        for (const QString& line : problems) FUZZ_CHECK(printable(line));
        if (problems.isEmpty()) {
            for (const host::ProjectVariable& v : p.variables) {
                const QString own = prefix + QLatin1Char('/') + v.label;
                // The host's own value topic is never taken for a write, nor is it its status.
                FUZZ_CHECK(host::labelOfSetTopic(prefix, own).isEmpty());
                FUZZ_CHECK(own != prefix + "/status" && !own.startsWith(prefix + "/status/"));
                FUZZ_CHECK(QString::fromUtf8(own.toUtf8()) == own);
            }
        }
        break;
    }
    case 2: {  // --mqtt URL
        const QString url = QString::fromUtf8(in.ConsumeRemainingBytesAsString().c_str());
        host::MqttOptions o;
        QString error;
        if (host::parseMqttUrl(url, &o, &error)) {
            FUZZ_CHECK(o.port >= 1 && o.port <= 65535 && !o.host.isEmpty() && !o.prefix.isEmpty());
            FUZZ_CHECK(host::topicLevelProblem(o.prefix).isEmpty());
        } else {
            FUZZ_CHECK(error.startsWith(QLatin1String("--mqtt ")));
            FUZZ_CHECK(printable(error));
            // What stood between "//" and the "@" of the authority is never shown.
            const int start = url.indexOf(QLatin1String("//"));
            const int slash = start < 0 ? -1 : url.indexOf(QLatin1Char('/'), start + 2);
            const QString authority =
                start < 0 ? QString() : url.mid(start + 2, slash < 0 ? -1 : slash - start - 2);
            if (start >= 0 && start < 100 && authority.contains(QLatin1Char('@')))
                FUZZ_CHECK(error.startsWith(QStringLiteral("--mqtt ") +
                                            host::quotedText(url.left(start + 2), 200) +
                                            QStringLiteral("***@")));
        }
        break;
    }
    default: {  // --port tcp://HOST:PORT
        const QString port = QString::fromUtf8(in.ConsumeRemainingBytesAsString().c_str());
        QString host;
        int tcpPort = 0;
        if (host::parseTcpPort(port, &host, &tcpPort)) {
            FUZZ_CHECK(host::isTcpPort(port));
            FUZZ_CHECK(tcpPort >= 1 && tcpPort <= 65535 && !host.isEmpty());
        }
        break;
    }
    }
    return 0;
}
