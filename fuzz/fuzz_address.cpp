// SPDX-License-Identifier: MIT
// Fuzz target: the address text conversion, checked against the conversion rule computed in 64-bit
// arithmetic and wrapped to 32 bits (so an overflowing byte * 8 + bit is caught by UBSan in the
// driver or by the comparison here).
#include "fuzz_common.h"

#include <QStringList>

namespace {

int32_t expectedAddress(int32_t area, const QString& text) {
    if (static_cast<uint32_t>(area) > 2u) return text.toInt(nullptr, 10) / 2;
    if (!text.contains(QLatin1Char('.'))) return -1;
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const int64_t wide =
        int64_t(parts.at(0).toInt(nullptr, 10)) * 8 + parts.at(1).toInt(nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int32_t area = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-1, 4)
                                          : in.ConsumeIntegral<int32_t>();
    const std::string raw = in.ConsumeRemainingBytesAsString();
    const QString texts[] = {
        QString::fromUtf8(raw.data(), int(raw.size())),
        QString::fromLatin1(raw.data(), int(raw.size())),
        QString(reinterpret_cast<const QChar*>(raw.data()), int(raw.size() / 2)),
    };
    for (const QString& text : texts) {
        const int32_t got = convertAddress(area, text);
        FUZZ_CHECK(got == expectedAddress(area, text));
        FUZZ_CHECK(convertAddress(area, text) ==
                   got);  // pure: the same text gives the same address
        if (static_cast<uint32_t>(area) <= 2u && !text.contains(QLatin1Char('.')))
            FUZZ_CHECK(got == -1);
    }
    return 0;
}
