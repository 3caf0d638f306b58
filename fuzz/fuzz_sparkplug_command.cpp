// SPDX-License-Identifier: MIT
// NCMD/DCMD payloads and STATE messages from the broker: reading them never crashes; a command
// that is accepted names each metric, carries a datatype the node knows and a value in its range
// (or no datatype, and a value field that each datatype reads or refuses), and reads back the
// same once encoded again; one that is refused says why. The edge node's session takes the same
// bytes as an NCMD, as a DCMD (to one of its devices, and to a device named by the bytes) and as
// its primary host's STATE: whatever they hold, the log line of a refusal and every note it has
// to say quote them (no control, format or separator character) and stay short.
#include "fuzz_check.h"
#include "sparkplug/sparkplug_payload.h"
#include "sparkplug/sparkplug_session.h"

#include <cmath>
#include <cstdint>

using namespace host::sparkplug;

namespace {

bool inRange(const MetricValue& v) {
    switch (v.type) {
    case DataType::Int8: return v.i >= -128 && v.i <= 127;
    case DataType::Int16: return v.i >= -32768 && v.i <= 32767;
    case DataType::Int32: return v.i >= INT32_MIN && v.i <= INT32_MAX;
    case DataType::UInt8: return v.u <= 0xff;
    case DataType::UInt16: return v.u <= 0xffff;
    case DataType::UInt32: return v.u <= 0xffffffffu;
    case DataType::Int64:
    case DataType::UInt64:
    case DataType::Float:
    case DataType::Double:
    case DataType::Boolean:
    case DataType::String: return true;
    case DataType::Unknown: return false;
    }
    return false;
}

// What may go to the log: nothing that starts a line or drives a terminal, nothing long.
constexpr int kMaxLogChars = 400;
bool loggable(const QString& text) {
    if (text.size() > kMaxLogChars) return false;
    for (const QChar c : text) {
        const QChar::Category k = c.category();
        if (k == QChar::Other_Control || k == QChar::Other_Format || k == QChar::Separator_Line ||
            k == QChar::Separator_Paragraph || c.isSurrogate())
            return false;
    }
    return true;
}

NodeModel model() {
    NodeModel m;
    m.node = EdgeNode{QStringLiteral("G"), QStringLiteral("E")};
    m.nodeMetrics = {{QStringLiteral("Line/Passes"), DataType::UInt64, QString(), false}};
    m.devices = {DeviceDef{QStringLiteral("station-1"),
                           {{QStringLiteral("Speed"), DataType::Int16, QString(), true},
                            {QStringLiteral("Name"), DataType::String, QString(), true},
                            {QStringLiteral("Level"), DataType::Double, QString(), false}}}};
    return m;
}

void checkDecoded(const QByteArray& payload) {
    QVector<CommandMetric> metrics;
    QString error;
    if (!decodeCommand(payload, &metrics, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return;
    }
    FUZZ_CHECK(!metrics.isEmpty());
    PayloadDesc again;
    QVector<int> typed;  // the metrics that gave a datatype
    for (int k = 0; k < metrics.size(); ++k) {
        const CommandMetric& m = metrics[k];
        FUZZ_CHECK(!m.name.isEmpty() || m.hasAlias);
        if (m.type == DataType::Unknown) {
            // Read as each datatype a birth may give: a value in range, or a reason.
            FUZZ_CHECK(m.field.kind != CommandField::Kind::None);
            for (quint32 t = 1; t <= quint32(DataType::String); ++t) {
                MetricValue v;
                QString why;
                if (readCommandField(m.field, DataType(t), &v, &why))
                    FUZZ_CHECK(v.type == DataType(t) && !v.isNull && inRange(v));
                else
                    FUZZ_CHECK(!why.isEmpty());
            }
            continue;
        }
        FUZZ_CHECK(m.value.type == m.type && !m.value.isNull);
        FUZZ_CHECK(inRange(m.value));
        MetricDesc d;
        d.name = m.name;
        d.hasAlias = m.hasAlias;
        d.alias = m.alias;
        d.value = m.value;
        again.metrics.append(d);
        typed.append(k);
    }
    if (typed.isEmpty()) return;
    QVector<CommandMetric> back;
    FUZZ_CHECK(decodeCommand(encodePayload(again), &back, &error));
    FUZZ_CHECK(back.size() == typed.size());
    for (int k = 0; k < back.size(); ++k) {
        const CommandMetric& m = metrics[typed[k]];
        FUZZ_CHECK(back[k].name == m.name);
        FUZZ_CHECK(back[k].hasAlias == m.hasAlias && back[k].alias == m.alias);
        // A Float goes back through float: the same value, NaN stays NaN.
        FUZZ_CHECK(back[k].value == m.value);
    }
}

void checkSession(const QByteArray& payload) {
    Session s(model(), QStringLiteral("scada"));
    Snapshot snap;
    snap.timestamp = 1767000000000ull;
    snap.node = {Sample{MetricValue::ofUInt(DataType::UInt64, 1), QualityCode::Good}};
    snap.devices = {{Sample{MetricValue::ofInt(DataType::Int16, 3), QualityCode::Good},
                     Sample{MetricValue::ofString(QStringLiteral("ab")), QualityCode::Good},
                     Sample{MetricValue::null(DataType::Double), QualityCode::Bad}}};
    snap.alive = {true};
    s.nextWill(snap.timestamp);
    s.connected(snap);
    s.incoming("spBv1.0/STATE/scada", "{\"online\": true, \"timestamp\": 1}", true, snap);
    FUZZ_CHECK(s.born());
    const QByteArray topics[] = {"spBv1.0/G/NCMD/E", "spBv1.0/G/DCMD/E/station-1",
                                 "spBv1.0/G/DCMD/E/" + payload, "spBv1.0/STATE/scada"};
    for (const QByteArray& topic : topics) {
        snap.timestamp += 1000;
        const Reaction r = s.incoming(topic, payload, false, snap);
        if (!r.refused.isEmpty()) FUZZ_CHECK(loggable(refusedCommandLine(topic, r.refused)));
        FUZZ_CHECK(loggable(r.note));
        s.pass(snap);
        for (const QString& note : s.takeNotes()) FUZZ_CHECK(loggable(note));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray payload(reinterpret_cast<const char*>(data), int(size));
    checkDecoded(payload);
    HostState state;
    QString error;
    if (parseHostState(payload, &state, &error))
        FUZZ_CHECK(state.timestamp <= (quint64(1) << 53));
    else
        FUZZ_CHECK(!error.isEmpty());
    checkSession(payload);
    return 0;
}
