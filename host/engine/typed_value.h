// SPDX-License-Identifier: MIT
// Typed values: how the registers or bits of a variable become engineering values and back.
//
// A variable's format names a type (bool, int16, uint16, int32, uint32, float32, int64, uint64,
// float64, string), the order of the registers and bytes of a multi-register type, and a scale
// and offset (engineering value = raw x scale + offset). A variable of several elements of its
// type is an array. Without a type a variable keeps its raw form: bits 0/1, words 0..65535.
//
// The bytes are those of the driver's image as GetRegisterData hands them over and
// SetRegisterData takes them: one byte per bit (0 or 1) in the bit areas, and in the word area
// two bytes per register, low byte first (register 0x1234 is the bytes 34 12).
//
// Word orders, for the bytes A B C D of a 32-bit value (A the most significant):
//   ABCD  first register A B (A its high byte), second C D: high word first, the default
//   CDAB  first register C D, second A B: low word first
//   BADC  first register B A, second D C: high word first, bytes of each register swapped
//   DCBA  first register D C, second B A: low word first, bytes swapped
// 64-bit types follow the same rule over four registers. A string holds two characters per
// register, the first in the high byte (ABCD) or in the low byte (BADC).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

namespace host {

enum class ValueType {
    Raw,
    Bool,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Float32,
    Int64,
    UInt64,
    Float64,
    String
};
enum class WordOrder { ABCD, CDAB, BADC, DCBA };

// "int16", "float32", ...; Raw is "" (no type).
const char* valueTypeName(ValueType type);
bool valueTypeFromName(const QString& name, ValueType* out);
const char* wordOrderName(WordOrder order);
bool wordOrderFromName(const QString& name, WordOrder* out);

struct ValueFormat {
    ValueType type = ValueType::Raw;
    WordOrder wordOrder = WordOrder::ABCD;
    bool wordOrderGiven = false;
    double scale = 1.0;
    double offset = 0.0;
    QString unit;

    bool scaled() const { return scale != 1.0 || offset != 0.0; }
    bool typed() const { return type != ValueType::Raw; }
};

// Registers one element of `type` takes in the word area (a string: every register of the
// variable is one element of two characters, see elementCount).
int registersPerElement(ValueType type);

// Checks a format against the variable's area and count (bits in areas 0-2, registers in area
// 3). Returns an empty text when it fits, else why not, e.g.
//   "type float32 takes 2 registers per value; count 3 is not a multiple of 2".
QString checkFormat(const ValueFormat& format, int area, int count);

// Number of values a variable holds: its count for bits and raw words, count / registers per
// element for the numeric types, 1 for a string.
int elementCount(const ValueFormat& format, int area, int count);

// One engineering value, or one value given for a write.
struct EngValue {
    enum class Kind { Bool, Int, UInt, Real, Text };
    Kind kind = Kind::Int;
    bool b = false;
    qint64 i = 0;
    quint64 u = 0;
    double d = 0;
    // A value decoded from a float32 has float precision; it is shown with the digits a float
    // holds, not with the noise of its double.
    bool singlePrecision = false;
    // A value that went through a scale or an offset: its last digits are rounding noise, so it
    // is shown with 15 significant digits.
    bool scaled = false;
    QString text;
    // The image holds no value of the PLC here (never read, or written and not confirmed since):
    // shown as "?", written as JSON null.
    bool unknown = false;

    static EngValue ofBool(bool v) {
        EngValue e;
        e.kind = Kind::Bool;
        e.b = v;
        return e;
    }
    static EngValue ofInt(qint64 v) {
        EngValue e;
        e.kind = Kind::Int;
        e.i = v;
        return e;
    }
    static EngValue ofUInt(quint64 v) {
        EngValue e;
        e.kind = Kind::UInt;
        e.u = v;
        return e;
    }
    static EngValue ofReal(double v, bool single = false) {
        EngValue e;
        e.kind = Kind::Real;
        e.d = v;
        e.singlePrecision = single;
        return e;
    }
    static EngValue ofText(const QString& v) {
        EngValue e;
        e.kind = Kind::Text;
        e.text = v;
        return e;
    }
    bool operator==(const EngValue& o) const;
};

// A variable's value: one element (a scalar) or several (an array).
struct TypedValue {
    QVector<EngValue> elements;
    bool array = false;
};

// Decodes the image bytes of a variable (`count` bits or registers, as read with
// GetRegisterData). Missing bytes read as 0.
TypedValue decodeValue(const ValueFormat& format, int area, int count, const QByteArray& image);
// The registers (or bits) element `element` of a variable is decoded from: the first and how
// many.
void elementSpan(const ValueFormat& format, int area, int count, int element, int* first, int* n);

// The value as a person reads it: "12.5", "-3 7 12", "true", "\"PUMP-01\"" (unit not included);
// an element not known as "?".
QString displayValue(const TypedValue& value);
QString displayValue(const EngValue& value);
void appendValueText(QByteArray* out, const EngValue& value);
// A real number's text: the shortest that reads back as the float (single precision) or the
// double, or with 15 significant digits (`scaledDigits`); "nan", "inf", "-inf".
void appendReal(QByteArray* out, const EngValue& v, bool scaledDigits);

// Turns values into the image bytes SetRegisterData takes for the variable: the raw value of
// each is (value - offset) / scale, which must fit the type (a whole number in the integer
// types' range, a finite float32 or float64). A list may be shorter than the variable: it
// writes its first elements. Sets *error (naming the value) when one does not fit.
bool encodeValues(const ValueFormat& format, int area, int count, const QVector<EngValue>& values,
                  QByteArray* image, QString* error);

}  // namespace host
