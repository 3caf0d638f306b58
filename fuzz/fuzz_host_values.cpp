// SPDX-License-Identifier: MIT
// The typed values of tessal-host: images decoded as any type and word order (decodeValue), value
// texts parsed (parseValueText) and encoded back (encodeValues). Nothing crashes; an encoded value
// fills no more than the variable; an integer that was encoded without a scale decodes to itself,
// and an integer decoded from an image encodes again to the same image.
#include "engine/project_file.h"
#include "engine/typed_value.h"
#include "engine/value_text.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    host::ValueFormat f;
    f.type = static_cast<host::ValueType>(in.ConsumeIntegralInRange<int>(0, 10));
    // A word order as a project gives it: named, and then checked against the type.
    f.wordOrderGiven = in.ConsumeBool();
    if (f.wordOrderGiven)
        f.wordOrder = static_cast<host::WordOrder>(in.ConsumeIntegralInRange<int>(0, 3));
    const bool scaled = in.ConsumeBool();
    if (scaled) {
        f.scale = in.ConsumeFloatingPoint<double>();
        f.offset = in.ConsumeFloatingPoint<double>();
    }
    const int area = in.ConsumeIntegralInRange<int>(1, 3);
    const int count = in.ConsumeIntegralInRange<int>(1, 16);
    if (!host::checkFormat(f, area, count).isEmpty()) return 0;
    const int bytes = area == 3 ? 2 * count : count;

    // An image as the driver hands it (a bit area: one byte per bit, 0 or 1).
    QByteArray image = QByteArray::fromStdString(in.ConsumeBytesAsString(size_t(bytes)));
    image.resize(bytes);
    if (area != 3)
        for (char& b : image) b = char(b & 1);
    const host::TypedValue decoded = host::decodeValue(f, area, count, image);
    FUZZ_CHECK(decoded.elements.size() == host::elementCount(f, area, count));
    // Integers (and raw words or bits) without a scale decode and encode exactly; floats may hold
    // NaN payloads, bools and texts map several images to one value.
    const bool exact = f.type != host::ValueType::Float32 && f.type != host::ValueType::Float64 &&
                       f.type != host::ValueType::Bool && f.type != host::ValueType::String;
    if (!f.scaled() && exact) {
        QByteArray again;
        QString error;
        if (!host::encodeValues(f, area, count, decoded.elements, &again, &error)) {
            std::fprintf(stderr, "type %d area %d count %d: %s\n", int(f.type), area, count,
                         error.toLocal8Bit().constData());
            FUZZ_CHECK(false);
        }
        FUZZ_CHECK(again == image.left(again.size()));
    }

    // A value text as a person or a broker gives it.
    const QString text = QString::fromUtf8(in.ConsumeRemainingBytesAsString().c_str());
    QVector<host::EngValue> values;
    QString error;
    if (!host::parseValueText(f, area, text, &values, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    QByteArray encoded;
    if (!host::encodeValues(f, area, count, values, &encoded, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(encoded.size() <= bytes);
    if (!f.scaled() && values.size() == host::elementCount(f, area, count) &&
        encoded.size() == bytes) {
        const host::TypedValue back = host::decodeValue(f, area, count, encoded);
        for (int i = 0; i < values.size(); ++i) {
            const host::EngValue& v = values[i];
            const host::EngValue& b = back.elements[i];
            // A raw word takes -32768..-1 too, as its two's complement.
            const qint64 raw = f.type == host::ValueType::Raw && area == 3 ? (v.i & 0xFFFF) : v.i;
            if (v.kind == host::EngValue::Kind::Int && b.kind == host::EngValue::Kind::Int)
                FUZZ_CHECK(raw == b.i);
            if (v.kind == host::EngValue::Kind::UInt && b.kind == host::EngValue::Kind::UInt)
                FUZZ_CHECK(v.u == b.u);
        }
    }
    return 0;
}
