// SPDX-License-Identifier: MIT
// The repeated-key check of the project file and of JSON payloads: only keys count, never a
// string value that happens to spell one.
#include "engine/json_keys.h"
#include "engine/project_file.h"

#include <gtest/gtest.h>

namespace {

struct KeysCase {
    const char* name;
    const char* json;
    const char* repeated;  // the key found repeated; nullptr: none
    int column = 0;        // where the repeat starts (line 1)
};

void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

class RepeatedKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(RepeatedKeys, AreFoundAmongKeysOnly) {
    const KeysCase& c = GetParam();
    host::RepeatedKey found;
    ASSERT_EQ(host::findRepeatedKey(QByteArray(c.json), &found), c.repeated != nullptr)
        << c.json << " -> " << found.key.toStdString();
    if (!c.repeated) return;
    EXPECT_EQ(found.key.toStdString(), c.repeated);
    EXPECT_EQ(found.line, 1);
    EXPECT_EQ(found.column, c.column);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RepeatedKeys,
    ::testing::Values(KeysCase{"ValueSpellsItsOwnKey", R"({"a":"a"})", nullptr},
                      KeysCase{"ValueSpellsALaterKey", R"({"a":"b","b":1})", nullptr},
                      KeysCase{"EscapedValueSpellsALaterKey", R"({"a":"\u0062","b":1})", nullptr},
                      KeysCase{"NestedValueSpellsAnOuterKey", R"({"a":{"x":"b"},"b":1})", nullptr},
                      KeysCase{"ArrayOfKeyNames", R"({"a":["b","b"],"b":2})", nullptr},
                      // The check still finds the key itself said twice after such values.
                      KeysCase{"KeyRepeatedAfterAValueThatSpellsIt", R"({"a":"b","b":1,"b":2})",
                               "b", 16}),
    [](const ::testing::TestParamInfo<KeysCase>& i) { return std::string(i.param.name); });

// A label that spells a key of the same variable is a label like any other.
TEST(ProjectFile, LabelsThatSpellKeysAreLabelsLikeAnyOther) {
    const QByteArray json =
        R"({"variables": [{"label": "area", "area": 3, "address": "0", "count": 1},
                          {"label": "count", "area": 3, "address": "2", "count": 1}]})";
    host::Project p;
    QString error;
    const bool read = host::parseProject(json, QStringLiteral("p.json"), &p, &error);
    ASSERT_TRUE(read) << error.toStdString();
    ASSERT_EQ(p.variables.size(), 2);
    EXPECT_EQ(p.variables[0].label, QStringLiteral("area"));
    EXPECT_EQ(p.variables[1].label, QStringLiteral("count"));
}

}  // namespace
