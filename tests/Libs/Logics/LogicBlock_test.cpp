/*
 * Checks a logic block from its type entry through loading and constants to the storage file that
 * keeps its values across restarts. The storage-writing tests load an application with one counter
 * block and call LogicBlock_Work by hand with chosen times, then read the file back from disk. A
 * pass first writes what earlier passes left unsaved and then counts, so the file lags behind the
 * block. The tests of elements, constants and storage reads need no application and pass nullptr
 * for it. Storage paths are relative, so the working directory must contain "storage".
 */
#include "Libs/Logics/LogicBlock.h"

#include "tests/Libs/Logics/LogicsTestBlocks.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Names the counter's storage file as well as the block, so a second load of the same document
// finds what the first one stored.
const char kCounterUUID[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Returns a new reference that the caller must release with json_decref. Bad text records a
// failure and gives null, which the jansson calls used here accept.
json_t* Parse(const std::string& text)
{
  json_error_t error;
  json_t* value = json_loads(text.c_str(), 0, &error);
  EXPECT_NE(value, nullptr) << text << ": " << error.text;
  return value;
}

// One application holding a single counter block; period and save-now from the arguments.
std::string CounterDocument(bool saveNow)
{
  // The uuid stays the same for both variants; only the "SaveNow" constant decides whether a
  // change is written on the next pass or deferred.
  return std::string(R"({"version":3,"id":"6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4","block":[)") +
         R"({"id":1,"type":706,"uuid":")" + kCounterUUID + R"(","constant":{"SaveNow":)" +
         (saveNow ? "true" : "false") + "}}]}";
}

class LogicBlockTest : public LogicsTest
{
protected:
  std::string StorageText() { return ReadFileText(std::string("storage/") + kCounterUUID + ".json"); }
  bool StorageExists() { return access((std::string("storage/") + kCounterUUID + ".json").c_str(), F_OK) == 0; }
  // Reads the count from disk, not from the block, so it shows only what has really been written.
  double StoredCount()
  {
    json_t* stored = Parse(StorageText());
    double count = json_number_value(json_object_get(stored, "count"));
    json_decref(stored);
    return count;
  }
};

// Numbers and names come from a built-in table; registering only attaches an Initialize function
// to an entry that already exists.
TEST(LogicBlockType, TheTableIsFixedAndRegistrationChecksNumberAndName)
{
  ASSERT_NE(LogicBlockType_Find(1601), nullptr);
  EXPECT_STREQ(LogicBlockType_Find(1601)->name, "Weather");
  EXPECT_EQ(LogicBlockType_FindByName("InternalDigtalOutput")->type, 106u);
  // Numbers between or below the known ones have no entry, so lookups must allow for null.
  EXPECT_EQ(LogicBlockType_Find(1), nullptr);
  EXPECT_EQ(LogicBlockType_Find(605), nullptr);
  EXPECT_EQ(LogicBlockType_FindByName("Nope"), nullptr);
  int32_t count = 0;
  for (uint32_t type = 0; type < 2000; type++)
    count += LogicBlockType_Find(type) != nullptr ? 1 : 0;
  EXPECT_EQ(count, 76);

  // Each refusal has its own code: -2 for a number outside the table, even with a known name, -3
  // for a known number with another type's name, and -1 for a null function.
  EXPECT_EQ(LogicBlockType_Register(1, "Math", LogicsTestBlock_Initialize), -2);
  EXPECT_EQ(LogicBlockType_Register(701, "Max", LogicsTestBlock_Initialize), -3);
  EXPECT_EQ(LogicBlockType_Register(701, "Math", nullptr), -1);
  // Registrations outlive a single test, so the current function is kept and put back at the end.
  LogicBlock_InitializeFn before = LogicBlockType_Find(713)->initialize;
  EXPECT_EQ(LogicBlockType_Register(713, "SineWave", LogicsTestBlock_Initialize), before != nullptr ? 1 : 0);
  // Registering the function that is already in place gives 0; 1 is for replacing an earlier one.
  EXPECT_EQ(LogicBlockType_Register(713, "SineWave", LogicsTestBlock_Initialize), 0);
  if (before != nullptr)
    LogicBlockType_Register(713, "SineWave", before);
  else
    LogicBlockType_Unregister(713);
}

TEST_F(LogicBlockTest, ABadElementFailsWithTheLoadLine)
{
  // Makes sure the case for an unregistered type holds even if something registered 1601 earlier
  // in this process.
  LogicBlockType_Unregister(1601);
  // Each failing row spoils one thing in an otherwise good element: a missing or malformed uuid,
  // an id or type of the wrong kind, a negative id, or a type that cannot be created. All of them
  // give -2.
  struct
  {
    const char* element;
    int32_t want;
    const char* line;
  } cases[] = {
    {R"({"id":4,"type":708,"uuid":"11111111-2222-3333-4444-555555555555"})", 0, "Loaded block type #708 as blockID #4"},
    {R"({"id":4,"type":708})", -2, "Failed to load block type #708 as blockID #4"},
    {R"({"id":4,"type":708,"uuid":"not-a-uuid"})", -2, "Failed to load block type #708"},
    {R"({"id":"4","type":708,"uuid":"11111111-2222-3333-4444-555555555555"})", -2, "Failed to load"},
    {R"({"id":-4,"type":708,"uuid":"11111111-2222-3333-4444-555555555555"})", -2, "Failed to load"},
    {R"({"id":4,"type":"708","uuid":"11111111-2222-3333-4444-555555555555"})", -2, "Failed to load"},
    {R"({"id":4,"type":1,"uuid":"11111111-2222-3333-4444-555555555555"})", -2, "Failed to load block type #1 as"},
    // In the table, but no family registered it.
    {R"({"id":4,"type":1601,"uuid":"11111111-2222-3333-4444-555555555555"})", -2, "Failed to load block type #1601"},
    // The type's own Initialize fails.
    {R"({"id":4,"type":702,"uuid":"11111111-2222-3333-4444-555555555555"})", -2, "Failed to load block type #702"},
  };
  for (const auto& c : cases)
  {
    // Without this, a line logged for an earlier row could satisfy a short text such as "Failed to
    // load".
    FilesLoggedLines().clear();
    json_t* element = Parse(c.element);
    LogicBlock* block = nullptr;
    EXPECT_EQ(LogicBlock_Initialize(nullptr, element, &block), c.want) << c.element;
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, c.line)) << c.element;
    if (c.want == 0)
    {
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(block->id, 4u);
      EXPECT_STREQ(block->uuid.text, "11111111-2222-3333-4444-555555555555");
      EXPECT_EQ(block->period, 0);
    }
    // Also reached after a failed Initialize, so disposing has to cope with a block pointer that
    // started as null and was never filled.
    LogicBlock_Dispose(block);
    json_decref(element);
  }
}

// The getters return 2 for a value from "persistent", 1 for one from "constant", and 0 when the
// key is missing or its kind does not convert, in which case the caller's default stays.
TEST_F(LogicBlockTest, ConstantsConvertAsTheTypesSayAndPersistentWins)
{
  json_t* element = Parse(R"({"id":1,"type":708,"uuid":"11111111-2222-3333-4444-555555555555",
    "constant":{"Both":1,"Dec":"12.5","DecBad":"12.5x","DecEmpty":"","DecInt":7,"DecTrue":true,
                "BoolNeg":-1,"BoolHalf":0.5,"BoolText":"true","BoolTrue":true,
                "Enum":3.9,"EnumNeg":-2,"EnumText":"3","Text":"abc","TextNum":5},
    "persistent":{"Both":2}})");
  LogicBlock* block = nullptr;
  ASSERT_EQ(LogicBlock_Initialize(nullptr, element, &block), 0);

  // Text must be a number to its very end, so "12.5x" is refused, yet empty text counts as 0. A
  // JSON true is not taken as a number.
  struct
  {
    const char* name;
    int32_t want;
    double value; // what the caller's preset default 99 becomes
  } decimals[] = {
    {"Both", 2, 2.0},   {"Dec", 1, 12.5},     {"DecBad", 0, 99.0}, {"DecEmpty", 1, 0.0},
    {"DecInt", 1, 7.0}, {"DecTrue", 0, 99.0}, {"Missing", 0, 99.0},
  };
  for (const auto& c : decimals)
  {
    double value = 99.0;
    EXPECT_EQ(LogicBlock_GetConstant_WLDEC(block, c.name, &value), c.want) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  // A number is true only when it is above zero: 0.5 gives 1 but -1 gives 0. The preset 7 is
  // neither, so it shows that "BoolText" left the variable alone.
  struct
  {
    const char* name;
    int32_t want;
    uint8_t value;
  } flags[] = {{"BoolNeg", 1, 0}, {"BoolHalf", 1, 1}, {"BoolText", 0, 7}, {"BoolTrue", 1, 1}, {"Both", 2, 1}};
  for (const auto& c : flags)
  {
    uint8_t value = 7;
    EXPECT_EQ(LogicBlock_GetConstant_BOOL(block, c.name, &value), c.want) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  uint32_t number = 42;
  EXPECT_EQ(LogicBlock_GetConstant_ENUM(block, "Enum", &number), 1);
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(LogicBlock_GetConstant_ENUM(block, "EnumNeg", &number), 1);
  // A negative number wraps instead of being clamped, so -2 arrives as 4294967294 and the caller
  // has to check the range.
  EXPECT_EQ(number, (uint32_t)-2);
  // Set again so that an untouched variable can be told from the previous result.
  number = 42;
  EXPECT_EQ(LogicBlock_GetConstant_ENUM(block, "EnumText", &number), 0);
  EXPECT_EQ(number, 42u);
  const char* text = "default";
  EXPECT_EQ(LogicBlock_GetConstant_STRING(block, "TextNum", &text), 0);
  EXPECT_STREQ(text, "default");
  EXPECT_EQ(LogicBlock_GetConstant_STRING(block, "Text", &text), 1);
  EXPECT_STREQ(text, "abc");

  LogicBlock_Dispose(block);
  json_decref(element);
}

TEST_F(LogicBlockTest, SaveNowWritesOnTheNextPassWithTabs)
{
  Logic* application = Load(CounterDocument(true));
  ASSERT_NE(application, nullptr);
  LogicBlock* block = Logic_GetBlock(application, 1);
  // The write step of this pass comes before the count, so there is nothing to write yet.
  LogicBlock_Work(block, 10.0, 1); // count 1, written on the next pass
  EXPECT_FALSE(StorageExists());
  EXPECT_EQ(block->saveNow, 1);
  LogicBlock_Work(block, 10.1, -1); // writes count 1, then counts 2
  // Compares the exact text: one tab of indent, and the count stored as a real, hence 1.0.
  EXPECT_EQ(StorageText(), "{\n\t\"count\": 1.0\n}");
  LogicBlock_Work(block, 10.2, -1);
  EXPECT_EQ(StoredCount(), 2.0);
  Logic_Dispose(application);
}

TEST_F(LogicBlockTest, DeferredWritesComeAtMostOncePerInterval)
{
  Logic* application = Load(CounterDocument(false));
  ASSERT_NE(application, nullptr);
  LogicBlock* block = Logic_GetBlock(application, 1);
  LogicBlock_Work(block, 100.0, 1); // count 1
  EXPECT_FALSE(StorageExists());
  LogicBlock_Work(block, 100.5, -1); // the first change goes out at once; count 2
  EXPECT_EQ(StoredCount(), 1.0);
  // Only 58.5 seconds after the write at 100.5, so the change stays in memory and the block stays
  // dirty.
  LogicBlock_Work(block, 159.0, -1); // within 60 s: waits; count 3
  EXPECT_EQ(StoredCount(), 1.0);
  EXPECT_EQ(block->storageDirty, 1);
  // Exactly 60 seconds after the last write is enough. The file gets 3, the count before this
  // pass, and the pass then counts 4.
  LogicBlock_Work(block, 160.5, -1); // the interval has passed
  EXPECT_EQ(StoredCount(), 3.0);

  // The same number again changes nothing.
  double count = 0;
  ASSERT_EQ(LogicBlock_GetStorage_WLDEC(block, "count", &count), 0);
  // Clears the dirty flag first, so the check below can only fail if storing the same number sets
  // it again.
  LogicBlock_FlushStorage(block);
  EXPECT_EQ(LogicBlock_SetStorage_WLDEC(block, "count", count, 0), 1);
  EXPECT_EQ(block->storageDirty, 0);
  Logic_Dispose(application);
}

// A deferred change made less than an interval before a stop, an update or a reboot used to be lost.
TEST_F(LogicBlockTest, DisposeWritesDirtyStorageAndTheNextLoadRestoresIt)
{
  Logic* application = Load(CounterDocument(false));
  ASSERT_NE(application, nullptr);
  LogicBlock* block = Logic_GetBlock(application, 1);
  // The pass at 201 writes count 1; the others fall within the 60 seconds after it, so counts 2 to
  // 5 exist only in memory until Dispose.
  for (int i = 0; i < 5; i++)
    LogicBlock_Work(block, 200.0 + i, -1);
  EXPECT_EQ(StoredCount(), 1.0);
  Logic_Dispose(application);
  EXPECT_EQ(StoredCount(), 5.0);

  application = Load(CounterDocument(false));
  ASSERT_NE(application, nullptr);
  LogicBlock_Work(Logic_GetBlock(application, 1), 1.0, 1);
  // One pass after the reload gives 6, which proves that counting went on from the stored 5.
  EXPECT_EQ(OutputOf(application, 1), 6.0);
  Logic_Dispose(application);
  EXPECT_EQ(StoredCount(), 6.0);
}

TEST_F(LogicBlockTest, AFailedWriteKeepsTheFlagsAndIsRetried)
{
  Logic* application = Load(CounterDocument(true));
  ASSERT_NE(application, nullptr);
  LogicBlock* block = Logic_GetBlock(application, 1);
  // rmdir succeeds only on an empty directory, so this also shows that loading wrote no file.
  ASSERT_EQ(rmdir("storage"), 0);
  LogicBlock_Work(block, 1.0, 1);
  LogicBlock_Work(block, 1.1, -1);
  EXPECT_EQ(block->storageDirty, 1);
  EXPECT_EQ(block->saveNow, 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "jansson_dump_file(storage/" + std::string(kCounterUUID) + ".json)"));
  ASSERT_EQ(mkdir("storage", 0755), 0);
  // The kept flags make this pass try again without waiting out the interval. It writes the
  // current count 2, not the 1 that failed earlier.
  LogicBlock_Work(block, 1.2, -1);
  EXPECT_EQ(StoredCount(), 2.0);
  Logic_Dispose(application);
}

TEST_F(LogicBlockTest, StorageReadsReportMissingFilesKeysAndKinds)
{
  json_t* element = Parse(std::string(R"({"id":1,"type":708,"uuid":")") + kCounterUUID + R"("})");
  LogicBlock* block = nullptr;
  ASSERT_EQ(LogicBlock_Initialize(nullptr, element, &block), 0);
  json_t* value = nullptr;
  double number = 5.0;
  // -1 means that the storage file could not be loaded; -2, further down, means that it was loaded
  // but the key is missing or its value does not convert.
  EXPECT_EQ(LogicBlock_GetStorageValue(block, "count", &value), -1);
  EXPECT_EQ(LogicBlock_GetStorage_WLDEC(block, "count", &number), -1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "LogicBlock_GetStorageValue: -1"));
  // The load is tried again on the next call.
  WriteFileText(std::string("storage/") + kCounterUUID + ".json",
                "{\"count\": \"12.5\", \"bad\": \"x\", \"on\": 1, \"off\": \"true\"}");
  EXPECT_EQ(LogicBlock_GetStorage_WLDEC(block, "count", &number), 0);
  EXPECT_EQ(number, 12.5);
  EXPECT_EQ(LogicBlock_GetStorageValue(block, "missing", &value), -2);
  EXPECT_EQ(LogicBlock_GetStorage_WLDEC(block, "bad", &number), -2);
  uint8_t flag = 0;
  EXPECT_EQ(LogicBlock_GetStorage_Bool(block, "on", &flag), 0);
  EXPECT_EQ(flag, 1);
  // The text "true" is not accepted as a flag, while the number 1 is, the same as for constants.
  EXPECT_EQ(LogicBlock_GetStorage_Bool(block, "off", &flag), -2);
  // Reading must not mark the storage as changed, or disposing the block would rewrite the file.
  EXPECT_EQ(block->storageDirty, 0);
  LogicBlock_Dispose(block);
  json_decref(element);
}

} // namespace
