// The register codec and the point definitions: registers combined into values and values split
// back in every mode and both register orders, scale and offset, the point's own value type, values
// a register cannot carry, and the definition's defaults and limits.
#include "Libs/Modbus/ModbusPoint.h"

#include "Libs/VirtualDevice/VirtualPoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace
{

// The codec reads only the point's value type.
struct TypedPoint
{
  // Holds a real VirtualPoint rather than a pointer, so the object must outlive any record that is
  // given the address of its point.
  VirtualPoint point;
  explicit TypedPoint(uint8_t type)
  {
    // Everything is zeroed before the type is set, so the point carries an empty value and no
    // leftover bytes; reversing these two steps would wipe the type again.
    memset(&point, 0, sizeof point);
    point.value.type = type;
  }
};

// Builds a record by hand, without the definition parser, so codec tests don't depend on parsing.
// Registers get function 3, addresses from 100 upwards, and count as already received. Nothing
// checks the length of the list, so it must fit the record's register array; the tests here pass
// at most four. Without a point the record holds a null pointer, which the 64-bit modes and the
// splitting direction accept.
ModbusPoint Record(int32_t combine, std::initializer_list<uint16_t> registers, float scale = 1.0f, float offset = 0.0f,
                   VirtualPoint* point = nullptr)
{
  ModbusPoint record;
  memset(&record, 0, sizeof record);
  record.point = point;
  record.combine = combine;
  record.scale = scale;
  record.offset = offset;
  for (uint16_t value : registers)
  {
    // registerCount doubles as the write index and is raised only after all four fields are set,
    // so the address follows from the position: the third value lands at address 102.
    record.registers[record.registerCount].function = 3;
    record.registers[record.registerCount].address = (uint16_t)(100 + record.registerCount);
    record.registers[record.registerCount].value = value;
    record.registers[record.registerCount].valid = 1;
    record.registerCount++;
  }
  return record;
}

// Returns a new reference that the caller must release with json_decref. Bad JSON fails the test
// but doesn't stop it, and null is returned.
json_t* Parse(const char* text)
{
  json_error_t error;
  json_t* json = json_loads(text, 0, &error);
  EXPECT_NE(json, nullptr) << text;
  return json;
}

} // namespace

// The mode alone fixes how many registers a value needs: one for the raw modes, two for 32-bit and
// four for 64-bit. Matching is exact, so wrong case, a missing byte order, empty text and null all
// end as raw16 with one register.
TEST(ModbusCombine, ParsesEveryModeTextAndFallsBackToRaw16)
{
  struct
  {
    const char* text;
    int32_t code;
    int32_t registers;
  } cases[] = {
    {"raw16", 0, 1},       {"raw16s", 1, 1},      {"uint32_be", 10, 2},  {"uint32_le", 11, 2},  {"int32_be", 12, 2},
    {"int32_le", 13, 2},   {"float32_be", 20, 2}, {"float32_le", 21, 2}, {"uint64_be", 30, 4},  {"uint64_le", 31, 4},
    {"int64_be", 32, 4},   {"int64_le", 33, 4},   {"float64_be", 40, 4}, {"float64_le", 41, 4}, {nullptr, 0, 1},
    {"FLOAT32_BE", 0, 1},  {"float32", 0, 1},     {"", 0, 1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
    EXPECT_EQ(ModbusCombine_Parse(c.text), c.code);
    EXPECT_EQ(ModbusCombine_RegisterCount(c.code), c.registers);
    // Code 0 is left out of the way back because several texts lead to it: "float32" parses to 0,
    // and 0 can't name "float32" again.
    if (c.text != nullptr && c.code != 0)
    {
      EXPECT_STREQ(ModbusCombine_ToString(c.code), c.text);
    }
  }
  // Codes outside the table still need one register, never zero, so a caller that sizes a block by
  // this count has at least one to work with.
  EXPECT_EQ(ModbusCombine_RegisterCount(99), 1);
  EXPECT_EQ(ModbusCombine_RegisterCount(-1), 1);
}

// The result is raw * scale + offset, with the raw number built first. For raw16s, 0xFFFF is -1,
// and -1 * 2 + 10 gives 8. For int32_be, 0xFFFF 0xFF38 is -200, and times 0.1 gives -20. The names
// be and le order whole registers: 0x0001, 0x0002 is 1 * 65536 + 2 = 65538 in be, and 2 * 65536 +
// 1 = 131073 in le. 0x01000001 is 16777217, which a float can't hold, so 16777216 comes out.
TEST(ModbusPointCodec, CombinesRegistersIntoAFloatPointInEveryMode)
{
  struct
  {
    const char* name;
    int32_t combine;
    std::initializer_list<uint16_t> registers;
    float scale;
    float offset;
    double want;
  } cases[] = {
    {"raw16", 0, {0x1234}, 1, 0, 4660},
    {"raw16 top", 0, {0xFFFF}, 1, 0, 65535},
    {"raw16 scaled", 0, {200}, 0.5f, -3, 97},
    {"raw16s minus one", 1, {0xFFFF}, 2, 10, 8},
    {"raw16s lowest", 1, {0x8000}, 1, 0, -32768},
    {"uint32_be", 10, {0x0001, 0x0002}, 1, 0, 65538},
    {"uint32_le", 11, {0x0001, 0x0002}, 1, 0, 131073},
    {"uint32_be above 2^24 loses low bits", 10, {0x0100, 0x0001}, 1, 0, 16777216},
    {"int32_be", 12, {0xFFFF, 0xFFFE}, 1, 0, -2},
    {"int32_le", 13, {0xFFFE, 0xFFFF}, 1, 0, -2},
    {"int32_be scaled", 12, {0xFFFF, 0xFF38}, 0.1f, 0, -20},
    {"float32_be", 20, {0x4148, 0x0000}, 1, 0, 12.5},
    {"float32_le", 21, {0x0000, 0x4148}, 1, 0, 12.5},
    {"float32_be scaled", 20, {0xC148, 0x0000}, 2, 1, -24},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    TypedPoint typed(ComValue_Type_FLOAT);
    ModbusPoint record = Record(c.combine, c.registers, c.scale, c.offset, &typed.point);
    // The output is handed over without ComValue_Clear, so the codec has to set its type as well
    // as its number.
    ComValue out;
    ASSERT_EQ(ModbusPoint_CombineToComValue(&record, &out), 0);
    EXPECT_EQ(out.type, ComValue_Type_FLOAT);
    // The tolerance is relative, since a float keeps about seven digits at any size; the tiny
    // constant keeps it above zero should an expected value be 0.
    EXPECT_NEAR(out.value.f32, c.want, std::fabs(c.want) * 1e-6 + 1e-45);
  }
}

// With scale 1 and offset 0 the bits must pass through untouched; any other scaling goes through
// floating point and loses low bits. Both paths keep the 64-bit type.
TEST(ModbusPointCodec, SixtyFourBitModesKeepEveryBitUnscaledAndGoThroughSinglePrecisionScaled)
{
  // Needs 57 significant bits, more than the 53 of a double, so a detour through floating point
  // would show. Its four registers all differ, so a swapped pair would show too.
  const uint64_t number = 0x0123456789ABCDEFull;
  struct
  {
    const char* name;
    int32_t combine;
    std::initializer_list<uint16_t> registers;
    uint8_t type;
    uint64_t bits;
  } exact[] = {
    {"uint64_be", 30, {0x0123, 0x4567, 0x89AB, 0xCDEF}, ComValue_Type_UI64, number},
    {"uint64_le", 31, {0xCDEF, 0x89AB, 0x4567, 0x0123}, ComValue_Type_UI64, number},
    {"int64_be", 32, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}, ComValue_Type_I64, (uint64_t)-2},
    {"int64_le", 33, {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}, ComValue_Type_I64, (uint64_t)-2},
  };
  for (const auto& c : exact)
  {
    SCOPED_TRACE(c.name);
    // The result has the 64-bit type whatever the point's type is.
    TypedPoint typed(ComValue_Type_FLOAT);
    ModbusPoint record = Record(c.combine, c.registers, 1, 0, &typed.point);
    ComValue out;
    ASSERT_EQ(ModbusPoint_CombineToComValue(&record, &out), 0);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(out.value.u64, c.bits);
  }

  // There is no point here, so the type UI64 can only come from the mode.
  ModbusPoint scaled = Record(30, {0x0123, 0x4567, 0x89AB, 0xCDEF}, 2, 0);
  ComValue out;
  ASSERT_EQ(ModbusPoint_CombineToComValue(&scaled, &out), 0);
  EXPECT_EQ(out.type, ComValue_Type_UI64);
  // The product is formed in double, then narrowed to float and only then made an integer. The
  // expected value repeats these steps in the same order, because the rounding to 24 bits is part
  // of the result.
  EXPECT_EQ(out.value.u64, (uint64_t)(float)((double)number * 2.0));
  EXPECT_NE(out.value.u64, number * 2);

  // 0xFFF6 in the last register makes the number -10, and times 3 gives -30, small enough for a
  // float to hold exactly, so the sign can be checked without rounding.
  ModbusPoint signedScaled = Record(32, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFF6}, 3, 0);
  ASSERT_EQ(ModbusPoint_CombineToComValue(&signedScaled, &out), 0);
  EXPECT_EQ(out.type, ComValue_Type_I64);
  EXPECT_EQ(out.value.s64, -30);

  struct
  {
    int32_t combine;
    std::initializer_list<uint16_t> registers;
  } doubles[] = {{40, {0x4029, 0, 0, 0}}, {41, {0, 0, 0, 0x4029}}};
  // 0x4029 followed by zeros is the double 12.5, so both orders must give 12.5 * 4 + 0.5 = 50.5.
  // The fraction survives although no point names a type.
  for (const auto& c : doubles)
  {
    ModbusPoint record = Record(c.combine, c.registers, 4, 0.5f);
    ASSERT_EQ(ModbusPoint_CombineToComValue(&record, &out), 0);
    EXPECT_EQ(out.type, ComValue_Type_DOUBLE);
    EXPECT_DOUBLE_EQ(out.value.f64, 12.5 * 4 + 0.5);
  }
}

// Scaling comes before the conversion to the point's type: 25 * 0.1 is 2.5 and an I32 point keeps
// 2, while 5 * 0.5 becomes the text 2.50 with two decimals. For BOOL, any nonzero number counts as
// true, as the raw 7 shows.
TEST(ModbusPointCodec, ResultTakesThePointsValueType)
{
  struct
  {
    const char* name;
    uint8_t type;
    uint16_t raw;
    float scale;
    const char* want; // the ComValue text
  } cases[] = {
    {"bool 0", ComValue_Type_BOOL, 0, 1, "BOOL(False)"},
    {"bool 1", ComValue_Type_BOOL, 1, 1, "BOOL(True)"},
    {"bool 7", ComValue_Type_BOOL, 7, 1, "BOOL(True)"},
    {"integer truncates", ComValue_Type_I32, 25, 0.1f, "I32(2)"},
    {"unsigned 16", ComValue_Type_UI16, 0xFFFF, 1, "UI16(65535)"},
    {"text", ComValue_Type_STRING, 5, 0.5f, "STRING(2.50)"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    TypedPoint typed(c.type);
    ModbusPoint record = Record(0, {c.raw}, c.scale, 0, &typed.point);
    ComValue out;
    ASSERT_EQ(ModbusPoint_CombineToComValue(&record, &out), 0);
    EXPECT_EQ(out.type, c.type);
    EXPECT_STREQ(ComValue_ToString(&out), c.want);
  }

  // A type that takes no number and a mode without a meaning both give the empty value.
  TypedPoint uuidPoint(ComValue_Type_UUID);
  // 1234 has no zero byte in its low 16 bits, so a number copied into the UUID would show in the
  // first byte.
  ModbusPoint record = Record(0, {1234}, 1, 0, &uuidPoint.point);
  ComValue out;
  ASSERT_EQ(ModbusPoint_CombineToComValue(&record, &out), 0);
  EXPECT_EQ(out.type, ComValue_Type_UUID);
  EXPECT_EQ(out.value.bytes[0], 0);
  TypedPoint floatPoint(ComValue_Type_FLOAT);
  // An unknown mode reports success with 0.0 instead of an error. Reading it as raw16 would have
  // given 16712.
  ModbusPoint unknown = Record(99, {0x4148}, 1, 0, &floatPoint.point);
  ASSERT_EQ(ModbusPoint_CombineToComValue(&unknown, &out), 0);
  EXPECT_EQ(out.type, ComValue_Type_FLOAT);
  EXPECT_EQ(out.value.f32, 0.0f);
  EXPECT_EQ(ModbusPoint_CombineToComValue(nullptr, &out), -1);
  EXPECT_EQ(ModbusPoint_CombineToComValue(&unknown, nullptr), -1);
}

// Splitting undoes the scaling as (value - offset) / scale: (97 + 3) / 0.5 gives 200, and (-24 -
// 1) / 2 gives -12.5, which is 0xC148 0x0000. The uint32 row is different: 7 is written as 7
// despite scale 10 and offset 5. Fractions are cut off, not rounded, so 12.9 becomes 12.
TEST(ModbusPointCodec, SplitsValuesIntoRegistersInEveryMode)
{
  ComValue f;
  ComValue_Clear(&f);
  struct
  {
    const char* name;
    int32_t combine;
    float scale;
    float offset;
    double value; // as a DOUBLE value
    // Entries not listed are zero, and all four are compared, so the codec must also clear the
    // registers its mode doesn't use.
    uint16_t want[4];
  } cases[] = {
    {"raw16", 0, 1, 0, 4660, {0x1234}},
    {"raw16 unscaled back", 0, 0.5f, -3, 97, {200}},
    {"raw16 truncates", 0, 1, 0, 12.9, {12}},
    {"raw16s", 1, 1, 0, -2, {0xFFFE}},
    {"uint32_be", 10, 1, 0, 131073, {0x0002, 0x0001}},
    {"uint32_le", 11, 1, 0, 131073, {0x0001, 0x0002}},
    {"uint32 ignores scale", 10, 10, 5, 7, {0, 7}},
    {"int32_be", 12, 1, 0, -2, {0xFFFF, 0xFFFE}},
    {"int32_le", 13, 1, 0, -2, {0xFFFE, 0xFFFF}},
    {"float32_be", 20, 1, 0, 12.5, {0x4148, 0x0000}},
    {"float32_le", 21, 1, 0, 12.5, {0x0000, 0x4148}},
    {"float32 unscaled back", 20, 2, 1, -24, {0xC148, 0x0000}},
    {"int64_be", 32, 1, 0, -2, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE}},
    {"int64_le", 33, 1, 0, -2, {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}},
    {"float64_be", 40, 1, 0, 12.5, {0x4029, 0, 0, 0}},
    {"float64_le", 41, 1, 0, 12.5, {0, 0, 0, 0x4029}},
    {"float64 unscaled back", 40, 4, 0.5f, 50.5, {0x4029, 0, 0, 0}},
    {"no meaning", 99, 1, 0, 77, {0, 0, 0, 0}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The record has four registers in every row, even for raw16: the mode, not the register
    // count, decides where the number goes.
    ModbusPoint record = Record(c.combine, {0, 0, 0, 0}, c.scale, c.offset);
    ComValue_SetDouble(&f, c.value, 1);
    // Prefilled with a pattern that no row expects, so a register the codec leaves unwritten fails
    // the comparison instead of passing as a zero.
    uint16_t out[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&record, &f, out), 0);
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(out[i], c.want[i]) << "register " << i;
  }

  // Sixty-four bits from a UI64 value reach the registers whole, in both orders.
  ComValue wide;
  ComValue_Clear(&wide);
  // Type and bits are set directly because the DOUBLE value used in the table above can't carry
  // all 57 bits of this number.
  wide.type = ComValue_Type_UI64;
  wide.value.u64 = 0x0123456789ABCDEFull;
  uint16_t out[4];
  ModbusPoint be = Record(30, {0, 0, 0, 0});
  ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&be, &wide, out), 0);
  EXPECT_EQ(out[0], 0x0123);
  EXPECT_EQ(out[3], 0xCDEF);
  ModbusPoint le = Record(31, {0, 0, 0, 0});
  ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&le, &wide, out), 0);
  EXPECT_EQ(out[0], 0xCDEF);
  EXPECT_EQ(out[3], 0x0123);
  EXPECT_EQ(ModbusPoint_DecomposeFromComValue(&le, nullptr, out), -1);
}

// Values are held at the nearest end instead of wrapping: 70000 becomes 65535, where cutting it to
// 16 bits would give 4464. In the signed mode 40000 stops at 32767, and -40000 at -32768, stored
// as 0x8000. The limit has to apply before the conversion to an integer, since C++ leaves
// converting an out-of-range floating-point number undefined. NaN has no nearest end and becomes
// 0.
TEST(ModbusPointCodec, SixteenBitRegistersHoldValuesOutsideTheirRangeAtTheNearestEnd)
{
  struct
  {
    int32_t combine;
    double value;
    uint16_t want;
  } cases[] = {
    {0, 70000, 0xFFFF},  {0, 65535.9, 0xFFFF}, {0, -5, 0},          {0, 1e30, 0xFFFF},
    {1, 40000, 0x7FFF},  {1, -40000, 0x8000},  {1, -32768, 0x8000}, {1, -1e30, 0x8000},
    {0, std::numeric_limits<double>::quiet_NaN(), 0},
    {0, std::numeric_limits<double>::infinity(), 0xFFFF},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.combine) + " " + std::to_string(c.value));
    ModbusPoint record = Record(c.combine, {0});
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetDouble(&value, c.value, 1);
    uint16_t out[4];
    ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&record, &value, out), 0);
    EXPECT_EQ(out[0], c.want);
  }
}

TEST(ModbusPointCodec, ReadingAndWritingBackAreInversesWhereTheModeScales)
{
  struct
  {
    int32_t combine;
    std::initializer_list<uint16_t> registers;
    float scale;
    float offset;
  } cases[] = {
    {0, {0xBEEF}, 0.5f, 7},
    {1, {0x8001}, 0.25f, -3},
    {20, {0x4148, 0x0000}, 3, 2},
    {21, {0x1234, 0xC2F6}, 0.5f, 0},
    {40, {0x4029, 0x1234, 0x5678, 0x9ABC}, 8, 1},
    {41, {0x9ABC, 0x5678, 0x1234, 0x4029}, 0.125f, -1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(ModbusCombine_ToString(c.combine));
    // The point's type must keep fractions, or the way back starts from a truncated number: an
    // integer point would turn 24446.5 into 24446. The float64 modes, codes 40 and 41, get a
    // DOUBLE point to match their result.
    TypedPoint typed(c.combine >= 40 ? ComValue_Type_DOUBLE : ComValue_Type_FLOAT);
    ModbusPoint record = Record(c.combine, c.registers, c.scale, c.offset, &typed.point);
    ComValue value;
    ASSERT_EQ(ModbusPoint_CombineToComValue(&record, &value), 0);
    uint16_t back[4] = {0, 0, 0, 0};
    ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&record, &value, back), 0);
    for (int32_t i = 0; i < record.registerCount; i++)
      EXPECT_EQ(back[i], record.registers[i].value) << "register " << i;
  }
}

// The flag says whether the first register is the most significant. Only whole registers change
// places; the two bytes inside each stay put, so 0x0607 comes first in the second result and isn't
// turned into 0x0706.
TEST(ModbusPointCodec, Assemble64AndDecompose64AreInverseInBothOrders)
{
  const uint16_t registers[4] = {0x0001, 0x0203, 0x0405, 0x0607};
  EXPECT_EQ(_Assemble64(registers, 1), 0x0001020304050607ull);
  EXPECT_EQ(_Assemble64(registers, 0), 0x0607040502030001ull);
  for (uint8_t msFirst : {0, 1})
  {
    uint16_t out[4];
    _Decompose64(_Assemble64(registers, msFirst), out, msFirst);
    EXPECT_EQ(memcmp(out, registers, sizeof out), 0);
  }
}

// Register entries fill their own gaps: without a function they get 3, without an address 0, so
// even the empty object counts as a fourth register. The point may be null, as parsing doesn't
// need one.
TEST(ModbusPointDefinition, ReadsAFullDefinition)
{
  json_t* definition = Parse(R"J({"name":"energy","direction":1,"type":4,"poll_interval":250,
    "combine":"uint64_le","scale":0.001,"offset":-2,
    "registers":[{"function":4,"address":30},{"function":4,"address":31},{"address":32},{}]})J");
  // Handed over uninitialised, so the zero values and cleared valid flags checked below must come
  // from the parser. Registers have to start as not valid, or a value could be combined before its
  // registers have arrived.
  ModbusPoint record;
  ASSERT_EQ(ModbusPoint_ParseDefinition(&record, nullptr, definition, "ModbusMasterDevice", 1), 0);
  EXPECT_EQ(record.combine, ModbusCombine_UInt64LE);
  EXPECT_FLOAT_EQ(record.scale, 0.001f);
  EXPECT_FLOAT_EQ(record.offset, -2.0f);
  EXPECT_EQ(record.pollInterval, 250u);
  ASSERT_EQ(record.registerCount, 4);
  const uint8_t functions[4] = {4, 4, 3, 3};
  const uint16_t addresses[4] = {30, 31, 32, 0};
  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ(record.registers[i].function, functions[i]);
    EXPECT_EQ(record.registers[i].address, addresses[i]);
    EXPECT_EQ(record.registers[i].value, 0);
    EXPECT_EQ(record.registers[i].valid, 0);
  }
  EXPECT_EQ(ModbusPoint_AllValid(&record), 0);
  for (int i = 0; i < 4; i++)
    record.registers[i].valid = 1;
  EXPECT_EQ(ModbusPoint_AllValid(&record), 1);
  json_decref(definition);
}

// The registers list wins over the single modbus_address form, which is used when the list is
// missing or empty. Bad entries are skipped one by one: of the addresses 70000, -1 and 8 only 8
// remains, and it becomes register 0. A list whose length doesn't suit the mode is still accepted,
// so float32_be with one register keeps a count of 1.
TEST(ModbusPointDefinition, DefaultsLimitsAndTheSingleRegisterForm)
{
  struct
  {
    const char* name;
    const char* json;
    // With 1, poll_interval is read and falls back to 1000 when missing or negative; with 0 it is
    // ignored and the record keeps 0, even where the definition says 250.
    uint8_t readPoll;
    int32_t combine;
    float scale;
    uint32_t poll;
    int32_t count;
    uint8_t function0;
    uint16_t address0;
  } cases[] = {
    {"bare", R"({"name":"p"})", 1, 0, 1, 1000, 1, 3, 0},
    {"slave reads no poll interval", R"({"name":"p","poll_interval":250})", 0, 0, 1, 0, 1, 3, 0},
    {"scale 0 is 1", R"({"name":"p","scale":0})", 1, 0, 1, 1000, 1, 3, 0},
    {"integer scale", R"({"name":"p","scale":3})", 1, 0, 3, 1000, 1, 3, 0},
    {"unknown combine", R"({"name":"p","combine":"bcd"})", 1, 0, 1, 1000, 1, 3, 0},
    {"single register", R"({"name":"p","modbus_function":1,"modbus_address":17})", 1, 0, 1, 1000, 1, 1, 17},
    {"empty registers fall back", R"({"name":"p","registers":[],"modbus_address":9})", 1, 0, 1, 1000, 1, 3, 9},
    {"registers win", R"({"name":"p","registers":[{"address":5}],"modbus_address":9})", 1, 0, 1, 1000, 1, 3, 5},
    {"fifth register dropped",
     R"({"name":"p","combine":"float64_be","registers":[{"address":1},{"address":2},{"address":3},{"address":4},{"address":5}]})",
     1, 40, 1, 1000, 4, 3, 1},
    {"count differs from the mode's", R"({"name":"p","combine":"float32_be","registers":[{"address":1}]})", 1, 20, 1,
     1000, 1, 3, 1},
    {"address out of range skipped", R"({"name":"p","registers":[{"address":70000},{"address":-1},{"address":8}]})", 1,
     0, 1, 1000, 1, 3, 8},
    {"function out of range skipped", R"({"name":"p","registers":[{"function":300,"address":1},{"function":0},"x"]})",
     1, 0, 1, 1000, 1, 3, 0},
    {"negative poll interval", R"({"name":"p","poll_interval":-5})", 1, 0, 1, 1000, 1, 3, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    json_t* definition = Parse(c.json);
    ModbusPoint record;
    // The device name is the same for every row while the poll interval differs, so only the last
    // argument decides whether it is read.
    ASSERT_EQ(ModbusPoint_ParseDefinition(&record, nullptr, definition, "ModbusSlaveDevice", c.readPoll), 0);
    EXPECT_EQ(record.combine, c.combine);
    EXPECT_FLOAT_EQ(record.scale, c.scale);
    EXPECT_FLOAT_EQ(record.offset, 0.0f);
    EXPECT_EQ(record.pollInterval, c.poll);
    ASSERT_EQ(record.registerCount, c.count);
    EXPECT_EQ(record.registers[0].function, c.function0);
    EXPECT_EQ(record.registers[0].address, c.address0);
    // Parsing leaves the caller's reference alone, so each definition is released here exactly
    // once.
    json_decref(definition);
  }
  ModbusPoint record;
  // Valid JSON of the wrong kind: an array at the top is refused with -1, unlike bad fields inside
  // an object, which fall back to defaults or are skipped.
  json_t* notAnObject = Parse("[1]");
  EXPECT_EQ(ModbusPoint_ParseDefinition(&record, nullptr, notAnObject, "x", 1), -1);
  EXPECT_EQ(ModbusPoint_ParseDefinition(nullptr, nullptr, notAnObject, "x", 1), -1);
  json_decref(notAnObject);
}
