/*
 * Checks the JSON files that hold a series' name, description and insights, one per series uuid in
 * the TS folder of a temporary working directory. The tests write through the TimeSeriesMeta
 * functions and compare the raw file text, or plant a file by hand and see how the functions read,
 * update or refuse it. The results follow a pattern: 0 for success, 1 for nothing there, -1 for a
 * bad argument and -2 for a file or folder that cannot be read. Names and descriptions handed out
 * by TimeSeriesMeta_Get belong to the caller, who releases them with WAllocator_Free.
 */
#include "TimeSeriesFiles.h"

#include "Libs/Folder.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace
{

class TimeSeriesMetaTest : public TimeSeriesDirTest
{
protected:
  std::string MetaPath(const char* id = TS_Id) const { return std::string("TS/") + id + ".json"; }
  // True for directories as well as files, which the check for the TS folder relies on.
  bool Exists(const std::string& path) const
  {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
  }
};

TEST_F(TimeSeriesMetaTest, FileIsIndentedWithFourTabsPerLevel)
{
  ASSERT_EQ(TimeSeriesMeta_Set(TS_Id, "Room", "South side"), 0);
  // The whole text is compared, so a change in order, spacing or line ends fails here. Members of
  // the nested insights object below are indented by eight tabs.
  EXPECT_EQ(ReadFileText(MetaPath()), "{\n\t\t\t\t\"name\": \"Room\",\n\t\t\t\t\"description\": \"South side\"\n}");
  ASSERT_EQ(TimeSeriesMeta_SetInsights(TS_Id, 1.5, -2), 0);
  EXPECT_EQ(ReadFileText(MetaPath()), "{\n\t\t\t\t\"name\": \"Room\",\n\t\t\t\t\"description\": \"South side\",\n"
                                      "\t\t\t\t\"insights\": {\n\t\t\t\t\t\t\t\t\"x\": 1.5,\n\t\t\t\t\t\t\t\t\"y\": -2.0\n\t\t\t\t}\n}");
  // No temporary file may be left beside the finished one after a save.
  EXPECT_FALSE(Exists(MetaPath() + ".tmp"));

  char* name = nullptr;
  char* description = nullptr;
  ASSERT_EQ(TimeSeriesMeta_Get(TS_Id, &name, &description), 0);
  EXPECT_STREQ(name, "Room");
  EXPECT_STREQ(description, "South side");
  WAllocator_Free(name);
  WAllocator_Free(description);
  // Both start at a value that is not in the file, so a call that wrote nothing would be noticed.
  double x = 9, y = 9;
  ASSERT_EQ(TimeSeriesMeta_GetInsights(TS_Id, &x, &y), 0);
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(y, -2.0);
}

TEST_F(TimeSeriesMetaTest, UpdatesKeepWhatTheyDoNotChange)
{
  ASSERT_EQ(Folder_Create("TS"), 0);
  WriteFileText(MetaPath(), "{\"name\": \"Old\", \"color\": \"red\", \"insights\": {\"x\": 3, \"y\": \"no\"}}");
  // An empty name removes "name"; the insights and the unknown member stay.
  ASSERT_EQ(TimeSeriesMeta_Set(TS_Id, "", "Now described"), 0);
  // Not null at first, to prove that a missing name is reported by setting the pointer to null.
  char* name = (char*)"x";
  char* description = nullptr;
  ASSERT_EQ(TimeSeriesMeta_Get(TS_Id, &name, &description), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_STREQ(description, "Now described");
  WAllocator_Free(description);
  EXPECT_NE(ReadFileText(MetaPath()).find("\"color\": \"red\""), std::string::npos);
  double x = 0, y = 7;
  ASSERT_EQ(TimeSeriesMeta_GetInsights(TS_Id, &x, &y), 0);
  EXPECT_EQ(x, 3.0);
  EXPECT_EQ(y, 0.0); // not a number

  // Clearing the insights rewrites the file while other members remain, deletes it once none do.
  ASSERT_EQ(TimeSeriesMeta_ClearInsights(TS_Id), 0);
  EXPECT_EQ(TimeSeriesMeta_GetInsights(TS_Id, &x, &y), 1);
  // The file still exists with its description and color, but has no insights left to clear, hence
  // 1.
  EXPECT_EQ(TimeSeriesMeta_ClearInsights(TS_Id), 1);
  // With neither name nor description, the insights set next are the only member, so clearing them
  // leaves an empty object and the file goes.
  ASSERT_EQ(TimeSeriesMeta_Set(TS_Id2, nullptr, nullptr), 0);
  ASSERT_EQ(TimeSeriesMeta_SetInsights(TS_Id2, 1, 2), 0);
  ASSERT_EQ(TimeSeriesMeta_ClearInsights(TS_Id2), 0);
  EXPECT_FALSE(Exists(MetaPath(TS_Id2)));
}

TEST_F(TimeSeriesMetaTest, MissingAndDamagedFiles)
{
  char* name = nullptr;
  // Start at 5 to show that a missing file sets both to 0 and does not just leave them alone.
  double x = 5, y = 5;
  EXPECT_EQ(TimeSeriesMeta_Get(TS_Id, &name, nullptr), 1);
  EXPECT_EQ(TimeSeriesMeta_GetInsights(TS_Id, &x, &y), 1);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.0);
  EXPECT_EQ(TimeSeriesMeta_Delete(TS_Id), 1);
  EXPECT_EQ(TimeSeriesMeta_ClearInsights(TS_Id), 1);

  ASSERT_EQ(Folder_Create("TS"), 0);
  // Cut off after the colon, so this is not valid JSON.
  WriteFileText(MetaPath(), "{\"name\": ");
  EXPECT_EQ(TimeSeriesMeta_Get(TS_Id, &name, nullptr), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, std::string("TimeSeriesMeta_Get(") + TS_Id + "): load failed:"));
  // Damage counts as no insights here, while TimeSeriesMeta_Get reports the same file as -2.
  EXPECT_EQ(TimeSeriesMeta_GetInsights(TS_Id, &x, &y), 1);
  // An update replaces the damaged file.
  ASSERT_EQ(TimeSeriesMeta_Set(TS_Id, "Fresh", nullptr), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "TimeSeriesMeta load("));
  ASSERT_EQ(TimeSeriesMeta_Get(TS_Id, &name, nullptr), 0);
  EXPECT_STREQ(name, "Fresh");
  WAllocator_Free(name);
  // A top level that is not an object counts as no file for an update.
  WriteFileText(MetaPath(), "[1, 2]");
  ASSERT_EQ(TimeSeriesMeta_SetInsights(TS_Id, 1, 1), 0);
  // The file must hold an object now, with nothing of the former array kept.
  EXPECT_EQ(ReadFileText(MetaPath()).find('['), std::string::npos);
  EXPECT_EQ(TimeSeriesMeta_Delete(TS_Id), 0);
  EXPECT_FALSE(Exists(MetaPath()));
}

TEST_F(TimeSeriesMetaTest, OnlyUuidTextsNameFiles)
{
  // The fourth text starts with a complete uuid and then climbs out of the folder, so checking
  // only the first 36 characters would let it through.
  const char* texts[] = {nullptr, "", "../escape", "0f8fad5b-d9cb-469f-a165-70867728950e/../../x", "0f8fad5b"};
  for (const char* text : texts)
  {
    char* name = nullptr;
    double x, y;
    EXPECT_EQ(TimeSeriesMeta_Set(text, "n", "d"), -1);
    EXPECT_EQ(TimeSeriesMeta_Get(text, &name, nullptr), -1);
    EXPECT_EQ(TimeSeriesMeta_Delete(text), -1);
    EXPECT_EQ(TimeSeriesMeta_SetInsights(text, 1, 2), -1);
    EXPECT_EQ(TimeSeriesMeta_GetInsights(text, &x, &y), -1);
    EXPECT_EQ(TimeSeriesMeta_ClearInsights(text), -1);
  }
  // The refused calls must not even have created the folder.
  EXPECT_FALSE(Exists("TS"));
  // The upper-case form names the lower-case file.
  ASSERT_EQ(TimeSeriesMeta_Set("0F8FAD5B-D9CB-469F-A165-70867728950E", "n", nullptr), 0);
  EXPECT_TRUE(Exists(MetaPath()));
}

// A null name or description is recorded as "-", which keeps it apart from an empty one. Without a
// name, for example, the entry reads "-|Only described".
void CollectMeta(const char* id, const char* name, const char* description, void* user)
{
  (*(std::map<std::string, std::string>*)user)[id] = std::string(name ? name : "-") + "|" + (description ? description : "-");
}

TEST_F(TimeSeriesMetaTest, EnumerationListsReadableMetaFilesOfExistingSeries)
{
  std::map<std::string, std::string> found;
  // The TS folder does not exist yet, so there is nothing to list. The map stays empty for the
  // real run below.
  EXPECT_EQ(TimeSeriesMeta_EnumerateAll(CollectMeta, &found), -2);
  EXPECT_EQ(TimeSeriesMeta_EnumerateAll(nullptr, nullptr), -1);

  const char* withSeries = "11111111-2222-3333-4444-555555555555";
  const char* withoutSeries = "66666666-2222-3333-4444-555555555555";
  const char* damaged = "77777777-2222-3333-4444-555555555555";
  ASSERT_EQ(TimeSeriesMeta_Set(withSeries, "Named", nullptr), 0);
  ASSERT_EQ(TimeSeriesMeta_Set(TS_Id, nullptr, "Only described"), 0);
  ASSERT_EQ(TimeSeriesMeta_Set(withoutSeries, "Orphan", nullptr), 0);
  WriteFileText(MetaPath(damaged), "{");
  // An empty .ts file is enough to make a series exist. withoutSeries gets none, so its readable
  // meta file must be left out.
  for (const char* id : {withSeries, TS_Id, damaged})
    WriteFileText(std::string("TS/") + id + ".ts", "");
  // From here on each entry misses one condition: this name is no uuid, and the next has the wrong
  // extension.
  WriteFileText("TS/short.json", "{}");
  WriteFileText(std::string("TS/") + TS_Id2 + ".jsonx", "{}");
  // A directory with a valid meta file name. Its series file is created too, so being a directory
  // is the only reason to skip it.
  ASSERT_EQ(Folder_Create((std::string("TS/") + TS_Id2 + ".json").c_str()), 0);
  WriteFileText(std::string("TS/") + TS_Id2 + ".ts", "");

  EXPECT_EQ(TimeSeriesMeta_EnumerateAll(CollectMeta, &found), 0);
  // Two of the planted entries qualify; the damaged file is skipped without making the whole
  // enumeration fail.
  std::map<std::string, std::string> expected = {{withSeries, "Named|-"}, {TS_Id, "-|Only described"}};
  EXPECT_EQ(found, expected);
}

} // namespace
