// SPDX-License-Identifier: MIT
#include "engine/pass_model.h"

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

void markNonFiniteValue(ValueRow* row) {
    if (!row->typed || row->quality != Quality::Good) return;
    for (const EngValue& e : row->value.elements) {
        if (e.unknown || e.kind != EngValue::Kind::Real || std::isfinite(e.d)) continue;
        row->quality = Quality::Bad;
        row->qualityReason = std::isnan(e.d)
                                 ? QStringLiteral("the PLC holds NaN, which is no value")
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
