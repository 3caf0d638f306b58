// SPDX-License-Identifier: MIT
// NCMD/DCMD payloads and STATE messages from the broker: reading them never crashes; a command
// that is accepted names each metric, carries a datatype the node knows and a value in its range
// (or no datatype, and a value field that each datatype reads or refuses), and reads back the
// same once encoded again; one that is refused says why.
#include "fuzz_check.h"
#include "sparkplug/sparkplug_payload.h"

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
    return 0;
}
