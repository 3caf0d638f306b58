// SPDX-License-Identifier: MIT
#include "engine/pass_model.h"

#include <QLocale>

#include <cmath>

namespace host {

QString printableLabel(const QString& label) {
    QString out;
    for (uint u : label.toUcs4()) {
        const QChar::Category cat = QChar::category(u);
        if (cat == QChar::Other_Control || cat == QChar::Separator_Line ||
            cat == QChar::Separator_Paragraph || cat == QChar::Other_Format ||
            cat == QChar::Other_Surrogate || cat == QChar::Other_NotAssigned) {
            out += u <= 0xFF ? QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'))
                             : QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        } else {
            const char32_t c = u;
            out += QString::fromUcs4(&c, 1);
        }
    }
    return out;
}

namespace {

// Element `element` of a row's value as the PLC holds it, before scale and offset.
EngValue rawElement(const ValueRow& row, int element) {
    ValueFormat raw = row.format;
    raw.scale = 1;
    raw.offset = 0;
    QByteArray image;
    for (int w : row.values) image.append(char(w & 0xFF)).append(char((w >> 8) & 0xFF));
    const TypedValue v = decodeValue(raw, row.area, row.values.size(), image);
    return element < v.elements.size() ? v.elements[element] : EngValue();
}

}  // namespace

void markNonFiniteValue(ValueRow* row) {
    if (!row->typed || row->quality != Quality::Good) return;
    for (int i = 0; i < row->value.elements.size(); ++i) {
        const EngValue& e = row->value.elements[i];
        if (e.unknown || e.kind != EngValue::Kind::Real || std::isfinite(e.d)) continue;
        row->quality = Quality::Bad;
        // A finite raw value times a large scale may overflow: the PLC holds a number then.
        const EngValue raw = row->format.scaled() ? rawElement(*row, i) : e;
        const bool rawFinite = raw.kind != EngValue::Kind::Real || std::isfinite(raw.d);
        row->qualityReason =
            rawFinite
                ? QStringLiteral(
                      "the scaled value is out of range: the PLC holds %1, which "
                      "the scale %2 and offset %3 take beyond what a number "
                      "holds (about 1.8e308)")
                      .arg(displayValue(raw),
                           QString::number(row->format.scale, 'g', QLocale::FloatingPointShortest),
                           QString::number(row->format.offset, 'g', QLocale::FloatingPointShortest))
            : std::isnan(e.d) ? QStringLiteral("the PLC holds NaN, which is no value")
                              : QStringLiteral("the PLC holds an infinity, which is no value");
        return;
    }
}

void markUnknownElements(ValueRow* row) {
    for (int e = 0; e < row->value.elements.size(); ++e) {
        int first = 0, n = 0;
        elementSpan(row->format, row->area, row->values.size(), e, &first, &n);
        bool known = true;
        for (int i = first; i < first + n && known; ++i) known = row->known(i);
        row->value.elements[e].unknown = !known;
    }
}

}  // namespace host
