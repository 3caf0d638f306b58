// SPDX-License-Identifier: MIT
// The one write admission: every front end gets the same checks in the same order and the same
// words; the same text gives the same write whether it comes as --write LABEL=TEXT or as the
// payload of PREFIX/LABEL/set; a front end holds a bounded number of writes at a time; and the
// queue takes nothing the admission did not admit.
#include "cli/write_option.h"
#include "engine/project_file.h"
#include "engine/write_queue.h"
#include "mqtt/mqtt_payload.h"

#include <gtest/gtest.h>

namespace {

using host::FrontEnd;
using host::Refusal;
using host::WriteAdmission;
using host::WriteAnswer;

// EXPECT_TRUE records a parse failure but does not stop the caller, so the test goes on with
// whatever parseProject left in the project. ASSERT_TRUE cannot be used here, because it needs a
// function that returns void.
host::Project projectOf(const QByteArray& json) {
    host::Project p;
    QString error;
    EXPECT_TRUE(host::parseProject(json, QStringLiteral("p.json"), &p, &error))
        << error.toStdString();
    return p;
}

// ---- the same text, by --write and by /set --------------------------------------------------

struct Row {
    const char* label;
    const char* text;
    // True: both ways must admit the text. False: both must refuse it, and for the same reason.
    bool written;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a failing case is printed as the raw bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.label << " <- '" << r.text << "'"; }

class WriteAdmissionBothWays : public testing::TestWithParam<Row> {
protected:
    // Every variable is marked writable because the broker's admission refuses one that is not; a
    // row would then fail for the flag instead of for its text.
    static host::Project project() {
        return projectOf(R"({"variables": [
            {"label": "Reg", "area": 3, "address": "0", "count": 2, "writable": true},
            {"label": "Coil", "area": 1, "address": "0.0", "count": 1, "writable": true},
            {"label": "Flow", "area": 3, "address": "10", "count": 2, "type": "float32",
             "writable": true},
            {"label": "Temp", "area": 3, "address": "12", "count": 1, "type": "int16",
             "scale": 0.1, "writable": true},
            {"label": "Valve", "area": 1, "address": "1.0", "count": 1, "type": "bool",
             "writable": true}]})");
    }
};

// Each way is checked against the row's own expectation before the two are compared, so two ways
// that are wrong in the same manner still fail.
TEST_P(WriteAdmissionBothWays, GiveTheSameWriteOrTheSameRefusal) {
    const Row& r = GetParam();
    const host::Project p = project();
    const QString label = QLatin1String(r.label);
    const QString text = QString::fromUtf8(r.text);

    WriteAnswer byOption;
    QString optionError;
    const bool optionOk =
        host::parseWrite(label + QLatin1Char('=') + text, p, &byOption, &optionError);

    // writesOn is left at its default, which has to let broker writes through: the rows marked
    // true expect an admitted write.
    const WriteAdmission mqtt(p, FrontEnd::Mqtt);
    const QByteArray payload = text.toUtf8();
    // The admission finds the variable by its label and hands it to the callback, which turns the
    // payload into values or gives the reason why not. That way the payload is parsed for the
    // right variable, while the checks stay in admit.
    const WriteAnswer bySet = mqtt.admit(
        label, [&payload](const host::ProjectVariable& v, QVector<host::EngValue>* out,
                          QString* why) { return host::parseSetPayload(v, payload, out, why); });

    EXPECT_EQ(optionOk, r.written) << optionError.toStdString();
    EXPECT_EQ(bySet.ok(), r.written) << bySet.reason().toStdString();
    // The request is read only when both ways admitted the text. If just one did, the else branch
    // runs and its reason checks add to the failure.
    if (optionOk && bySet.ok()) {
        EXPECT_EQ(byOption.request().variable, bySet.request().variable);
        EXPECT_EQ(byOption.request().values, bySet.request().values);
        // Compared as hex text so that a difference can be read in the failure output. For Temp,
        // "-12.3" at scale 0.1 is the raw value -123, and both ways must encode it alike.
        EXPECT_EQ(byOption.request().bytes.toHex().toStdString(),
                  bySet.request().bytes.toHex().toStdString());
    } else {
        // The same reason; --write only adds its own wording in front.
        EXPECT_FALSE(bySet.reason().isEmpty());
        // Every string ends with the empty string, so this comparison means something only
        // together with the check above that the reason is not empty.
        EXPECT_TRUE(optionError.endsWith(bySet.reason()))
            << optionError.toStdString() << " | " << bySet.reason().toStdString();
    }
}

// The rows sit at the edges of each type. Reg has two registers: "1,5" fills both, "1" gives fewer
// values than it holds and is still taken, "1,2,3" is one too many. Temp's "3276.8" is raw 32768,
// one past the int16 maximum of 32767. Flow's "1e39" is beyond the largest float32, about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Texts, WriteAdmissionBothWays,
    testing::ValuesIn(std::vector<Row>{
        {"Reg", "1", true},       {"Reg", "1.0", true},      {"Reg", "1e2", true},
        {"Reg", "-0", true},      {"Reg", "true", false},    {"Reg", "0x10", true},
        {"Reg", "1,5", true},     {"Reg", " 7 ", true},      {"Reg", "1.5", false},
        {"Reg", "70000", false},  {"Reg", "1,2,3", false},   {"Reg", "abc", false},
        {"Coil", "1", true},      {"Coil", "1.0", true},     {"Coil", "1e2", false},
        {"Coil", "-0", true},     {"Coil", "true", true},    {"Coil", "0x10", false},
        {"Coil", "1,5", false},   {"Coil", " 7 ", false},    {"Coil", " 1 ", true},
        {"Flow", "1234.5", true}, {"Flow", "1e39", false},   {"Flow", "-0", true},
        {"Temp", "-12.3", true},  {"Temp", "3276.8", false}, {"Valve", "true", true},
        {"Valve", "2", false},    {"Valve", "0x1", true},    {"Temp", "1,5", false},
    }));

// ---- every front end, one order of checks, one text -----------------------------------------

struct Gate {
    // Also the name of the generated test, so it must be unique among the rows and made of letters
    // and digits, as GoogleTest requires of parameter names.
    const char* name;
    FrontEnd frontEnd;
    // The front end's own write switch. The command line is admitted even with it false.
    bool writesOn;
    int writeMode;
    const char* label;
    const char* value;
    Refusal refusal;     // None: admitted
    const char* reason;  // in the refusal's text; admitted: in the image-only note, or ""
};

void PrintTo(const Gate& g, std::ostream* os) { *os << g.name; }

class WriteAdmissionGates : public testing::TestWithParam<Gate> {};

// Rows that fail several checks at once pin the order. "Nope" with writes off and writeMode 1 must
// be reported as unknown; "Locked" with writes off, as writes off; the value "x" under writeMode
// 1, as image only.
TEST_P(WriteAdmissionGates, DecideEveryFrontEndsWritesAlike) {
    const Gate& g = GetParam();
    const host::Project p = projectOf(QStringLiteral(R"({"settings": {"writeMode": %1},
        "variables": [
        {"label": "Locked", "area": 3, "address": "0", "count": 1},
        {"label": "Set", "area": 3, "address": "2", "count": 1, "writable": true},
        {"label": "Door", "area": 0, "address": "0.0", "count": 1, "writable": true}]})")
                                          .arg(g.writeMode)
                                          .toUtf8());
    const WriteAdmission admission(p, g.frontEnd, g.writesOn);
    const WriteAnswer a = admission.admit(QLatin1String(g.label), QLatin1String(g.value));
    EXPECT_EQ(a.refusal(), g.refusal) << a.reason().toStdString();
    EXPECT_EQ(a.ok(), g.refusal == Refusal::None);
    // An admitted write can carry a note too: under writeMode 1 the command line is let through,
    // but told that nothing goes to the PLC. A row whose reason is "" leaves the text unchecked,
    // since any text contains the empty string.
    const QString text = a.ok() ? a.request().imageOnly : a.reason();
    EXPECT_TRUE(text.contains(QLatin1String(g.reason))) << text.toStdString();
    if (!a.ok()) {
        // A refusal can be read as a WriteResult as well, the type a listener is given at the end
        // of a write, and both forms must carry the same reason.
        EXPECT_EQ(a.result().outcome, host::WriteOutcome::Refused);
        EXPECT_EQ(a.result().reason, a.reason());
    }
    // What the front end shows agrees with what it takes.
    const int index = p.indexOf(QLatin1String(g.label));
    // writable() is compared only with the switch on and writeMode 2, where the variable alone
    // decides. A bad value does not count against it: "Set" with 70000 is refused, yet the
    // variable stays writable.
    if (index >= 0 && g.writesOn && g.writeMode == 2) {
        EXPECT_EQ(admission.writable(index), g.refusal != Refusal::NotWritable);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteAdmissionGates,
    testing::ValuesIn(std::vector<Gate>{
        {"BrokerWritesAWritableVariable", FrontEnd::Mqtt, true, 2, "Set", "5", Refusal::None, ""},
        {"UnknownFirst", FrontEnd::Mqtt, false, 1, "Nope", "5", Refusal::UnknownVariable,
         "no variable \"Nope\" in the project"},
        {"BrokerSwitchBeforeWritable", FrontEnd::Mqtt, false, 2, "Locked", "5", Refusal::WritesOff,
         "writes from the broker are off (--mqtt-writes off)"},
        {"SparkplugSwitch", FrontEnd::Sparkplug, false, 2, "Set", "5", Refusal::WritesOff,
         "writes from the broker are off (--mqtt-writes off)"},
        {"PageSwitch", FrontEnd::Page, false, 2, "Set", "5", Refusal::WritesOff,
         "writes from the page are off (--http-writes off)"},
        {"BrokerNotWritable", FrontEnd::Mqtt, true, 2, "Locked", "5", Refusal::NotWritable,
         "\"Locked\" is not writable in the project"},
        {"SparkplugNotWritable", FrontEnd::Sparkplug, true, 2, "Locked", "5", Refusal::NotWritable,
         "\"Locked\" is not writable in the project"},
        {"PageNotWritable", FrontEnd::Page, true, 2, "Locked", "5", Refusal::NotWritable,
         "\"Locked\" is not writable in the project"},
        {"CommandLineWritesAnyVariable", FrontEnd::CommandLine, false, 2, "Locked", "5",
         Refusal::None, ""},
        {"AreaZero", FrontEnd::Page, true, 2, "Door", "1", Refusal::NotWritable,
         "area 0 (discrete inputs)"},
        {"AreaZeroFromTheCommandLine", FrontEnd::CommandLine, true, 2, "Door", "1",
         Refusal::NotWritable, "area 0 (discrete inputs)"},
        {"BrokerUnderWriteMode1", FrontEnd::Mqtt, true, 1, "Set", "5", Refusal::ImageOnly,
         "the project's writeMode is 1: writes change the local image only"},
        {"PageUnderWriteMode1", FrontEnd::Page, true, 1, "Set", "5", Refusal::ImageOnly,
         "writeMode is 1"},
        {"SparkplugUnderWriteMode0", FrontEnd::Sparkplug, true, 0, "Set", "5", Refusal::ImageOnly,
         "writeMode is 0"},
        {"CommandLineUnderWriteMode1ChangesTheImage", FrontEnd::CommandLine, true, 1, "Set", "5",
         Refusal::None, "--write changes the local image only and sends nothing to the PLC"},
        {"ImageOnlyBeforeTheValue", FrontEnd::Mqtt, true, 1, "Set", "x", Refusal::ImageOnly,
         "writeMode is 1"},
        {"Value", FrontEnd::Page, true, 2, "Set", "70000", Refusal::BadValue,
         "70000 does not fit a 16-bit register"},
    }),
    [](const testing::TestParamInfo<Gate>& i) { return std::string(i.param.name); });

// ---- what a front end may hold, and what the queue takes ------------------------------------

struct Outcomes : host::WriteListener {
    int ended = 0;
    void writeEnded(quint64, const host::WriteRequest&, const host::WriteResult&) override {
        ++ended;
    }
};

// With a limit of N, the steps go: N-1 writes held, a batch of two refused because it would make
// N+1, one more taken to reach N, the next refused, one ended to get back to N-1, and one taken
// again.
TEST(WriteAdmissionBound, AFrontEndHoldsAtMostItsWritesAndABatchGoesWholeOrNot) {
    const host::Project p = projectOf(R"({"variables": [
        {"label": "Set", "area": 3, "address": "2", "count": 1, "writable": true}]})");
    host::WriteQueue queue;
    Outcomes outcomes;
    WriteAdmission broker(p, FrontEnd::Mqtt);
    // submit is given neither queue nor listener, so both are attached before the first write.
    // They are passed by address and declared ahead of the broker, so they outlive it.
    broker.attach(&queue, &outcomes);
    const WriteAnswer write = broker.admit(QStringLiteral("Set"), QStringLiteral("1"));
    ASSERT_TRUE(write.ok());
    // The counts below are all derived from the limit, so the test holds if the limit is changed.
    const int most = WriteAdmission::kMaxPendingWrites;
    WriteAnswer refusal;
    // An id of 0 means refused. The loop asserts because the later counts rely on exactly N-1
    // places being taken; the same answer may be submitted again and takes a new place each time.
    for (int i = 0; i < most - 1; ++i) ASSERT_NE(broker.submit(write, &refusal), 0u);
    // One place left: a command of two metrics is refused whole, and nothing of it queued.
    QVector<quint64> ids;
    EXPECT_FALSE(broker.submit(QVector<WriteAnswer>{write, write}, &ids, &refusal));
    EXPECT_EQ(refusal.refusal(), Refusal::Busy);
    EXPECT_TRUE(ids.isEmpty());
    EXPECT_EQ(broker.pending(), most - 1);
    // The last place is taken, then the next write is refused, with the reason.
    EXPECT_NE(broker.submit(write, &refusal), 0u);
    EXPECT_EQ(broker.submit(write, &refusal), 0u);
    EXPECT_EQ(refusal.refusal(), Refusal::Busy);
    EXPECT_TRUE(refusal.reason().contains(
        QStringLiteral("%1 writes from the broker are waiting for the PLC already").arg(most)))
        << refusal.reason().toStdString();
    // An outcome frees a place: told through the listener the write was queued with.
    host::QueuedWrite taken;
    ASSERT_TRUE(queue.take(true, &taken));
    // This one call must have two effects: the attached listener hears of the outcome, and the
    // broker's pending count falls by one.
    taken.listener->writeEnded(taken.id, taken.request, host::WriteResult());
    EXPECT_EQ(outcomes.ended, 1);
    EXPECT_EQ(broker.pending(), most - 1);
    EXPECT_NE(broker.submit(write, &refusal), 0u);

    // The queue takes nothing the admission did not admit.
    EXPECT_EQ(queue.submit(WriteAnswer()), 0u);
    // The refused answer goes straight to the queue, past the broker's own submit, so the 0 is the
    // queue's decision.
    EXPECT_EQ(queue.submit(broker.admit(QStringLiteral("Set"), QStringLiteral("x"))), 0u);
}

}  // namespace
