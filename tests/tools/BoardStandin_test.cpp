// The stand-in board's bytes against the layouts written out by hand: the settings record and the
// peripheral record, checked literally and against the link's own reader.
#include "BoardStandin.h"

#include "ChildProcess.h"
#include "Libs/FilesLogCapture.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareImage.h"
#include "Libs/Serial.h"
#include "Libs/SystemTime.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(BoardStandinLayout, SettingsAreThirtyTwoBigEndianBytes)
{
  BoardStandin::Settings settings = {0x0102030405060708ull, 0x0A0B, 0xC0D0E0F0u, "stable"};
  std::vector<uint8_t> want = {4, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0xC0, 0xD0, 0xE0, 0xF0,
                               's', 't', 'a', 'b', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(BoardStandin::EncodeSettings(settings), want);

  // 16 characters fill the field up to its last byte, which stays the terminator.
  settings.fwRelease = "0123456789abcdefXYZ";
  std::vector<uint8_t> full = BoardStandin::EncodeSettings(settings);
  ASSERT_EQ(full.size(), 32u);
  EXPECT_EQ(std::string(full.begin() + 15, full.begin() + 31), "0123456789abcdef");
  EXPECT_EQ(full[31], 0);

  BoardStandin::Settings back;
  ASSERT_TRUE(BoardStandin::DecodeSettings(want.data(), want.size(), &back));
  EXPECT_EQ(back.saveTime, 0x0102030405060708ull);
  EXPECT_EQ(back.count, 0x0A0B);
  EXPECT_EQ(back.fwTarget, 0xC0D0E0F0u);
  EXPECT_EQ(back.fwRelease, "stable");
  want[0] = 3;
  EXPECT_FALSE(BoardStandin::DecodeSettings(want.data(), want.size(), &back));
  EXPECT_FALSE(BoardStandin::DecodeSettings(want.data(), 31, &back));
}

TEST(BoardStandinLayout, SettingsMatchTheLinksOwnReader)
{
  // Both ends were written apart; the link's reader must take the stand-in's bytes as they are.
  BoardStandin::Settings settings = {123456789012ull, 7, 42, "beta"};
  std::vector<uint8_t> bytes = BoardStandin::EncodeSettings(settings);
  Buffer buffer;
  memset(&buffer, 0, sizeof buffer);
  Buffer_Set(&buffer, bytes.data(), (uint32_t)bytes.size());
  Buffer_ForwardWrite(&buffer, (uint32_t)bytes.size());
  HardwareSettings read{};
  ASSERT_EQ(Hardware_ReadSettings(&buffer, &read), 0);
  EXPECT_EQ(read.saveTime, 123456789012ull);
  EXPECT_EQ(read.peripheralCount, 7);
  EXPECT_EQ(read.fwTarget, 42u);
  EXPECT_STREQ(read.fwRelease, "beta");

  uint8_t storage[64];
  Buffer out;
  memset(&out, 0, sizeof out);
  Buffer_Set(&out, storage, sizeof storage);
  ASSERT_EQ(Hardware_WriteSettings(&read, &out), 0);
  EXPECT_EQ(std::vector<uint8_t>(storage, storage + out.length), bytes);
}

TEST(BoardStandinLayout, PeripheralRecordHeaderAndFlags)
{
  BoardStandin::Record record;
  record.saveTime = 0x1122334455667788ull;
  record.type = 5;
  record.id = 2;
  record.direction = 1;
  record.flags = 0x80 | 0x40; // configured in the top bit, enabled in the next
  record.name = "AI1";
  record.logInterval = 60000;
  record.settings = {4, 1};
  std::vector<uint8_t> want = {3,   0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 5, 2, 1, 0xC0,
                               'A', 'I',  '1',  0,    0,    0,    0xEA, 0x60, 4,    1};
  EXPECT_EQ(BoardStandin::EncodeRecord(record), want);

  BoardStandin::Record back;
  ASSERT_TRUE(BoardStandin::DecodeRecord(want.data(), want.size(), &back));
  EXPECT_EQ(back.name, "AI1");
  EXPECT_EQ(back.logInterval, 60000u);
  EXPECT_EQ(back.settings, record.settings);
  EXPECT_EQ(back.flags, 0xC0);

  // Version 2 has no logInterval: what follows the name is the settings.
  std::vector<uint8_t> v2 = {2, 0, 0, 0, 0, 0, 0, 0, 9, 2, 0, 1, 0x80, 'D', 0, 1, 0};
  ASSERT_TRUE(BoardStandin::DecodeRecord(v2.data(), v2.size(), &back));
  EXPECT_EQ(back.saveTime, 9u);
  EXPECT_EQ(back.logInterval, 0u);
  EXPECT_EQ(back.settings, (std::vector<uint8_t>{1, 0}));
  // A name without terminator, and a version the board never writes.
  std::vector<uint8_t> cut = {3, 0, 0, 0, 0, 0, 0, 0, 9, 2, 0, 1, 0x80, 'D'};
  EXPECT_FALSE(BoardStandin::DecodeRecord(cut.data(), cut.size(), &back));
  v2[0] = 4;
  EXPECT_FALSE(BoardStandin::DecodeRecord(v2.data(), v2.size(), &back));
}
