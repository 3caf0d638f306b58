// SPDX-License-Identifier: MIT
#include "engine/write_intake.h"

#include "engine/driver_rules.h"
#include "engine/value_text.h"

#include <algorithm>

#include <QStringList>

namespace host {

QString WriteRequest::shown() const {
    if (!text.isEmpty()) return text;
    QStringList texts;
    for (int x : values) texts << QString::number(x);
    return texts.join(QLatin1Char(','));
}

namespace {

WriteAnswer refused(const QString& why, bool aboutValue) {
    WriteAnswer a;
    a.refusal = why;
    a.aboutValue = aboutValue;
    return a;
}

}  // namespace

WriteAnswer intakeWrite(const Project& project, const QString& label,
                        const QVector<EngValue>& values) {
    const int index = project.indexOf(label);
    if (index < 0)
        return refused(QStringLiteral("no variable \"%1\" in the project").arg(label), false);
    const ProjectVariable& v = project.variables[index];
    if (v.area == 0)
        return refused(
            QStringLiteral("\"%1\" is in area 0 (discrete inputs), which cannot be written")
                .arg(label),
            false);
    QByteArray bytes;
    QString why;
    if (!encodeValues(v.format, v.area, v.count, values, &bytes, &why)) return refused(why, true);
    WriteAnswer a;
    WriteRequest& w = a.request;
    w.variable = index;
    w.bytes = bytes;
    w.values = v.area == 3 ? wordsOfBuffer(bytes) : bitsOfBuffer(bytes);
    if (v.format.typed()) {
        QStringList texts;
        for (const EngValue& e : values) texts << displayValue(e);
        w.text = texts.join(QLatin1Char(','));
    }
    a.refusal = fitRefusal(w, project);
    return a;
}

WriteAnswer intakeWrite(const Project& project, const QString& label, const QString& text) {
    const int index = project.indexOf(label);
    if (index < 0) return intakeWrite(project, label, QVector<EngValue>());
    const ProjectVariable& v = project.variables[index];
    QVector<EngValue> values;
    QString why;
    if (v.area != 0 && !parseValueText(v.format, v.area, text, &values, &why))
        return refused(why, true);
    return intakeWrite(project, label, values);
}

int writePieces(const WriteRequest& w, const Project& project) {
    const ProjectVariable& v = project.variables[w.variable];
    const int m = std::max(1, project.settings.maxBlockLength);
    return v.area == 3 ? (w.count() + m - 1) / m : w.count();
}

QString fitRefusal(const WriteRequest& w, const Project& project, int earlierPieces) {
    const ProjectVariable& v = project.variables[w.variable];
    const int pieces = writePieces(w, project);
    const int m = std::max(1, project.settings.maxBlockLength);
    if (project.settings.frameVariant != 0 && v.area == 3 &&
        2 * std::min(w.count(), m) > kMaxRecordValueBytes)
        return QStringLiteral(
                   "a record frame carries at most %1 value bytes (%2 words), but "
                   "maxBlockLength %3 puts %4 words into one; lower maxBlockLength to %2")
            .arg(kMaxRecordValueBytes)
            .arg(kMaxRecordValueBytes / 2)
            .arg(m)
            .arg(std::min(w.count(), m));
    const int total = earlierPieces + pieces;
    if (total > kDriverWriteListCapacity)
        return QStringLiteral(
                   "%1 value(s) need %2 write request(s) (%3)%4; the driver's write list "
                   "holds %5 at a time, and would drop the rest")
            .arg(w.count())
            .arg(pieces)
            .arg(v.area == 3 ? QStringLiteral("one per %1 words").arg(m)
                             : QStringLiteral("one per bit"))
            .arg(earlierPieces > 0
                     ? QStringLiteral(", and with the earlier writes that is %1").arg(total)
                     : QString())
            .arg(kDriverWriteListCapacity);
    return QString();
}

}  // namespace host
