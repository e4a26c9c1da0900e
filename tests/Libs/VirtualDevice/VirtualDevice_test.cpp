// Devices and their files in a temporary working directory: the file written at creation, merged
// at the next start, migrated from the older value form, the staging file committed with its
// roll-back, and the points hash over a known example text.
#include "Libs/VirtualDevice/VirtualDevice.h"

#include "FakeClock.h"
#include "TempDir.h"
#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/crc.h"
#include "tests/Libs/VirtualDevice/TestModel.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <string>

namespace
{

const char kId[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const char kOther[] = "11111111-2222-4333-8444-555555555555";

json_t* Parse(const std::string& text)
{
  json_error_t error;
  json_t* json = json_loads(text.c_str(), 0, &error);
  EXPECT_NE(json, nullptr) << text;
  return json;
}

class VirtualDeviceTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    VLog_SetGlobalLevel(VLOG_LEVEL_WRN);
    ASSERT_GE(Folder_Create("virtual"), 0);
    m_Model.userData = &m_State;
    m_Model.type = (char*)"device";
    m_Model.name = (char*)"TEST";
    m_Model.displayName = (char*)"Test model";
    m_Model.callbacks.create = TestModel_Create;
    m_Model.callbacks.destroy = TestModel_Destroy;
  }
  void TearDown() override
  {
    VirtualDevice_DisposePtr(&m_Device);
    TempDirTest::TearDown();
  }

  std::string FilePath() const { return std::string("virtual/") + kId + ".TEST"; }
  std::string StagingPath() const { return std::string("virtual/") + kId + ".save"; }
  json_t* File() const { return Parse(ReadFileText(FilePath())); }

  // A device of the test model whose data makes the given points.
  int32_t Make(const std::string& points, const char* extra = "")
  {
    VirtualDevice_DisposePtr(&m_Device);
    json_t* document = Parse(std::string("{\"id\":\"") + kId + "\",\"name\":\"dev\"" + extra + ",\"data\":{\"points\":" +
                             points + "}}");
    int32_t rc = VirtualDevice_InitializePtr(&m_Model, document, &m_Device);
    json_decref(document);
    return rc;
  }

  VirtualPoint* Point(const char* name)
  {
    VirtualPoint* point = nullptr;
    return VirtualDevice_GetPoint(m_Device, name, &point) == 0 ? point : nullptr;
  }

  FakeClock m_Clock{1700000000000u, 1000};
  TestModel m_State;
  VirtualModel m_Model{};
  VirtualDevice* m_Device = nullptr;
};

const char kTwoPoints[] = R"J([{"name":"T","type":10},{"name":"T2","type":10,"direction":1}])J";

} // namespace

TEST_F(VirtualDeviceTest, NewDeviceIsSavedAtOnceWithTabIndentedFile)
{
  ASSERT_EQ(Make("[]"), 0);
  std::string text = ReadFileText(FilePath());
  EXPECT_NE(text.find("\n\t\"values\": {}"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\t\"connections\": []"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n "), std::string::npos) << "indented with spaces: " << text;
  EXPECT_FALSE(std::filesystem::exists(PathOf(FilePath() + ".tmp")));
  json_t* file = File();
  EXPECT_STREQ(json_string_value(json_object_get(file, "id")), kId);
  EXPECT_TRUE(json_is_object(json_object_get(file, "data")));
  json_decref(file);
}

TEST_F(VirtualDeviceTest, ValuesSettingsAndConnectionsComeBackFromTheFile)
{
  ASSERT_EQ(Make(kTwoPoints), 0);
  VirtualPoint* input = Point("T");
  VirtualPoint* output = Point("T2");
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse("FLOAT(7.5)", &value);
  ASSERT_EQ(VirtualPoint_WriteValue(input, &value), 0); // the owner never reads it
  ComValue_Parse("FLOAT(3.25)", &value);
  ASSERT_EQ(VirtualPoint_SetValue(output, &value), 0);
  json_t* settings = json_pack("{s:s}", "label", "x");
  VirtualPoint_SetSettings(output, settings);
  json_decref(settings);
  std::string target = std::string(kOther) + ".p";
  ASSERT_EQ(VirtualDevice_ConnectPoint(m_Device, "T2", target.c_str()), 0);
  EXPECT_EQ(VirtualDevice_ConnectPoint(m_Device, "missing", target.c_str()), -1);
  VirtualDevice_Work(m_Device, 1000); // reason 4: saved at once
  EXPECT_EQ(m_Device->needSave, VirtualDevice_NeedSaveReason_None);

  json_t* file = File();
  json_t* values = json_object_get(file, "values");
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(values, "T"), "value")), "FLOAT(7.50)");
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(values, "T2"), "value")), "FLOAT(3.25)");
  EXPECT_STREQ(json_string_value(json_array_get(json_object_get(file, "connections"), 0)), ("T2>" + target).c_str());
  json_decref(file);

  // The next start: the file's values, settings and connections win over the given document.
  ASSERT_EQ(Make(kTwoPoints), 0);
  ComValue out;
  VirtualPoint_GetValue(Point("T"), &out);
  EXPECT_STREQ(ComValue_ToString(&out), "FLOAT(7.50)");
  EXPECT_STREQ(ComValue_ToString(&Point("T2")->value), "FLOAT(3.25)");
  EXPECT_STREQ(json_string_value(json_object_get(Point("T2")->settings, "label")), "x");
  EXPECT_EQ(VirtualPoint_IsConnected(Point("T2"), target.c_str()), 1);
  EXPECT_EQ(VirtualPoint_IsConnected(Point("T"), nullptr), 0); // "T2>..." names T2 only
}

TEST_F(VirtualDeviceTest, OlderValueFormIsRestoredAndRewritten)
{
  WriteFileText(FilePath(), std::string("{\"id\":\"") + kId + "\",\"values\":{\"t\":\"FLOAT(1.5)\"},\"connections\":[]}");
  ASSERT_EQ(Make(R"J([{"name":"t","type":10}])J"), 0);
  EXPECT_STREQ(ComValue_ToString(&Point("t")->value), "FLOAT(1.50)");
  VirtualDevice_Work(m_Device, 5000);
  json_t* file = File();
  json_t* entry = json_object_get(json_object_get(file, "values"), "t");
  ASSERT_TRUE(json_is_object(entry));
  EXPECT_STREQ(json_string_value(json_object_get(entry, "value")), "FLOAT(1.50)");
  EXPECT_EQ(json_object_size(json_object_get(entry, "settings")), 0u);
  json_decref(file);
}

TEST_F(VirtualDeviceTest, ValueChangesWaitForTheSaveInterval)
{
  ASSERT_EQ(Make(kTwoPoints), 0);
  VirtualDevice_Work(m_Device, 1000);
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse("FLOAT(9)", &value);
  VirtualPoint_SetValue(Point("T2"), &value);
  VirtualDevice_Work(m_Device, 1000 + VirtualDevice_SaveIntervalMS - 1);
  EXPECT_EQ(m_Device->points.count, 2);
  EXPECT_EQ(Point("T2")->needSave, VirtualDevice_NeedSaveReason_ValueChanged);
  VirtualDevice_Work(m_Device, 1000 + VirtualDevice_SaveIntervalMS);
  EXPECT_EQ(Point("T2")->needSave, VirtualDevice_NeedSaveReason_None);
}

TEST_F(VirtualDeviceTest, ServiceOwnedFileNeverHoldsData)
{
  m_Model.serviceOwned = 1;
  ASSERT_EQ(Make(kTwoPoints), 0);
  ASSERT_EQ(VirtualDevice_SaveFile(m_Device, VirtualDevice_NeedSaveReason_DataChanged), 0);
  json_t* file = File();
  EXPECT_EQ(json_object_get(file, "data"), nullptr);
  json_decref(file);
  EXPECT_NE(json_object_get(m_Device->document, "data"), nullptr);
}

TEST_F(VirtualDeviceTest, FailedSaveKeepsTheReasons)
{
  ASSERT_EQ(Make(kTwoPoints), 0);
  EXPECT_EQ(VirtualDevice_SaveFile(m_Device, VirtualDevice_NeedSaveReason_None), -1);
  VirtualPoint_Connect(Point("T"), (std::string(kOther) + ".x").c_str());
  std::filesystem::remove_all(PathOf("virtual"));
  VirtualDevice_Work(m_Device, 1000);
  EXPECT_EQ(Point("T")->needSave, VirtualDevice_NeedSaveReason_ConnectionChanged);
  ASSERT_GE(Folder_Create("virtual"), 0);
  VirtualDevice_Work(m_Device, 1010);
  EXPECT_EQ(Point("T")->needSave, VirtualDevice_NeedSaveReason_None);
}

TEST_F(VirtualDeviceTest, CommitAppliesStagedDataOrRollsBack)
{
  ASSERT_EQ(Make(kTwoPoints), 0);
  EXPECT_EQ(VirtualDevice_CommitData(m_Device), -1);
  json_t* data = VirtualDevice_GetData(m_Device);
  EXPECT_TRUE(json_is_true(json_object_get(data, "commited")));
  json_decref(data);
  json_t* scalar = json_integer(3);
  EXPECT_EQ(VirtualDevice_SetData(m_Device, scalar), -1);
  json_decref(scalar);

  // Refused by the model: the old data is made again, the staging file waits for a later commit.
  json_t* bad = Parse(R"J({"fail":true})J");
  ASSERT_EQ(VirtualDevice_SetData(m_Device, bad), 0);
  json_decref(bad);
  int creates = m_State.creates;
  EXPECT_EQ(VirtualDevice_CommitData(m_Device), -4);
  EXPECT_EQ(m_State.creates, creates + 2);
  EXPECT_TRUE(std::filesystem::exists(PathOf(StagingPath())));
  data = VirtualDevice_GetData(m_Device);
  EXPECT_TRUE(json_is_false(json_object_get(data, "commited")));
  json_decref(data);

  // Accepted: the new data is in the document and the file; the staging file is gone.
  json_t* good = Parse(R"J({"points":[{"name":"T","type":10},{"name":"N","type":7}]})J");
  ASSERT_EQ(VirtualDevice_SetData(m_Device, good), 0);
  json_decref(good);
  EXPECT_EQ(VirtualDevice_CommitData(m_Device), 0);
  EXPECT_FALSE(std::filesystem::exists(PathOf(StagingPath())));
  data = VirtualDevice_GetData(m_Device);
  EXPECT_TRUE(json_is_true(json_object_get(data, "commited")));
  EXPECT_EQ(json_array_size(json_object_get(data, "points")), 2u);
  json_decref(data);
  json_t* file = File();
  EXPECT_EQ(json_array_size(json_object_get(json_object_get(file, "data"), "points")), 2u);
  json_decref(file);

  // An unreadable staging file is removed.
  WriteFileText(StagingPath(), "{not json");
  EXPECT_EQ(VirtualDevice_CommitData(m_Device), -2);
  EXPECT_FALSE(std::filesystem::exists(PathOf(StagingPath())));
}

TEST_F(VirtualDeviceTest, CommitThatRecreatesPointsLeavesNoSameNamedDuplicates)
{
  ASSERT_EQ(Make(kTwoPoints), 0);
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse("FLOAT(4.5)", &value);
  ASSERT_EQ(VirtualPoint_SetValue(Point("T2"), &value), 0); // not yet saved
  // Staged data that makes the same points again (the model's destroy leaves them standing).
  json_t* data = Parse(std::string("{\"points\":") + kTwoPoints + "}");
  ASSERT_EQ(VirtualDevice_SetData(m_Device, data), 0);
  json_decref(data);
  ASSERT_EQ(VirtualDevice_CommitData(m_Device), 0);
  ASSERT_EQ(m_Device->points.count, 2);
  int named = 0;
  for (LinkedListNode* node = m_Device->points.first; node != nullptr; node = node->next)
    named += strcmp(((VirtualPoint*)node->value)->name, "T2") == 0;
  EXPECT_EQ(named, 1);
  // The re-made point carries what the running one held.
  EXPECT_STREQ(ComValue_ToString(&Point("T2")->value), "FLOAT(4.50)");

  // The refused path too: the failed create made nothing; the restore makes the points again.
  json_t* bad = Parse(R"J({"fail":true})J");
  ASSERT_EQ(VirtualDevice_SetData(m_Device, bad), 0);
  json_decref(bad);
  EXPECT_EQ(VirtualDevice_CommitData(m_Device), -4);
  EXPECT_EQ(m_Device->points.count, 2);
}

TEST_F(VirtualDeviceTest, PointsHashIsTheCrcOfTheSortedCompactText)
{
  ASSERT_EQ(Make("[]"), 0);
  EXPECT_EQ(VirtualDevice_GetHash(m_Device), crc32(0, "[]", 2));
  ASSERT_EQ(Make(R"J([{"name":"t","type":10}])J"), 0);
  const char want[] =
    R"J([{"connections":[],"direction":0,"isPulse":false,"name":"t","settings":{},"type":10,"unit":""}])J";
  EXPECT_EQ(VirtualDevice_GetHash(m_Device), crc32(0, want, strlen(want)));
  // Cached until invalidated; a new point invalidates it.
  json_t* settings = json_pack("{s:f}", "k", 0.1);
  VirtualPoint_SetSettings(Point("t"), settings);
  json_decref(settings);
  EXPECT_EQ(VirtualDevice_GetHash(m_Device), crc32(0, want, strlen(want)));
  VirtualDevice_InvalidateHash(m_Device);
  const char withSettings[] = R"J([{"connections":[],"direction":0,"isPulse":false,"name":"t","settings":{"k":0.10000000000000001},"type":10,"unit":""}])J";
  EXPECT_EQ(VirtualDevice_GetHash(m_Device), crc32(0, withSettings, strlen(withSettings)));
  EXPECT_EQ(VirtualDevice_GetHash(nullptr), 0u);
}

TEST_F(VirtualDeviceTest, PointLookupStopsAtTheArrow)
{
  ASSERT_EQ(Make(kTwoPoints), 0);
  VirtualPoint* point = nullptr;
  EXPECT_EQ(VirtualDevice_GetPoint(m_Device, "T2>elsewhere", &point), 0);
  EXPECT_STREQ(point->name, "T2");
  EXPECT_EQ(VirtualDevice_GetPoint(m_Device, "T>", &point), 0);
  EXPECT_STREQ(point->name, "T");
  EXPECT_EQ(VirtualDevice_GetPoint(m_Device, "T3", &point), 1);
  EXPECT_EQ(VirtualDevice_CreatePoint(m_Device, json_pack("{s:i}", "type", 1), nullptr), -1);
  VirtualPoint* gone = Point("T");
  EXPECT_EQ(VirtualDevice_DestroyPoint(m_Device, &gone), 0);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(VirtualDevice_DestroyPoint(m_Device, &gone), -1);
  EXPECT_EQ(m_Device->points.count, 1);
}
