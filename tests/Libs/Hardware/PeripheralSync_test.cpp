// Peripheral synchronisation against the stand-in board over a real pseudo-terminal, with the real
// peripheral operations of the board link and a point-model device of the test model: records
// reconciled by save time one offer at a time, inputs converted into their points, outputs that no
// block owns following their points to the board, values repeated every 10 s. The value and
// ownership rules are checked on a bare record.
#include "Libs/Hardware/PeripheralSync.h"

#include "Libs/FilesLogCapture.h"
#include "Libs/Buffer.h"
#include "Libs/Folder.h"
#include "Libs/Hardware/BoardLine.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "TempDir.h"
#include "tests/Libs/VirtualDevice/TestModel.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

typedef std::vector<uint8_t> Bytes;

const char kDeviceId[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const char kOtherId[] = "11111111-2222-4333-8444-555555555555";

// Big-endian settings bytes, written out by hand from the layout tables.
struct Bytes8
{
  Bytes bytes;
  Bytes8& u8(uint8_t v)
  {
    bytes.push_back(v);
    return *this;
  }
  Bytes8& u16(uint16_t v) { return u8((uint8_t)(v >> 8)).u8((uint8_t)v); }
  Bytes8& u32(uint32_t v) { return u16((uint16_t)(v >> 16)).u16((uint16_t)v); }
  Bytes8& u64(uint64_t v) { return u32((uint32_t)(v >> 32)).u32((uint32_t)v); }
  Bytes8& f32(float v)
  {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return u32(bits);
  }
  Bytes8& text(const std::string& v)
  {
    bytes.insert(bytes.end(), v.begin(), v.end());
    return u8(0);
  }
};

// Analog input, settings version 4: voltage, "Linear" 0..10 V onto 0..100, unit 3 ("mA").
Bytes LinearInputSettings()
{
  return Bytes8().u8(4).u8(0).text("Linear").u8(3).f32(0).f32(10).f32(0).f32(100).u32(0).u32(0).u32(0).bytes;
}
// Digital input, version 1, inverted, no timing.
Bytes InvertedDigitalSettings() { return Bytes8().u8(1).u8(1).u64(0).u64(0).u64(0).u64(0).bytes; }
// Analog output, version 2, no conversion, unit 0.
Bytes PlainOutputSettings()
{
  return Bytes8().u8(2).u8(0).u8(0).f32(0).f32(100).f32(0).f32(10).u32(0).u32(0).u32(0).bytes;
}

BoardStandin::Record MakeRecord(uint64_t saveTime, uint8_t type, uint8_t direction, const std::string& name,
                                const Bytes& settings)
{
  BoardStandin::Record record;
  record.saveTime = saveTime;
  record.type = type;
  record.id = 1;
  record.direction = direction;
  record.flags = 0xC0; // configured, enabled
  record.name = name;
  record.settings = settings;
  return record;
}

ComValue Float(float v)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetFloat(&value, v, 1);
  return value;
}

ComValue Bool(bool v)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_BOOL;
  value.value.boolean = v ? 1 : 0;
  return value;
}

class PeripheralSyncTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    VLog_SetGlobalLevel(VLOG_LEVEL_DBG);
    g_Hardware_PeripheralOps = &Peripheral_HardwareOps;
    ASSERT_NO_FATAL_FAILURE(line.Open());
    ASSERT_GE(Folder_Create("virtual"), 0);
    model.userData = &modelState;
    model.type = (char*)"device";
    model.name = (char*)"TEST";
    model.displayName = (char*)"Test model";
    model.callbacks.create = TestModel_Create;
    model.callbacks.destroy = TestModel_Destroy;
    device = MakeDevice(kDeviceId);
    ASSERT_NE(device, nullptr);
  }
  void TearDown() override
  {
    if (started)
      Hardware_Dispose(&hw);
    VirtualDevice_DisposePtr(&device);
    line.Close();
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  VirtualDevice* MakeDevice(const char* id)
  {
    json_t* document = json_pack("{s:s s:s s:{s:[]}}", "id", id, "name", "IO", "data", "points");
    VirtualDevice* made = nullptr;
    EXPECT_EQ(VirtualDevice_InitializePtr(&model, document, &made), 0);
    json_decref(document);
    return made;
  }
  // The board keeps these three records; the controller starts from empty files.
  void BoardWithThreeRecords()
  {
    board.BoardSettings() = {1, 3, 0, "stable"};
    board.ForceDeviceCode(2);
    board.Records()[0] = MakeRecord(5000, PERIPHERAL_TYPE_ANALOG_INPUT, PERIPHERAL_DIRECTION_MRSW, "AI1",
                                    LinearInputSettings());
    board.Records()[1] = MakeRecord(5001, PERIPHERAL_TYPE_DIGITAL_INPUT, PERIPHERAL_DIRECTION_MRSW, "DI1",
                                    InvertedDigitalSettings());
    board.Records()[2] = MakeRecord(5002, PERIPHERAL_TYPE_ANALOG_OUTPUT, PERIPHERAL_DIRECTION_MWSR, "AO1",
                                    PlainOutputSettings());
  }
  void Start()
  {
    ASSERT_EQ(Hardware_Initialize(&hw, Hardware_Role_Master, &link, &fs), 0);
    hw.ioDevice = device;
    started = true;
  }
  void StartSynced()
  {
    BoardWithThreeRecords();
    Start();
    ASSERT_TRUE(RunUntil([&] { return AllSynced(3); }, 8000));
  }
  void Pass()
  {
    uint64_t now = SystemMonotonicMS();
    wComLink_Work(&link, now);
    Hardware_Work(&hw, now);
    board.Pump(now);
    usleep(2000);
  }
  bool RunUntil(const std::function<bool()>& done, uint64_t ms)
  {
    return BoardLine_RunUntil([this] { Pass(); }, done, ms);
  }
  void RunFor(uint64_t ms)
  {
    RunUntil([] { return false; }, ms);
  }
  bool AllSynced(int count)
  {
    if (hw.peripherals.count != count)
      return false;
    for (LinkedListNode* node = hw.peripherals.first; node != nullptr; node = node->next)
      if (((Peripheral*)node->value)->syncState != PERIPHERAL_SYNC_DONE)
        return false;
    return true;
  }
  Peripheral* At(uint16_t index) { return Hardware_GetPeripheral(&hw, index); }
  VirtualPoint* Point(const char* name)
  {
    VirtualPoint* point = nullptr;
    return VirtualDevice_GetPoint(device, name, &point) == 0 ? point : nullptr;
  }
  Bytes Stored(uint16_t index)
  {
    std::string path = "/PIO/" + std::to_string(index) + ".pio";
    int32_t handle = HWFS_Open(&fs, path.c_str(), "r");
    if (handle < 0)
      return {};
    Bytes bytes(HWFS_GetSize(&fs, handle));
    HWFS_Read(&fs, handle, bytes.data(), (uint32_t)bytes.size());
    HWFS_Close(&fs, handle);
    return bytes;
  }
  // The board's own offer of a record for one index; the answer lands in DeviceAnswers.
  bool BoardOffers(uint16_t index, const BoardStandin::Record& record)
  {
    Bytes payload = Bytes8().u16(index).bytes;
    Bytes encoded = BoardStandin::EncodeRecord(record);
    payload.insert(payload.end(), encoded.begin(), encoded.end());
    return board.SendRaw("Peripheral", payload, true);
  }
  bool BoardGot(uint16_t index, const ComValue& value)
  {
    for (const auto& [i, v] : board.Values())
      if (i == index && ComValue_Compare(&v, &value) == 0)
        return true;
    return false;
  }

  BoardLine line;
  BoardStandin& board = line.board;
  HWFS& fs = line.fs;
  wComLink& link = line.link;
  TestModel modelState;
  VirtualModel model{};
  VirtualDevice* device = nullptr;
  Hardware hw{};
  bool started = false;
};

} // namespace

TEST_F(PeripheralSyncTest, FreshControllerTakesTheBoardsNewerRecordsOneOfferAtATime)
{
  BoardWithThreeRecords();
  board.DelayPeripheralAnswers(200);
  Start();
  ASSERT_TRUE(RunUntil([&] { return AllSynced(3); }, 8000));
  EXPECT_EQ(board.MaxPeripheralsOpen(), 1u);
  EXPECT_EQ(board.PeripheralRequests().size(), 3u);

  // Each file now holds exactly the board's record, in the written form.
  for (uint16_t index = 0; index < 3; index++)
    EXPECT_EQ(Stored(index), BoardStandin::EncodeRecord(board.Records()[index])) << index;

  // And each adopted record shows as its point at once.
  VirtualPoint* input = Point("AI1");
  ASSERT_NE(input, nullptr);
  EXPECT_STREQ(input->unit, "mA");
  EXPECT_EQ(input->value.type, ComValue_Type_FLOAT);
  ASSERT_NE(Point("DI1"), nullptr);
  EXPECT_EQ(Point("DI1")->value.type, ComValue_Type_BOOL);
  ASSERT_NE(Point("AO1"), nullptr);
  EXPECT_EQ(At(0)->point, input);
}

TEST_F(PeripheralSyncTest, NewerControllerRecordIsTakenEqualOneChangesNothing)
{
  StartSynced();
  Peripheral* output = At(2);
  ASSERT_NE(output, nullptr);

  // A user change: newer save time, state 0, offered again and taken by the board (code 0).
  snprintf(output->settings.name, sizeof output->settings.name, "%s", "Valve");
  output->settings.saveTime = 9000;
  output->syncState = PERIPHERAL_SYNC_NONE;
  ASSERT_EQ(Peripheral_Save(output), 0);
  ASSERT_TRUE(RunUntil([&] { return board.Records()[2].name == "Valve"; }, 3000));
  EXPECT_EQ(board.Records()[2].saveTime, 9000u);
  EXPECT_EQ(board.Records()[2].settings, PlainOutputSettings());
  ASSERT_TRUE(RunUntil([&] { return output->syncState == PERIPHERAL_SYNC_DONE; }, 2000));

  // The same save time again: "No change", the file is left as it is.
  Bytes before = Stored(2);
  size_t offers = board.PeripheralRequests().size();
  output->syncState = PERIPHERAL_SYNC_NONE;
  ASSERT_TRUE(RunUntil([&] { return board.PeripheralRequests().size() > offers && output->syncState == 2; }, 3000));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Hardware.Peripheral: Sync peripheral response: No change"));
  EXPECT_EQ(Stored(2), before);
}

TEST_F(PeripheralSyncTest, BoardOffersAreAnsweredBySaveTime)
{
  StartSynced();
  BoardStandin::Record own = board.Records()[1]; // what the controller holds now (saveTime 5001)

  struct Case
  {
    uint64_t saveTime;
    const char* name;
    int8_t code;
    const char* kept; // the controller's name afterwards
  } cases[] = {
    {5001, "Same", 1, "DI1"},  // equal: no change
    {4000, "Old", 2, "DI1"},   // older: the controller's record is sent back
    {7000, "Door", 0, "Door"}, // newer: taken, stored, point renamed
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    board.ClearRecords();
    BoardStandin::Record offered = own;
    offered.saveTime = c.saveTime;
    offered.name = c.name;
    ASSERT_TRUE(BoardOffers(1, offered));
    ASSERT_TRUE(RunUntil([&] { return !board.DeviceAnswers().empty(); }, 2000));
    const BoardStandin::Answer& answer = board.DeviceAnswers().back();
    EXPECT_EQ(answer.code, c.code);
    EXPECT_STREQ(At(1)->settings.name, c.kept);
    if (c.code == 2)
    {
      BoardStandin::Record back;
      ASSERT_TRUE(BoardStandin::DecodeRecord(answer.rest.data(), answer.rest.size(), &back));
      EXPECT_EQ(back.saveTime, 5001u);
      EXPECT_EQ(back.name, "DI1");
      EXPECT_EQ(back.settings, InvertedDigitalSettings());
    }
  }
  BoardStandin::Record stored;
  Bytes file = Stored(1);
  ASSERT_TRUE(BoardStandin::DecodeRecord(file.data(), file.size(), &stored));
  EXPECT_EQ(stored.saveTime, 7000u);
  EXPECT_EQ(stored.name, "Door");
  EXPECT_EQ(Point("DI1"), nullptr);
  EXPECT_NE(Point("Door"), nullptr);
}

TEST_F(PeripheralSyncTest, TypeOrDirectionOutsideTheTablesIsRefused)
{
  StartSynced();
  Bytes file = Stored(0);

  // Offered by the board: refused without an answer, the record untouched.
  struct Case
  {
    uint8_t type, direction;
    const char* line;
  } cases[] = {
    {11, PERIPHERAL_DIRECTION_MRSW, "refused type 11"},
    {255, PERIPHERAL_DIRECTION_MRSW, "refused type 255"},
    {PERIPHERAL_TYPE_ANALOG_INPUT, 3, "refused direction 3"},
    {PERIPHERAL_TYPE_ANALOG_INPUT, 200, "refused direction 200"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.line);
    board.ClearRecords();
    BoardStandin::Record offered = MakeRecord(99000, c.type, c.direction, "Evil", {});
    ASSERT_TRUE(BoardOffers(0, offered));
    ASSERT_TRUE(RunUntil([&] { return FilesLogged(VLOG_LEVEL_ERR, c.line); }, 2000));
    RunFor(100);
    EXPECT_TRUE(board.DeviceAnswers().empty());
    EXPECT_EQ(At(0)->settings.type, PERIPHERAL_TYPE_ANALOG_INPUT);
    EXPECT_EQ(Stored(0), file);
  }

  // Answered by the board (code 2 with a newer record of type 11): refused, offered again later.
  board.Records()[0] = MakeRecord(99000, 11, PERIPHERAL_DIRECTION_MRSW, "Evil", {});
  At(0)->syncState = PERIPHERAL_SYNC_NONE;
  size_t offers = board.PeripheralRequests().size();
  ASSERT_TRUE(RunUntil([&] { return board.PeripheralRequests().size() >= offers + 2; }, 5000));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Hardware.Peripheral: Peripheral_Sync_Callback: refused type 11"));
  EXPECT_STREQ(At(0)->settings.name, "AI1");
  EXPECT_EQ(Stored(0), file);
}

TEST_F(PeripheralSyncTest, InputsReachTheirPointsConverted)
{
  StartSynced();
  // 5 V on 0..10 V is 50 on 0..100.
  ASSERT_TRUE(board.SendValue(0, Float(5.0f)));
  ASSERT_TRUE(RunUntil([&] { return Point("AI1")->value.type == ComValue_Type_FLOAT &&
                                    Point("AI1")->value.value.f32 > 49.9f; }, 2000));
  EXPECT_FLOAT_EQ(Point("AI1")->value.value.f32, 50.0f);

  // The digital input is inverted: the board's "on" is the point's "off", and back.
  ASSERT_TRUE(board.SendValue(1, Bool(true)));
  ASSERT_TRUE(RunUntil([&] { return At(1)->remoteReceived == 1; }, 2000));
  RunFor(50);
  EXPECT_EQ(Point("DI1")->value.value.boolean, 0);
  ASSERT_TRUE(board.SendValue(1, Bool(false)));
  ASSERT_TRUE(RunUntil([&] { return Point("DI1")->value.value.boolean == 1; }, 2000));

  // Once a value has arrived the point gets it on every pass, so a point value set from elsewhere
  // is put right at the next pass.
  ComValue wrong = Bool(false);
  VirtualPoint_SetValue(Point("DI1"), &wrong);
  RunFor(50);
  EXPECT_EQ(Point("DI1")->value.value.boolean, 1);
}

TEST_F(PeripheralSyncTest, UnownedOutputsFollowTheirPointsAndValuesRepeatEveryTenSeconds)
{
  StartSynced();
  Peripheral* output = At(2);
  VirtualPoint* point = Point("AO1");
  ASSERT_NE(point, nullptr);

  ComValue seven = Float(7.0f);
  ASSERT_EQ(VirtualPoint_ReceivedValue(point, &seven), 0);
  ASSERT_TRUE(RunUntil([&] { return BoardGot(2, seven); }, 2000));

  // Owned by a block: the point no longer drives it.
  int token = 0;
  void* object = nullptr;
  ASSERT_EQ(Peripheral_TakeOwnership(output, &object, (uintptr_t)&token), 0);
  EXPECT_EQ(object, output->object);
  ComValue eight = Float(8.0f);
  ASSERT_EQ(VirtualPoint_ReceivedValue(point, &eight), 0);
  RunFor(400);
  EXPECT_FALSE(BoardGot(2, eight));
  EXPECT_FLOAT_EQ(output->localValue.value.f32, 7.0f);

  // Released: the point's next new value goes out.
  ASSERT_EQ(Peripheral_ReleaseOwnership(output, &object, (uintptr_t)&token), 0);
  EXPECT_EQ(object, nullptr);
  ComValue nine = Float(9.0f);
  ASSERT_EQ(VirtualPoint_ReceivedValue(point, &nine), 0);
  ASSERT_TRUE(RunUntil([&] { return BoardGot(2, nine); }, 2000));

  // Unchanged values are repeated every 10 s: each peripheral once in a little over that.
  board.ClearRecords();
  RunFor(10600);
  int sent[3] = {0, 0, 0};
  for (const auto& [index, value] : board.Values())
    if (index < 3)
      sent[index]++;
  for (int index = 0; index < 3; index++)
    EXPECT_EQ(sent[index], 1) << index;
}

TEST_F(PeripheralSyncTest, AnotherDeviceGetsFreshPointsAndTheOldOnesAreForgotten)
{
  StartSynced();
  VirtualDevice* other = MakeDevice(kOtherId);
  ASSERT_NE(other, nullptr);
  hw.ioDevice = other;
  VirtualDevice_DisposePtr(&device); // its points go with it
  RunFor(50);
  VirtualPoint* moved = nullptr;
  ASSERT_EQ(VirtualDevice_GetPoint(other, "AI1", &moved), 0);
  EXPECT_EQ(At(0)->point, moved);
  EXPECT_EQ(other->points.count, 3);

  // Gone altogether: nothing is held, and the stop frees nothing twice (AddressSanitizer).
  hw.ioDevice = nullptr;
  VirtualDevice_DisposePtr(&other);
  RunFor(50);
  for (uint16_t index = 0; index < 3; index++)
    EXPECT_EQ(At(index)->point, nullptr);
}

TEST(PeripheralValues, SetValueGetValueAndOwnership)
{
  Peripheral_Hardware hardware{};
  hardware.role = 1;
  Peripheral peripheral{};
  peripheral.hardware = &hardware;
  peripheral.settings.direction = PERIPHERAL_DIRECTION_MRSW;
  peripheral.nextValueTime = 777;

  // FLOAT values within 0.01 count as equal and schedule nothing.
  ComValue a = Float(1.0f), b = Float(1.005f), c = Float(1.5f);
  EXPECT_EQ(Peripheral_SetValue(&peripheral, &a), 0);
  EXPECT_EQ(peripheral.nextValueTime, 0u);
  peripheral.nextValueTime = 777;
  EXPECT_EQ(Peripheral_SetValue(&peripheral, &b), 1);
  EXPECT_EQ(peripheral.nextValueTime, 777u);

  // A board input on the master becomes the local value; the clock is read and cleared.
  EXPECT_EQ(Peripheral_SetRemote(&peripheral, &c), 0);
  EXPECT_EQ(peripheral.remoteReceived, 1);
  EXPECT_FLOAT_EQ(peripheral.localValue.value.f32, 1.5f);
  ComValue out;
  EXPECT_EQ(Peripheral_GetValue(&peripheral, ComValue_Type_UI64, &out, 1), -1);
  EXPECT_EQ(Peripheral_GetValue(&peripheral, ComValue_Type_FLOAT, &out, 1), 0);
  EXPECT_FLOAT_EQ(out.value.f32, 1.5f);
  EXPECT_EQ(peripheral.remoteValue.type, ComValue_Type_NONE);

  // An output's value from the board stays remote on the master.
  peripheral.settings.direction = PERIPHERAL_DIRECTION_MWSR;
  EXPECT_EQ(Peripheral_SetRemote(&peripheral, &a), 0);
  EXPECT_FLOAT_EQ(peripheral.localValue.value.f32, 1.5f);

  int one = 0, two = 0;
  void* object = (void*)&two;
  EXPECT_EQ(Peripheral_TakeOwnership(&peripheral, &object, (uintptr_t)&one), 0);
  EXPECT_EQ(object, nullptr); // the record has no per-type object
  object = (void*)&two;
  EXPECT_EQ(Peripheral_TakeOwnership(&peripheral, &object, (uintptr_t)&one), 1);
  EXPECT_EQ(object, (void*)&two);
  EXPECT_EQ(Peripheral_TakeOwnership(&peripheral, nullptr, (uintptr_t)&two), -1);
  EXPECT_EQ(Peripheral_TakeOwnership(&peripheral, nullptr, 0), -1);
  EXPECT_EQ(Peripheral_ReleaseOwnership(&peripheral, nullptr, (uintptr_t)&two), -1);
  EXPECT_EQ(peripheral.owner, (uintptr_t)&one);
  EXPECT_EQ(Peripheral_ReleaseOwnership(&peripheral, nullptr, (uintptr_t)&one), 0);
  EXPECT_EQ(peripheral.owner, 0u);
}
