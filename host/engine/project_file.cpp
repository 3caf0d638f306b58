// SPDX-License-Identifier: MIT
#include "engine/project_file.h"

#include "engine/driver_rules.h"
#include "engine/json_keys.h"

#include "engine/project_options.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <utility>

namespace host {

// Turns a project's JSON text into a checked Project, or into one message that names the file and
// the offending entry. loadProject limits the file's kind and size and passes the text to
// parseProject, which runs a short-lived Parser over it. The Parser reads the options, then the
// settings, then the variables, because each variable is judged with the settings already known.
// The first error ends the parse, and the caller's Project is assigned only after everything has
// passed. Lookup by label is exact and gives -1 when nothing matches.
int Project::indexOf(const QString& label) const {
    for (int i = 0; i < variables.size(); ++i)
        if (variables[i].label == label) return i;
    return -1;
}

// checkRange compares the last element a variable touches with this value, so the bases must be
// the ones the driver adds to its addresses. An area with separate read and write bases uses the
// larger base, which gives the smaller limit, so both directions stay inside the map.
int lastMappedElement(int area) {
    switch (area) {
    // The highest of the PLC's addresses, 65535, less the base that the area's address is added to.
    case 0: return 65535 - map_base::kArea0Inputs;  // discrete inputs from 10001
    case 1: return 65535 - map_base::kArea1Coils;   // coils from 1 (read and write)
    case 2: return 65535 - map_base::kArea2Inputs;  // read at inputs from 10321, written from 321
    case 3: return 65535 - map_base::kHoldingRegisters;  // read from 30101, written from 40101
    // With -1 as the limit, any element number from 0 up counts as out of range, so an unknown
    // area can hold nothing.
    default: return -1;
    }
}

namespace {

// Two kinds of failure are kept apart so that badNumber can tell a number of the wrong form from
// one that is merely too big.
enum class IntCheck { Ok, NotInteger, TooLarge };

// A JSON number that is an integer within the 32-bit range.
IntCheck checkInt(const QJsonValue& v, int* out) {
    // A missing key arrives here as an undefined value, which is not a double either, so it counts
    // as NotInteger.
    if (!v.isDouble()) return IntCheck::NotInteger;
    const double d = v.toDouble();
    if (!std::isfinite(d)) return IntCheck::TooLarge;
    // JSON has one number type, so the test is on the value: 16 and 16.0 both pass, 16.5 does not.
    if (d != std::floor(d)) return IntCheck::NotInteger;
    // This must come before the cast, because converting a double outside the int range is
    // undefined behaviour. *out is written only on success, so a refused value leaves the caller's
    // default in place.
    if (d < -2147483648.0 || d > 2147483647.0) return IntCheck::TooLarge;
    *out = static_cast<int>(d);
    return IntCheck::Ok;
}

// Drops the reason for a failure; callers that need it for the message pass the same value to
// badNumber, which checks it again.
bool toInt(const QJsonValue& v, int* out) { return checkInt(v, out) == IntCheck::Ok; }

// The message for a field that failed checkInt or its range.
QString badNumber(const QJsonValue& v, const QString& wanted) {
    // For an area with "must be 0..3" as the wanted text, 7 fits an int and gives just that text,
    // while 3000000000 gives "is too large (must be 0..3)".
    int ignored = 0;
    return checkInt(v, &ignored) == IntCheck::TooLarge
               ? QStringLiteral("is too large (%1)").arg(wanted)
               : wanted;
}

// Holds only what the messages need; the results go to the targets that each method is given. The
// methods share one convention: false means that the error text has already been set, so a caller
// just returns false and must not write a second message over it. The error pointer is borrowed
// and may be null.
class Parser {
public:
    Parser(const QString& fileName, QString* error) : fileName_(fileName), error_(error) {}

    // Returns false in every case, so that a check can report and leave in one statement. An empty
    // `where` is for errors that belong to no entry, and drops the middle part of the message.
    bool fail(const QString& where, const QString& what) {
        // Both texts go into one arg() call, which replaces the markers in a single pass; a "%1"
        // inside a file name or label is therefore not taken for a marker.
        if (error_)
            *error_ = where.isEmpty() ? QStringLiteral("%1: %2").arg(fileName_, what)
                                      : QStringLiteral("%1: %2: %3").arg(fileName_, where, what);
        return false;
    }

    bool parseSettings(const QJsonObject& root, ProjectSettings* s) {
        // Without the section the defaults already in *s stand, and the same holds for each key
        // that the section leaves out.
        if (!root.contains(QLatin1String("settings"))) return true;
        const QJsonValue value = root.value(QLatin1String("settings"));
        if (!value.isObject())
            return fail(QStringLiteral("settings"), QStringLiteral("must be an object"));
        const QJsonObject obj = value.toObject();

        // One row ties a JSON key to the field it fills, its inclusive limits and the message for
        // a value outside them. The field pointers refer into *s, so the table is built anew on
        // each call.
        struct Key {
            const char* name;
            int* field;
            int min;
            int max;
            const char* range;
        };
        // The rows with the full 32-bit limits need no range text: toInt has already refused
        // anything outside those limits, so the null pointer is not reached. A row given narrower
        // limits needs a text too.
        const Key keys[] = {
            {"maxBlockLength", &s->maxBlockLength, 1, kMaxBlockLength, "must be 1..123"},
            {"defaultStation", &s->defaultStation, 0, kMaxStation, "must be 0..247"},
            {"retryLimit", &s->retryLimit, 0, 1000, "must be 0..1000"},
            {"multiStation", &s->multiStation, INT32_MIN, INT32_MAX, nullptr},
            {"frameVariant", &s->frameVariant, INT32_MIN, INT32_MAX, nullptr},
            {"linkId", &s->linkId, INT32_MIN, INT32_MAX, nullptr},
            {"writeMode", &s->writeMode, INT32_MIN, INT32_MAX, nullptr},
        };
        // Walks the keys in the file rather than the table, so that a misspelt setting is reported
        // instead of leaving its default silently in force.
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            const Key* key = nullptr;
            for (const Key& k : keys)
                if (it.key() == QLatin1String(k.name)) key = &k;
            const QString where = QStringLiteral("settings.%1").arg(it.key());
            if (!key) return fail(where, QStringLiteral("unknown setting"));
            int v = 0;
            if (!toInt(it.value(), &v))
                return fail(where, badNumber(it.value(), QStringLiteral("must be an integer")));
            // The field is written only after this test. With defaultStation, 248 stops here with
            // "must be 0..247" and 247 is stored.
            if (v < key->min || v > key->max) return fail(where, QLatin1String(key->range));
            *key->field = v;
        }
        // Has to wait until the loop is done, because the answer depends on two settings that may
        // come in either order, or be left at their defaults. In multi-station mode a default
        // station of 0 is accepted.
        if (s->multiStation == 0 && s->defaultStation == 0)
            return fail(QStringLiteral("settings.defaultStation"),
                        QStringLiteral("station 0 is the broadcast address and answers no read; "
                                       "in single-station mode every variable would go there"));
        return true;
    }

    // Checks the address text and turns it into the driver's unit (bit or word address).
    bool parseAddress(const QString& where, int area, const QString& text, int* out) {
        if (area <= 2) {
            // Static, so the pattern is built once and reused for every variable.
            static const QRegularExpression bitForm(QStringLiteral("^([0-9]+)\\.([0-9]+)$"));
            const QRegularExpressionMatch m = bitForm.match(text);
            if (!m.hasMatch())
                return fail(where,
                            QStringLiteral("address \"%1\" must be \"byte.bit\" (for example "
                                           "\"10.3\") in area %2")
                                .arg(text)
                                .arg(area));
            // Nine digits are at most 999999999, which fits the integer types used below; the
            // length is tested so that no conversion can overflow.
            if (m.captured(1).size() > 9)
                return fail(
                    where,
                    QStringLiteral("address \"%1\": the byte number is too large").arg(text));
            // toInt gives 0 for a number that does not fit, which would pass as bit 0. A long bit
            // part is therefore replaced by 8, which the next test refuses.
            const int bit = m.captured(2).size() > 9 ? 8 : m.captured(2).toInt();
            if (bit > 7)
                return fail(where, QStringLiteral("address \"%1\": bit must be 0..7").arg(text));
            // "10.3" becomes 10 * 8 + 3 = 83. The largest byte number gives about 8 * 10^9, more
            // than an int holds, so the sum is formed in 64 bits and capped at INT32_MAX. The cap
            // is far beyond each area's limit, so checkRange still refuses such an address.
            const qint64 byte = m.captured(1).toLongLong();
            *out = static_cast<int>(qMin<qint64>(byte * 8 + bit, INT32_MAX));
            return true;
        }
        static const QRegularExpression wordForm(QStringLiteral("^[0-9]+$"));
        // Comes before the test of the form only to give a long number its own message; text that
        // is not a number falls through to the next test.
        if (wordForm.match(text).hasMatch() && text.size() > 9)
            return fail(where, QStringLiteral("address \"%1\" is too large").arg(text));
        if (!wordForm.match(text).hasMatch())
            return fail(where, QStringLiteral("address \"%1\" must be a decimal byte number (for "
                                              "example \"20\" for word 10) in area 3")
                                   .arg(text));
        const int byte = text.toInt();
        // A word is two bytes, so "20" is word 10, while "21" would point into the middle of a
        // word and halving it would silently select word 10 as well.
        if (byte % 2 != 0)
            return fail(where, QStringLiteral("address \"%1\" must be an even byte number: the "
                                              "word area is addressed as byte / 2")
                                   .arg(text));
        *out = byte / 2;
        return true;
    }

    // The last bit or word that polling or writing the variable touches must lie inside the
    // PLC's address map; past it the frame's 16-bit address would wrap onto other data.
    bool checkRange(const QString& where, const ProjectVariable& v, bool multiStation) {
        // The sums below are made in 64 bits because bitOrWord can be as large as INT32_MAX, where
        // adding the count would overflow an int.
        const qint64 limit = lastMappedElement(v.area);
        qint64 last = 0;
        if (v.area == 3) {
            last = qint64(v.bitOrWord) + v.count - 1;
        } else {
            // Bit areas are read in whole bytes; in multi-station mode one byte more is read
            // when the variable ends on a byte boundary.
            const qint64 start = v.bitOrWord - v.bitOrWord % 8;
            // Bits counted from the start of the first byte. For "10.3" with count 5, start is 80
            // and span is 3 + 5 = 8. Single-station mode reads (8 + 7) / 8 = 1 byte, up to bit 87;
            // multi-station mode reads 8 / 8 + 1 = 2 bytes, up to bit 95. With count 4 both modes
            // read one byte.
            const qint64 span = v.bitOrWord % 8 + qint64(v.count);
            const qint64 bytes = multiStation ? span / 8 + 1 : (span + 7) / 8;
            last = start + 8 * bytes - 1;
        }
        if (last > limit)
            return fail(where,
                        QStringLiteral("address \"%1\" with count %2 reaches beyond the "
                                       "PLC's address map (last %3 of area %4: %5)")
                            .arg(v.address)
                            .arg(v.count)
                            .arg(v.area == 3 ? QStringLiteral("word") : QStringLiteral("bit"))
                            .arg(v.area)
                            .arg(limit));
        return true;
    }

    // Fills *v from one entry of the array. The order of the steps matters: the area selects the
    // address form, the area and count are needed by parseFormat, and checkRange needs all three.
    // *v may be half filled on failure, which is harmless since parse drops it.
    bool parseVariable(int index, const QJsonValue& value, const ProjectSettings& s,
                       ProjectVariable* v) {
        QString where = QStringLiteral("variables[%1]").arg(index);
        if (!value.isObject()) return fail(where, QStringLiteral("must be an object"));
        const QJsonObject obj = value.toObject();

        const QJsonValue label = obj.value(QLatin1String("label"));
        // From here on the messages carry the label beside the index, as in variables[3]
        // ("Tank.Level"). This is done before the label is checked, so a label that is no text
        // leaves the index alone.
        if (label.isString()) where += QStringLiteral(" (\"%1\")").arg(label.toString());
        // A key must be listed here as well as read below; otherwise the loop that follows refuses
        // it as unknown.
        static const QStringList known = {
            QStringLiteral("label"),     QStringLiteral("area"),         QStringLiteral("address"),
            QStringLiteral("count"),     QStringLiteral("station"),      QStringLiteral("type"),
            QStringLiteral("wordOrder"), QStringLiteral("scale"),        QStringLiteral("offset"),
            QStringLiteral("unit"),      QStringLiteral("writable"),     QStringLiteral("deadband"),
            QStringLiteral("interval"),  QStringLiteral("homeAssistant")};
        for (auto it = obj.begin(); it != obj.end(); ++it)
            if (!known.contains(it.key()))
                return fail(where, QStringLiteral("unknown key \"%1\"").arg(it.key()));

        // trimmed() serves only the test for blank text. The label is stored as written, so
        // surrounding spaces are part of it and count when labels are compared.
        if (!label.isString() || label.toString().trimmed().isEmpty())
            return fail(where, QStringLiteral("label must be a non-empty text"));
        v->label = label.toString();

        // Tested apart from the value so that a forgotten key reads "is missing" rather than "must
        // be 0..3".
        if (!obj.contains(QLatin1String("area")))
            return fail(where, QStringLiteral("area is missing"));
        if (!toInt(obj.value(QLatin1String("area")), &v->area) || v->area < 0 || v->area > 3)
            return fail(where, QStringLiteral("area ") + badNumber(obj.value(QLatin1String("area")),
                                                                   QStringLiteral("must be 0..3")));

        const QJsonValue address = obj.value(QLatin1String("address"));
        if (!address.isString())
            return fail(where,
                        QStringLiteral("address must be a text (for example \"10.3\" or \"20\")"));
        v->address = address.toString();
        if (!parseAddress(where, v->area, v->address, &v->bitOrWord)) return false;

        if (!obj.contains(QLatin1String("count")))
            return fail(where, QStringLiteral("count is missing"));
        // For a bit area this counts bits and for area 3 words, so the same number covers a
        // different stretch of addresses.
        if (!toInt(obj.value(QLatin1String("count")), &v->count) || v->count < 1)
            return fail(where, QStringLiteral("count ") +
                                   badNumber(obj.value(QLatin1String("count")),
                                             QStringLiteral("must be an integer of at least 1")));
        if (v->count > kMaxVariableCount)
            return fail(where, QStringLiteral("count %1 is too large (at most %2)")
                                   .arg(v->count)
                                   .arg(kMaxVariableCount));

        // The default is set first and replaced only if the entry has a station of its own.
        // Station 0 is accepted here: in multi-station mode it makes a variable that is written
        // but not polled.
        v->station = s.defaultStation;
        if (obj.contains(QLatin1String("station"))) {
            if (!toInt(obj.value(QLatin1String("station")), &v->station) || v->station < 0 ||
                v->station > kMaxStation)
                return fail(where, QStringLiteral("station ") +
                                       badNumber(obj.value(QLatin1String("station")),
                                                 QStringLiteral("must be 0..247")));
        }
        // Left out, the interval stays 0, which means a read in every pass.
        if (obj.contains(QLatin1String("interval"))) {
            const QJsonValue interval = obj.value(QLatin1String("interval"));
            if (!toInt(interval, &v->intervalMs) || v->intervalMs < 0 ||
                v->intervalMs > kMaxIntervalMs)
                return fail(
                    where,
                    QStringLiteral("interval ") +
                        badNumber(
                            interval,
                            QStringLiteral("must be 0..%1 milliseconds").arg(kMaxIntervalMs)));
        }
        if (!parseFormat(where, obj, v)) return false;
        if (obj.contains(QLatin1String("homeAssistant"))) {
            const QJsonValue ha = obj.value(QLatin1String("homeAssistant"));
            if (!ha.isObject())
                return fail(where, QStringLiteral("homeAssistant must be an object of Home "
                                                  "Assistant discovery keys"));
            // Only the outer type is checked at this point; the keys inside are kept as given.
            v->homeAssistant = ha.toObject();
        }
        // Last, because it needs the area, the address in driver units and the count, each already
        // within its own limits.
        return checkRange(where, *v, s.multiStation != 0);
    }

    // The typed-value keys; the format must fit the variable's area and count.
    bool parseFormat(const QString& where, const QJsonObject& obj, ProjectVariable* v) {
        // A reference into the variable, so each key read below changes v->format directly, and a
        // key that is absent leaves the default of its field.
        ValueFormat& f = v->format;
        if (obj.contains(QLatin1String("type"))) {
            const QJsonValue t = obj.value(QLatin1String("type"));
            if (!t.isString() || !valueTypeFromName(t.toString(), &f.type))
                return fail(where,
                            QStringLiteral("type must be one of bool, int16, uint16, int32, "
                                           "uint32, float32, int64, uint64, float64, string"));
        }
        if (obj.contains(QLatin1String("wordOrder"))) {
            const QJsonValue o = obj.value(QLatin1String("wordOrder"));
            if (!o.isString() || !wordOrderFromName(o.toString(), &f.wordOrder))
                return fail(where, QStringLiteral("wordOrder must be ABCD, CDAB, BADC or DCBA"));
            // Records that the entry named an order at all, which the value of wordOrder alone
            // cannot show.
            f.wordOrderGiven = true;
        }
        // Both keys are plain numbers under the same rule, so one loop reads them through pointers
        // to their fields.
        for (const auto& key :
             {std::make_pair("scale", &f.scale), std::make_pair("offset", &f.offset)}) {
            if (!obj.contains(QLatin1String(key.first))) continue;
            const QJsonValue n = obj.value(QLatin1String(key.first));
            if (!n.isDouble())
                return fail(where,
                            QStringLiteral("%1 must be a number").arg(QLatin1String(key.first)));
            *key.second = n.toDouble();
        }
        if (obj.contains(QLatin1String("unit"))) {
            const QJsonValue u = obj.value(QLatin1String("unit"));
            if (!u.isString()) return fail(where, QStringLiteral("unit must be a text"));
            f.unit = u.toString();
        }
        if (obj.contains(QLatin1String("writable"))) {
            const QJsonValue w = obj.value(QLatin1String("writable"));
            if (!w.isBool()) return fail(where, QStringLiteral("writable must be true or false"));
            v->writableByGateway = w.toBool();
        }
        // Runs after the format keys, since it judges them together with the area and count. An
        // empty text means that they fit; anything else is the message itself.
        const QString misfit = checkFormat(f, v->area, v->count);
        if (!misfit.isEmpty()) return fail(where, misfit);
        if (obj.contains(QLatin1String("deadband"))) {
            const QJsonValue d = obj.value(QLatin1String("deadband"));
            // Written as a negated >= so that a value which compares false with everything, such
            // as NaN, is refused along with the negative ones.
            if (!d.isDouble() || !(d.toDouble() >= 0))
                return fail(where, QStringLiteral("deadband must be a number of 0 or more"));
            // The presence of the key decides, not its value: even a deadband of 0 is refused on a
            // bit area, a bool or a string.
            if (v->area != 3 || f.type == ValueType::Bool || f.type == ValueType::String)
                return fail(where, QStringLiteral("deadband needs a numeric value (area 3, not "
                                                  "bool or string)"));
            v->deadband = d.toDouble();
        }
        return true;
    }

    bool parse(const QByteArray& json, Project* out) {
        // Before the parser: it would keep one of two values, and lose the other.
        RepeatedKey repeated;
        if (findRepeatedKey(json, &repeated))
            return fail(repeated.path,
                        QStringLiteral("key \"%1\" repeated at line %2, column %3 (first at line "
                                       "%4, column %5)")
                            .arg(repeated.key)
                            .arg(repeated.line)
                            .arg(repeated.column)
                            .arg(repeated.firstLine)
                            .arg(repeated.firstColumn));
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
        if (err.error != QJsonParseError::NoError)
            return fail(QString(), QStringLiteral("not valid JSON at offset %1: %2")
                                       .arg(err.offset)
                                       .arg(err.errorString()));
        // A valid document may also be an array, which has no named sections to look up.
        if (!doc.isObject())
            return fail(QString(), QStringLiteral("the top level must be an object"));
        const QJsonObject root = doc.object();
        // This list has to agree with the sections in the table of project_options.cpp: a section
        // added there is refused here until its name is added too.
        for (auto it = root.begin(); it != root.end(); ++it)
            if (it.key() != QLatin1String("settings") && it.key() != QLatin1String("variables") &&
                it.key() != QLatin1String("line") && it.key() != QLatin1String("broker") &&
                it.key() != QLatin1String("http"))
                return fail(QString(), QStringLiteral("unknown key \"%1\" (expected \"settings\", "
                                                      "\"variables\" and the optional \"line\", "
                                                      "\"broker\" and \"http\")")
                                           .arg(it.key()));

        // Everything is gathered in a local Project, so that a failure at any later step leaves
        // *out as it was.
        Project p;
        p.name = QFileInfo(fileName_).fileName();
        // The suffix is matched in any case and has 5 characters: "line1.json" and "line1.JSON"
        // both give "line1". Other names are kept whole.
        if (p.name.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) p.name.chop(5);
        // Writes its own message in the same form, starting with the file name, so false is passed
        // on without a call of fail.
        if (!parseProjectOptions(root, fileName_, &p.options, error_)) return false;
        // Must precede the variables, which take their default station and the multi-station mode
        // from p.settings.
        if (!parseSettings(root, &p.settings)) return false;

        const QJsonValue vars = root.value(QLatin1String("variables"));
        if (!vars.isArray())
            return fail(QStringLiteral("variables"), QStringLiteral("must be an array"));
        const QJsonArray array = vars.toArray();
        if (array.isEmpty())
            return fail(QStringLiteral("variables"),
                        QStringLiteral("at least one variable is needed"));

        // Maps each label to its index, which finds a duplicate without a search through the
        // earlier variables and lets the message name the entry that had the label first.
        QHash<QString, int> seen;
        for (int i = 0; i < array.size(); ++i) {
            ProjectVariable v;
            if (!parseVariable(i, array.at(i), p.settings, &v)) return false;
            const auto dup = seen.constFind(v.label);
            if (dup != seen.constEnd())
                return fail(QStringLiteral("variables[%1] (\"%2\")").arg(i).arg(v.label),
                            QStringLiteral("label already used by variables[%1]").arg(*dup));
            seen.insert(v.label, i);
            p.variables.append(v);
        }
        *out = p;
        return true;
    }

private:
    QString fileName_;
    QString* error_;
};

}  // namespace

// The Parser lives only for this call, so nothing carries over from one project to the next.
bool parseProject(const QByteArray& json, const QString& fileName, Project* out, QString* error) {
    return Parser(fileName, error).parse(json, out);
}

// Puts the path in front of its own messages as the Parser does, so that errors from reading and
// from parsing look alike.
bool loadProject(const QString& path, Project* out, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    };
    // Only a regular file: a FIFO or a device would block or never end.
    const QFileInfo info(path);
    if (!info.exists()) return fail(QStringLiteral("cannot read: no such file"));
    if (!info.isFile()) return fail(QStringLiteral("is not a regular file"));
    // Refuses a large file before it is opened. The size may still change after this, so the bytes
    // actually read are measured again below.
    if (info.size() > kMaxProjectBytes)
        return fail(QStringLiteral("is too large (%1 bytes; at most %2)")
                        .arg(info.size())
                        .arg(kMaxProjectBytes));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read: %1").arg(file.errorString()));
    // The one extra byte tells a file of exactly kMaxProjectBytes, which is accepted, from a
    // longer one, without reading the rest of it.
    const QByteArray json = file.read(kMaxProjectBytes + 1);  // it may have grown meanwhile
    if (json.size() > kMaxProjectBytes)
        return fail(QStringLiteral("is too large (at most %1 bytes)").arg(kMaxProjectBytes));
    // The path serves as the file name in messages, and the project's name is taken from its last
    // part.
    return parseProject(json, path, out, error);
}

}  // namespace host
