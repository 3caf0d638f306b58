// SPDX-License-Identifier: MIT
#include "cli/values_file.h"

#include "engine/value_json.h"

#include "output_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace host {

const char* sourceName(ValueSource s) {
    switch (s) {
    case ValueSource::Unknown: return "unknown";
    case ValueSource::Read: return "read";
    case ValueSource::Written: return "written";
    case ValueSource::Unconfirmed: return "unconfirmed";
    }
    return "unknown";
}

QByteArray valuesJson(const QVector<ValueRow>& rows, const PollStats& stats) {
    QJsonArray vars;
    for (const ValueRow& r : rows) {
        QJsonArray values, sources;
        for (int i = 0; i < r.values.size(); ++i) {
            values.append(r.known(i) ? QJsonValue(r.values[i]) : QJsonValue());
            sources.append(QLatin1String(sourceName(r.sourceOf(i))));
        }
        QJsonObject o;
        o.insert(QStringLiteral("label"), r.label);
        o.insert(QStringLiteral("area"), r.area);
        o.insert(QStringLiteral("address"), r.address);
        o.insert(QStringLiteral("station"), r.station);
        o.insert(QStringLiteral("count"), r.values.size());
        if (r.typed) {
            // Engineering values (null where not the PLC's); the registers or bits beside them.
            QByteArray json;
            appendJson(&json, r.value);
            if (!r.value.array) json = '[' + json + ']';
            o.insert(QStringLiteral("values"), QJsonDocument::fromJson(json).array());
            o.insert(QStringLiteral("raw"), values);
            o.insert(QStringLiteral("type"), QLatin1String(valueTypeName(r.format.type)));
            if (!r.format.unit.isEmpty()) o.insert(QStringLiteral("unit"), r.format.unit);
        } else {
            o.insert(QStringLiteral("values"), values);
        }
        o.insert(QStringLiteral("sources"), sources);
        o.insert(QStringLiteral("quality"), QLatin1String(qualityName(r.quality)));
        if (!r.qualityReason.isEmpty()) o.insert(QStringLiteral("reason"), r.qualityReason);
        if (r.polled) o.insert(QStringLiteral("stationAnswered"), r.stationAnswered);
        vars.append(o);
    }
    QJsonObject s;
    s.insert(QStringLiteral("framesSent"), double(stats.framesSent));
    s.insert(QStringLiteral("repliesGood"), double(stats.repliesGood));
    s.insert(QStringLiteral("retries"), double(stats.retries));
    s.insert(QStringLiteral("failures"), double(stats.failures));
    s.insert(QStringLiteral("strays"), double(stats.strays));
    s.insert(QStringLiteral("lateReplies"), double(stats.lateReplies));
    s.insert(QStringLiteral("echoes"), double(stats.echoes));
    s.insert(QStringLiteral("repeats"), double(stats.repeats));
    s.insert(QStringLiteral("guardMs"), double(stats.guardUs) / 1000.0);
    s.insert(QStringLiteral("passes"), double(stats.passes));
    s.insert(QStringLiteral("overruns"), double(stats.overruns));
    s.insert(QStringLiteral("slowDeferred"), double(stats.slowDeferred));
    s.insert(QStringLiteral("openFailures"), double(stats.openFailures));
    s.insert(QStringLiteral("downSeconds"), stats.downSeconds);
    s.insert(QStringLiteral("seconds"), stats.seconds);
    QJsonObject root;
    root.insert(QStringLiteral("variables"), vars);
    root.insert(QStringLiteral("stats"), s);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool writeValuesFile(const QString& path, const QVector<ValueRow>& rows, const PollStats& stats,
                     QString* error) {
    QString why;
    if (!nt::writeOutputFile(path, valuesJson(rows, stats), &why)) {
        if (error) *error = QStringLiteral("cannot write --values-out %1").arg(why);
        return false;
    }
    return true;
}

QString statsLine(const PollStats& s) {
    const double loss = s.framesSent == 0
                            ? 0.0
                            : 100.0 * double(s.framesSent - std::min(s.repliesGood, s.framesSent)) /
                                  double(s.framesSent);
    QString line = QStringLiteral(
                       "stats: frames sent %1, replies good %2, retries %3, failures %4, loss %5%, "
                       "strays %6, late replies %7, echoes %8")
                       .arg(s.framesSent)
                       .arg(s.repliesGood)
                       .arg(s.retries)
                       .arg(s.failures)
                       .arg(loss, 0, 'f', 1)
                       .arg(s.strays)
                       .arg(s.lateReplies)
                       .arg(s.echoes);
    // Only a line that repeated replies, or made the guard grow, says more.
    if (s.repeats > 0 || s.guardUs > s.baseGuardUs)
        line += QStringLiteral(", repeats %1, guard %2 ms")
                    .arg(s.repeats)
                    .arg(double(s.guardUs) / 1000.0, 0, 'f', 2);
    return line;
}

}  // namespace host
