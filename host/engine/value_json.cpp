// SPDX-License-Identifier: MIT
#include "engine/value_json.h"

#include <cmath>
#include <cstdio>

namespace host {

void appendJsonString(QByteArray* out, const QString& text) {
    out->append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out->append(esc);
            } else {
                out->append(ch);
            }
        }
    }
    out->append('"');
}

void appendJson(QByteArray* out, const EngValue& value) {
    // JSON has no NaN or infinity, and knows null for what is not known.
    if (value.unknown || (value.kind == EngValue::Kind::Real && !std::isfinite(value.d))) {
        out->append("null");
    } else if (value.kind == EngValue::Kind::Text) {
        appendJsonString(out, value.text);
    } else {
        appendValueText(out, value);  // numbers and true/false read the same in JSON
    }
}

void appendJson(QByteArray* out, const TypedValue& value) {
    if (!value.array && value.elements.size() == 1) {
        appendJson(out, value.elements.first());
        return;
    }
    out->append('[');
    for (int i = 0; i < value.elements.size(); ++i) {
        if (i) out->append(',');
        appendJson(out, value.elements[i]);
    }
    out->append(']');
}

}  // namespace host
