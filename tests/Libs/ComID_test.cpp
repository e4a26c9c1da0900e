/*
 * Checks the 24-byte ComID struct against its 16-byte packed form and the forms built on it: text,
 * UUID value, uuid record and buffer. Sample builds one identity whose bytes and text are written
 * out by hand as kPacked and kText, so conversions are compared with fixed data and not just with
 * their own inverse. Content that Unpack refuses comes back as 0 from the text parser and as -3
 * from the value and buffer readers. The last test reads the printed lines through a log sink.
 */
#include "Libs/Buffer.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Layout: prefix, index high byte first (01 02 is 258), type at 6, value type at 7, a reserved
// byte at 8, flags at 9, then the hardware address.
const uint8_t kPacked[16] = {0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0, 0, 0, 0, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const char kText[] = "01020304-0102-0000-0000-0a0b0c0d0e0f";

ComID Sample()
{
  ComID id;
  ComID_Clear(&id);
  const uint8_t prefix[4] = {1, 2, 3, 4};
  const uint8_t mac[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  memcpy(id.prefix, prefix, 4);
  memcpy(id.hardwareAddress, mac, 6);
  id.index = 258;
  return id;
}

} // namespace

TEST(ComID, PacksAndPrints)
{
  EXPECT_EQ(sizeof(ComID), 24u);
  ComID id = Sample();
  uint8_t packed[16];
  ComID_Pack(&id, packed);
  EXPECT_EQ(memcmp(packed, kPacked, 16), 0);
  EXPECT_STREQ(ComID_ToString(&id), kText);
  EXPECT_STREQ(ComID_ToShortString(&id), "01020304-0a0b0c0d0e0f");

  // The reserved byte and reserved flag bits never reach the packed form.
  id.reserved = 9;
  // Sets all five reserved bits: the flag byte must still come out as 0x02, which is flag1 alone.
  id.reservedFlags = 31;
  id.flag1 = 1;
  id.type = 3;
  id.valueType = 12;
  ComID_Pack(&id, packed);
  EXPECT_EQ(packed[6], 3);
  EXPECT_EQ(packed[7], 12);
  EXPECT_EQ(packed[8], 0);
  EXPECT_EQ(packed[9], 0x02);
}

TEST(ComID, UnpackChecksEachField)
{
  // Each row changes one byte of a valid ID. Types run to 9 and value types to 17; a type may
  // stand without a value type but not the reverse, and the flag byte may use its low three bits.
  struct
  {
    int offset;
    uint8_t byte;
    int32_t result;
  } cases[] = {
    {6, 10, 0}, {6, 9, 1}, {7, 18, 0}, {7, 1, 0} /* value type without a type */, {8, 1, 0},
    {9, 0x08, 0}, {9, 0x80, 0}, {9, 0x05, 1},
  };
  for (const auto& c : cases)
  {
    uint8_t bytes[16];
    memcpy(bytes, kPacked, 16);
    bytes[c.offset] = c.byte;
    ComID id;
    // Filled with ones so that the index 258 below can come only from Unpack.
    memset(&id, 0xFF, sizeof id);
    EXPECT_EQ(ComID_Unpack(bytes, &id), c.result) << c.offset << " " << (int)c.byte;
    // Fields before the failing check are filled.
    EXPECT_EQ(id.index, 258);
    EXPECT_EQ(id.prefix[3], 4);
  }
  uint8_t bytes[16];
  memcpy(bytes, kPacked, 16);
  bytes[6] = 2;
  bytes[7] = 17;
  bytes[9] = 0x05;
  ComID id;
  ASSERT_EQ(ComID_Unpack(bytes, &id), 1);
  EXPECT_EQ(id.type, 2);
  EXPECT_EQ(id.valueType, 17);
  EXPECT_EQ(id.flag0, 1);
  EXPECT_EQ(id.flag1, 0);
  EXPECT_EQ(id.flag2, 1);
  EXPECT_EQ(id.hardwareAddress[5], 0x0f);
  EXPECT_EQ(ComID_Unpack(nullptr, &id), 0);
}

TEST(ComID, ParseText)
{
  ComID id;
  EXPECT_EQ(ComID_Parse(kText, &id), 1);
  ComID sample = Sample();
  // 1 means equal here, the reverse of ComValue_Compare, which gives 0.
  EXPECT_EQ(ComID_Compare(&id, &sample), 1);

  std::string upper = kText;
  for (char& c : upper)
    c = (char)toupper((unsigned char)c);
  EXPECT_EQ(ComID_Parse(upper.c_str(), &id), 1);
  EXPECT_EQ(ComID_Parse(std::string(kText).substr(0, 35).c_str(), &id), 0);
  EXPECT_EQ(ComID_Parse((std::string(kText) + "0").c_str(), &id), 0);
  EXPECT_EQ(ComID_Parse("01020304-0102-0a00-0000-0a0b0c0d0e0f", &id), 0); // type 10
  EXPECT_EQ(ComID_Parse("01020304+0102-0000-0000-0a0b0c0d0e0f", &id), 0);
  EXPECT_EQ(ComID_Parse("01020304-0102-0000-0000-0a0b0c0d0e0g", &id), 0);
  // The blank keeps the length at 36, so the digit check has to catch it.
  EXPECT_EQ(ComID_Parse(" 1020304-0102-0000-0000-0a0b0c0d0e0f", &id), 0);
  EXPECT_EQ(ComID_Parse(nullptr, &id), 0);
  EXPECT_EQ(ComID_Parse(kText, nullptr), 0);
}

TEST(ComID, CompareCopyAndClear)
{
  ComID a = Sample(), b = Sample();
  EXPECT_EQ(ComID_Compare(&a, &a), 1);
  b.reserved = 1; // not part of the identity
  EXPECT_EQ(ComID_Compare(&a, &b), 1);
  b.index = 259;
  EXPECT_EQ(ComID_Compare(&a, &b), 0);

  ComID c;
  ComID_Clear(&c);
  // Set takes the destination first, Copy the source first. A null source leaves the destination
  // as it was, as index 259 shows below.
  ComID_Set(&c, &a);
  EXPECT_EQ(ComID_Compare(&a, &c), 1);
  ComID d;
  ComID_Clear(&d);
  ComID_Copy(&b, &d);
  EXPECT_EQ(d.index, 259);
  ComID_Set(&d, nullptr);
  ComID_Copy(nullptr, &d);
  EXPECT_EQ(d.index, 259);
  ComID_Clear(&d);
  EXPECT_EQ(d.index, 0);
  EXPECT_EQ(d.prefix[0], 0);
}

TEST(ComID, ComValueAndUuidForms)
{
  ComID id = Sample();
  ComValue value;
  // 42 is the length of the printed text: 36 characters of ID plus "UUID(" and ")".
  EXPECT_EQ(ComID_ToComValue(&id, &value), 42);
  EXPECT_EQ(value.type, ComValue_Type_UUID);
  EXPECT_EQ(std::string(ComValue_ToString(&value)), std::string("UUID(") + kText + ")");

  ComID back;
  EXPECT_EQ(ComID_FromComValue(&back, &value), 0);
  EXPECT_EQ(ComID_Compare(&id, &back), 1);
  EXPECT_EQ(ComID_FromComValue(nullptr, &value), -1);
  EXPECT_EQ(ComID_FromComValue(&back, nullptr), -1);
  ComValue notUuid;
  ComValue_SetUInt8(&notUuid, 1);
  EXPECT_EQ(ComID_FromComValue(&back, &notUuid), -2);
  value.value.bytes[8] = 1; // reserved byte
  EXPECT_EQ(ComID_FromComValue(&back, &value), -3);

  uuid record;
  ComID_ToUUID(&id, &record);
  EXPECT_STREQ(record.text, kText);
  EXPECT_EQ(memcmp(record.data, kPacked, 16), 0);
}

TEST(ComID, BufferForm)
{
  uint8_t storage[40];
  Buffer buffer;
  Buffer_Set(&buffer, storage, sizeof storage);
  ComID id = Sample();
  id.flag2 = 1;
  EXPECT_EQ(Buffer_AddComID(&buffer, &id), 0);
  EXPECT_EQ(buffer.length, 16u);
  EXPECT_EQ(storage[9], 0x04);

  ComID back;
  EXPECT_EQ(Buffer_ReadComID(&buffer, &back), 0);
  EXPECT_EQ(ComID_Compare(&id, &back), 1);
  EXPECT_EQ(Buffer_ReadComID(&buffer, &back), -1);

  Buffer_Reset(&buffer);
  uint8_t bad[16];
  memcpy(bad, kPacked, 16);
  bad[6] = 10;
  Buffer_AddBuffer(&buffer, bad, 16);
  // A full but invalid record is consumed before it is refused, while 15 bytes are too few and
  // stay unread.
  EXPECT_EQ(Buffer_ReadComID(&buffer, &back), -3);
  EXPECT_EQ(buffer.unread, 0u);

  Buffer_Reset(&buffer);
  Buffer_AddBuffer(&buffer, kPacked, 15);
  EXPECT_EQ(Buffer_ReadComID(&buffer, &back), -1);
  EXPECT_EQ(buffer.unread, 15u);

  uint8_t small[10];
  Buffer_Set(&buffer, small, sizeof small);
  // All or nothing: with 10 bytes of room the length stays 0.
  EXPECT_EQ(Buffer_AddComID(&buffer, &id), -1);
  EXPECT_EQ(buffer.length, 0u);
}

TEST(ComID, PrintfWritesItsLines)
{
  // Static so that the lambda can reach it without a capture.
  static std::vector<std::string> lines;
  static VLog_Sink sink = {"test", VLOG_LEVEL_TRC,
                           [](VLog_Sink*, const VLog_Record* record) {
                             if (record->tag != nullptr && strcmp(record->tag, "ComID") == 0)
                               lines.emplace_back(record->message, record->messageLength);
                           },
                           nullptr, nullptr};
  VLog_Initialize();
  VLog_AddSink(&sink);
  VLog_SetGlobalLevel(VLOG_LEVEL_TRC);
  ComID id = Sample();
  ComID_Printf("mine", &id);
  ComID_Printf("none", nullptr);
  // Seven lines for the ID and three for the null one, whose middle line is index 8.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "-----------ComID(mine)-----------");
  EXPECT_EQ(lines[1], std::string("Full: ") + kText);
  EXPECT_EQ(lines[2], "Short: 01020304-0a0b0c0d0e0f");
  EXPECT_EQ(lines[3], "Index: 258");
  EXPECT_EQ(lines[4], "Type: 0");
  EXPECT_EQ(lines[5], "ValueType: 0");
  EXPECT_EQ(lines[6], "-------------------------------");
  EXPECT_EQ(lines[8], "NULL");
}
