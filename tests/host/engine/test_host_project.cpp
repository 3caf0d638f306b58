// SPDX-License-Identifier: MIT
// Project file parsing: what a good file yields, and that every kind of mistake is refused with
// a message naming the entry.
#include "engine/project_file.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using host::parseProject;
using host::Project;

namespace {

// Parses a text that must be refused and hands back the message. The check does not stop the test:
// if the text is accepted, a failure showing the JSON is recorded and the caller goes on with
// whatever stands in error. The name project.json is fixed here, which is why the messages
// expected of this helper begin with it.
QString parseError(const char* json) {
    Project p;
    QString error;
    EXPECT_FALSE(parseProject(QByteArray(json), QStringLiteral("project.json"), &p, &error))
        << json;
    return error;
}

// The counterpart of parseError for texts that must be accepted. It uses EXPECT and not ASSERT
// because gtest's ASSERT macros return without a value and so cannot stand in a function that
// returns a Project. After a failure the caller still receives p, in whatever state the parser
// left it.
Project parseOk(const char* json) {
    Project p;
    QString error;
    EXPECT_TRUE(parseProject(QByteArray(json), QStringLiteral("project.json"), &p, &error))
        << error.toStdString();
    return p;
}

}  // namespace

// The text has no settings object, so the settings checked here are the parser's defaults. A
// project file that leaves a key out depends on them, so changing one changes how such a file is
// polled.
TEST(HostProject, DefaultsAndUnitsOfAGoodFile) {
    const Project p = parseOk(R"({"variables": [
        {"label": "Pump1.Run", "area": 1, "address": "10.3", "count": 1},
        {"label": "Tank.Level", "area": 3, "address": "20", "count": 2, "station": 7}]})");
    EXPECT_EQ(p.settings.maxBlockLength, 16);
    EXPECT_EQ(p.settings.defaultStation, 1);
    EXPECT_EQ(p.settings.retryLimit, 2);
    EXPECT_EQ(p.settings.multiStation, 0);
    EXPECT_EQ(p.settings.frameVariant, 0);
    EXPECT_EQ(p.settings.linkId, 0);
    EXPECT_EQ(p.settings.writeMode, 2);
    // ASSERT rather than EXPECT: the lines below index both entries, which must not happen on a
    // shorter list.
    ASSERT_EQ(p.variables.size(), 2);
    // bitOrWord counts in the unit of the area: bits for area 1, so 10 * 8 + 3 = 83, but 16-bit
    // words for area 3, so 20 / 2 = 10.
    EXPECT_EQ(p.variables[0].bitOrWord, 83);  // byte 10, bit 3
    EXPECT_EQ(p.variables[0].station, 1);     // the default station when none is given
    EXPECT_EQ(p.variables[1].bitOrWord, 10);  // byte 20 = word 10
    // The station is kept as the file gives it, even though multiStation is 0. Only
    // effectiveStation applies the mode, so code that needs the station to poll must ask it and
    // not read this field.
    EXPECT_EQ(p.variables[1].station, 7);
    // Single-station mode polls every variable at the default station.
    EXPECT_EQ(p.effectiveStation(p.variables[1]), 1);
    // The line is named after its file, as the service's instance is.
    EXPECT_EQ(p.name, QStringLiteral("project"));
    QString error;
    Project line;
    // The JSON is passed in as bytes, and the path serves to name the line. The directories and
    // the last suffix are dropped, but the dots inside the name stay: cutting at the first dot
    // would give "hall" and make hall.1 and hall.2 look like the same line.
    ASSERT_TRUE(
        parseProject(R"({"variables": [{"label": "A", "area": 3, "address": "0", "count": 1}]})",
                     QStringLiteral("etc/norvad-tessal/hall.2.line1.json"), &line, &error));
    EXPECT_EQ(line.name, QStringLiteral("hall.2.line1"));
}

// One variable sets the optional keys and the other leaves them out, so both the reading and the
// defaults are checked from one text. The count of 4 is valid for float32 because each value takes
// 2 registers, which makes two values in words 0..3; Raw begins right behind them, at byte 8 =
// word 4.
TEST(HostProject, TypedKeysAreReadAndDefaultToRawAndReadOnly) {
    const host::Project p = parseOk(R"({"variables": [
        {"label":"Temp","area":3,"address":"0","count":4,"type":"float32","wordOrder":"CDAB",
         "scale":0.1,"offset":-40,"unit":"degC","writable":true,"deadband":0.25},
        {"label":"Raw","area":3,"address":"8","count":2}]})");
    const host::ValueFormat& f = p.variables[0].format;
    EXPECT_EQ(f.type, host::ValueType::Float32);
    EXPECT_EQ(f.wordOrder, host::WordOrder::CDAB);
    // Compared as doubles with gtest's small tolerance, since 0.1 has no exact binary form.
    EXPECT_DOUBLE_EQ(f.scale, 0.1);
    EXPECT_DOUBLE_EQ(f.offset, -40);
    EXPECT_EQ(f.unit, QStringLiteral("degC"));
    EXPECT_TRUE(p.variables[0].writableByGateway);
    // Without a type key the variable stays raw.
    EXPECT_FALSE(p.variables[1].format.typed());
    // Writing through the gateway has to be asked for: a variable that says nothing about it is
    // read-only.
    EXPECT_FALSE(p.variables[1].writableByGateway);
    EXPECT_DOUBLE_EQ(p.variables[0].deadband, 0.25);
    EXPECT_DOUBLE_EQ(p.variables[1].deadband, 0);
}

// With multiStation set, a variable's own station counts. Variables a and b share area and address
// and differ in label and station, and both are accepted: the same place in the table may be named
// twice, while a label may not.
TEST(HostProject, StationsInMultiStationMode) {
    const Project p = parseOk(R"({"settings": {"multiStation": 1, "defaultStation": 4,
        "maxBlockLength": 123, "retryLimit": 0, "writeMode": 1, "frameVariant": 1, "linkId": 3},
        "variables": [
        {"label": "a", "area": 3, "address": "0", "count": 1},
        {"label": "b", "area": 3, "address": "0", "count": 1, "station": 9},
        {"label": "c", "area": 1, "address": "0.0", "count": 1, "station": 0}]})");
    EXPECT_EQ(p.settings.maxBlockLength, 123);
    EXPECT_EQ(p.settings.linkId, 3);
    // No station was given for a, so the default station 4 applies; b keeps its own 9.
    EXPECT_EQ(p.effectiveStation(p.variables[0]), 4);
    EXPECT_EQ(p.effectiveStation(p.variables[1]), 9);
    EXPECT_TRUE(p.isPolled(p.variables[1]));
    EXPECT_FALSE(p.isPolled(p.variables[2]));  // broadcast: written, never polled
}

// Each row pairs a faulty text with the message it must bring. Rows about settings carry a valid
// variable, so that the setting is the only mistake. Where a text has two, the row also fixes the
// order of the checks: {"variabels": []} lacks variables as well, yet the unknown key is what gets
// reported.
TEST(HostProject, MistakesNameTheEntry) {
    struct Case {
        const char* json;
        // The start of the expected message, not the whole of it. The file and the entry must
        // match exactly, while the tail may go on, as with the offset after "not valid JSON at
        // offset" or the rest of the list of types.
        const char* message;
    };
    const Case cases[] = {
        {R"({"variables": [)", "project.json: not valid JSON at offset"},
        {R"([1, 2])", "project.json: the top level must be an object"},
        {R"({"variabels": []})", "project.json: unknown key \"variabels\""},
        {R"({"variables": []})", "project.json: variables: at least one variable is needed"},
        {R"({"variables": {}})", "project.json: variables: must be an array"},
        {R"({"settings": [], "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: settings: must be an object"},
        {R"({"settings": {"maxBlockLen": 4}, "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: settings.maxBlockLen: unknown setting"},
        {R"({"settings": {"maxBlockLength": 0}, "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: settings.maxBlockLength: must be 1..123"},
        {R"({"settings": {"maxBlockLength": 124}, "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: settings.maxBlockLength: must be 1..123"},
        {R"({"settings": {"retryLimit": 1.5}, "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: settings.retryLimit: must be an integer"},
        {R"({"settings": {"defaultStation": 248}, "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: settings.defaultStation: must be 0..247"},
        {R"({"settings": {"defaultStation": 0}, "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: settings.defaultStation: station 0 is the broadcast address"},
        {R"({"variables": [{"label":"a","area":1,"address":"0.0","count":1}, 5]})",
         "project.json: variables[1]: must be an object"},
        {R"({"variables": [{"area":1,"address":"0.0","count":1}]})",
         "project.json: variables[0]: label must be a non-empty text"},
        {R"({"variables": [{"label":" ","area":1,"address":"0.0","count":1}]})",
         "project.json: variables[0] (\" \"): label must be a non-empty text"},
        {R"({"variables": [{"label":"a","area":1,"address":"0.0","count":1},
                           {"label":"b","area":1,"address":"0.1","count":1},
                           {"label":"c","area":1,"address":"0.2","count":1},
                           {"label":"Tank.Level","area":4,"address":"20","count":2}]})",
         "project.json: variables[3] (\"Tank.Level\"): area must be 0..3"},
        {R"({"variables": [{"label":"a","address":"0.0","count":1}]})",
         "project.json: variables[0] (\"a\"): area is missing"},
        {R"({"variables": [{"label":"a","area":1,"address":"0.0","count":1,"units":"bar"}]})",
         "project.json: variables[0] (\"a\"): unknown key \"units\""},
        {R"({"variables": [{"label":"a","area":1,"address":"0.0","count":1,"interval":-1}]})",
         "project.json: variables[0] (\"a\"): interval must be 0..86400000 milliseconds"},
        {R"({"variables": [{"label":"a","area":1,"address":"0.0","count":1,"interval":"1s"}]})",
         "project.json: variables[0] (\"a\"): interval must be 0..86400000 milliseconds"},
        {R"({"variables": [{"label":"a","area":1,"address":"0.0","count":1,"interval":1e12}]})",
         "project.json: variables[0] (\"a\"): interval is too large"},
        {R"({"line": {"baud": "fast"}, "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: line.baud: must be an integer"},
        {R"({"variables": [{"label":"T","area":3,"address":"0","count":3,"type":"float32"}]})",
         "project.json: variables[0] (\"T\"): type float32 takes 2 registers per value; count 3 is "
         "not a multiple of 2"},
        {R"({"variables": [{"label":"T","area":3,"address":"0","count":2,"type":"real"}]})",
         "project.json: variables[0] (\"T\"): type must be one of bool, int16"},
        {R"({"variables": [{"label":"T","area":3,"address":"0","count":2,"type":"int32","wordOrder":"DCAB"}]})",
         "project.json: variables[0] (\"T\"): wordOrder must be ABCD, CDAB, BADC or DCBA"},
        {R"({"variables": [{"label":"T","area":3,"address":"0","count":1,"type":"int16","scale":"x"}]})",
         "project.json: variables[0] (\"T\"): scale must be a number"},
        {R"({"variables": [{"label":"T","area":1,"address":"0.0","count":1,"type":"int16"}]})",
         "project.json: variables[0] (\"T\"): type int16 needs registers (area 3)"},
        {R"({"variables": [{"label":"T","area":1,"address":"0.0","count":1,"writable":1}]})",
         "project.json: variables[0] (\"T\"): writable must be true or false"},
        {R"({"variables": [{"label":"T","area":3,"address":"0","count":1,"deadband":-1}]})",
         "project.json: variables[0] (\"T\"): deadband must be a number of 0 or more"},
        {R"({"variables": [{"label":"T","area":3,"address":"0","count":1,"deadband":"1"}]})",
         "project.json: variables[0] (\"T\"): deadband must be a number of 0 or more"},
        {R"({"variables": [{"label":"T","area":1,"address":"0.0","count":1,"deadband":1}]})",
         "project.json: variables[0] (\"T\"): deadband needs a numeric value"},
        {R"({"variables": [{"label":"T","area":3,"address":"0","count":1,"type":"bool","deadband":1}]})",
         "project.json: variables[0] (\"T\"): deadband needs a numeric value"},
        {R"({"variables": [{"label":"T","area":3,"address":"0","count":1,"homeAssistant":["icon"]}]})",
         "project.json: variables[0] (\"T\"): homeAssistant must be an object"},
        {R"({"variables": [{"label":"a","area":1,"address":10,"count":1}]})",
         "project.json: variables[0] (\"a\"): address must be a text"},
        {R"({"variables": [{"label":"a","area":1,"address":"10","count":1}]})",
         "project.json: variables[0] (\"a\"): address \"10\" must be \"byte.bit\""},
        {R"({"variables": [{"label":"a","area":0,"address":"1.8","count":1}]})",
         "project.json: variables[0] (\"a\"): address \"1.8\": bit must be 0..7"},
        {R"({"variables": [{"label":"a","area":2,"address":"-1.0","count":1}]})",
         "project.json: variables[0] (\"a\"): address \"-1.0\" must be \"byte.bit\""},
        {R"({"variables": [{"label":"a","area":3,"address":"10.3","count":1}]})",
         "project.json: variables[0] (\"a\"): address \"10.3\" must be a decimal byte number"},
        {R"({"variables": [{"label":"a","area":3,"address":"21","count":1}]})",
         "project.json: variables[0] (\"a\"): address \"21\" must be an even byte number"},
        {R"({"variables": [{"label":"a","area":3,"address":"20"}]})",
         "project.json: variables[0] (\"a\"): count is missing"},
        {R"({"variables": [{"label":"a","area":3,"address":"20","count":0}]})",
         "project.json: variables[0] (\"a\"): count must be an integer of at least 1"},
        {R"({"variables": [{"label":"a","area":3,"address":"20","count":1,"station":300}]})",
         "project.json: variables[0] (\"a\"): station must be 0..247"},
        {R"({"variables": [{"label":"a","area":1,"address":"0.0","count":1},
                           {"label":"a","area":1,"address":"0.1","count":1}]})",
         "project.json: variables[1] (\"a\"): label already used by variables[0]"},
        // A key said twice in one object is refused where it is, not read as one of its values.
        {R"({"variables": [{"label":"a","area":1,"label":"b","address":"0.0","count":1}]})",
         "project.json: variables[0]: key \"label\" repeated at line 1, column 38 (first at line "
         "1, "
         "column 17)"},
        {"{\"settings\": {\"retryLimit\": 1,\n  \"retryLimit\": 5}, \"variables\": "
         "[{\"label\":\"a\",\"area\":1,\"address\":\"0.0\",\"count\":1}]}",
         "project.json: settings: key \"retryLimit\" repeated at line 2, column 3 (first at line "
         "1, column 15)"},
        {R"({"variables": [{"label":"a","area":1,"address":"0.0","count":1}],
 "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: key \"variables\" repeated at line 2, column 2 (first at line 1, column "
         "2)"},
        {R"({"variables": [{"label":"a","area":1,"address":"0.0","count":1},
  {"label":"b","area":1,"address":"0.1","count":1,"\u0063ount":2}]})",
         "project.json: variables[1]: key \"count\" repeated at line 2, column 51 (first at line "
         "2, "
         "column 41)"},
        {R"({"variables": [{"label":"äöü","area":1,"address":"0.0","area":2,"count":1}]})",
         "project.json: variables[0]: key \"area\" repeated at line 1, column 56 (first at line 1, "
         "column 31)"},
        // Numbers beyond what any field holds say so.
        {R"({"variables": [{"label":"a","area":3,"address":"20","count":1e12}]})",
         "project.json: variables[0] (\"a\"): count is too large"},
        {R"({"variables": [{"label":"a","area":3,"address":"20","count":70000}]})",
         "project.json: variables[0] (\"a\"): count 70000 is too large"},
        {R"({"variables": [{"label":"a","area":3,"address":"20","count":1,"station":4294967296}]})",
         "project.json: variables[0] (\"a\"): station is too large"},
        {R"({"variables": [{"label":"a","area":3,"address":"12345678901234","count":1}]})",
         "project.json: variables[0] (\"a\"): address \"12345678901234\" is too large"},
        {R"({"variables": [{"label":"a","area":1,"address":"12345678901.0","count":1}]})",
         "project.json: variables[0] (\"a\"): address \"12345678901.0\": the byte number is too "
         "large"},
        {R"({"settings": {"retryLimit": 1e300}, "variables": [{"label":"a","area":1,"address":"0.0","count":1}]})",
         "project.json: settings.retryLimit: is too large"},
    };
    // The checks in the loop are not fatal, so one bad row does not hide the rows after it.
    for (const Case& c : cases) {
        const QString error = parseError(c.json);
        // If parseError got an accepted text, it has already recorded that failure; an empty
        // message then fails here too, because no expected text is empty.
        EXPECT_TRUE(error.startsWith(QLatin1String(c.message)))
            << "for " << c.json << "\n got: " << error.toStdString();
    }
}

// The frames carry 16-bit data addresses; a variable whose polled bytes or words would pass the
// end of its table must be refused instead of wrapping onto other data.
TEST(HostProject, VariablesMustStayInsideTheAddressMap) {
    struct Case {
        int area;
        const char* address;
        int count;
        // The mode matters to the limit: a read that ends at the last bit of a byte takes one more
        // byte in multi-station mode, so the same variable can fit in one mode and not in the
        // other.
        bool multiStation;
        bool ok;
    };
    // The rows come in pairs on either side of the limit, where the last address read may be at
    // most 65535. Words: byte 50860 is word 25430, so 5 words end at 25434 and 40101 + 25434 =
    // 65535 fits, while a sixth gives 65536. Bits: byte 6941 of area 0 ends at bit 55535, and
    // 10001 + 55535 = 65536 is refused even for a count of 1, because the whole byte is read. For
    // 6940.7 in multi-station mode the extra byte is that same 6941.
    const Case cases[] = {
        {3, "50868", 1, false, true},   // word 25434: holding register 40101 + 25434 = 65535
        {3, "50870", 1, false, false},  // word 25435
        {3, "50860", 5, false, true},   // words 25430..25434
        {3, "50860", 6, false, false},  // words 25430..25435
        // Bit areas are read in whole bytes, so the byte of the last bit must fit entirely.
        {0, "6940.0", 8, false, true},   // bits 55520..55527 -> inputs up to 65528
        {0, "6941.0", 1, false, false},  // byte 6941 would read input 65536
        {0, "6940.7", 1, false, true},
        {0, "6940.7", 1, true, false},  // multi-station reads one byte more at a byte's end
        {1, "8190.0", 8, false, true},  // coils from 1: bits up to 65527
        {1, "8191.0", 1, false, false},
        {2, "6900.0", 8, false, true},  // inputs from 10321: bits up to 55207
        {2, "6901.0", 1, false, false},
    };
    for (const Case& c : cases) {
        // Each arg call fills the lowest-numbered marker still left, so the calls must stay in the
        // order %1 to %4. The mode is written as 1 or 0 because the file holds it as a number and
        // not as true or false.
        const QByteArray json = QStringLiteral(R"({"settings": {"multiStation": %1}, "variables": [
                {"label": "v", "area": %2, "address": "%3", "count": %4}]})")
                                    .arg(c.multiStation ? 1 : 0)
                                    .arg(c.area)
                                    .arg(QLatin1String(c.address))
                                    .arg(c.count)
                                    .toUtf8();
        // A new Project and message for each row, so that nothing from an earlier row can colour
        // the result.
        Project p;
        QString error;
        // parseError and parseOk each expect one fixed outcome, so the parser is called directly
        // here and its result compared with the row.
        EXPECT_EQ(parseProject(json, QStringLiteral("p.json"), &p, &error), c.ok)
            << "area " << c.area << " address " << c.address << " count " << c.count << ": "
            << error.toStdString();
    }
}

#if !defined(_WIN32)  // FIFOs and /dev/zero are POSIX
// A project comes from a regular file of bounded size: a FIFO or a device would block the start
// or never end.
TEST(HostProject, IsReadOnlyFromABoundedRegularFile) {
    // The directory is removed with its contents when dir goes out of scope, the FIFO and the
    // large file included.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("fifo.json"));
    // Nothing ever opens this FIFO for writing. An ordinary open for reading would wait for a
    // writer, so a loader that opened the path before looking at its kind would hang the test
    // rather than fail it. encodeName turns the path into the bytes the C call needs.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString big = dir.filePath(QStringLiteral("big.json"));
    {
        // The inner block closes the file before loadProject looks at it.
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte over the limit is the smallest size that must be refused. No JSON is ever
        // written to it, so the expected message has to come from the size and not from the
        // parser.
        ASSERT_TRUE(f.resize(host::kMaxProjectBytes + 1));
    }
    struct Case {
        QString path;
        const char* message;
    };
    // /dev/zero can be opened but never reaches an end, so reading it whole would not finish. The
    // path that does not exist has a message of its own, so that a mistyped name is not reported
    // as the wrong kind of file.
    const Case cases[] = {
        {fifo, "is not a regular file"},
        {QStringLiteral("/dev/zero"), "is not a regular file"},
        {dir.path(), "is not a regular file"},
        {big, "is too large"},
        {dir.filePath(QStringLiteral("none.json")), "no such file"},
    };
    for (const Case& c : cases) {
        Project p;
        QString error;
        EXPECT_FALSE(host::loadProject(c.path, &p, &error)) << c.path.toStdString();
        // Only the reason is looked for, anywhere in the message, so the check does not depend on
        // the random name of the temporary directory.
        EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
    }
}
#endif
