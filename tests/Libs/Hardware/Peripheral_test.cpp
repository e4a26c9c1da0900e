/*
 * Checks how peripheral records travel between memory, their files under /PIO and JSON, byte for
 * byte. The fixture stacks an image kept in a file, a memory over it and a file system over that,
 * then hands the file system to the peripheral code through one hardware struct. Tests put
 * hand-built bytes into a file and load them, or fill a record, save it and compare the file with
 * bytes built independently of the code under test. Results are checked together with captured log
 * lines, because the inner read code shows up only in the log. Settings of the typed peripherals
 * go through tables indexed by type, which the fixture's helpers call directly.
 */
#include "Libs/Hardware/Peripheral.h"

#include "Libs/Buffer.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/PIO/Peripheral_Analog.h"
#include "Libs/Hardware/PIO/Peripheral_Digital.h"
#include "Libs/Hardware/PIO/Peripheral_RTC.h"
#include "Libs/Hardware/SensorCurve.h"

#include "FakeClock.h"
#include "Libs/FilesLogCapture.h"
#include "Libs/Hardware/HardwareImage.h"
#include "TempDir.h"

#include <jansson.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

typedef std::vector<uint8_t> Bytes;

// Big-endian record bytes built by hand, the way the layout tables give them.
struct Record
{
  Bytes bytes;
  // Every writer ends up here and returns the record itself, so a whole file can be built in one
  // chained expression and finished with .bytes.
  Record& u8(uint8_t v)
  {
    bytes.push_back(v);
    return *this;
  }
  // High byte first, whatever the host's own order: 600 is 0x0258 and is appended as 02 58. The
  // wider writers split the same way, so they inherit the order.
  Record& u16(uint16_t v)
  {
    return u8((uint8_t)(v >> 8)).u8((uint8_t)v);
  }
  Record& u32(uint32_t v)
  {
    return u16((uint16_t)(v >> 16)).u16((uint16_t)v);
  }
  Record& u64(uint64_t v)
  {
    return u32((uint32_t)(v >> 32)).u32((uint32_t)v);
  }
  Record& f32(float v)
  {
    // The float's bit pattern is copied, not its value converted, and then written high byte
    // first: 1.0f has the bits 0x3F800000 and becomes 3F 80 00 00.
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return u32(bits);
  }
  Record& text(const std::string& v)
  {
    // Text carries no length, only a closing zero byte, so "x" takes two bytes. A reader has to
    // find the zero before it can reach the fields that follow.
    bytes.insert(bytes.end(), v.begin(), v.end());
    return u8(0);
  }
  // A header of the given version: saveTime, type, id, direction, flags, name (and logInterval in 3).
  Record& header(uint8_t version, uint64_t saveTime, uint8_t type, uint8_t id, uint8_t direction, uint8_t flags,
                 const std::string& name, uint32_t logInterval = 0)
  {
    // Thirteen fixed bytes come before the name (1 + 8 + 1 + 1 + 1 + 1), which puts the flags at
    // offset 12. With an empty name a version 3 header is 13 + 1 + 4 = 18 bytes.
    u8(version).u64(saveTime).u8(type).u8(id).u8(direction).u8(flags).text(name);
    if (version == 3)
      u32(logInterval);
    return *this;
  }
};

// Fixture that owns the storage stack and the peripherals made on it. Each test starts with an
// empty /PIO folder and an m_Hardware whose registration callback leads back to the fixture.
class PeripheralTest : public TempDirTest
{
protected:
  // The order follows the dependencies: the image is opened before the memory that reads and
  // writes it, the memory before the file system on it, and the folder is made last. Log capture
  // comes first, at debug level, because many expected lines are debug ones.
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    FileEEPROM_Initialize(&m_Image.eeprom, "hardware.dat");
    HardwareMemory_Initialize(&m_Memory, &m_Image, 32768, TestImage_Read, TestImage_Write);
    ASSERT_EQ(HWFS_Initialize(&m_Fs, &m_Memory), 0);
    ASSERT_EQ(HWFS_MakeDir(&m_Fs, "/PIO"), 0);
    memset(&m_Hardware, 0, sizeof m_Hardware);
    m_Hardware.role = 1;
    m_Hardware.fileSystem = &m_Fs;
    m_Hardware.owner = this;
    m_Hardware.registerPeripheral = Register;
  }
  // Undoes SetUp from the top down. The peripherals go first, while the file system they refer to
  // through m_Hardware still exists, and the image goes after the memory that uses it.
  void TearDown() override
  {
    // Bound by reference so that Peripheral_DisposePtr receives the address of the vector's own
    // slot rather than of a copy.
    for (Peripheral*& peripheral : m_Made)
      Peripheral_DisposePtr(&peripheral);
    // Curves are kept by the curve module and not by the fixture, so one installed in a test would
    // otherwise still be there for the next.
    SensorCurve_Dispose();
    HWFS_Dispose(&m_Fs);
    HardwareMemory_Dispose(&m_Memory);
    FileEEPROM_Dispose(&m_Image.eeprom);
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  // Static because it is passed as a plain function pointer; the owner argument is the fixture
  // stored in m_Hardware.owner. It only notes the pointer, and returning 0 reports success.
  static int32_t Register(void* owner, Peripheral* peripheral)
  {
    ((PeripheralTest*)owner)->m_Registered.push_back(peripheral);
    return 0;
  }
  // Writes the bytes as the file of that index, replacing what a previous case left. An ASSERT
  // failing in here leaves only this helper, so the calling test still runs on.
  void Store(uint16_t index, const Bytes& bytes)
  {
    std::string path = "/PIO/" + std::to_string(index) + ".pio";
    int32_t handle = HWFS_Open(&m_Fs, path.c_str(), "w");
    ASSERT_GE(handle, 0);
    // An empty vector still leaves a file behind, of zero length, which is a different case from a
    // missing file: loading gives -3 for the first and -1 for the second.
    if (!bytes.empty())
    {
      ASSERT_EQ(HWFS_Write(&m_Fs, handle, bytes.data(), (uint32_t)bytes.size()), 0);
    }
    HWFS_Close(&m_Fs, handle);
  }
  // Reads a whole file back. A missing file and an empty one both give an empty vector, so a
  // comparison with non-empty bytes fails in either case.
  Bytes Stored(uint16_t index)
  {
    std::string path = "/PIO/" + std::to_string(index) + ".pio";
    int32_t handle = HWFS_Open(&m_Fs, path.c_str(), "r");
    if (handle < 0)
      return {};
    Bytes bytes(HWFS_GetSize(&m_Fs, handle));
    if (!bytes.empty())
      HWFS_Read(&m_Fs, handle, bytes.data(), (uint32_t)bytes.size());
    HWFS_Close(&m_Fs, handle);
    return bytes;
  }
  // Creates a peripheral and checks the result code: 0 means a file was loaded, 1 that the empty
  // record was written, and a negative value that nothing was made. The fixture disposes what is
  // returned, so tests must not. EXPECT is used because ASSERT cannot appear in a function that
  // returns a value, which is why callers test for null themselves.
  Peripheral* Make(uint16_t index, int32_t want)
  {
    Peripheral* peripheral = nullptr;
    EXPECT_EQ(Peripheral_InitializePtr(&m_Hardware, index, &peripheral), want);
    if (peripheral != nullptr)
      m_Made.push_back(peripheral);
    return peripheral;
  }
  // A record in memory with the given type's settings read from their written form.
  void Retype(Peripheral* peripheral, uint8_t type, const Bytes& settings)
  {
    // The buffer works on this stack array. The largest settings used here, an analog input with a
    // 24-character sensor, need 1 + 1 + 25 + 1 + 16 + 12 = 56 bytes.
    uint8_t storage[128];
    Buffer buffer;
    Buffer_Set(&buffer, storage, sizeof storage);
    Buffer_AddBuffer(&buffer, settings.data(), (uint32_t)settings.size());
    ASSERT_EQ(Peripheral_SetupType(peripheral, type, &buffer), 0);
    // The header is saved with the type held in settings, so it has to match the object that was
    // just built, or the file would announce one type and carry the settings of another.
    peripheral->settings.type = type;
  }
  // Calls the type's FromJSON entry and returns just the bytes it wrote. The entry is called
  // without a null check, so the type must be one of those that have settings.
  Bytes Encode(uint8_t type, const json_t* settings)
  {
    uint8_t storage[128];
    Buffer buffer;
    Buffer_Set(&buffer, storage, sizeof storage);
    EXPECT_EQ(Peripheral_Functions_FromJSON[type](settings, &buffer), 0);
    return Bytes(storage, storage + buffer.length);
  }

  // These point at one another: m_Memory at m_Image, m_Fs at m_Memory, m_Hardware at m_Fs. They
  // have to stay in place from SetUp to TearDown.
  TestImage m_Image;
  HardwareMemory m_Memory;
  HWFS m_Fs;
  Peripheral_Hardware m_Hardware;
  // Pointers seen by the callback, not owned here; the same peripherals are disposed through
  // m_Made.
  std::vector<Peripheral*> m_Registered;
  std::vector<Peripheral*> m_Made;
};

json_t* Parse(const char* text)
{
  json_error_t error;
  json_t* document = json_loads(text, JSON_ALLOW_NUL, &error);
  if (document == nullptr)
    ADD_FAILURE() << "bad test JSON: " << text;
  return document;
}

TEST_F(PeripheralTest, NewPeripheralWritesTheEmptyRecordAndRegisters)
{
  Peripheral* peripheral = Make(7, 1);
  ASSERT_NE(peripheral, nullptr);
  // The file is read straight after creation, without a call to Peripheral_Save, so initialisation
  // itself must have written these 18 bytes.
  EXPECT_EQ(Stored(7), Record().header(3, 0, 0, 0, 0, 0, "", 0).bytes);
  EXPECT_EQ(peripheral->syncState, PERIPHERAL_SYNC_NONE);
  EXPECT_EQ(peripheral->localValue.type, ComValue_Type_NONE);
  EXPECT_EQ(peripheral->object, nullptr);
  ASSERT_EQ(m_Registered.size(), 1u);
  EXPECT_EQ(m_Registered[0], peripheral);

  // A second start finds the file; on a slave the record starts synchronised.
  m_Hardware.role = 0;
  Peripheral* again = Make(7, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->syncState, PERIPHERAL_SYNC_DONE);
}

TEST_F(PeripheralTest, RecordsOfEveryTypeHaveTheTablesLayout)
{
  // The clock is set to a time unlike the saveTime stored below, so the comparison also shows that
  // Peripheral_Save writes the record's own saveTime and does not stamp a new one.
  FakeClock clock(1700000000123ull, 5000);
  // Version, inverted byte and four 64-bit times: 1 + 1 + 4 * 8 = 34 bytes. The analog input has 1
  // + 1 + 7 + 1 + 16 + 12 = 38, where 7 is "PT1000" with its zero, and the analog output 1 + 1 + 1
  // + 16 + 12 = 31.
  const Bytes digital = Record().u8(1).u8(1).u64(1000).u64(2000).u64(3000).u64(4000).bytes;
  const Bytes analogIn = Record().u8(4).u8(2).text("PT1000").u8(5).f32(4).f32(20).f32(-50).f32(150).u32(7).u32(8).u32(9).bytes;
  const Bytes analogOut = Record().u8(2).u8(1).u8(3).f32(0).f32(100).f32(0).f32(10).u32(1).u32(2).u32(3).bytes;
  struct
  {
    uint8_t type;
    Bytes settings;
    size_t settingsSize;
  } cases[] = {
    {PERIPHERAL_TYPE_DIGITAL_INPUT, digital, 34},
    {PERIPHERAL_TYPE_DIGITAL_OUTPUT, digital, 34},
    {PERIPHERAL_TYPE_ANALOG_INPUT, analogIn, 38},
    {PERIPHERAL_TYPE_ANALOG_OUTPUT, analogOut, 31},
    {PERIPHERAL_TYPE_RGB, Record().u8(1).bytes, 1},
    {PERIPHERAL_TYPE_RTC, Record().u8(1).u16(600).bytes, 3},
    {PERIPHERAL_TYPE_DATA, {}, 0},
  };
  uint16_t index = 0;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(Peripheral_Type_ToName(c.type));
    // A new index per case, so there is no file yet and the result is 1.
    Peripheral* peripheral = Make(index, 1);
    ASSERT_NE(peripheral, nullptr);
    Retype(peripheral, c.type, c.settings);
    peripheral->settings.saveTime = 0x0102030405060708ull;
    peripheral->settings.id = 3;
    peripheral->settings.direction = PERIPHERAL_DIRECTION_MWSR;
    peripheral->settings.configured = 1;
    peripheral->settings.enabled = 1;
    strcpy(peripheral->settings.name, "AO/3");
    peripheral->settings.logInterval = 60000;
    ASSERT_EQ(Peripheral_Save(peripheral), 0);

    // The flags byte is the board's: configured 0x80, enabled 0x40.
    Bytes want = Record().header(3, 0x0102030405060708ull, c.type, 3, 2, 0xC0, "AO/3", 60000).bytes;
    // Guards the table itself: a slip in the hand-built settings would otherwise show up as a
    // confusing mismatch of the whole file.
    ASSERT_EQ(c.settings.size(), c.settingsSize);
    want.insert(want.end(), c.settings.begin(), c.settings.end());
    EXPECT_EQ(Stored(index), want);

    // And the same bytes load back into the same record.
    Peripheral* loaded = Make(index, 0);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->settings.saveTime, 0x0102030405060708ull);
    EXPECT_EQ(loaded->settings.type, c.type);
    EXPECT_EQ(loaded->settings.configured, 1);
    EXPECT_EQ(loaded->settings.enabled, 1);
    EXPECT_STREQ(loaded->settings.name, "AO/3");
    EXPECT_EQ(loaded->settings.logInterval, 60000u);
    // A data peripheral has no settings to hold, so its object stays null after loading. Code that
    // uses the object must allow for that.
    EXPECT_EQ(loaded->object != nullptr, c.settingsSize > 0);
    // Saving the loaded record has to give the same bytes again, which also covers the settings
    // fields that are not compared one by one above.
    ASSERT_EQ(Peripheral_Save(loaded), 0);
    EXPECT_EQ(Stored(index), want);
    index++;
  }
}

TEST_F(PeripheralTest, FlagsBitsAreReadOneByOne)
{
  struct
  {
    uint8_t flags;
    // 0x3F sets all the bits except the two that count, so both fields must read 0; 0xFF sets
    // everything, and both must read 1 rather than a larger number.
    uint8_t configured, enabled;
  } cases[] = {{0x80, 1, 0}, {0x40, 0, 1}, {0x3F, 0, 0}, {0xFF, 1, 1}, {0x01, 0, 0}};
  for (const auto& c : cases)
  {
    Store(1, Record().header(3, 5, 0, 0, 1, c.flags, "x", 0).bytes);
    Peripheral* peripheral = Make(1, 0);
    ASSERT_NE(peripheral, nullptr);
    EXPECT_EQ(peripheral->settings.configured, c.configured) << (int)c.flags;
    EXPECT_EQ(peripheral->settings.enabled, c.enabled) << (int)c.flags;
    // Other bits are written as 0.
    ASSERT_EQ(Peripheral_Save(peripheral), 0);
    // Offset 12 is the flags byte, after version, saveTime, type, id and direction. A file with
    // 0xFF comes back as 0x80 + 0x40 = 0xC0, and one with 0x3F as 0.
    EXPECT_EQ(Stored(1)[12], (uint8_t)(c.configured * 0x80 + c.enabled * 0x40));
  }
}

TEST_F(PeripheralTest, BadFilesAreRefusedWithACodeAndALogLine)
{
  struct
  {
    const char* what;
    Bytes file;
    // Two levels of codes meet here. Peripheral_Load gives -3 for any header it cannot read, -4
    // for a bad type and -5 for a bad direction, while the logged number tells which part of the
    // header failed: -1 for an empty file, -2 for the version, -3 for saveTime, -7 for flags, -8
    // for the name and -9 for logInterval.
    int32_t want;
    int32_t level;
    const char* line;
  } cases[] = {
    {"version 1", Record().header(1, 5, 2, 0, 1, 0, "x").bytes, -3, VLOG_LEVEL_DBG, "IO-Peripheral_Read_Buffer: -2"},
    {"version 4", Record().header(4, 5, 2, 0, 1, 0, "x").bytes, -3, VLOG_LEVEL_DBG, "IO-Peripheral_Read_Buffer: -2"},
    {"empty", {}, -3, VLOG_LEVEL_DBG, "IO-Peripheral_Read_Buffer: -1"},
    {"no saveTime", Record().u8(3).u32(0).bytes, -3, VLOG_LEVEL_DBG, "IO-Peripheral_Read_Buffer: -3"},
    {"no flags", Record().u8(3).u64(1).u8(2).u8(0).u8(1).bytes, -3, VLOG_LEVEL_DBG, "IO-Peripheral_Read_Buffer: -7"},
    {"name without terminator", Record().u8(3).u64(1).u8(2).u8(0).u8(1).u8(0).u8('a').u8('b').bytes, -3,
     VLOG_LEVEL_DBG, "IO-Peripheral_Read_Buffer: -8"},
    {"no logInterval", Record().header(2, 5, 2, 0, 1, 0, "x").bytes, 0, -1, nullptr}, // fine as version 2
    {"version 3 without logInterval", Record().u8(3).u64(1).u8(2).u8(0).u8(1).u8(0).text("x").u16(0).bytes, -3,
     VLOG_LEVEL_DBG, "IO-Peripheral_Read_Buffer: -9"},
    {"type 11", Record().header(3, 5, 11, 0, 1, 0, "x").bytes, -4, VLOG_LEVEL_ERR, "/PIO/4.pio > Invalid type: 11"},
    {"type 255", Record().header(3, 5, 255, 0, 1, 0, "x").bytes, -4, VLOG_LEVEL_ERR, "Invalid type: 255"},
    {"direction 3", Record().header(3, 5, 2, 0, 3, 0, "x").bytes, -5, VLOG_LEVEL_ERR,
     "/PIO/4.pio > Invalid direction: 3"},
    {"direction 200", Record().header(3, 5, 5, 0, 200, 0, "x").bytes, -5, VLOG_LEVEL_ERR, "Invalid direction: 200"},
  };
  // Built by hand so that Peripheral_Load can be called directly. Peripheral_InitializePtr would
  // answer a refused file by writing the empty record and returning 1, which hides the code.
  Peripheral peripheral;
  memset(&peripheral, 0, sizeof peripheral);
  peripheral.hardware = &m_Hardware;
  peripheral.index = 4;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    Store(4, c.file);
    // Without clearing, a line logged by an earlier case, such as the repeated version error,
    // could satisfy this one.
    FilesLoggedLines().clear();
    memset(&peripheral.settings, 0, sizeof peripheral.settings);
    EXPECT_EQ(Peripheral_Load(&peripheral), c.want);
    if (c.line != nullptr)
    {
      EXPECT_TRUE(FilesLogged(c.level, c.line));
      // A refused record leaves the one in memory as it was.
      EXPECT_EQ(peripheral.settings.type, 0);
      EXPECT_EQ(peripheral.object, nullptr);
    }
    // The version 2 case loads successfully and may leave an object behind. Disposing after each
    // case gives the next one a null object to check, while hardware and index stay in use for the
    // rest of the loop.
    Peripheral_Dispose(&peripheral);
  }

  // Nothing was stored under index 5, so this is the missing file, with a code of its own.
  peripheral.index = 5;
  EXPECT_EQ(Peripheral_Load(&peripheral), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Hardware.Peripheral: PIO: /PIO/5.pio > "));
}

TEST_F(PeripheralTest, AnUnreadableFileIsReplacedByTheEmptyRecord)
{
  // Type 12 is outside the table, so the load is refused although the rest of the header is well
  // formed. Creation then returns 1 as for a new peripheral, and the saveTime, flags and name in
  // the file are overwritten.
  Store(2, Record().header(3, 99, 12, 0, 1, 0xC0, "future").bytes);
  Peripheral* peripheral = Make(2, 1);
  ASSERT_NE(peripheral, nullptr);
  EXPECT_EQ(peripheral->settings.type, 0);
  EXPECT_EQ(Stored(2), Record().header(3, 0, 0, 0, 0, 0, "", 0).bytes);
}

TEST_F(PeripheralTest, OlderRecordsAndLongNamesLoad)
{
  // Forty characters, eight more than a record keeps. The reader must still pass over all forty
  // and the zero byte: had it stopped at 32, the interval of 30 checked below would be read from
  // the rest of the name.
  const std::string longName = "0123456789012345678901234567890123456789";
  Store(3, Record().header(2, 77, 10, 1, 1, 0xC0, longName).u8(1).u16(30).bytes);
  Peripheral* peripheral = Make(3, 0);
  ASSERT_NE(peripheral, nullptr);
  EXPECT_EQ(peripheral->settings.logInterval, 0u);
  EXPECT_EQ(peripheral->settings.saveTime, 77u);
  EXPECT_EQ(std::string(peripheral->settings.name), longName.substr(0, 32));
  ASSERT_NE(peripheral->object, nullptr);
  EXPECT_EQ(((Peripheral_RTC*)peripheral->object)->interval, 30);
  EXPECT_EQ(peripheral->isRTC, 0);

  // Also type 10, like the record above whose isRTC stayed 0, so the type alone does not set that
  // field.
  Store(4, Record().header(3, 1, 10, 0, 1, 0xC0, "INT/RTC", 0).u8(1).u16(1).bytes);
  Peripheral* rtc = Make(4, 0);
  ASSERT_NE(rtc, nullptr);
  EXPECT_EQ(rtc->isRTC, 1);
}

TEST_F(PeripheralTest, OlderSettingsVersionsReadWithTheirDefaults)
{
  // Analog input version 2, sensor code 3: "PT100", unit 0, the four limits from the file.
  Store(1, Record().header(3, 1, 5, 0, 1, 0xC0, "AI").u8(2).u8(1).u8(3).f32(1).f32(2).f32(3).f32(4).u32(5).u32(6).u32(7).bytes);
  // Version 2 stores the sensor as a one-byte code and has no unit byte, so the floats start right
  // after the code. Reading a unit here would shift every limit by one byte.
  Peripheral* v2 = Make(1, 0);
  ASSERT_NE(v2, nullptr);
  auto* input = (Peripheral_AnalogInput*)v2->object;
  ASSERT_NE(input, nullptr);
  EXPECT_STREQ(input->sensor, "PT100");
  EXPECT_EQ(input->measurement, 1);
  EXPECT_EQ(input->unit, 0);
  EXPECT_EQ(input->inMin, 1.0f);
  EXPECT_EQ(input->outMax, 4.0f);
  EXPECT_EQ(input->filterAggression, 7u);

  // Version 3 with an unknown sensor code: "None", and the unit is read.
  Store(2, Record().header(3, 1, 5, 0, 1, 0xC0, "AI").u8(3).u8(0).u8(9).u8(5).f32(1).f32(2).f32(3).f32(4).u32(5).u32(6).u32(7).bytes);
  Peripheral* v3 = Make(2, 0);
  ASSERT_NE(v3, nullptr);
  EXPECT_STREQ(((Peripheral_AnalogInput*)v3->object)->sensor, "None");
  EXPECT_EQ(((Peripheral_AnalogInput*)v3->object)->unit, 5);

  // Version 1: the measurement and the filter only; the limits keep the defaults.
  Store(3, Record().header(3, 1, 5, 0, 1, 0xC0, "AI").u8(1).u8(2).u32(5).u32(6).u32(7).bytes);
  // The file holds no limits, so 10 and 100 must come from the defaults. The filter values follow
  // the measurement directly, and 5 landing in filterValue shows that nothing was skipped or read
  // in between.
  Peripheral* v1 = Make(3, 0);
  ASSERT_NE(v1, nullptr);
  input = (Peripheral_AnalogInput*)v1->object;
  EXPECT_STREQ(input->sensor, "None");
  EXPECT_EQ(input->measurement, 2);
  EXPECT_EQ(input->inMax, 10.0f);
  EXPECT_EQ(input->outMax, 100.0f);
  EXPECT_EQ(input->filterValue, 5u);

  // Analog output version 1: inMin 0, inMax 100, outMin 0, outMax 10.
  Store(4, Record().header(3, 1, 6, 0, 2, 0xC0, "AO").u8(1).u32(5).u32(6).u32(7).bytes);
  // The defaults are the reverse of the input's: an output maps 0..100 to 0..10, an input 0..10 to
  // 0..100.
  Peripheral* out = Make(4, 0);
  ASSERT_NE(out, nullptr);
  auto* output = (Peripheral_AnalogOutput*)out->object;
  EXPECT_EQ(output->conversion, 0);
  EXPECT_EQ(output->inMin, 0.0f);
  EXPECT_EQ(output->inMax, 100.0f);
  EXPECT_EQ(output->outMin, 0.0f);
  EXPECT_EQ(output->outMax, 10.0f);
  EXPECT_EQ(output->filterThreshold, 6u);

  // A version 4 sensor longer than 24 characters is cut.
  Store(5, Record().header(3, 1, 5, 0, 1, 0xC0, "AI").u8(4).u8(1).text(std::string(30, 's')).u8(0).f32(0).f32(1).f32(0).f32(1).u32(0).u32(0).u32(0).bytes);
  // The sensor is cut only in memory; the fields behind it are still found after the full 30
  // characters and their zero.
  Peripheral* cut = Make(5, 0);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::string(((Peripheral_AnalogInput*)cut->object)->sensor), std::string(24, 's'));
}

TEST_F(PeripheralTest, BadSettingsKeepTheHeaderAndLogTheReadFailure)
{
  struct
  {
    const char* what;
    uint8_t type;
    Bytes settings;
    // The numbers belong to each type's own reader and do not mean the same thing everywhere: a
    // wrong version is -2 for digital and analog settings but -1 for RGB and RTC.
    const char* line;
  } cases[] = {
    {"digital version 2", 2, Record().u8(2).u8(1).bytes, "Peripheral_Functions_Read: -2"},
    {"digital cut short", 3, Record().u8(1).u8(1).u64(5).bytes, "Peripheral_Functions_Read: -3"},
    {"analog input version 5", 5, Record().u8(5).bytes, "Peripheral_Functions_Read: -2"},
    {"analog input without settings", 5, {}, "Peripheral_Functions_Read: -1"},
    {"analog output version 3", 6, Record().u8(3).bytes, "Peripheral_Functions_Read: -2"},
    {"RGB version 2", 9, Record().u8(2).bytes, "Peripheral_Functions_Read: -1"},
    {"RTC version 2", 10, Record().u8(2).u16(5).bytes, "Peripheral_Functions_Read: -1"},
    {"RTC cut short", 10, Record().u8(1).u8(5).bytes, "Peripheral_Functions_Read: -3"},
  };
  uint16_t index = 0;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    Bytes file = Record().header(3, 9, c.type, 0, 1, 0x40, "P").bytes;
    file.insert(file.end(), c.settings.begin(), c.settings.end());
    Store(index, file);
    FilesLoggedLines().clear();
    // The expected result is 0, not 1: a readable header is enough to keep the file. Only a header
    // that cannot be used makes initialisation replace the record.
    Peripheral* peripheral = Make(index, 0);
    ASSERT_NE(peripheral, nullptr);
    EXPECT_EQ(peripheral->settings.type, c.type);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, c.line));
    index++;
  }
  // A digital input cut short keeps its zeroed fields rather than half a record.
  Store(20, Record().header(3, 9, 2, 0, 1, 0x40, "P").u8(1).u8(1).u64(5).bytes);
  Peripheral* cut = Make(20, 0);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(((Peripheral_DigitalInput*)cut->object)->inverted, 0);
}

TEST_F(PeripheralTest, TypesAndDirectionsOutsideTheTablesAreRefused)
{
  Peripheral* peripheral = Make(1, 1);
  ASSERT_NE(peripheral, nullptr);
  // A type outside the table is refused before any settings are needed, so the buffer may be null
  // here.
  EXPECT_EQ(Peripheral_SetupType(peripheral, 11, nullptr), -3);
  EXPECT_EQ(Peripheral_SetupType(peripheral, 255, nullptr), -3);
  EXPECT_EQ(Peripheral_Setup(peripheral, 0, 11, 1, "x"), -3);
  EXPECT_EQ(Peripheral_Setup(peripheral, 0, 2, 3, "x"), -3);
  EXPECT_EQ(peripheral->object, nullptr);

  // The names come back as an empty string and not as null, so they can be printed or streamed
  // without a check.
  EXPECT_STREQ(Peripheral_Type_ToName(11), "");
  EXPECT_STREQ(Peripheral_Type_ToName(10), "RTC");
  EXPECT_STREQ(Peripheral_Direction_ToName(3), "");
  EXPECT_STREQ(Peripheral_Direction_ToName(2), "MWSR");
  EXPECT_EQ(Peripheral_GetComValueType(200), ComValue_Type_NONE);
  EXPECT_EQ(Peripheral_GetComValueType(10), ComValue_Type_UI64);
  // Names match by exact case. Anything unknown, and null as well, gives 0, so a caller cannot
  // tell a wrong name from the entry numbered 0.
  EXPECT_EQ(Peripheral_Type_FromName("AnalogOutput"), 6);
  EXPECT_EQ(Peripheral_Type_FromName("analogoutput"), 0);
  EXPECT_EQ(Peripheral_Type_FromName(nullptr), 0);
  EXPECT_EQ(Peripheral_Direction_FromName("MRSW"), 1);
  EXPECT_EQ(Peripheral_Direction_FromName("XXXX"), 0);
  EXPECT_EQ(Peripheral_Direction_FromName(nullptr), 0);

  // A record whose type was damaged in memory is not saved over the good file.
  const Bytes before = Stored(1);
  // The save has to be refused before the file is touched. The type is set back to 0 at the end,
  // so the record is disposed with a value inside the table.
  peripheral->settings.type = 42;
  EXPECT_EQ(Peripheral_Save(peripheral), -2);
  EXPECT_EQ(Stored(1), before);
  peripheral->settings.type = 0;
}

TEST_F(PeripheralTest, SetupChangesTypeAndStampsTheSaveTime)
{
  FakeClock clock(1700000000000ull, 1);
  Peripheral* peripheral = Make(1, 1);
  ASSERT_NE(peripheral, nullptr);
  // Forty characters go in and 32 are kept. Peripheral_Setup also saves by itself, as no
  // Peripheral_Save is called before the file is looked at.
  ASSERT_EQ(Peripheral_Setup(peripheral, 4, PERIPHERAL_TYPE_ANALOG_OUTPUT, PERIPHERAL_DIRECTION_MWSR, std::string(40, 'q').c_str()), 0);
  EXPECT_EQ(peripheral->settings.saveTime, 1700000000000ull);
  EXPECT_EQ(std::string(peripheral->settings.name), std::string(32, 'q'));
  ASSERT_NE(peripheral->object, nullptr);
  EXPECT_EQ(peripheral->objectType, PERIPHERAL_TYPE_ANALOG_OUTPUT);
  // Only the size is compared: 13 + 33 + 4 = 50 bytes of header with a 32-character name, plus 31
  // of analog output settings, 81 in all.
  EXPECT_EQ(Stored(1).size(), Record().header(3, 0, 0, 0, 0, 0, std::string(32, 'q')).bytes.size() + 31);
  // Changing to a type without settings must drop the analog output object, not leave it attached
  // to the new type. The name may be null.
  ASSERT_EQ(Peripheral_Setup(peripheral, 4, PERIPHERAL_TYPE_SERIAL, PERIPHERAL_DIRECTION_MWSW, nullptr), 0);
  EXPECT_EQ(peripheral->object, nullptr);
}

TEST_F(PeripheralTest, AFiveDigitIndexNamesAFileTheFileSystemRefuses)
{
  // The index fits in a uint16_t, so it is the file that cannot be used. Unlike a merely missing
  // file, which gives 1, this gives -2, a null pointer and no registration; the -3 in the log is
  // the inner code.
  Peripheral* peripheral = Make(12345, -2);
  EXPECT_EQ(peripheral, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Hardware: PIO Init: -3"));
  EXPECT_TRUE(m_Registered.empty());
}

TEST_F(PeripheralTest, SettingsFromJSON)
{
  struct
  {
    uint8_t type;
    // A field of the wrong kind or out of range takes its default and the conversion still returns
    // 0. So "5", 2.5 and -1 all become 0, and an output takes unit 26 but not 27. 8589934595 is
    // 2^33 + 3: cut to 32 bits before the range check it would pass as unit 3.
    const char* json;
    Bytes want;
  } cases[] = {
    {5, R"({"unit": 30})", Record().u8(4).u8(0).text("None").u8(0).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes},
    {5, R"({"unit": 3, "measurement": "mA"})", Record().u8(4).u8(2).text("None").u8(3).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes},
    {5, R"({"unit": -1, "sensor": ""})", Record().u8(4).u8(0).text("None").u8(0).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes},
    {5, R"({"unit": 8589934595})", Record().u8(4).u8(0).text("None").u8(0).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes},
    {5, R"({"unit": "3", "sensor": 5})", Record().u8(4).u8(0).text("None").u8(0).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes},
    // A curve name that is not installed is taken as a resistance.
    {5, R"({"sensor": "PT1000", "measurement": "mA"})", Record().u8(4).u8(1).text("PT1000").u8(0).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes},
    {5, R"({"sensor": "Linear", "measurement": "mA", "linear": {"inMin": 4, "inMax": 20.5, "outMin": "x"}, "filter": {"value": 1, "threshold": 2.5, "aggression": 3}})",
     Record().u8(4).u8(2).text("Linear").u8(0).f32(4).f32(20.5f).f32(0).f32(100).u32(1).u32(0).u32(3).bytes},
    {5, R"({"sensor": "abcdefghijklmnopqrstuvwxyz0123"})", Record().u8(4).u8(1).text("abcdefghijklmnopqrstuvwx").u8(0).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes},
    {5, R"({"sensor": "Linear\u0000x", "measurement": "Ohm"})", Record().u8(4).u8(1).text("None").u8(0).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes},
    {6, R"({"conversion": "Linear", "unit": 26})", Record().u8(2).u8(1).u8(26).f32(0).f32(100).f32(0).f32(10).u32(0).u32(0).u32(0).bytes},
    {6, R"({"conversion": "linear", "unit": 27})", Record().u8(2).u8(0).u8(0).f32(0).f32(100).f32(0).f32(10).u32(0).u32(0).u32(0).bytes},
    {2, R"({"inverted": true, "minOnTime": 1000, "maxOnTime": "5", "minOffTime": 2.5, "maxOffTime": 7})", Record().u8(1).u8(1).u64(1000).u64(0).u64(0).u64(7).bytes},
    {3, R"({"inverted": 5})", Record().u8(1).u8(1).u64(0).u64(0).u64(0).u64(0).bytes},
    {3, R"({"inverted": 0})", Record().u8(1).u8(0).u64(0).u64(0).u64(0).u64(0).bytes},
    {3, R"({"inverted": "yes"})", Record().u8(1).u8(0).u64(0).u64(0).u64(0).u64(0).bytes},
    {10, R"({"interval": 600})", Record().u8(1).u16(600).bytes},
    {9, R"({"anything": 1})", Record().u8(1).bytes},
  };
  for (const auto& c : cases)
  {
    json_t* settings = Parse(c.json);
    EXPECT_EQ(Encode(c.type, settings), c.want) << c.json;
    json_decref(settings);
  }
  // Missing settings take the defaults too.
  EXPECT_EQ(Encode(6, nullptr), cases[10].want);
}

TEST_F(PeripheralTest, AnalogInputMeasurementComesFromAnInstalledCurve)
{
  json_t* curve = Parse(R"({"start": 0, "step": 20, "values": [300, 200, 100], "measurement": "mA"})");
  ASSERT_EQ(SensorCurve_Install("NTC", curve), 0);
  json_decref(curve);
  // The settings ask for "Ohm" while the installed curve says "mA", and the curve wins. Byte 0 is
  // the version and byte 1 the measurement.
  json_t* settings = Parse(R"({"sensor": "NTC", "measurement": "Ohm"})");
  Bytes bytes = Encode(5, settings);
  json_decref(settings);
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes[1], PERIPHERAL_MEASUREMENT_MA);
}

TEST_F(PeripheralTest, SettingsToJSON)
{
  // One peripheral is retyped for every case, so each Retype also has to replace the object left
  // by the previous type.
  Peripheral* peripheral = Make(1, 1);
  ASSERT_NE(peripheral, nullptr);
  struct
  {
    uint8_t type;
    // Some stored values lie outside what FromJSON writes. Only the lowest bit of inverted counts,
    // so 3 reads as true and 2 as false; measurement 9 falls back to "Voltage" and conversion 2 to
    // "None".
    Bytes settings;
    const char* want;
  } cases[] = {
    {2, Record().u8(1).u8(3).u64(1).u64(2).u64(3).u64(4).bytes,
     R"({"inverted": true, "minOnTime": 1, "maxOnTime": 2, "minOffTime": 3, "maxOffTime": 4})"},
    {3, Record().u8(1).u8(2).u64(0).u64(0).u64(0).u64(9).bytes,
     R"({"inverted": false, "minOnTime": 0, "maxOnTime": 0, "minOffTime": 0, "maxOffTime": 9})"},
    {5, Record().u8(4).u8(1).text("PT100").u8(5).f32(1).f32(2).f32(3.5f).f32(4).u32(5).u32(6).u32(7).bytes,
     R"({"measurement": "Ohm", "sensor": "PT100", "unit": 5, "linear": {"inMin": 1.0, "inMax": 2.0, "outMin": 3.5, "outMax": 4.0}, "filter": {"value": 5, "threshold": 6, "aggression": 7}})"},
    {5, Record().u8(4).u8(9).text("None").u8(0).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes,
     R"({"measurement": "Voltage", "sensor": "None", "unit": 0, "linear": {"inMin": 0.0, "inMax": 10.0, "outMin": 0.0, "outMax": 100.0}, "filter": {"value": 0, "threshold": 0, "aggression": 0}})"},
    {6, Record().u8(2).u8(1).u8(3).f32(0).f32(100).f32(0).f32(10).u32(1).u32(2).u32(3).bytes,
     R"({"conversion": "Linear", "unit": 3, "linear": {"inMin": 0.0, "inMax": 100.0, "outMin": 0.0, "outMax": 10.0}, "filter": {"value": 1, "threshold": 2, "aggression": 3}})"},
    {6, Record().u8(2).u8(2).u8(3).f32(0).f32(100).f32(0).f32(10).u32(1).u32(2).u32(3).bytes,
     R"({"conversion": "None", "unit": 3, "linear": {"inMin": 0.0, "inMax": 100.0, "outMin": 0.0, "outMax": 10.0}, "filter": {"value": 1, "threshold": 2, "aggression": 3}})"},
    {9, Record().u8(1).bytes, "{}"},
    {10, Record().u8(1).u16(65535).bytes, R"({"interval": 65535})"},
  };
  for (const auto& c : cases)
  {
    Retype(peripheral, c.type, c.settings);
    json_t* got = Peripheral_Functions_ToJSON[c.type](peripheral->object);
    json_t* want = Parse(c.want);
    ASSERT_NE(got, nullptr);
    char* text = json_dumps(got, JSON_SORT_KEYS);
    // json_equal ignores key order but tells integers from reals, so the limits must be produced
    // as reals (1.0) and the filter values as integers (5).
    EXPECT_TRUE(json_equal(got, want)) << text;
    // json_dumps returns memory that the caller releases with free, unlike the JSON values, which
    // are counted references.
    free(text);
    json_decref(got);
    json_decref(want);
  }
  // The table has entries for exactly the six typed peripherals.
  for (uint8_t type = 0; type < PERIPHERAL_TYPE_COUNT; type++)
  {
    bool typed = type == 2 || type == 3 || type == 5 || type == 6 || type == 9 || type == 10;
    // Types without settings have null entries, so code that indexes these tables with an
    // arbitrary type must test the entry before calling it.
    EXPECT_EQ(Peripheral_Functions_Init[type] != nullptr, typed) << (int)type;
    EXPECT_EQ(Peripheral_Functions_FromJSON[type] != nullptr, typed) << (int)type;
    EXPECT_EQ(Peripheral_Function_FileSize[type] > 0, typed) << (int)type;
  }
}

} // namespace
