// SPDX-License-Identifier: MIT
// --write arguments against a project: parsing never crashes, what it accepts is encoded as the
// driver takes it (one byte per bit, two per word, values in range), goes out in at least one
// write request, and the check of the whole set either accepts it or says why.
#include "engine/project_file.h"
#include "fuzz_check.h"
#include "cli/write_option.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace {

const host::Project& project(int variant) {
    static host::Project projects[2];
    static bool made = false;
    if (!made) {
        for (int v = 0; v < 2; ++v) {
            const QByteArray json =
                QStringLiteral(R"({"settings": {"maxBlockLength": %1, "frameVariant": %2},
                "variables": [
                {"label": "In", "area": 0, "address": "0.0", "count": 8},
                {"label": "Coils", "area": 1, "address": "0.3", "count": 1100},
                {"label": "Flag", "area": 2, "address": "1.0", "count": 1},
                {"label": "Word", "area": 3, "address": "40", "count": 1},
                {"label": "Words", "area": 3, "address": "100", "count": 300},
                {"label": "A=B", "area": 3, "address": "2", "count": 2},
                {"label": "A", "area": 3, "address": "4", "count": 1}]})")
                    .arg(v ? 117 : 16)
                    .arg(v)
                    .toUtf8();
            QString error;
            if (!host::parseProject(json, QStringLiteral("p.json"), &projects[v], &error))
                std::abort();
        }
        made = true;
    }
    return projects[variant];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const host::Project& p = project(in.ConsumeIntegralInRange<int>(0, 1));
    QVector<host::WriteAnswer> writes;
    while (in.remaining_bytes() > 0) {
        static const char* kLabels[] = {"In",  "Coils", "Flag", "Word", "Words",
                                        "A=B", "A",     "Nope", ""};
        QString arg = QString::fromUtf8(kLabels[in.ConsumeIntegralInRange<int>(0, 8)]);
        if (in.ConsumeBool()) arg += QLatin1Char('=');
        arg += QString::fromStdString(in.ConsumeRandomLengthString(64));
        host::WriteAnswer answer;
        QString error;
        if (!host::parseWrite(arg, p, &answer, &error)) {
            FUZZ_CHECK(error.startsWith(QStringLiteral("--write ")));
            continue;
        }
        const host::WriteRequest& w = answer.request();
        const host::ProjectVariable& v = p.variables[w.variable];
        FUZZ_CHECK(v.area != 0);
        FUZZ_CHECK(w.count() >= 1 && w.count() <= v.count);
        FUZZ_CHECK(w.bytes.size() == w.count() * (v.area == 3 ? 2 : 1));
        for (int i = 0; i < w.count(); ++i) {
            const int x = w.values[i];
            FUZZ_CHECK(v.area == 3 ? (x >= 0 && x <= 65535) : (x == 0 || x == 1));
            if (v.area == 3)
                FUZZ_CHECK((quint8(w.bytes[2 * i]) | (quint8(w.bytes[2 * i + 1]) << 8)) == x);
            else
                FUZZ_CHECK(quint8(w.bytes[i]) == x);
        }
        FUZZ_CHECK(w.pieces >= 1 && w.pieces == host::writePieces(w, p));
        writes.append(answer);
    }
    QString error;
    if (!host::checkWritesFit(writes, p, &error))
        FUZZ_CHECK(error.startsWith(QStringLiteral("--write ")));
    return 0;
}
