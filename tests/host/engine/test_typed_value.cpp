// SPDX-License-Identifier: MIT
// Typed values: decoding the driver's image bytes (registers low byte first) into engineering
// values for every type and word order, encoding them back for writes, and the refusals.
#include "engine/typed_value.h"
#include "engine/value_json.h"
#include "engine/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

using host::EngValue;
using host::ValueFormat;
using host::ValueType;
using host::WordOrder;

namespace {

// Register values as GetRegisterData hands them over: each register low byte first.
QByteArray image(std::initializer_list<unsigned> registers) {
    // Appends two bytes per register, low byte first whatever the host's own byte order:
    // image({0x449A}) gives 9A 44. The tests can then list registers as plain numbers and leave
    // word order to the codec.
    QByteArray b;
    for (unsigned r : registers) {
        b.append(static_cast<char>(r & 0xFF));
        b.append(static_cast<char>((r >> 8) & 0xFF));
    }
    return b;
}

// Builds a ValueFormat from the parts a case cares about. The defaults (ABCD, scale 1, offset 0)
// leave a number unconverted, so a case names an order or a scale only when that is what it tests.
ValueFormat format(ValueType type, WordOrder order = WordOrder::ABCD, double scale = 1,
                   double offset = 0) {
    ValueFormat f;
    f.type = type;
    f.wordOrder = order;
    // Only an order other than ABCD counts as given. That keeps format(ValueType::Int16) valid on
    // one register, where checkFormat refuses a given order. A test that needs ABCD to count as
    // given has to set the flag itself.
    f.wordOrderGiven = order != WordOrder::ABCD;
    f.scale = scale;
    f.offset = offset;
    return f;
}

// appendJson adds to the end of its buffer, so each call starts from an empty one and returns the
// text of this value alone.
std::string json(const host::TypedValue& v) {
    QByteArray out;
    host::appendJson(&out, v);
    return out.toStdString();
}

// Both sides of a comparison go through this, so a mismatch prints as readable byte pairs such as
// "9a 44 00 50" rather than as raw bytes with zeros among them.
std::string hex(const QByteArray& b) { return b.toHex(' ').toStdString(); }

// One value in both of its forms. The json text serves as expected output and, once stripped, as
// input, so it must be spelled exactly as appendJson writes it: no space after a comma, and no
// escapes in a string, since the test does not undo them.
struct CodecCase {
    const char* name;
    // The order says how the value's bytes lie in the registers. For 1234.5, bytes 44 9A 50 00,
    // ABCD is 449A 5000, CDAB swaps the words to 5000 449A, BADC swaps the bytes in each register
    // to 9A44 0050, and DCBA does both, 0050 9A44. With four registers CDAB reverses all four:
    // int64 -2 starts with FFFE.
    ValueFormat format;
    int count;         // registers
    QByteArray image;  // as the driver holds it
    const char* json;  // the engineering value
};

// Each case decodes `image` to `json`, and encoding the value parsed from `json` gives `image`
// back: both directions against the same known register values.
class TypedCodec : public ::testing::TestWithParam<CodecCase> {};

// The two directions meet only through the case's json and image, not through each other's result.
// A mistake made alike in decoding and encoding would therefore still show, where a plain round
// trip would cancel it out.
TEST_P(TypedCodec, DecodesAndEncodesTheKnownRegisters) {
    const CodecCase& c = GetParam();
    // Asserted first, so a case whose type and register count do not go together stops here with
    // the reason instead of as a confusing value mismatch further down. The 3 is the register area
    // used throughout this test.
    ASSERT_TRUE(host::checkFormat(c.format, 3, c.count).isEmpty())
        << host::checkFormat(c.format, 3, c.count).toStdString();
    const host::TypedValue v = host::decodeValue(c.format, 3, c.count, c.image);
    // Compared as text, which pins the digits too: the float32 3DCC CCCD has to come out as 0.1,
    // not as the longer decimal its stored value has when widened to double.
    EXPECT_EQ(json(v), c.json);

    // parseValueText takes what a user types, not JSON, so the wrapping comes off first:
    // "[1,-1,-32768]" becomes 1,-1,-32768 and "\"OK\"" becomes OK. Each step drops the first and
    // the last character.
    QString text = QString::fromLatin1(c.json);
    if (text.startsWith(QLatin1Char('['))) text = text.mid(1, text.size() - 2);
    if (c.format.type == ValueType::String) text = text.mid(1, text.size() - 2);
    QVector<EngValue> values;
    QString error;
    ASSERT_TRUE(host::parseValueText(c.format, 3, text, &values, &error)) << error.toStdString();
    QByteArray encoded;
    ASSERT_TRUE(host::encodeValues(c.format, 3, c.count, values, &encoded, &error))
        << error.toStdString();
    // The whole image has to match, padding included: "OK" in three registers gives 4b 4f 00 00 00
    // 00.
    EXPECT_EQ(hex(encoded), hex(c.image));
}

// float32 1234.5 is 0x449A5000; int32 -123456 is 0xFFFE1DC0; uint32 305419896 is 0x12345678;
// int64 -2 is 0xFFFF FFFF FFFF FFFE; float64 -2.5 is 0xC004 0000 0000 0000.
const CodecCase kCodecCases[] = {
    {"int16", format(ValueType::Int16), 1, image({0xFF85}), "-123"},
    {"uint16", format(ValueType::UInt16), 1, image({0xFF85}), "65413"},
    {"int16_array", format(ValueType::Int16), 3, image({0x0001, 0xFFFF, 0x8000}), "[1,-1,-32768]"},
    {"bool_registers", format(ValueType::Bool), 2, image({0x0000, 0x0001}), "[false,true]"},
    {"float32_ABCD", format(ValueType::Float32), 2, image({0x449A, 0x5000}), "1234.5"},
    {"float32_CDAB", format(ValueType::Float32, WordOrder::CDAB), 2, image({0x5000, 0x449A}),
     "1234.5"},
    {"float32_BADC", format(ValueType::Float32, WordOrder::BADC), 2, image({0x9A44, 0x0050}),
     "1234.5"},
    {"float32_DCBA", format(ValueType::Float32, WordOrder::DCBA), 2, image({0x0050, 0x9A44}),
     "1234.5"},
    {"float32_shortest", format(ValueType::Float32), 2, image({0x3DCC, 0xCCCD}), "0.1"},
    {"int32_ABCD", format(ValueType::Int32), 2, image({0xFFFE, 0x1DC0}), "-123456"},
    {"int32_CDAB", format(ValueType::Int32, WordOrder::CDAB), 2, image({0x1DC0, 0xFFFE}),
     "-123456"},
    {"int32_BADC", format(ValueType::Int32, WordOrder::BADC), 2, image({0xFEFF, 0xC01D}),
     "-123456"},
    {"int32_DCBA", format(ValueType::Int32, WordOrder::DCBA), 2, image({0xC01D, 0xFEFF}),
     "-123456"},
    {"uint32_array", format(ValueType::UInt32), 4, image({0x1234, 0x5678, 0xFFFF, 0xFFFF}),
     "[305419896,4294967295]"},
    {"int64_ABCD", format(ValueType::Int64), 4, image({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}), "-2"},
    {"int64_CDAB", format(ValueType::Int64, WordOrder::CDAB), 4,
     image({0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}), "-2"},
    {"uint64_DCBA", format(ValueType::UInt64, WordOrder::DCBA), 4,
     image({0x0807, 0x0605, 0x0403, 0x0201}), "72623859790382856"},
    {"uint64_max", format(ValueType::UInt64), 4, image({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}),
     "18446744073709551615"},
    {"float64_ABCD", format(ValueType::Float64), 4, image({0xC004, 0, 0, 0}), "-2.5"},
    {"float64_BADC", format(ValueType::Float64, WordOrder::BADC), 4, image({0x04C0, 0, 0, 0}),
     "-2.5"},
    {"scaled_int16", format(ValueType::Int16, WordOrder::ABCD, 0.1), 1, image({0xFF85}), "-12.3"},
    {"scaled_uint16_offset", format(ValueType::UInt16, WordOrder::ABCD, 0.5, -40), 2,
     image({0, 130}), "[-40,25]"},
    {"scaled_int32", format(ValueType::Int32, WordOrder::CDAB, 0.001), 2, image({0x1DC0, 0xFFFE}),
     "-123.456"},
    {"string_ABCD", format(ValueType::String), 3, image({0x5055, 0x4D50, 0x2D31}), "\"PUMP-1\""},
    {"string_BADC", format(ValueType::String, WordOrder::BADC), 3, image({0x5550, 0x504D, 0x312D}),
     "\"PUMP-1\""},
    {"string_nul_padded", format(ValueType::String), 3, image({0x4F4B, 0, 0}), "\"OK\""},
    {"string_odd_length", format(ValueType::String), 2, image({0x4142, 0x4300}), "\"ABC\""},
};

INSTANTIATE_TEST_SUITE_P(Types, TypedCodec, ::testing::ValuesIn(kCodecCases),
                         [](const ::testing::TestParamInfo<CodecCase>& i) {
                             // The case name becomes part of the test name, so names must be
                             // unique and made of letters, digits and underscores, as GoogleTest
                             // requires.
                             return std::string(i.param.name);
                         });

// In the short image the single byte 01 is the low byte of the first register. In ABCD order that
// register is the high word, so the value is 0x00010000, or 65536.
TEST(TypedValue, RawAndBitVariablesKeepTheirFormAndMissingBytesReadAsZero) {
    // A default-constructed format is the raw one: registers are shown as unsigned 16-bit numbers,
    // 0xBEEF as 48879.
    const ValueFormat raw;
    // Two elements give a JSON array; the same register read with count 1 gives a bare number.
    EXPECT_EQ(json(host::decodeValue(raw, 3, 2, image({0xBEEF, 7}))), "[48879,7]");
    EXPECT_EQ(json(host::decodeValue(raw, 3, 1, image({0xBEEF}))), "48879");
    // In area 1 each element takes one byte of the image. The length 3 is passed because the data
    // holds a zero byte, at which a QByteArray built from the literal alone would end.
    EXPECT_EQ(json(host::decodeValue(raw, 1, 3, QByteArray("\x01\x00\x01", 3))), "[1,0,1]");
    EXPECT_EQ(json(host::decodeValue(format(ValueType::Bool), 2, 2, QByteArray("\x00\x01", 2))),
              "[false,true]");
    // Any register other than 0 is true.
    EXPECT_EQ(json(host::decodeValue(format(ValueType::Bool), 3, 1, image({0x0100}))), "true");
    // A short image (the driver gave fewer bytes) decodes the missing bytes as 0: here the low
    // byte of the high word only.
    EXPECT_EQ(json(host::decodeValue(format(ValueType::UInt32), 3, 2, QByteArray("\x01", 1))),
              "65536");
}

TEST(TypedValue, SpecialFloatsAndNonAsciiTextAreShownAsWhatTheyAre) {
    // 0x7FC00000 has every exponent bit set and a non-zero fraction, which makes it a NaN. With a
    // zero fraction, as in 0xFF800000 below, it is an infinity, here negative.
    const QByteArray nan = image({0x7FC0, 0});
    const host::TypedValue v = host::decodeValue(format(ValueType::Float32), 3, 2, nan);
    EXPECT_EQ(json(v), "null");  // JSON has no NaN
    // The display text is a separate path from JSON and can name the value that JSON has to give
    // as null.
    EXPECT_EQ(host::displayValue(v).toStdString(), "nan");
    EXPECT_EQ(
        host::displayValue(host::decodeValue(format(ValueType::Float32), 3, 2, image({0xFF80, 0})))
            .toStdString(),
        "-inf");
    // A byte that is no ASCII character is not guessed at; quotes and controls are escaped.
    const host::TypedValue s =
        host::decodeValue(format(ValueType::String), 3, 2, image({0x41E9, 0x220A}));
    // The registers hold 41 E9 22 0A in reading order: A, a byte outside ASCII, a quote and a
    // newline. E9 turns into U+FFFD, written in UTF-8 as EF BF BD, so the output stays valid JSON
    // text.
    EXPECT_EQ(json(s), "\"A\xEF\xBF\xBD\\\"\\n\"");
}

// A write undoes the scaling as (value - offset) / scale: 25 with scale 0.5 and offset -40 is 65 /
// 0.5 = 130, and 2470 with scale 2 and offset 1 is 1234.5. Factors such as 0.1 have no exact
// binary form, yet 12.3 must still end at exactly 123.
TEST(TypedValue, WritesOfScaledValuesAreConvertedBackExactly) {
    struct Case {
        ValueFormat format;
        const char* text;
        QByteArray image;
    };
    // Besides scaling, the cases fix which spellings are accepted: hexadecimal, a whole number
    // written as 12.0, and true or 0 for a bool. A raw register also takes -1 and stores it as
    // 0xFFFF.
    const Case cases[] = {
        {format(ValueType::Int16, WordOrder::ABCD, 0.1), "12.3", image({123})},
        {format(ValueType::Int16, WordOrder::ABCD, 0.1), "-3276.8", image({0x8000})},
        {format(ValueType::UInt16, WordOrder::ABCD, 0.5, -40), "25", image({130})},
        {format(ValueType::Int32, WordOrder::CDAB, 0.001), "-123.456", image({0x1DC0, 0xFFFE})},
        {format(ValueType::Float32, WordOrder::ABCD, 2, 1), "2470", image({0x449A, 0x5000})},
        {format(ValueType::Int16), "0x7FFF", image({0x7FFF})},
        {format(ValueType::Int16), "12.0", image({12})},
        {format(ValueType::Int64), "-9223372036854775808", image({0x8000, 0, 0, 0})},
        {format(ValueType::Bool), "true", image({1})},
        {format(ValueType::Bool), "0", image({0})},
        {ValueFormat(), "-1", image({0xFFFF})},
        // IEEE 754 keeps the sign of zero; the integer types have one zero.
        {format(ValueType::Float32), "-0", image({0x8000, 0})},
        {format(ValueType::Float32), "-0.0", image({0x8000, 0})},
        {format(ValueType::Float64, WordOrder::CDAB), "-0", image({0, 0, 0, 0x8000})},
        {format(ValueType::Float32, WordOrder::ABCD, 2), "-0", image({0x8000, 0})},
        {format(ValueType::Float32), "0", image({0, 0})},
        {format(ValueType::Int16), "-0", image({0})},
        {format(ValueType::UInt16, WordOrder::ABCD, 0.1), "-0", image({0})},
        {ValueFormat(), "-0", image({0})},
    };
    for (const Case& c : cases) {
        // Each case writes exactly one element, so the count follows from the type: 1 for int16
        // and raw, 2 for float32, 4 for int64.
        const int count = host::registersPerElement(c.format.type);
        QVector<EngValue> values;
        QString error;
        QByteArray out;
        ASSERT_TRUE(host::parseValueText(c.format, 3, QLatin1String(c.text), &values, &error))
            << c.text;
        ASSERT_TRUE(host::encodeValues(c.format, 3, count, values, &out, &error))
            << c.text << ": " << error.toStdString();
        EXPECT_EQ(hex(out), hex(c.image)) << c.text;
    }
}

// A refusal may come from parsing the text or from encoding the parsed values. The table does not
// say which; a case only asks that one of the two refuses and that the message holds the given
// part.
TEST(TypedValue, WritesThatDoNotFitAreRefusedWithTheReason) {
    struct Case {
        ValueFormat format;
        int area;
        int count;
        const char* text;
        const char* reason;  // a part of the message
    };
    // The limits are tried one step beyond: 3276.8 at scale 0.1 is raw 32768, one more than int16
    // holds, though -3276.8 fits. 12.34 is raw 123.4, which is not whole, and the message offers
    // 12.3, the value of raw 123.
    const Case cases[] = {
        {format(ValueType::Int16), 3, 1, "32768", "32768 does not fit int16 (-32768..32767)"},
        {format(ValueType::UInt16), 3, 1, "-1", "-1 does not fit uint16 (0..65535)"},
        {format(ValueType::UInt32), 3, 2, "4294967296", "does not fit uint32"},
        {format(ValueType::Int64), 3, 4, "9223372036854775808", "does not fit int64"},
        {format(ValueType::UInt64), 3, 4, "18446744073709551616", "is too large"},
        {format(ValueType::Int16), 3, 1, "1.5", "1.5 is not a whole number, as int16 needs"},
        {format(ValueType::Int16, WordOrder::ABCD, 0.1), 3, 1, "3276.8",
         "3276.8 gives the raw value 32768, which does not fit int16"},
        {format(ValueType::Int16, WordOrder::ABCD, 0.1), 3, 1, "12.34",
         "nearest value int16 can take is 12.3"},
        {format(ValueType::Float32), 3, 2, "1e39", "does not fit float32"},
        {format(ValueType::Int16), 3, 1, "true", "true is not a number"},
        {format(ValueType::Int16), 3, 1, "abc", "\"abc\" is not a number"},
        {format(ValueType::Float64), 3, 4, "nan", "\"nan\" is not a number"},
        {format(ValueType::Int16), 3, 1, "+5", "\"+5\" is not a number"},
        {format(ValueType::Int16), 3, 2, "1,2,3", "3 values for a variable of 2"},
        {format(ValueType::Bool), 1, 1, "2", "2 is not a bit value"},
        {format(ValueType::String), 3, 2, "ABCDE",
         "a text of 5 characters does not fit 2 registers (4 characters)"},
        {format(ValueType::String), 3, 2, "\xC3\xA9t\xC3\xA9", "ASCII characters only"},
        {ValueFormat(), 3, 1, "70000", "70000 does not fit a 16-bit register"},
    };
    for (const Case& c : cases) {
        QVector<EngValue> values;
        QString error;
        // Filled beforehand so that a partial write would show: a refused encode must leave the
        // caller's buffer as it was.
        QByteArray out("untouched");
        // Read as UTF-8 because one case holds accented letters. As Latin-1 each of them would
        // become two characters.
        const bool parsed =
            host::parseValueText(c.format, c.area, QString::fromUtf8(c.text), &values, &error);
        if (parsed) {
            EXPECT_FALSE(host::encodeValues(c.format, c.area, c.count, values, &out, &error))
                << c.text;
            EXPECT_EQ(out, QByteArray("untouched")) << c.text;
        }
        // Checked for both paths, since error holds the message of whichever step refused. If
        // encoding wrongly succeeded, the empty error would fail here as well.
        EXPECT_NE(error.indexOf(QString::fromUtf8(c.reason)), -1)
            << c.text << ": \"" << error.toStdString() << "\" lacks \"" << c.reason << "\"";
    }
}

// Numbers and strings differ when the input is shorter than the variable: a list writes only the
// elements it gives, while a string fills all its registers.
TEST(TypedValue, ShorterListsWriteTheFirstElementsAndStringsArePadded) {
    QVector<EngValue> values;
    QString error;
    QByteArray out;
    const ValueFormat f = format(ValueType::Int32, WordOrder::CDAB);
    ASSERT_TRUE(host::parseValueText(f, 3, QStringLiteral("-1, 2"), &values, &error));
    // Six registers hold three int32 values and only two are given. The result is four registers
    // long, so the third element is not part of the write. In CDAB order the low word comes first,
    // which puts 2 down as 2, 0.
    ASSERT_TRUE(host::encodeValues(f, 3, 6, values, &out, &error));
    EXPECT_EQ(hex(out), hex(image({0xFFFF, 0xFFFF, 2, 0})));

    const ValueFormat s = format(ValueType::String);
    // The comma and the space belong to the text: "a, b" is the bytes 61 2C 20 62, then one zero
    // register. values and out are used again here, so both calls must replace the earlier
    // contents, not add to them.
    ASSERT_TRUE(host::parseValueText(s, 3, QStringLiteral("a, b"), &values, &error));  // no list
    ASSERT_TRUE(host::encodeValues(s, 3, 3, values, &out, &error));
    EXPECT_EQ(hex(out), hex(image({0x612C, 0x2062, 0})));
}

TEST(TypedValue, FormatsThatDoNotFitTheVariableAreNamed) {
    struct Case {
        ValueFormat format;
        int area;
        int count;
        const char* reason;  // empty: the format fits
    };
    // The helper cannot express this one, as it treats ABCD as not given. The flag alone makes the
    // difference: the same format without it is accepted for one register.
    ValueFormat unscaledWithOrder = format(ValueType::Int16);
    unscaledWithOrder.wordOrderGiven = true;
    // With a scale of 0 every raw value would decode to the offset, and a write would have to
    // divide by zero.
    ValueFormat zeroScale = format(ValueType::Int16);
    zeroScale.scale = 0;
    // The type stays raw here, so there is no number type for the scale to apply to.
    ValueFormat rawScaled;
    rawScaled.scale = 10;
    const Case cases[] = {
        {format(ValueType::Float32), 3, 4, ""},
        {format(ValueType::Float32), 3, 3,
         "type float32 takes 2 registers per value; count 3 is not a multiple of 2"},
        {format(ValueType::Float64), 3, 2, "count 2 is not a multiple of 4"},
        {format(ValueType::Int16), 1, 1, "type int16 needs registers (area 3)"},
        {format(ValueType::Bool), 2, 5, ""},
        {format(ValueType::Bool, WordOrder::ABCD, 2), 3, 1, "apply to numbers, not to type bool"},
        {format(ValueType::String, WordOrder::ABCD, 1, 5), 3, 1,
         "apply to numbers, not to type string"},
        {format(ValueType::String, WordOrder::CDAB), 3, 4, "a string takes wordOrder ABCD"},
        {format(ValueType::String, WordOrder::BADC), 3, 4, ""},
        {unscaledWithOrder, 3, 1, "\"wordOrder\" applies to types of two or more registers"},
        {zeroScale, 3, 1, "other than 0"},
        {rawScaled, 3, 1, "\"scale\" and \"offset\" need a \"type\""},
    };
    for (const Case& c : cases) {
        const QString reason = host::checkFormat(c.format, c.area, c.count);
        // Cases that fit need a branch of their own: an empty reason is found at position 0 of any
        // text, so the search below would accept every message.
        if (*c.reason == '\0') {
            EXPECT_TRUE(reason.isEmpty()) << reason.toStdString();
        } else {
            EXPECT_NE(reason.indexOf(QString::fromUtf8(c.reason)), -1)
                << "\"" << reason.toStdString() << "\" lacks \"" << c.reason << "\"";
        }
    }
    // Eight registers hold two float64 values of four registers each, but always one string,
    // whatever its length. In area 1 a raw variable has one element per count.
    EXPECT_EQ(host::elementCount(format(ValueType::Float64), 3, 8), 2);
    EXPECT_EQ(host::elementCount(format(ValueType::String), 3, 8), 1);
    EXPECT_EQ(host::elementCount(ValueFormat(), 1, 8), 8);
}

TEST(TypedValue, TypeAndOrderNamesRoundTrip) {
    for (const char* name : {"bool", "int16", "uint16", "int32", "uint32", "float32", "int64",
                             "uint64", "float64", "string"}) {
        // Starts at Raw, a type that is not in the list, so a lookup that returned true without
        // setting the type would be noticed by the name check.
        ValueType t = ValueType::Raw;
        ASSERT_TRUE(host::valueTypeFromName(QLatin1String(name), &t)) << name;
        EXPECT_STREQ(host::valueTypeName(t), name);
    }
    ValueType t = ValueType::Raw;
    // Names are matched exactly, including case, and other common names for a type, such as real,
    // are not taken as aliases.
    EXPECT_FALSE(host::valueTypeFromName(QStringLiteral("Float32"), &t));
    EXPECT_FALSE(host::valueTypeFromName(QStringLiteral("real"), &t));
    for (const char* name : {"ABCD", "CDAB", "BADC", "DCBA"}) {
        WordOrder o = WordOrder::ABCD;
        ASSERT_TRUE(host::wordOrderFromName(QLatin1String(name), &o)) << name;
        EXPECT_STREQ(host::wordOrderName(o), name);
    }
    WordOrder o = WordOrder::ABCD;
    EXPECT_FALSE(host::wordOrderFromName(QStringLiteral("abcd"), &o));
}

}  // namespace
