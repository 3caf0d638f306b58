// SPDX-License-Identifier: MIT
// NCMD/DCMD payloads and STATE messages from the broker: reading them never crashes; a command
// that is accepted names each metric, carries a datatype the node knows and a value in its range,
// and reads back the same once encoded again; one that is refused says why.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray payload(reinterpret_cast<const char*>(data), int(size));
    QVector<CommandMetric> metrics;
    QString error;
    if (decodeCommand(payload, &metrics, &error)) {
        FUZZ_CHECK(!metrics.isEmpty());
        PayloadDesc again;
        for (const CommandMetric& m : metrics) {
            FUZZ_CHECK(!m.name.isEmpty() || m.hasAlias);
            FUZZ_CHECK(!m.value.isNull);
            FUZZ_CHECK(inRange(m.value));
            MetricDesc d;
            d.name = m.name;
            d.hasAlias = m.hasAlias;
            d.alias = m.alias;
            d.value = m.value;
            again.metrics.append(d);
        }
        QVector<CommandMetric> back;
        FUZZ_CHECK(decodeCommand(encodePayload(again), &back, &error));
        FUZZ_CHECK(back.size() == metrics.size());
        for (int k = 0; k < back.size(); ++k) {
            FUZZ_CHECK(back[k].name == metrics[k].name);
            FUZZ_CHECK(back[k].hasAlias == metrics[k].hasAlias &&
                       back[k].alias == metrics[k].alias);
            // A Float goes back through float: the same value, NaN stays NaN.
            FUZZ_CHECK(back[k].value == metrics[k].value);
        }
    } else {
        FUZZ_CHECK(!error.isEmpty());
    }
    HostState state;
    error.clear();
    if (parseHostState(payload, &state, &error))
        FUZZ_CHECK(state.timestamp <= (quint64(1) << 53));
    else
        FUZZ_CHECK(!error.isEmpty());
    return 0;
}
