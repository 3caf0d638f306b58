// SPDX-License-Identifier: MIT
// The one way in for writes: the same text gives the same write, or the same refusal, whether it
// comes as --write LABEL=TEXT or as the payload of PREFIX/LABEL/set.
#include "cli/write_option.h"
#include "engine/project_file.h"
#include "mqtt/mqtt_payload.h"

#include <gtest/gtest.h>

namespace {

struct Row {
    const char* label;
    const char* text;
    bool written;
};

// Must stay in Row's namespace, where GoogleTest looks for it; it makes a failing case show its
// label and text.
void PrintTo(const Row& r, std::ostream* os) { *os << r.label << " <- '" << r.text << "'"; }

class WriteIntakeBothWays : public testing::TestWithParam<Row> {
protected:
    // No variable is marked writable, yet the rows marked true expect a write: neither way tested
    // here depends on that flag.
    static host::Project project() {
        host::Project p;
        QString error;
        EXPECT_TRUE(host::parseProject(R"({"variables": [
            {"label": "Reg", "area": 3, "address": "0", "count": 2},
            {"label": "Coil", "area": 1, "address": "0.0", "count": 1},
            {"label": "Flow", "area": 3, "address": "10", "count": 2, "type": "float32"},
            {"label": "Temp", "area": 3, "address": "12", "count": 1, "type": "int16", "scale": 0.1},
            {"label": "Valve", "area": 1, "address": "1.0", "count": 1, "type": "bool"}]})",
                                       QStringLiteral("p.json"), &p, &error))
            << error.toStdString();
        return p;
    }
};

TEST_P(WriteIntakeBothWays, GiveTheSameWriteOrTheSameRefusal) {
    const Row& r = GetParam();
    // The labels in the rows must all exist in this project, because the result of indexOf is used
    // below as an index without a check.
    const host::Project p = project();
    const QString label = QLatin1String(r.label);
    const QString text = QString::fromUtf8(r.text);

    host::WriteRequest byOption;
    QString optionError;
    const bool optionOk =
        host::parseWrite(label + QLatin1Char('=') + text, p, &byOption, &optionError);

    QVector<host::EngValue> values;
    QString setError;
    host::WriteAnswer bySet;
    // The payload takes two steps: parseSetPayload turns the text into values for this variable,
    // then intakeWrite makes the write from them. Either step can refuse.
    const bool parsed =
        host::parseSetPayload(p.variables[p.indexOf(label)], text.toUtf8(), &values, &setError);
    // When parsing fails, setError keeps the parser's reason; otherwise it takes the intake's
    // refusal. One string then holds the reason whichever step refused.
    if (parsed) {
        bySet = host::intakeWrite(p, label, values);
        setError = bySet.refusal;
    }
    // After a failed parse bySet is only default-constructed, so parsed has to be tested before
    // its ok() counts.
    const bool setOk = parsed && bySet.ok();

    EXPECT_EQ(optionOk, r.written) << optionError.toStdString();
    EXPECT_EQ(setOk, r.written) << setError.toStdString();
    if (optionOk && setOk) {
        EXPECT_EQ(byOption.variable, bySet.request.variable);
        EXPECT_EQ(byOption.values, bySet.request.values);
        EXPECT_EQ(byOption.bytes.toHex().toStdString(), bySet.request.bytes.toHex().toStdString());
    } else {
        // The same reason; --write only adds its own wording in front.
        EXPECT_FALSE(setError.isEmpty());
        // Matching the end allows for the option's own words in front. An empty setError would
        // match anything, which the check above rules out.
        EXPECT_TRUE(optionError.endsWith(setError))
            << optionError.toStdString() << " | " << setError.toStdString();
    }
}

// The same text can differ by type: "1e2" is 100, fine for the registers of Reg but no bit for
// Coil, and "true" is the reverse. "1,5" is two values, never a decimal comma, so Temp with its
// single register refuses it.
INSTANTIATE_TEST_SUITE_P(
    Texts, WriteIntakeBothWays,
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

}  // namespace
