// Points on their own: values, received values, pulses, connection slots, and the log into a real
// series file in a temporary working directory, the clocks driven through their seam.
#include "Libs/VirtualDevice/VirtualPoint.h"

#include "FakeClock.h"
#include "TempDir.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <filesystem>
#include <vector>
#include <string>

namespace
{

constexpr uint64_t kWall = 1700000000000u; // 2023-11-14 22:13:20
// Kept far away from kWall so that a deadline shows which clock it was taken from: pulseEnd is
// checked against kWall, nextLogTime against kMono.
constexpr uint64_t kMono = 20000u;

// Parses the text form, such as "FLOAT(21.5)". A text that does not parse fails the test but does
// not stop it, because gtest's ASSERT macros cannot be used in a function that returns a value.
ComValue Value(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  EXPECT_GT(ComValue_Parse(text, &value), 0) << text;
  return value;
}

std::string Text(const ComValue& value)
{
  return ComValue_ToString(&value);
}

// Owns the points a test makes. Make registers them in m_Points and TearDown disposes them, so a
// test that disposes a point itself must also take it out of the vector.
class VirtualPointTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    VLog_SetGlobalLevel(VLOG_LEVEL_WRN);
  }
  void TearDown() override
  {
    // Taken by reference so that DisposePtr works on the vector's own pointer. The points go
    // before the registry because a logging point holds a writer reference in it until it is
    // disposed.
    for (VirtualPoint*& point : m_Points)
      VirtualPoint_DisposePtr(&point);
    TimeSeriesRegistry_Dispose();
    TempDirTest::TearDown();
  }

  // Builds a point from its JSON description; stored is the saved value text, null when there is
  // none. The first argument, the device, is null throughout, so these points belong to no device.
  VirtualPoint* Make(const char* json, const char* stored = nullptr)
  {
    json_error_t error;
    json_t* description = json_loads(json, 0, &error);
    EXPECT_NE(description, nullptr) << json;
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualPoint_InitializePtr(nullptr, description, stored, nullptr, &point), 0);
    m_Points.push_back(point);
    return point;
  }

  FakeClock m_Clock{kWall, kMono};
  std::vector<VirtualPoint*> m_Points;
};

} // namespace

TEST_F(VirtualPointTest, FirstReadAdoptsOnceThenOnlyDifferingReceivedValues)
{
  VirtualPoint* point = Make(R"J({"name":"t","type":10,"value":"FLOAT(21.5)"})J");
  ComValue out;
  // 0 says that this read took over the received value, 1 that the received value did not differ
  // from the one already held.
  EXPECT_EQ(VirtualPoint_GetValue(point, &out), 0);
  EXPECT_EQ(Text(out), "FLOAT(21.50)");
  EXPECT_EQ(VirtualPoint_GetValue(point, &out), 1);

  // A local write does not touch the received value, so the next read takes the received one back.
  ComValue local = Value("FLOAT(30)");
  // 0 for a changed value, 1 for the same value again, -1 for null. Only the point's own value
  // becomes 30 here; received stays at 21.5.
  EXPECT_EQ(VirtualPoint_SetValue(point, &local), 0);
  EXPECT_EQ(VirtualPoint_SetValue(point, &local), 1);
  EXPECT_EQ(VirtualPoint_SetValue(point, nullptr), -1);
  EXPECT_TRUE(point->changed && point->cloudDirty);
  EXPECT_EQ(point->needSave, VirtualDevice_NeedSaveReason_ValueChanged);
  EXPECT_EQ(VirtualPoint_GetValue(point, &out), 0);
  EXPECT_EQ(Text(out), "FLOAT(21.50)");
  EXPECT_EQ(VirtualPoint_PeekValue(point, nullptr), -1);
}

TEST_F(VirtualPointTest, CreationTakesTypeDirectionNameAndStoredValue)
{
  // A stored UI8 value on a FLOAT point: the type wins, the value is cleared.
  VirtualPoint* a = Make(R"J({"name":"a","type":10,"direction":1})J", "UI8(3)");
  EXPECT_EQ(a->value.type, ComValue_Type_FLOAT);
  EXPECT_EQ(Text(a->value), "FLOAT(0.00)");
  EXPECT_EQ(a->direction, 1u);
  // Type 99 and direction 7 are unknown and fall back to NONE and 0, and the missing name and unit
  // get their defaults. A bad description still yields a usable point instead of an error.
  VirtualPoint* b = Make(R"J({"type":99,"direction":7,"value":"junk"})J");
  EXPECT_STREQ(b->name, "No name!");
  EXPECT_EQ(b->direction, 0u);
  EXPECT_EQ(b->value.type, ComValue_Type_NONE);
  EXPECT_STREQ(b->unit, "");
  // The stored value has the point's own type this time, so it wins over the value in the
  // description: -9, not 5.
  VirtualPoint* c = Make(R"J({"name":"c.d","type":7,"value":"I32(5)"})J", "I32(-9)");
  EXPECT_EQ(Text(c->value), "I32(-9)");
  EXPECT_TRUE(json_is_object(c->settings));
}

TEST_F(VirtualPointTest, ReceivedValuesByTypeAndConnection)
{
  // The rows run in order on one point, so each starts from what the row before left in received.
  // 21.004 is 0.004 away from 21 and counts as unchanged (1). The STRING and BOOL rows are refused
  // and leave the 24 of the row above them.
  struct
  {
    const char* offered;
    int32_t want;
    const char* received;
  } cases[] = {
    {"FLOAT(21.004)", 1, "FLOAT(21.00)"}, // within 0.01 of what it holds
    {"FLOAT(22)", 0, "FLOAT(22.00)"},
    {"DOUBLE(23.5)", 0, "FLOAT(23.50)"}, // converted into the point's type
    {"I32(24)", 0, "FLOAT(24.00)"},
    {"STRING(x)", -1, "FLOAT(24.00)"},
    {"BOOL(True)", -1, "FLOAT(24.00)"},
  };
  VirtualPoint* point = Make(R"J({"name":"t","type":10,"value":"FLOAT(21)"})J");
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.offered);
    ComValue offered = Value(c.offered);
    EXPECT_EQ(VirtualPoint_ReceivedValue(point, &offered), c.want);
    EXPECT_EQ(Text(point->received), c.received);
  }
  EXPECT_EQ(VirtualPoint_ReceivedValue(point, nullptr), -1);
  EXPECT_EQ(point->needSave, VirtualDevice_NeedSaveReason_ValueReceived);

  // A connected input takes values only by pulling; a write is refused, but not once unconnected.
  ComValue write = Value("FLOAT(40)");
  // The description gives no direction, so the point has the default 0, an input.
  ASSERT_EQ(VirtualPoint_Connect(point, "11111111-2222-4333-8444-555555555555.x"), 0);
  EXPECT_EQ(VirtualPoint_WriteValue(point, &write), 2);
  ASSERT_EQ(VirtualPoint_Disconnect(point, "11111111-2222-4333-8444-555555555555.x"), 0);
  EXPECT_EQ(VirtualPoint_WriteValue(point, &write), 0);
  EXPECT_EQ(point->needSave, VirtualDevice_NeedSaveReason_ConnectionChanged); // the larger reason stays
}

TEST_F(VirtualPointTest, PulseHoldsForItsTimeThenFallsBack)
{
  // The two points differ in their default alone, which decides what is left in received once the
  // pulse is over.
  VirtualPoint* withDefault = Make(R"J({"name":"p","type":9,"pulse":"BOOL(True)","default":"BOOL(False)"})J");
  VirtualPoint* without = Make(R"J({"name":"q","type":9,"pulse":"BOOL(True)"})J");
  ComValue ignored = Value("BOOL(False)");
  // A pulse point does not look at what is offered: BOOL(False) and even null start the pulse and
  // put BOOL(True) into received. On a point without a pulse, null gives -1.
  EXPECT_EQ(VirtualPoint_ReceivedValue(withDefault, &ignored), 0);
  EXPECT_EQ(VirtualPoint_ReceivedValue(without, nullptr), 0);
  EXPECT_EQ(Text(withDefault->received), "BOOL(True)");
  // With no duration in the description the pulse lasts 250 ms. Its end is kept in wall time
  // although Work is handed the monotonic time, so this relies on AdvanceMS moving both clocks.
  EXPECT_EQ(withDefault->pulseEnd, kWall + 250);

  // One millisecond early, at 249 of 250, the pulse still holds. The end itself counts as over, so
  // the next millisecond finishes it.
  m_Clock.AdvanceMS(249);
  VirtualPoint_Work(withDefault, m_Clock.MonotonicMS());
  EXPECT_EQ(Text(withDefault->received), "BOOL(True)");
  m_Clock.AdvanceMS(1);
  VirtualPoint_Work(withDefault, m_Clock.MonotonicMS());
  VirtualPoint_Work(without, m_Clock.MonotonicMS());
  EXPECT_EQ(Text(withDefault->received), "BOOL(False)");
  EXPECT_EQ(without->received.type, ComValue_Type_NONE);
  EXPECT_EQ(withDefault->pulseEnd, 0u);
}

TEST_F(VirtualPointTest, SixteenConnectionSlotsInOrder)
{
  VirtualPoint* point = Make(R"J({"name":"o","type":10,"direction":1})J");
  EXPECT_EQ(VirtualPoint_IsConnected(point, nullptr), 0);
  std::vector<std::string> addresses;
  // Seventeen distinct addresses, ending in 10 to 26: one more than there are slots.
  for (int i = 0; i < 17; i++)
    addresses.push_back("11111111-2222-4333-8444-5555555555" + std::to_string(10 + i) + ".p");
  for (int i = 0; i < 16; i++)
    ASSERT_EQ(VirtualPoint_Connect(point, addresses[i].c_str()), 0);
  EXPECT_EQ(VirtualPoint_Connect(point, addresses[16].c_str()), -1);
  // An address that is already connected gives 1 even with all slots taken, so a repeated connect
  // is not mistaken for a full table.
  EXPECT_EQ(VirtualPoint_Connect(point, addresses[3].c_str()), 1);
  EXPECT_EQ(VirtualPoint_Disconnect(point, "nothing"), 1);
  EXPECT_EQ(VirtualPoint_Disconnect(point, addresses[3].c_str()), 0);
  EXPECT_EQ(VirtualPoint_IsConnected(point, addresses[3].c_str()), 0);
  // The freed slot is the first empty one again.
  EXPECT_EQ(VirtualPoint_Connect(point, addresses[16].c_str()), 0);
  EXPECT_STREQ(point->connections[3], addresses[16].c_str());

  // The caller owns the returned object and has to release it, as done below.
  json_t* data = VirtualPoint_GetData(point);
  EXPECT_EQ(json_array_size(json_object_get(data, "connections")), 16u);
  EXPECT_STREQ(json_string_value(json_array_get(json_object_get(data, "connections"), 3)), addresses[16].c_str());
  EXPECT_TRUE(json_is_null(json_object_get(data, "logUUID")));
  EXPECT_TRUE(json_is_false(json_object_get(data, "isPulse")));
  json_decref(data);
}

TEST_F(VirtualPointTest, SettingsAreCopiedAndMustBeObjects)
{
  VirtualPoint* point = Make(R"J({"name":"s","type":10})J");
  json_t* settings = json_pack("{s:i}", "min", 3);
  EXPECT_EQ(VirtualPoint_SetSettings(point, settings), 0);
  // Changes the caller's object after it was handed over. The point still reads 3, so it keeps a
  // copy and not a reference.
  json_object_set_new(settings, "min", json_integer(4));
  EXPECT_EQ(json_integer_value(json_object_get(VirtualPoint_GetSettings(point), "min")), 3);
  json_t* scalar = json_integer(1);
  // -2 for settings that are no object, -1 for a missing point. Null settings are valid and empty
  // the point's settings.
  EXPECT_EQ(VirtualPoint_SetSettings(point, scalar), -2);
  EXPECT_EQ(VirtualPoint_SetSettings(nullptr, settings), -1);
  EXPECT_EQ(VirtualPoint_SetSettings(point, nullptr), 0);
  EXPECT_EQ(json_object_size(VirtualPoint_GetSettings(point)), 0u);
  EXPECT_EQ(point->needSave, VirtualDevice_NeedSaveReason_DataChanged);
  // Points without settings share their empty object: giving one its own leaves the others empty.
  VirtualPoint* other = Make(R"J({"name":"t","type":10})J");
  VirtualPoint* third = Make(R"J({"name":"u","type":10})J");
  EXPECT_EQ(VirtualPoint_SetSettings(other, settings), 0);
  EXPECT_EQ(json_object_size(VirtualPoint_GetSettings(third)), 0u);
  EXPECT_EQ(json_object_size(VirtualPoint_GetSettings(point)), 0u);
  // 4 and not 3, because settings was changed before it was given to this point.
  EXPECT_EQ(json_integer_value(json_object_get(VirtualPoint_GetSettings(other), "min")), 4);
  json_decref(settings);
  json_decref(scalar);
}

TEST_F(VirtualPointTest, LogsIntoItsSeriesAtEachSlotBoundary)
{
  // Has to come before Make, since the point opens its series while it is created: log and series
  // are checked right after.
  ASSERT_EQ(TimeSeriesRegistry_Initialize(), 0);
  VirtualPoint* point = Make(R"J({"name":"t","type":10,"unit":"C","value":"FLOAT(21.5)","logInterval":60000})J");
  ASSERT_EQ(point->log, 1);
  ASSERT_NE(point->series, nullptr);
  // The ID is a hash of a text that ends in the point's name, so it can be computed here without
  // asking the point. Another point of the same name, like the one at the end, lands on the same
  // series.
  uuid want;
  uuid_GenerateHash(&want, "cdb--t"); // no device: its uuid text is empty
  EXPECT_STREQ(point->seriesID.text, want.text);
  EXPECT_EQ(point->series->interval, 60000u);
  EXPECT_EQ(point->series->type, ComValue_Type_FLOAT);
  EXPECT_STREQ(point->series->unit, "C");
  // TimeSeriesMeta_Get hands out allocated strings, which the test frees.
  char* name = nullptr;
  char* description = nullptr;
  ASSERT_EQ(TimeSeriesMeta_Get(want.text, &name, &description), 0);
  EXPECT_STREQ(name, "t");
  EXPECT_STREQ(description, "VirtualPoint log .t");
  free(name);
  free(description);

  // 22:13:20 wall: the next boundary is 22:14:00, 40 s of monotonic time away.
  VirtualPoint_Work(point, m_Clock.MonotonicMS());
  EXPECT_EQ(point->nextLogTime, kMono + 40000);
  m_Clock.AdvanceMS(40000);
  VirtualPoint_Work(point, m_Clock.MonotonicMS());
  uint64_t at = kWall + 40000;
  ComValue read;
  // The value is read back as FLOAT, the type of the series.
  read.type = ComValue_Type_FLOAT;
  ASSERT_EQ(TimeSeries_GetValue(point->series, &at, &read, 0), 0);
  EXPECT_EQ(Text(read), "FLOAT(21.50)");
  // One interval after the boundary just logged: 40000 + 60000 ms of monotonic time.
  EXPECT_EQ(point->nextLogTime, kMono + 100000);
  EXPECT_TRUE(std::filesystem::exists(PathOf(std::string("TS/") + want.text + ".ts")));

  // The writer reference goes with the point: a new point is the writer again.
  VirtualPoint_DisposePtr(&m_Points.back());
  m_Points.pop_back();
  EXPECT_EQ(TimeSeriesRegistry_HasWriter(want.text), 0);
  VirtualPoint* again = Make(R"J({"name":"t","type":10,"logInterval":60000})J");
  EXPECT_EQ(again->log, 1);
}
