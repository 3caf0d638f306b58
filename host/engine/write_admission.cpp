// SPDX-License-Identifier: MIT
#include "engine/write_admission.h"

#include "engine/driver_rules.h"
#include "engine/outside_text.h"
#include "engine/value_text.h"
#include "engine/write_queue.h"

#include <algorithm>

#include <QStringList>

namespace host {

QString WriteRequest::shown() const {
    if (!text.isEmpty()) return text;
    QStringList texts;
    for (int x : values) texts << QString::number(x);
    return texts.join(QLatin1Char(','));
}

WriteResult WriteAnswer::result() const {
    WriteResult r;
    r.outcome = WriteOutcome::Refused;
    r.reason = reason_;
    return r;
}

namespace {

// Whom the refusals name as the source of the writes.
QString sourceName(FrontEnd frontEnd) {
    switch (frontEnd) {
    case FrontEnd::CommandLine: return QStringLiteral("the command line");
    case FrontEnd::Mqtt:
    case FrontEnd::Sparkplug: return QStringLiteral("the broker");
    case FrontEnd::Page: return QStringLiteral("the page");
    }
    return QString();
}

QString switchName(FrontEnd frontEnd) {
    return frontEnd == FrontEnd::Page ? QStringLiteral("--http-writes")
                                      : QStringLiteral("--mqtt-writes");
}

}  // namespace

WriteAdmission::WriteAdmission(const Project& project, FrontEnd frontEnd, bool writesOn)
    : project_(project),
      frontEnd_(frontEnd),
      writesOn_(writesOn || frontEnd == FrontEnd::CommandLine),
      maxPending_(frontEnd == FrontEnd::CommandLine ? 0 : kMaxPendingWrites) {}

bool WriteAdmission::writable(int variable) const {
    if (variable < 0 || variable >= project_.variables.size()) return false;
    const ProjectVariable& v = project_.variables[variable];
    return v.area != 0 && (frontEnd_ == FrontEnd::CommandLine || v.writableByGateway);
}

bool WriteAdmission::takesWrites() const {
    return writesOn_ && writesReachPlc(project_.settings.writeMode);
}

WriteAnswer WriteAdmission::variableFor(const QString& label, int* index) const {
    WriteAnswer a;
    auto refuse = [&a](Refusal why, const QString& reason) {
        a.refusal_ = why;
        a.reason_ = reason;
        return a;
    };
    *index = project_.indexOf(label);
    if (*index < 0)
        return refuse(Refusal::UnknownVariable,
                      QStringLiteral("no variable \"%1\" in the project").arg(quotedText(label)));
    const ProjectVariable& v = project_.variables[*index];
    const QString shown = quotedText(v.label);
    if (!writesOn_)
        return refuse(Refusal::WritesOff, QStringLiteral("writes from %1 are off (%2 off)")
                                              .arg(sourceName(frontEnd_), switchName(frontEnd_)));
    if (frontEnd_ != FrontEnd::CommandLine && !v.writableByGateway)
        return refuse(Refusal::NotWritable,
                      QStringLiteral("\"%1\" is not writable in the project").arg(shown));
    if (v.area == 0)
        return refuse(
            Refusal::NotWritable,
            QStringLiteral("\"%1\" is in area 0 (discrete inputs), which cannot be written")
                .arg(shown));
    if (!writesReachPlc(project_.settings.writeMode)) {
        if (frontEnd_ != FrontEnd::CommandLine)
            return refuse(Refusal::ImageOnly,
                          QStringLiteral("the project's writeMode is %1: writes change the local "
                                         "image only")
                              .arg(project_.settings.writeMode));
        a.request_.imageOnly = QStringLiteral(
                                   "writeMode is %1, not 2: --write changes the local image "
                                   "only and sends nothing to the PLC")
                                   .arg(project_.settings.writeMode);
    }
    a.request_.variable = *index;
    return a;
}

WriteAnswer WriteAdmission::finish(int index, const QVector<EngValue>& values,
                                   int earlierPieces) const {
    WriteAnswer a;
    const ProjectVariable& v = project_.variables[index];
    QByteArray bytes;
    QString why;
    if (!encodeValues(v.format, v.area, v.count, values, &bytes, &why)) {
        a.refusal_ = Refusal::BadValue;
        a.reason_ = why;
        return a;
    }
    WriteRequest& w = a.request_;
    w.variable = index;
    w.bytes = bytes;
    w.values = v.area == 3 ? wordsOfBuffer(bytes) : bitsOfBuffer(bytes);
    w.pieces = writePieces(w, project_);
    if (v.format.typed()) {
        QStringList texts;
        for (const EngValue& e : values) texts << displayValue(e);
        w.text = texts.join(QLatin1Char(','));
    }
    const QString full = fitRefusal(w, project_, earlierPieces);
    if (!full.isEmpty()) {
        a.refusal_ = Refusal::DoesNotFit;
        a.reason_ = full;
    }
    return a;
}

WriteAnswer WriteAdmission::admit(const QString& label, const ValueReader& read,
                                  int earlierPieces) const {
    WriteAnswer a = check(label, read, earlierPieces);
    if (!a.ok() && queue_) queue_->count(WriteOutcome::Refused);
    return a;
}

WriteAnswer WriteAdmission::check(const QString& label, const ValueReader& read,
                                  int earlierPieces) const {
    int index = -1;
    WriteAnswer checked = variableFor(label, &index);
    if (!checked.ok()) return checked;
    QVector<EngValue> values;
    QString why;
    if (!read(project_.variables[index], &values, &why)) {
        checked.request_ = WriteRequest();
        checked.refusal_ = Refusal::BadValue;
        checked.reason_ = why;
        return checked;
    }
    WriteAnswer a = finish(index, values, earlierPieces);
    a.request_.imageOnly = checked.request_.imageOnly;
    return a;
}

WriteAnswer WriteAdmission::admit(const QString& label, const QVector<EngValue>& values,
                                  int earlierPieces) const {
    return admit(
        label,
        [&values](const ProjectVariable&, QVector<EngValue>* out, QString*) {
            *out = values;
            return true;
        },
        earlierPieces);
}

WriteAnswer WriteAdmission::admit(const QString& label, const QString& text,
                                  int earlierPieces) const {
    return admit(
        label,
        [&text](const ProjectVariable& v, QVector<EngValue>* out, QString* why) {
            return parseValueText(v.format, v.area, text, out, why);
        },
        earlierPieces);
}

int WriteAdmission::fitTogether(const QVector<WriteAnswer>& writes, WriteAnswer* refusal) const {
    int earlier = 0;
    for (int i = 0; i < writes.size(); ++i) {
        const WriteRequest& w = writes[i].request();
        const QString why = fitRefusal(w, project_, earlier);
        if (!why.isEmpty()) {
            if (refusal) {
                *refusal = WriteAnswer();
                refusal->refusal_ = Refusal::DoesNotFit;
                refusal->reason_ = why;
            }
            return i;
        }
        earlier += w.pieces;
    }
    return -1;
}

void WriteAdmission::attach(WriteQueue* queue, WriteListener* listener) {
    queue_ = queue;
    listener_ = listener;
}

bool WriteAdmission::submit(const QVector<WriteAnswer>& writes, QVector<quint64>* ids,
                            WriteAnswer* refusal) {
    ids->clear();
    const int n = writes.size();
    // Counted before they are handed on: an outcome may come before submit returns.
    if (maxPending_ > 0 && pending_.fetch_add(n) + n > maxPending_) {
        pending_.fetch_sub(n);
        for (int i = 0; i < n; ++i) queue_->count(WriteOutcome::Refused);
        if (refusal) {
            *refusal = WriteAnswer();
            refusal->refusal_ = Refusal::Busy;
            refusal->reason_ =
                QStringLiteral(
                    "%1 writes from %2 are waiting for the PLC already, the most the host "
                    "holds; send it again once they are done")
                    .arg(maxPending_)
                    .arg(sourceName(frontEnd_));
        }
        return false;
    }
    if (maxPending_ <= 0) pending_.fetch_add(n);
    for (const WriteAnswer& w : writes) ids->append(queue_->submit(w, this));
    return true;
}

quint64 WriteAdmission::submit(const WriteAnswer& write, WriteAnswer* refusal) {
    QVector<quint64> ids;
    if (!submit(QVector<WriteAnswer>{write}, &ids, refusal)) return 0;
    return ids.value(0);
}

void WriteAdmission::writeEnded(quint64 id, const WriteRequest& write, const WriteResult& result) {
    pending_.fetch_sub(1);
    queue_->count(result.outcome);
    if (listener_) listener_->writeEnded(id, write, result);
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
