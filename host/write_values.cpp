// SPDX-License-Identifier: MIT
#include "write_values.h"

#include <algorithm>

#include <QStringList>

namespace host {

// Only the syntax and the length are checked here; whether the number fits a bit or a register is
// for the caller to test. *out is left alone on failure.
bool parseNumber(const QString& text, qint64* out) {
    const QString t = text.trimmed();
    bool ok = false;
    qint64 v = 0;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const QString digits = t.mid(2);
        if (digits.isEmpty() || digits.size() > 8) return false;
        v = digits.toLongLong(&ok, 16);
    } else {
        // Twelve characters, a minus sign included, stay far inside 64 bits, so the conversion
        // cannot overflow. The empty text refused here is also what parseWrite() passes for
        // "LABEL=" or for the gap in "1,,2".
        if (t.isEmpty() || t.size() > 12 || t.contains(QLatin1Char('+'))) return false;
        v = t.toLongLong(&ok, 10);
    }
    if (!ok) return false;
    *out = v;
    return true;
}

QString WriteRequest::shown() const {
    if (!text.isEmpty()) return text;
    QStringList texts;
    for (int x : values) texts << QString::number(x);
    return texts.join(QLatin1Char(','));
}

// The request is built in a local and copied to *out at the end, so a refused value leaves *out
// untouched. `index` must be a valid variable index, and `error` must not be null, unlike in
// parseWrite() and checkWritesFit().
bool typedWrite(const Project& project, int index, const QVector<EngValue>& values,
                WriteRequest* out, QString* error) {
    const ProjectVariable& v = project.variables[index];
    if (v.area == 0) {
        *error = QStringLiteral("\"%1\" is in area 0 (discrete inputs), which cannot be written")
                     .arg(v.label);
        return false;
    }
    QByteArray bytes;
    if (!encodeValues(v.format, v.area, v.count, values, &bytes, error)) return false;
    WriteRequest w;
    w.variable = index;
    w.bytes = bytes;
    if (v.area == 3) {
        // The elements are read back from the encoded bytes, so `values` and `bytes` agree: 0x34,
        // 0x12 becomes 0x1234. The quint8 casts keep a byte of 0x80 or more from sign-extending
        // into the upper bits.
        for (int i = 0; i + 1 < bytes.size(); i += 2)
            w.values.append(static_cast<quint8>(bytes[i]) |
                            (static_cast<quint8>(bytes[i + 1]) << 8));
    } else {
        for (const char b : bytes) w.values.append(static_cast<quint8>(b));
    }
    QStringList texts;
    for (const EngValue& e : values) texts << displayValue(e);
    w.text = texts.join(QLatin1Char(','));
    *out = w;
    return true;
}

int writePieces(const WriteRequest& w, const Project& project) {
    const ProjectVariable& v = project.variables[w.variable];
    // At least 1, so that a block length of 0 in the settings does not divide by zero. The
    // division below rounds up: 250 words in blocks of 100 make (250 + 99) / 100 = 3 pieces.
    const int m = std::max(1, project.settings.maxBlockLength);
    return v.area == 3 ? (w.count() + m - 1) / m : w.count();
}

// The order of `writes` matters for the message only: the first request that breaks a limit is the
// one named. `error` may be null.
bool checkWritesFit(const QVector<WriteRequest>& writes, const Project& project, QString* error) {
    int total = 0;
    for (const WriteRequest& w : writes) {
        const ProjectVariable& v = project.variables[w.variable];
        const int pieces = writePieces(w, project);
        const int m = std::max(1, project.settings.maxBlockLength);
        // The largest piece decides, which is a full block or the whole value if that is shorter.
        // With 233 bytes as the limit, 116 words (232 bytes) pass and 117 words (234 bytes) are
        // refused. Bit writes go out one per bit and need no such test.
        if (project.settings.frameVariant != 0 && v.area == 3 &&
            2 * std::min(w.count(), m) > kMaxRecordValueBytes) {
            if (error)
                *error =
                    QStringLiteral(
                        "--write %1: a record frame carries at most %2 value bytes (%3 words), "
                        "but maxBlockLength %4 puts %5 words into one; lower maxBlockLength to %3")
                        .arg(v.label)
                        .arg(kMaxRecordValueBytes)
                        .arg(kMaxRecordValueBytes / 2)
                        .arg(m)
                        .arg(std::min(w.count(), m));
            return false;
        }
        total += pieces;
        // The total runs over all requests so far, so a small write can be refused because of
        // earlier ones: 1000 pieces and then 30 more make 1030, over 1024. Exactly 1024 still
        // passes.
        if (total > kDriverWriteListCapacity) {
            if (error)
                *error = QStringLiteral(
                             "--write %1: %2 value(s) need %3 write request(s) (%4), and with the "
                             "earlier --write values that is %5; the driver's write list holds %6 "
                             "at a time, and would drop the rest. Nothing was sent; write fewer "
                             "values in one run")
                             .arg(v.label)
                             .arg(w.count())
                             .arg(pieces)
                             .arg(v.area == 3 ? QStringLiteral("one per %1 words").arg(m)
                                              : QStringLiteral("one per bit"))
                             .arg(total)
                             .arg(kDriverWriteListCapacity);
            return false;
        }
    }
    return true;
}

bool parseWrite(const QString& arg, const Project& project, WriteRequest* out, QString* error) {
    auto fail = [&](const QString& what) {
        if (error) *error = QStringLiteral("--write %1: %2").arg(arg, what);
        return false;
    };
    // A label may hold "=" itself: the longest label that the argument starts with, followed by
    // "=", is the one meant.
    int eq = -1;
    int index = -1;
    // The search goes on after a hit, so a later and longer label replaces a shorter one. With
    // labels "A" and "A=B", the argument "A=B=1" matches at 1 and again at 3, which leaves the
    // value "1". An "=" at position 0 ends the loop, as the label would be empty.
    for (int at = arg.indexOf(QLatin1Char('=')); at > 0;
         at = arg.indexOf(QLatin1Char('='), at + 1)) {
        const int found = project.indexOf(arg.left(at));
        if (found >= 0) {
            eq = at;
            index = found;
        }
    }
    if (index < 0) {
        eq = arg.indexOf(QLatin1Char('='));
        if (eq <= 0) return fail(QStringLiteral("expected LABEL=VALUE"));
        return fail(QStringLiteral("no variable \"%1\" in the project").arg(arg.left(eq)));
    }
    const QString label = arg.left(eq);
    const ProjectVariable& v = project.variables[index];
    if (v.area == 0)
        return fail(QStringLiteral("\"%1\" is in area 0 (discrete inputs), which cannot be written")
                        .arg(label));

    if (v.format.typed()) {
        QVector<EngValue> values;
        QString why;
        // Both steps report into `why` instead of `error`, so that the message can be given the
        // option and the label in front. typedWrite() runs only on values that parsed.
        if (!parseValueText(v.format, v.area, arg.mid(eq + 1), &values, &why) ||
            !typedWrite(project, index, values, out, &why))
            return fail(QStringLiteral("\"%1\": %2").arg(label, why));
        return true;
    }

    const QStringList parts = arg.mid(eq + 1).split(QLatin1Char(','));
    if (parts.size() > v.count)
        return fail(QStringLiteral("%1 values for \"%2\", which has %3 element(s)")
                        .arg(parts.size())
                        .arg(label)
                        .arg(v.count));

    WriteRequest w;
    w.variable = index;
    for (const QString& part : parts) {
        qint64 n = 0;
        if (!parseNumber(part, &n))
            return fail(
                QStringLiteral("\"%1\" is not a number (decimal or 0x hex)").arg(part.trimmed()));
        if (v.area == 3) {
            if (n < -32768 || n > 65535)
                return fail(
                    QStringLiteral("%1 does not fit a 16-bit register").arg(part.trimmed()));
            // The mask gives negative numbers their two's complement: -2 becomes 0xFFFE, stored as
            // the bytes 0xFE, 0xFF. `values` then holds 65534, not -2.
            const quint16 word = static_cast<quint16>(n & 0xFFFF);
            w.values.append(word);
            w.bytes.append(static_cast<char>(word & 0xFF));
            w.bytes.append(static_cast<char>(word >> 8));
        } else {
            if (n != 0 && n != 1)
                return fail(QStringLiteral("a bit takes 0 or 1, not %1").arg(part.trimmed()));
            w.values.append(static_cast<int>(n));
            w.bytes.append(static_cast<char>(n));
        }
    }
    *out = w;
    return true;
}

}  // namespace host
