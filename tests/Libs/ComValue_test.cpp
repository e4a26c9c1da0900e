/*
 * Checks ComValue, a typed value with a size and a 136-byte payload, through its text, JSON, raw
 * and wire forms, its conversions and its arithmetic, and at the end the ComUnit text table.
 * Values are made with Parsed, Float, Double or OfType and often read back through
 * ComValue_ToString or ComValue_Compare, so a change to parser, printer or comparison reaches many
 * tests at once. ComValue_Compare gives 0 for equal. The payload members share their storage, so
 * the type decides which one counts and has to be set before raw bytes are read in.
 */
#include "Libs/Buffer.h"
#include "Libs/ComUnit.h"
#include "Libs/ComValue.h"
#include "Libs/uuid.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Parses text that has to be valid. The value is cleared first because a failing ComValue_Parse
// leaves its output untouched, and the caller would otherwise get undefined bytes.
ComValue Parsed(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  int32_t rc = ComValue_Parse(text, &value);
  EXPECT_GT(rc, 0) << text;
  return value;
}

ComValue Float(float f)
{
  ComValue v;
  ComValue_Clear(&v);
  // The last argument 1 makes the value a FLOAT whatever its type was; with 0 the number would be
  // converted into the type already there, here NONE.
  ComValue_SetFloat(&v, f, 1);
  return v;
}

ComValue Double(double d)
{
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetDouble(&v, d, 1);
  return v;
}

// Sets the type alone, not the size, and takes codes without a name too, so tests can see what a
// function does with a size it has to find itself or a type it does not know.
ComValue OfType(uint8_t type)
{
  ComValue v;
  ComValue_Clear(&v);
  v.type = type;
  return v;
}

std::vector<uint8_t> Wire(const ComValue& value)
{
  uint8_t storage[256];
  Buffer buffer;
  Buffer_Set(&buffer, storage, sizeof storage);
  EXPECT_EQ(Buffer_AddComValue(&buffer, &value), 0);
  return std::vector<uint8_t>(storage, storage + buffer.length);
}

} // namespace

// Both arrays are indexed by the type code, so their order matters. The bit sizes give the raw
// widths: STRING 1024 is 128 bytes though memory holds 129, and BUFFER 136 is the 17 bytes its raw
// form needs.
TEST(ComValue, TypeTableNamesAndSizes)
{
  const char* names[] = {"NONE", "UI8",   "UI16",   "UI32",   "UI64",   "I8",   "I16",   "I32", "I64",
                         "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"};
  const int32_t bits[] = {0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32};
  for (uint32_t t = 0; t < 18; t++)
  {
    EXPECT_STREQ(ComValue_Type_ToString(t), names[t]);
    EXPECT_EQ(ComValue_Type_Parse(names[t]), t);
    EXPECT_EQ(ComValue_GetBitSize(t), bits[t]);
  }
  EXPECT_STREQ(ComValue_Type_ToString(18), "UNKNOWN");
  EXPECT_EQ(ComValue_GetBitSize(18), 0);
  // Names match exactly, case and blanks included. A miss gives 0, which is also the code of NONE,
  // so the result alone does not tell the two apart.
  EXPECT_EQ(ComValue_Type_Parse("ui8"), 0);
  EXPECT_EQ(ComValue_Type_Parse("UI8 "), 0);
  EXPECT_EQ(ComValue_Type_Parse(nullptr), 0);
  // sizeof does not evaluate its operand, so the null pointer is not followed. The text needs 129
  // bytes, and 8-byte alignment rounds that up to 136.
  EXPECT_EQ(sizeof(((ComValue*)nullptr)->value), 136u);
}

TEST(ComValue, SizesAndNumberTypes)
{
  ComValue v = Parsed("STRING(Core)");
  EXPECT_EQ(ComValue_GetSize(&v), 5u);
  v = OfType(ComValue_Type_BOOL);
  EXPECT_EQ(ComValue_GetSize(&v), 1u);
  v = OfType(ComValue_Type_UI32);
  EXPECT_EQ(ComValue_GetSize(&v), 4u);
  // GetSize also stores the size it finds, since OfType did not set one.
  EXPECT_EQ(v.size, 4);
  v = OfType(ComValue_Type_BUFFER);
  v.size = 7;
  EXPECT_EQ(ComValue_GetSize(&v), 7u);
  v = OfType(20);
  EXPECT_EQ(ComValue_GetSize(&v), 0u);
  v = OfType(ComValue_Type_NONE);
  EXPECT_EQ(ComValue_GetSize(&v), 0u);

  for (uint8_t t = 0; t < 20; t++)
  {
    v = OfType(t);
    bool number = (t >= 1 && t <= 8) || t == 10 || t == 11;
    EXPECT_EQ(ComValue_IsNumber(&v), number ? 1 : 0) << (int)t;
  }
}

// A positive result counts the characters up to the closing bracket: "STRING(a)b)" gives 9 of its
// 11. Codes -2 to -5 concern the frame: no opening bracket, an empty or overlong name, an unknown
// name, no closing bracket. After that the number types have a pair each, for text that starts no
// number and for characters left over: "UI8()" is -6, "UI8(25x)" is -7. "I16(09)" is of the second
// sort, as the leading 0 means octal and the 9 is left over.
TEST(ComValue, ParseResultCodes)
{
  struct
  {
    const char* text;
    int32_t rc;
  } cases[] = {
    {"UI8(255)", 8},    {"UI8(25x)", -7},   {"ui8(1)", -4},      {"(1)", -3},         {"UI8 1", -2},
    {"UI8(1", -5},      {"NONE(anything)", 14}, {"ABCDEFGHIJKLMNOP(1)", -3}, {"UNKNOWN()", -4},
    {"UI8()", -6},      {"UI16(x)", -8},    {"UI16(1 )", -9},    {"UI32(-)", -10},    {"UI32(1.5)", -11},
    {"UI64()", -12},    {"UI64(12a)", -13}, {"I8()", -14},       {"I8(0x1g)", -15},   {"I16(+)", -16},
    {"I16(09)", -17},   {"I32()", -18},     {"I32(1e3)", -19},   {"I64(z)", -20},     {"I64(1 2)", -21},
    {"BOOL(TRUE)", -22}, {"BOOL(FALSE)", -23}, {"BOOL(yes)", -24}, {"BOOL()", -24},
    {"FLOAT(abc)", -25}, {"FLOAT(1.5x)", -26}, {"DOUBLE()", -27},  {"DOUBLE(2.5 )", -28},
    {"BUFFER(0g)", -29}, {"BUFFER(abc)", -29}, {"UUID(1234)", -30},
    {"UUID(12345678-1234-1234-1234-12345678zzzz)", -30},
    {"E48ID(aabbcc)", -31}, {"E48ID(aabbccddeeff00)", -32}, {"MAC(zz)", -33}, {"MAC(aabbccddeeff:)", -34},
    {"IP(1.2.3)", -35},  {"IP(a.b.c.d)", -35}, {"IP(1.2.3.4x)", -36},
    {"STRING(a)b)", 9},  {"IP(10.0.0.1)", 12}, {"FLOAT(nan(1)", -26},
  };
  for (const auto& c : cases)
  {
    ComValue out;
    ComValue_Clear(&out);
    out.type = 99; // untouched on failure
    int32_t rc = ComValue_Parse(c.text, &out);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc < 0)
    {
      EXPECT_EQ(out.type, 99) << c.text;
    }
  }
  EXPECT_EQ(ComValue_Parse(nullptr, nullptr), -1);
  // Without an output the text is still checked and measured.
  EXPECT_EQ(ComValue_Parse("UI8(7)", nullptr), 6);
}

// A leading zero matters for signed types alone: 010 is 10 as UI32 but 8 as I32. A UI64 that is
// too large stops at the maximum instead of wrapping.
TEST(ComValue, ParseValuesFollowScanfRules)
{
  EXPECT_EQ(Parsed("UI8(255)").value.u8, 255);
  EXPECT_EQ(Parsed("UI8(255)").size, 1);
  EXPECT_EQ(Parsed("UI8( 7)").value.u8, 7);   // leading blanks as scanf skips them
  EXPECT_EQ(Parsed("UI8(-1)").value.u8, 255); // scanf's unsigned conversions accept a sign
  EXPECT_EQ(Parsed("UI16(65535)").value.u16, 65535);
  EXPECT_EQ(Parsed("UI32(4294967295)").value.u32, 4294967295u);
  EXPECT_EQ(Parsed("UI64(18446744073709551615)").value.u64, UINT64_MAX);
  EXPECT_EQ(Parsed("UI64(99999999999999999999)").value.u64, UINT64_MAX);
  EXPECT_EQ(Parsed("UI32(010)").value.u32, 10u); // "%u" is decimal
  EXPECT_EQ(Parsed("I32(0x10)").value.s32, 16);  // "%i" takes base prefixes
  EXPECT_EQ(Parsed("I32(010)").value.s32, 8);
  EXPECT_EQ(Parsed("I32(-2147483648)").value.s32, INT32_MIN);
  EXPECT_EQ(Parsed("I8(-128)").value.s8, -128);
  EXPECT_EQ(Parsed("I16(-0x7fff)").value.s16, -32767);
  EXPECT_EQ(Parsed("I64(-9223372036854775808)").value.s64, INT64_MIN);
  EXPECT_EQ(Parsed("I64(0x)").value.s64, 0);
  EXPECT_EQ(Parsed("BOOL(true)").value.boolean, 1);
  EXPECT_EQ(Parsed("BOOL(True)").value.boolean, 1);
  EXPECT_EQ(Parsed("BOOL(false)").value.boolean, 0);
  EXPECT_EQ(Parsed("BOOL(False)").type, ComValue_Type_BOOL);
  EXPECT_FLOAT_EQ(Parsed("FLOAT(21.5)").value.f32, 21.5f);
  EXPECT_FLOAT_EQ(Parsed("FLOAT(-1e3)").value.f32, -1000.0f);
  EXPECT_DOUBLE_EQ(Parsed("DOUBLE(3.14159265358979)").value.f64, 3.14159265358979);
  EXPECT_EQ(Parsed("DOUBLE(2.5)").size, 8);

  ComValue none = Parsed("NONE(anything)");
  ComValue cleared;
  ComValue_Clear(&cleared);
  EXPECT_EQ(memcmp(&none, &cleared, sizeof none), 0);

  ComValue ip = Parsed("IP(192.168.1.10)");
  EXPECT_EQ(ip.value.bytes[0], 192);
  EXPECT_EQ(ip.value.bytes[3], 10);
  EXPECT_EQ(ip.size, 4);
}

// A STRING holds 128 characters and its size counts the NUL, so "a" has size 2 and a cut text 129.
// Cutting is not an error: for 200 characters the result is still the full length of the input.
TEST(ComValue, ParseStrings)
{
  ComValue v;
  EXPECT_EQ(ComValue_Parse("STRING(a)b)", &v), 9);
  EXPECT_STREQ(v.value.text, "a");
  EXPECT_EQ(v.size, 2);

  std::string longText = "STRING(" + std::string(200, 'x') + ")";
  EXPECT_EQ(ComValue_Parse(longText.c_str(), &v), (int32_t)longText.size());
  EXPECT_EQ(strlen(v.value.text), 128u);
  EXPECT_EQ(v.size, 129);

  EXPECT_EQ(ComValue_Parse("STRING()", &v), 8);
  EXPECT_STREQ(v.value.text, "");
  EXPECT_EQ(v.size, 1);
  // The value text ends at the first ")" after the first "(".
  EXPECT_EQ(ComValue_Parse("STRING(a(b)c)", &v), 11);
  EXPECT_STREQ(v.value.text, "a(b");
}

TEST(ComValue, ParseIdentifiersAndBuffers)
{
  // Separators are accepted on input but not kept, so both spellings give the same six bytes and
  // print without colons.
  ComValue a = Parsed("MAC(aa:bb:cc:dd:ee:ff)");
  ComValue b = Parsed("MAC(aabbccddeeff)");
  EXPECT_EQ(ComValue_Compare(&a, &b), 0);
  EXPECT_STREQ(ComValue_ToString(&a), "MAC(aabbccddeeff)");
  EXPECT_STREQ(ComValue_ToString(&b), "MAC(aabbccddeeff)");
  EXPECT_EQ(a.size, 6);
  ComValue e = Parsed("E48ID(0A1B2C3D4E5F)");
  EXPECT_STREQ(ComValue_ToString(&e), "E48ID(0a1b2c3d4e5f)");

  ComValue u = Parsed("UUID(12345678-1234-1234-1234-123456789ABC)");
  EXPECT_STREQ(ComValue_ToString(&u), "UUID(12345678-1234-1234-1234-123456789abc)");
  EXPECT_EQ(u.size, 16);
  uuid record;
  EXPECT_EQ(ComValue_ToUUID(&u, &record), 0);
  EXPECT_STREQ(record.text, "12345678-1234-1234-1234-123456789abc");
  EXPECT_EQ(ComValue_ToUUID(&u, nullptr), -1);
  EXPECT_EQ(ComValue_ToUUID(&e, &record), -2);

  // BUFFER reads back the text it prints.
  ComValue buf = Parsed("BUFFER(00ff10)");
  EXPECT_EQ(buf.size, 3);
  EXPECT_EQ(buf.value.bytes[1], 0xff);
  EXPECT_STREQ(ComValue_ToString(&buf), "BUFFER(00ff10)");
  std::string full = "BUFFER(" + std::string(258, 'a') + ")";
  // 258 digits are the 129 bytes a BUFFER can hold. Two digits more are refused, whereas a STRING
  // that is too long is cut.
  EXPECT_EQ(ComValue_Parse(full.c_str(), &buf), (int32_t)full.size());
  EXPECT_EQ(buf.size, 129);
  std::string tooLong = "BUFFER(" + std::string(260, 'a') + ")";
  EXPECT_EQ(ComValue_Parse(tooLong.c_str(), &buf), -29);
}

// ToString wraps the value in its type name; ToString_ex gives it bare, with true and false in
// lower case. FLOAT prints two decimals and DOUBLE four, so digits can get lost, yet the text
// parses back as equal because the loss lies within Compare's tolerance: 1.23456 prints as 1.2346,
// which is 0.00004 away where 0.0001 is allowed.
TEST(ComValue, PrintsEveryType)
{
  struct
  {
    const char* text;
    const char* printed;
    const char* bare;
  } cases[] = {
    {"UI8(0)", "UI8(0)", "0"},
    {"UI16(258)", "UI16(258)", "258"},
    {"UI32(4294967295)", "UI32(4294967295)", "4294967295"},
    {"UI64(18446744073709551615)", "UI64(18446744073709551615)", "18446744073709551615"},
    {"I8(-128)", "I8(-128)", "-128"},
    {"I16(-300)", "I16(-300)", "-300"},
    {"I32(-2147483648)", "I32(-2147483648)", "-2147483648"},
    {"I64(-9223372036854775808)", "I64(-9223372036854775808)", "-9223372036854775808"},
    {"BOOL(True)", "BOOL(True)", "true"},
    {"BOOL(false)", "BOOL(False)", "false"},
    {"FLOAT(21.5)", "FLOAT(21.50)", "21.50"},
    {"FLOAT(-0.004)", "FLOAT(-0.00)", "-0.00"},
    {"DOUBLE(1.23456)", "DOUBLE(1.2346)", "1.2346"},
    {"STRING(Core)", "STRING(Core)", "Core"},
    {"IP(10.0.0.1)", "IP(10.0.0.1)", "10.0.0.1"},
    {"MAC(0a1b2c3d4e5f)", "MAC(0a1b2c3d4e5f)", "0a1b2c3d4e5f"},
    {"NONE()", "NONE()", ""},
    {"BUFFER()", "BUFFER()", ""},
  };
  for (const auto& c : cases)
  {
    ComValue v = Parsed(c.text);
    EXPECT_STREQ(ComValue_ToString(&v), c.printed) << c.text;
    EXPECT_STREQ(ComValue_ToString_ex(&v), c.bare) << c.text;
    // What is printed parses back to an equal value.
    ComValue again;
    EXPECT_GT(ComValue_Parse(ComValue_ToString(&v), &again), 0) << c.text;
    EXPECT_EQ(ComValue_Compare(&v, &again), 0) << c.text;
  }
  EXPECT_STREQ(ComValue_ToString(nullptr), "NULL()");
  ComValue unknown = OfType(20);
  EXPECT_STREQ(ComValue_ToString(&unknown), "UNKNOWN()");
  EXPECT_STREQ(ComValue_ToString_ex(&unknown), "");
  // BOOL prints true only for the byte 1.
  ComValue odd = OfType(ComValue_Type_BOOL);
  odd.value.boolean = 2;
  EXPECT_STREQ(ComValue_ToString(&odd), "BOOL(False)");
  // Extreme doubles fit the shared text buffer.
  ComValue huge = Double(1e308);
  EXPECT_EQ(strlen(ComValue_ToString(&huge)), strlen("DOUBLE()") + 309 + 5);
}

// FLOAT allows a difference of 0.01 and DOUBLE one of 0.0001: 1.00 and 1.009 are equal as FLOAT,
// while 1.0 and 1.0002 differ as DOUBLE.
TEST(ComValue, CompareTolerancesAndTypes)
{
  ComValue f100 = Float(1.00f), f1009 = Float(1.009f), f102 = Float(1.02f);
  EXPECT_EQ(ComValue_Compare(&f100, &f1009), 0);
  EXPECT_EQ(ComValue_Compare(&f100, &f102), 1);
  ComValue d1 = Double(1.0), d100005 = Double(1.00005), d1001 = Double(1.0002);
  EXPECT_EQ(ComValue_Compare(&d1, &d100005), 0);
  EXPECT_EQ(ComValue_Compare(&d1, &d1001), 1);

  // Across FLOAT and DOUBLE, each side's tolerance applies with the bound counting as equal.
  ComValue f = Float(0.5f), d = Double(0.51);
  EXPECT_EQ(ComValue_Compare(&f, &d), 0);
  // The first argument's tolerance decides, so swapping the arguments changes the answer: 0.01
  // apart is equal from the FLOAT side but not from the DOUBLE side. Code that mixes the two types
  // cannot rely on symmetry.
  EXPECT_EQ(ComValue_Compare(&d, &f), 1);
  ComValue dClose = Double(0.50005);
  EXPECT_EQ(ComValue_Compare(&dClose, &f), 0);
  ComValue nan = Float(NAN);
  EXPECT_EQ(ComValue_Compare(&nan, &nan), 1);
  // Equal infinities are equal values; an overflowing text parses to one.
  ComValue inf = Parsed("FLOAT(1e50)"), dInf = Double(INFINITY), negInf = Float(-INFINITY);
  // Infinity minus infinity is NaN, which passes no tolerance test, so equal infinities need a
  // comparison of their own.
  EXPECT_EQ(ComValue_Compare(&inf, &inf), 0);
  EXPECT_EQ(ComValue_Compare(&inf, &dInf), 0);
  EXPECT_EQ(ComValue_Compare(&dInf, &inf), 0);
  EXPECT_EQ(ComValue_Compare(&inf, &negInf), 1);

  ComValue u8 = Parsed("UI8(1)"), u16 = Parsed("UI16(1)");
  EXPECT_EQ(ComValue_Compare(&u8, &u16), 1);
  ComValue none1 = OfType(0), none2 = OfType(0);
  EXPECT_EQ(ComValue_Compare(&none1, &none2), 0);
  ComValue unknownA = OfType(30), unknownB = OfType(30);
  unknownA.value.u8 = 3;
  // For a type without a known layout the payload is not looked at, so even 3 against 0 counts as
  // equal.
  EXPECT_EQ(ComValue_Compare(&unknownA, &unknownB), 0);

  ComValue s1 = Parsed("STRING(abc)"), s2 = Parsed("STRING(abc)"), s3 = Parsed("STRING(abd)");
  s2.value.text[10] = 'z'; // bytes behind the NUL do not count
  EXPECT_EQ(ComValue_Compare(&s1, &s2), 0);
  EXPECT_EQ(ComValue_Compare(&s1, &s3), 1);

  ComValue b1 = Parsed("BUFFER(0102)"), b2 = Parsed("BUFFER(0102)"), b3 = Parsed("BUFFER(010203)");
  b2.value.bytes[5] = 9;
  // Just the two bytes covered by the size count, so the 9 at index 5 does not matter; a longer
  // BUFFER with the same beginning differs.
  EXPECT_EQ(ComValue_Compare(&b1, &b2), 0);
  EXPECT_EQ(ComValue_Compare(&b1, &b3), 1);

  ComValue i1 = Parsed("IP(1.2.3.4)"), i2 = Parsed("IP(1.2.3.5)");
  EXPECT_EQ(ComValue_Compare(&i1, &i2), 1);
  ComValue m1 = Parsed("MAC(000000000001)"), m2 = Parsed("MAC(000000000001)");
  m2.value.bytes[6] = 1; // past the 6 address bytes
  EXPECT_EQ(ComValue_Compare(&m1, &m2), 0);
  ComValue bTrue = Parsed("BOOL(true)"), bFalse = Parsed("BOOL(false)");
  EXPECT_EQ(ComValue_Compare(&bTrue, &bFalse), 1);
}

// Narrowing keeps the low 32 bits: 4294967298 is 2^32 + 2 and gives 2, and -4294967297 gives -1.
// Fractions are cut towards zero. ToBool is not a test for non-zero: the negative numbers here
// give false.
TEST(ComValue, ConversionsFollowTheTable)
{
  ComValue u8 = Parsed("UI8(200)");
  EXPECT_EQ(ComValue_ToInt32(&u8), 200);
  EXPECT_EQ(ComValue_ToInt64(&u8), 200);
  EXPECT_EQ(ComValue_ToBool(&u8), 1);
  ComValue i8 = Parsed("I8(-5)");
  EXPECT_EQ(ComValue_ToInt32(&i8), -5);
  EXPECT_EQ(ComValue_ToUInt32(&i8), 0xFFFFFFFBu);
  EXPECT_EQ(ComValue_ToInt64(&i8), -5);
  EXPECT_EQ(ComValue_ToUInt64(&i8), (uint64_t)-5);
  EXPECT_EQ(ComValue_ToDouble(&i8), -5.0);
  EXPECT_EQ(ComValue_ToBool(&i8), 0);
  ComValue u64 = Parsed("UI64(4294967298)");
  EXPECT_EQ(ComValue_ToUInt32(&u64), 2u);
  EXPECT_EQ(ComValue_ToUInt64(&u64), 4294967298ull);
  ComValue u32 = Parsed("UI32(4294967295)");
  EXPECT_EQ(ComValue_ToInt64(&u32), 4294967295ll);
  EXPECT_EQ(ComValue_ToInt32(&u32), -1);
  ComValue i64 = Parsed("I64(-4294967297)");
  EXPECT_EQ(ComValue_ToInt32(&i64), -1);
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&i64), -4294967297.0f);

  ComValue f = Float(-2.7f);
  EXPECT_EQ(ComValue_ToInt32(&f), -2);
  EXPECT_EQ(ComValue_ToInt64(&f), -2);
  EXPECT_EQ(ComValue_ToBool(&f), 0);
  ComValue one = Float(1.0f);
  EXPECT_EQ(ComValue_ToBool(&one), 1);
  ComValue d = Double(3.99);
  EXPECT_EQ(ComValue_ToUInt32(&d), 3u);
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&d), 3.99f);
  EXPECT_EQ(ComValue_ToBool(&d), 1);
  // Out of range and NaN are defined: saturated into 64 bits, NaN is 0.
  ComValue big = Double(1e30), nan = Double(NAN), neg = Double(-1e30);
  EXPECT_EQ(ComValue_ToInt64(&big), INT64_MAX);
  EXPECT_EQ(ComValue_ToInt64(&neg), INT64_MIN);
  EXPECT_EQ(ComValue_ToUInt64(&big), UINT64_MAX);
  EXPECT_EQ(ComValue_ToInt32(&nan), 0);
  ComValue d2p63 = Double(1e19);
  // 1e19 lies above the signed 64-bit limit of about 9.2e18 but below the unsigned one, so going
  // through a signed integer would saturate too early.
  EXPECT_EQ(ComValue_ToUInt64(&d2p63), 10000000000000000000ull);

  ComValue b = OfType(ComValue_Type_BOOL);
  b.value.boolean = 2;
  EXPECT_EQ(ComValue_ToInt32(&b), 0);
  EXPECT_EQ(ComValue_ToDouble(&b), 0.0);
  EXPECT_EQ(ComValue_ToBool(&b), 1); // the byte itself
  b.value.boolean = 1;
  EXPECT_EQ(ComValue_ToInt64(&b), 1);
  EXPECT_EQ(ComValue_ToFloat(&b), 1.0f);

  // ToBool understands the words, but a STRING is not parsed as a number: "12" converts to 0.
  ComValue sFalse = Parsed("STRING(false)"), sTrue = Parsed("STRING(True)"), sNum = Parsed("STRING(12)");
  EXPECT_EQ(ComValue_ToBool(&sFalse), 0);
  EXPECT_EQ(ComValue_ToBool(&sTrue), 1);
  EXPECT_EQ(ComValue_ToInt32(&sNum), 0);
  EXPECT_EQ(ComValue_ToDouble(&sNum), 0.0);
  ComValue ip = Parsed("IP(1.2.3.4)");
  EXPECT_EQ(ComValue_ToBool(&ip), 0);
  EXPECT_EQ(ComValue_ToUInt64(&ip), 0u);
  EXPECT_EQ(ComValue_ToInt32(nullptr), 0);
}

TEST(ComValue, SettersKeepTheirType)
{
  ComValue v;
  ComValue_SetUInt8(&v, 7);
  EXPECT_EQ(v.type, ComValue_Type_UI8);
  EXPECT_EQ(v.size, 1);
  EXPECT_EQ(v.value.u8, 7);

  std::string text128(128, 'a'), text129(129, 'b');
  // With 0 as last argument a text over 128 characters is refused and the value stays as it was;
  // with 1 it is cut.
  EXPECT_EQ(ComValue_SetString(&v, text129.c_str(), 0), -1);
  EXPECT_EQ(v.type, ComValue_Type_UI8); // unchanged
  EXPECT_EQ(ComValue_SetString(&v, text129.c_str(), 1), 0);
  EXPECT_EQ(strlen(v.value.text), 128u);
  EXPECT_EQ(v.size, 129);
  EXPECT_EQ(ComValue_SetString(&v, text128.c_str(), 0), 0);
  EXPECT_EQ(ComValue_SetString(&v, "hi", 0), 0);
  EXPECT_EQ(v.size, 3);
  EXPECT_EQ(v.value.text[3], 0); // the rest zero
  // A text taken from the value itself.
  ComValue_SetString(&v, "hello", 0);
  // The source lies inside the destination, so clearing the payload before copying would destroy
  // it. Moving "llo" to the front must also wipe the old "o" at index 4.
  EXPECT_EQ(ComValue_SetString(&v, v.value.text + 2, 0), 0);
  EXPECT_STREQ(v.value.text, "llo");
  EXPECT_EQ(v.size, 4);
  EXPECT_EQ(v.value.text[4], 0);
  ComValue_SetString(&v, text128.c_str(), 0);
  EXPECT_EQ(ComValue_SetString(&v, v.value.text, 1), 0);
  EXPECT_EQ(strlen(v.value.text), 128u);

  // For integer targets the number is cut to a whole one and then reduced to the target's width:
  // 300.9 becomes 300, and 300 - 256 is 44. A BOOL of 0.99 is false. A STRING receives the printed
  // form with four decimals.
  struct
  {
    uint8_t type;
    double number;
    const char* printed;
  } cases[] = {
    {ComValue_Type_UI8, 300.9, "UI8(44)"},      {ComValue_Type_UI16, -1.0, "UI16(65535)"},
    {ComValue_Type_I8, -3.9, "I8(-3)"},         {ComValue_Type_I32, 123456.7, "I32(123456)"},
    {ComValue_Type_UI64, 5e9, "UI64(5000000000)"}, {ComValue_Type_BOOL, 0.99, "BOOL(False)"},
    {ComValue_Type_BOOL, 1.0, "BOOL(True)"},    {ComValue_Type_DOUBLE, 2.5, "DOUBLE(2.5000)"},
    {ComValue_Type_FLOAT, 2.5, "FLOAT(2.50)"},  {ComValue_Type_STRING, 3.14159, "STRING(3.1416)"},
  };
  for (const auto& c : cases)
  {
    ComValue target = OfType(c.type);
    ComValue_SetDouble(&target, c.number, 0);
    EXPECT_STREQ(ComValue_ToString(&target), c.printed) << c.printed;
  }
  ComValue s = OfType(ComValue_Type_STRING);
  ComValue_SetFloat(&s, 3.14159f, 0);
  EXPECT_STREQ(s.value.text, "3.14");
  ComValue huge = OfType(ComValue_Type_STRING);
  ComValue_SetDouble(&huge, 1e300, 0);
  EXPECT_EQ(strlen(huge.value.text), 128u);
  ComValue ip = Parsed("IP(1.2.3.4)");
  ComValue_SetFloat(&ip, 9.0f, 0);
  EXPECT_STREQ(ComValue_ToString(&ip), "IP(1.2.3.4)");
  ComValue_SetFloat(&ip, 9.0f, 1);
  EXPECT_STREQ(ComValue_ToString(&ip), "FLOAT(9.00)");
}

// SetSmart keeps the target's type and converts the source into it, so the caller has to set the
// type first. Stored into UI8, -2 wraps to 254; stored into a STRING it becomes the bare text "-2"
// without a type name.
TEST(ComValue, SetSmartConvertsIntoTheTarget)
{
  ComValue source = Parsed("I32(-2)");
  ComValue target = OfType(ComValue_Type_UI8);
  EXPECT_EQ(ComValue_SetSmart(&target, &source), 0);
  EXPECT_EQ(target.value.u8, 254);
  EXPECT_EQ(target.size, 1);
  target = OfType(ComValue_Type_STRING);
  EXPECT_EQ(ComValue_SetSmart(&target, &source), 0);
  EXPECT_STREQ(target.value.text, "-2");
  EXPECT_EQ(target.size, 3);
  ComValue boolean = Parsed("BOOL(true)");
  EXPECT_EQ(ComValue_SetSmart(&target, &boolean), 0);
  EXPECT_STREQ(target.value.text, "true");
  target = OfType(ComValue_Type_DOUBLE);
  ComValue f = Float(1.5f);
  EXPECT_EQ(ComValue_SetSmart(&target, &f), 0);
  EXPECT_EQ(target.value.f64, 1.5);
  // A long BUFFER text is cut to what a STRING holds.
  std::string full = "BUFFER(" + std::string(258, 'c') + ")";
  ComValue buf = Parsed(full.c_str());
  target = OfType(ComValue_Type_STRING);
  EXPECT_EQ(ComValue_SetSmart(&target, &buf), 0);
  EXPECT_EQ(strlen(target.value.text), 128u);
  // NONE, BUFFER, the ID and address types and the unknown code 25 cannot be targets; the payload
  // has to stay zero after the refusal.
  for (uint8_t t : {0, 13, 14, 15, 16, 17, 25})
  {
    ComValue other = OfType(t);
    EXPECT_EQ(ComValue_SetSmart(&other, &source), -1) << (int)t;
    EXPECT_EQ(other.value.u64, 0u);
  }
}

// Results go back into the value's own type, and integers wrap at its width: 65535 + 1 gives 0 in
// UI16. STRING and BOOL values are left unchanged.
TEST(ComValue, Arithmetic)
{
  ComValue v = Parsed("UI16(65535)");
  ComValue_Increment(&v, 1);
  EXPECT_EQ(v.value.u16, 0);
  v = Double(1.5);
  ComValue_Increment(&v, 1.0);
  EXPECT_EQ(v.value.f64, 2.5);
  EXPECT_EQ(v.type, ComValue_Type_DOUBLE);
  v = Parsed("UI8(0)");
  ComValue_Decrement(&v, 1);
  EXPECT_EQ(v.value.u8, 255);
  v = Parsed("I8(127)");
  ComValue_Increment(&v, 1);
  EXPECT_EQ(v.value.s8, -128);
  v = Parsed("UI32(10)");
  ComValue_Increment(&v, 0.6);
  EXPECT_EQ(v.value.u32, 10u);
  // The 0.6 added before was lost when 10.6 was cut to 10, so small steps do not add up; 10 + 1.2
  // gives 11.
  ComValue_Increment(&v, 0.6 + 0.6);
  EXPECT_EQ(v.value.u32, 11u);
  // 64-bit counters stay exact past 2^53.
  v = Parsed("UI64(9007199254740993)");
  // The start value is 2^53 + 1, which a double cannot hold, so the sum has to be done in
  // integers.
  ComValue_Increment(&v, 1);
  EXPECT_EQ(v.value.u64, 9007199254740994ull);
  v = Float(2.0f);
  ComValue_Multiply(&v, 1.25);
  EXPECT_EQ(v.value.f32, 2.5f);
  v = Parsed("I16(-100)");
  ComValue_Multiply(&v, 2.5);
  EXPECT_EQ(v.value.s16, -250);
  v = Parsed("STRING(5)");
  ComValue_Increment(&v, 1);
  ComValue_Multiply(&v, 2);
  EXPECT_STREQ(v.value.text, "5");
  v = Parsed("BOOL(true)");
  ComValue_Increment(&v, 1);
  EXPECT_EQ(v.value.boolean, 1);

  ComValue a = Parsed("UI8(3)"), b = Parsed("UI8(5)"), out = OfType(ComValue_Type_UI8);
  // The result is first minus second: 3 - 5 is -2, which is 254 in UI8. Operands of unlike type
  // give 1 instead.
  EXPECT_EQ(ComValue_GetDelta(&a, &b, &out), 0);
  EXPECT_EQ(out.value.u8, 254);
  ComValue fa = Float(2.5f), fb = Float(1.0f);
  out = OfType(ComValue_Type_FLOAT);
  EXPECT_EQ(ComValue_GetDelta(&fa, &fb, &out), 0);
  EXPECT_EQ(out.value.f32, 1.5f);
  EXPECT_EQ(ComValue_GetDelta(&a, &fa, &out), 1);
  ComValue s1 = Parsed("STRING(a)"), s2 = Parsed("STRING(b)");
  out = OfType(ComValue_Type_UI8);
  out.value.u8 = 42;
  // 0 does not prove that a difference was written: for two STRING values the old 42 stays.
  EXPECT_EQ(ComValue_GetDelta(&s1, &s2, &out), 0);
  EXPECT_EQ(out.value.u8, 42);
  ComValue t = Parsed("BOOL(true)"), f = Parsed("BOOL(false)");
  EXPECT_EQ(ComValue_GetDelta(&t, &f, &out), 0);
  EXPECT_EQ(out.value.boolean, 1);
}

// The raw form has no type byte, so the reader must set the type before ReadFromBuffer. The result
// is the number of bytes used, -1 for an unknown type and -2 for too little room.
TEST(ComValue, RawFormIsBigEndianAndBounded)
{
  uint8_t bytes[200];
  ComValue v = Parsed("UI32(16909060)");
  EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, 4), 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, 3), -2);
  v = Double(-2.5);
  EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, 8), 8);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{0xC0, 0x04, 0, 0, 0, 0, 0, 0}));
  v = OfType(20);
  EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, 200), -1);
  EXPECT_EQ(ComValue_ReadFromBuffer(&v, bytes, 200), -1);

  v = Parsed("BOOL(true)");
  EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, 0), -2);
  EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, 1), 1);
  EXPECT_EQ(bytes[0], 1);
  ComValue back = OfType(ComValue_Type_BOOL);
  bytes[0] = 2;
  EXPECT_EQ(ComValue_ReadFromBuffer(&back, bytes, 1), 1);
  EXPECT_EQ(back.value.boolean, 0); // true only for the byte 1

  // STRING: the 129-byte area with zero fill, never more than the size given.
  v = Parsed("STRING(hi)");
  v.value.text[50] = 'x'; // junk behind the NUL is not written
  memset(bytes, 0xEE, sizeof bytes);
  EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, 200), 129);
  EXPECT_EQ(bytes[0], 'h');
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[50], 0);
  EXPECT_EQ(bytes[129], 0xEE);
  EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, 127), -2);
  memset(bytes, 0xEE, sizeof bytes);
  // One byte less than memory holds is enough, since 128 bytes is the width in the type table; 127
  // is refused.
  EXPECT_EQ(ComValue_WriteToBuffer(&v, bytes, 128), 128);
  EXPECT_EQ(bytes[128], 0xEE);
  // A slot full of text still reads back terminated.
  memset(bytes, 'q', 128);
  back = OfType(ComValue_Type_STRING);
  // The slot has no NUL of its own, so the reader has to supply one behind the 128 characters,
  // which gives size 129.
  EXPECT_EQ(ComValue_ReadFromBuffer(&back, bytes, 128), 128);
  EXPECT_EQ(strlen(back.value.text), 128u);
  EXPECT_EQ(back.size, 129);

  ComValue buf = Parsed("BUFFER(0102)");
  EXPECT_EQ(ComValue_WriteToBuffer(&buf, bytes, 16), -2);
  EXPECT_EQ(ComValue_WriteToBuffer(&buf, bytes, 17), 17);
  back = OfType(ComValue_Type_BUFFER);
  EXPECT_EQ(ComValue_ReadFromBuffer(&back, bytes, 17), 17);
  EXPECT_EQ(back.value.bytes[1], 2);

  struct
  {
    const char* text;
    uint32_t width;
  } roundTrips[] = {
    {"UI8(9)", 1},          {"I16(-2)", 2},       {"I64(-3)", 8},          {"FLOAT(1.25)", 4},
    {"UUID(00112233-4455-6677-8899-aabbccddeeff)", 16}, {"MAC(010203040506)", 6}, {"IP(10.1.2.3)", 4},
    {"NONE()", 0},          {"UI64(1)", 8},
  };
  for (const auto& c : roundTrips)
  {
    ComValue value = Parsed(c.text);
    // The width passed is exactly the room needed and also the expected result; for NONE that is
    // 0, which here means success.
    EXPECT_EQ(ComValue_WriteToBuffer(&value, bytes, c.width), (int32_t)c.width) << c.text;
    ComValue read = OfType(value.type);
    EXPECT_EQ(ComValue_ReadFromBuffer(&read, bytes, c.width), (int32_t)c.width) << c.text;
    EXPECT_EQ(ComValue_Compare(&value, &read), 0) << c.text;
    EXPECT_EQ(read.size, c.width) << c.text;
  }
  ComValue i16 = Parsed("I16(-2)");
  ComValue_WriteToBuffer(&i16, bytes, 2);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
}

// The wire form starts with the type code. Numbers follow high byte first, a STRING ends with a
// NUL, and a BUFFER has a length byte before its data, so "abcd" goes out as 0D 02 AB CD.
TEST(ComValue, WireFormBytes)
{
  EXPECT_EQ(Wire(Parsed("STRING(Core)")), (std::vector<uint8_t>{0x0C, 0x43, 0x6F, 0x72, 0x65, 0x00}));
  EXPECT_EQ(Wire(Parsed("UI16(258)")), (std::vector<uint8_t>{0x02, 0x01, 0x02}));
  EXPECT_EQ(Wire(Parsed("IP(10.0.0.1)")), (std::vector<uint8_t>{0x11}));
  EXPECT_EQ(Wire(Parsed("NONE()")), (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(Wire(Parsed("I32(-2)")), (std::vector<uint8_t>{0x07, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(Wire(Float(1.0f)), (std::vector<uint8_t>{0x0A, 0x3F, 0x80, 0, 0}));
  EXPECT_EQ(Wire(Parsed("UI64(1)")), (std::vector<uint8_t>{0x04, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Wire(Parsed("BUFFER(abcd)")), (std::vector<uint8_t>{0x0D, 0x02, 0xAB, 0xCD}));
  EXPECT_EQ(Wire(Parsed("BUFFER()")), (std::vector<uint8_t>{0x0D, 0x00}));
  EXPECT_EQ(Wire(Parsed("MAC(010203040506)")), (std::vector<uint8_t>{0x10, 1, 2, 3, 4, 5, 6}));
  ComValue b = OfType(ComValue_Type_BOOL);
  b.value.boolean = 7;
  EXPECT_EQ(Wire(b), (std::vector<uint8_t>{0x09, 0x00}));

  // 128 characters in memory go out as 127 and a NUL.
  std::string text(128, 'z');
  ComValue s;
  ComValue_SetString(&s, text.c_str(), 0);
  std::vector<uint8_t> wire = Wire(s);
  ASSERT_EQ(wire.size(), 1u + 127u + 1u);
  EXPECT_EQ(wire.back(), 0);
  // Index 0 is the type code, so index 127 holds the last of the 127 characters sent; the 128th
  // gives way to the NUL.
  EXPECT_EQ(wire[127], 'z');
  EXPECT_EQ(ComValue_GetWireSize(&s), 129u);
}

TEST(ComValue, QuickParseAndJson)
{
  ComValue* v = ComValue_QuickParse("STRING(Core)");
  // The result is one shared object, not a new one: there is nothing to free, and its content has
  // to be used before another successful QuickParse replaces it.
  ASSERT_EQ(v, &g_ComValue);
  EXPECT_STREQ(v->value.text, "Core");
  EXPECT_EQ(ComValue_QuickParse("BAD(1)"), nullptr);
  EXPECT_EQ(ComValue_QuickParse(nullptr), nullptr);

  json_t* object = json_pack("{s:s, s:i}", "session", "STRING(OTA)", "number", 5);
  ComValue out;
  // The result of ComValue_Parse comes through, here the 11 characters of the text; its errors do
  // too, as -6 shows below.
  EXPECT_EQ(ComValue_ParseJSON(object, "session", &out), 11);
  EXPECT_STREQ(out.value.text, "OTA");
  out.type = ComValue_Type_UI8;
  // A member that is not a string gives the same -1 as a missing one. The output is lost even so,
  // whereas a failing ComValue_Parse leaves it untouched.
  EXPECT_EQ(ComValue_ParseJSON(object, "number", &out), -1);
  EXPECT_EQ(out.type, ComValue_Type_NONE); // cleared first
  EXPECT_EQ(ComValue_ParseJSON(object, "missing", &out), -1);
  // json_object_set_new takes over the new string's reference, so releasing the object below frees
  // it too.
  json_object_set_new(object, "bad", json_string("UI8(x)"));
  EXPECT_EQ(ComValue_ParseJSON(object, "bad", &out), -6);
  json_decref(object);
}

// The value is not cleared before the call, so the type, the empty STRING and the zero byte behind
// a UI8 all have to come from Randomize.
TEST(ComValue, Randomize)
{
  for (uint8_t t = 0; t < 18; t++)
  {
    ComValue v;
    ComValue_Randomize(&v, t);
    EXPECT_EQ(v.type, t);
    if (t == ComValue_Type_STRING)
    {
      EXPECT_STREQ(v.value.text, "");
    }
    if (t == ComValue_Type_BUFFER)
    {
      EXPECT_EQ(v.size, 0);
    }
    if (t == ComValue_Type_BOOL)
    {
      EXPECT_LE(v.value.boolean, 1);
    }
    if (t == ComValue_Type_UI8)
    {
      EXPECT_EQ(v.value.bytes[1], 0);
    }
  }
  // Two random UUID values differ.
  ComValue a, b;
  ComValue_Randomize(&a, ComValue_Type_UUID);
  ComValue_Randomize(&b, ComValue_Type_UUID);
  // Equal results are possible in theory, but with random 128-bit values they would practically
  // mean a source that repeats itself.
  EXPECT_EQ(ComValue_Compare(&a, &b), 1);
  std::string text = ComValue_RandomizeToString(ComValue_Type_MAC);
  EXPECT_EQ(text.size(), strlen("MAC()") + 12);
  ComValue back;
  EXPECT_GT(ComValue_Parse(text.c_str(), &back), 0);
}

TEST(ComUnit, Texts)
{
  // The position is the unit code, so a new unit has to take the same place here. Ohm and degree
  // are written as UTF-8 bytes. The text for degrees Celsius is split into two literals because a
  // hex escape takes in every hex digit that follows, and "C" is one.
  const char* const texts[ComUnit_Count] = {
    "",   "V",  "\xCE\xA9", "mA",  "A",   ("\xC2\xB0" "C"), "F",   "%",   "lux", "W",  "kW", "MW", "Wh", "kWh",
    "MWh", "Hz", "ppm",     "Pa",  "kPa", "ms",         "s",   "m",   "h",   "d",  "w",  "M",  "y",
  };
  for (uint32_t code = 0; code < ComUnit_Count; code++)
  {
    EXPECT_STREQ(ComUnit_PRI[code], texts[code]) << code;
  }

  EXPECT_STREQ(ComUnit_ToString(0), "");
  EXPECT_STREQ(ComUnit_ToString(ComUnit_Ohm), "\xCE\xA9");
  EXPECT_STREQ(ComUnit_ToString(ComUnit_Celsius), "\xC2\xB0"
                                                  "C");
  EXPECT_STREQ(ComUnit_ToString(ComUnit_KiloWattHour), "kWh");
  EXPECT_STREQ(ComUnit_ToString(ComUnit_Month), "M");
  EXPECT_STREQ(ComUnit_ToString(26), "y");
  // 27 is one past the last code; it gives the empty text instead of a read behind the table.
  EXPECT_STREQ(ComUnit_ToString(27), "");
  EXPECT_STREQ(ComUnit_PRI[19], "ms");
}
