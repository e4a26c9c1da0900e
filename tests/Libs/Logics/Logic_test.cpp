/*
 * Feeds small JSON documents to the logic engine and checks what it builds, logs and computes. The
 * text helpers nest: Input entries go into a Block, Blocks into a Document, and the fixture's Load
 * parses the result and returns the application, or null when initialization fails. Passes are
 * then driven at three levels: Logic_Work with seconds and a tick, Logic_TaskWork with
 * milliseconds, or the whole task worker. Blocks record their work steps in one log shared by the
 * process, so tests that count steps depend on when it was last cleared. Applications that load
 * are disposed by the test itself.
 */
#include "Libs/Logics/Logic.h"

#include "Libs/VirtualDevice/VirtualDevice.h"
#include "tests/Libs/Logics/LogicsTestBlocks.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

namespace
{

// A block element of the test types: id, type, constants text and inputs text.
std::string Block(uint32_t id, uint32_t type, const std::string& constant = "{}", const std::string& input = "[]")
{
  char uuidText[40];
  // The id becomes the last twelve digits, so block 3 gets 00000000-0000-4000-8000-000000000003
  // and a test can look it up by a uuid it knows. That is 36 characters plus the terminator, which
  // fits the buffer for every uint32_t.
  snprintf(uuidText, sizeof uuidText, "00000000-0000-4000-8000-%012u", id);
  // The constant and input arguments are pasted in as raw JSON, so they must already be a valid
  // object and array.
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuidText +
         "\",\"constant\":" + constant + ",\"input\":" + input + "}";
}

// One entry of a block's input array. The name is the slot on the receiving block, while source
// and output pick the block id and the output that feed it.
std::string Input(const char* name, uint32_t source, const char* output = "Output", const char* type = "DEC")
{
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(source) + "}";
}

std::string Document(const std::string& blocks, const std::string& extra = "")
{
  // The extra text lands directly after the name member, so it has to begin with its own comma.
  return "{\"version\":3,\"id\":\"6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4\",\"name\":\"Pump\"" + extra +
         ",\"block\":[" + blocks + "]}";
}

using LogicTest = LogicsTest;

TEST_F(LogicTest, AnInvalidDocumentIsRefusedWithItsReadResult)
{
  // The return code is -3 for each case; only the logged read result tells them apart: -2 for a
  // version that is absent, a string or not 3, -4 for a block member that is absent or not an
  // array, -1 for a root that is not an object.
  struct
  {
    const char* text;
    int32_t want;
    const char* line;
  } cases[] = {
    {R"({"version":2,"block":[]})", -3, "Failed to read Logics application! Errorcode: -2"},
    {R"({"block":[]})", -3, "Failed to read Logics application! Errorcode: -2"},
    {R"({"version":"3","block":[]})", -3, "Failed to read Logics application! Errorcode: -2"},
    {R"({"version":3})", -3, "Failed to read Logics application! Errorcode: -4"},
    {R"({"version":3,"enabled":true,"block":{}})", -3, "Failed to read Logics application! Errorcode: -4"},
    {R"([3])", -3, "Failed to read Logics application! Errorcode: -1"},
  };
  for (const auto& c : cases)
  {
    // Several cases expect the same line, so one left from the previous case would let the next
    // pass wrongly.
    FilesLoggedLines().clear();
    int32_t rc = 0;
    EXPECT_EQ(Load(c.text, &rc), nullptr) << c.text;
    EXPECT_EQ(rc, c.want) << c.text;
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, c.line)) << c.text;
  }
  // A refused document must leave no task behind in the worker.
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
  Logic* none = nullptr;
  EXPECT_EQ(Logic_Initialize(nullptr, nullptr, nullptr, nullptr, nullptr, &none), -3);
}

TEST_F(LogicTest, ADisabledApplicationWithoutBlocksLoadsAndGetsItsTask)
{
  // The block member may be absent here because the application is disabled; without
  // "enabled":false the same gap is refused with -4, as the previous test shows.
  Logic* application = Load(R"({"version":3,"enabled":false,"id":"6A0C4D8E-1B2F-4A3C-9D5E-7F8091A2B3C4"})");
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->enabled, 0);
  EXPECT_EQ(application->blocks.count, 0);
  EXPECT_STREQ(application->name.data, "NoName!");
  EXPECT_STREQ(application->uuid.text, "6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4");
  ASSERT_NE(application->task, nullptr);
  EXPECT_STREQ(application->task->name.data, "Logic/6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4");
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Logic_ReadBlocks(6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4) no blocks"));
  Logic_Dispose(application);
}

// An application is found and stopped by its device's id, which the point model keeps as
// lower-case uuid text; any other id would leave an application that "delete" cannot stop.
TEST_F(LogicTest, TheApplicationIdIsLowerCaseAndFollowsItsDevice)
{
  VirtualDevice device{};
  ASSERT_EQ(uuid_Parse(&device.id, "9d5e7f80-91a2-4b3c-8c4d-6a0c4d8e1b2f"), 0);
  struct
  {
    const char* id; // null: no "id" member
    bool withDevice;
    const char* want; // null: some random uuid
  } cases[] = {
    {"6A0C4D8E-1B2F-4A3C-9D5E-7F8091A2B3C4", false, "6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4"},
    {"pump", false, nullptr},
    {"6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4-and-more", false, nullptr},
    {nullptr, false, nullptr},
    {"9D5E7F80-91A2-4B3C-8C4D-6A0C4D8E1B2F", true, "9d5e7f80-91a2-4b3c-8c4d-6a0c4d8e1b2f"},
    {"pump", true, "9d5e7f80-91a2-4b3c-8c4d-6a0c4d8e1b2f"},
    {"6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4-and-more", true, "9d5e7f80-91a2-4b3c-8c4d-6a0c4d8e1b2f"},
    {"6a0c4d8e-1b2f-4a3c-9d5e-7f8091a2b3c4", true, "9d5e7f80-91a2-4b3c-8c4d-6a0c4d8e1b2f"},
    {nullptr, true, "9d5e7f80-91a2-4b3c-8c4d-6a0c4d8e1b2f"},
  };
  for (const auto& c : cases)
  {
    json_t* document = json_pack("{s:i, s:[]}", "version", 3, "block");
    if (c.id != nullptr)
      json_object_set_new(document, "id", json_string(c.id));
    Logic* application = nullptr;
    ASSERT_EQ(Logic_Initialize(nullptr, c.withDevice ? &device : nullptr, document, nullptr, nullptr, &application), 0);
    // The document is released before the checks, so the id must not depend on the caller's
    // reference.
    json_decref(document);
    const std::string label = std::string(c.id != nullptr ? c.id : "(none)") + (c.withDevice ? " +device" : "");
    if (c.want != nullptr)
      EXPECT_STREQ(application->uuid.text, c.want) << label;
    else
    {
      // A random id cannot be compared with a fixed text, so it only has to be well formed and not
      // all zero.
      EXPECT_EQ(uuid_Validate(application->uuid.text), 1) << label;
      EXPECT_EQ(uuid_IsEmpty(&application->uuid), 0) << label;
    }
    // Lowering a copy must change nothing; this also covers the random ids, which have no expected
    // text.
    std::string lower = application->uuid.text;
    for (char& ch : lower)
      ch = (char)tolower((unsigned char)ch);
    EXPECT_EQ(lower, application->uuid.text) << label;
    Logic_Dispose(application);
  }
}

TEST_F(LogicTest, ABlockThatFailsIsLeftOutAndTheRestRuns)
{
  // Block 2 has a type that cannot be loaded and the Initialize of type 702 returns -5, so blocks
  // 1 and 4 remain. Input B of block 4 names the dropped block 2 and reads 0, giving 2 + 0 = 2.
  Logic* application = Load(Document(Block(1, 708, R"({"Value":2})") + "," + Block(2, 1) + "," +
                                     Block(3, 702) + "," +
                                     Block(4, 701, "{}", "[" + Input("A", 1) + "," + Input("B", 2) + "]")));
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(application->blocks.count, 2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Failed to load block type #1 as blockID #2"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Failed to load block type #702 as blockID #3"));
  // A connection that names a missing block is skipped without a word.
  EXPECT_FALSE(FilesLogged(VLOG_LEVEL_ERR, "Failed to connect"));
  Logic_Work(application, 1.0, 1);
  EXPECT_EQ(OutputOf(application, 4), 2.0);
  Logic_Dispose(application);
}

TEST_F(LogicTest, BlocksWorkInDocumentOrderAndALaterSourceIsSeenOnePassLate)
{
  // 2 = 1 + 3, and 3 = 1 + 1 comes after it in the array.
  Logic* application =
    Load(Document(Block(1, 708, R"({"Value":5})") + "," +
                  Block(2, 701, "{}", "[" + Input("A", 1) + "," + Input("B", 3) + "]") + "," +
                  Block(3, 701, "{}", "[" + Input("A", 1) + "," + Input("B", 1) + "]")));
  ASSERT_NE(application, nullptr);
  // Block 2 runs before block 3 has computed anything: 5 + 0 = 5. Block 3 then gives 5 + 5 = 10,
  // which block 2 sees on the next pass: 5 + 10 = 15.
  Logic_Work(application, 1.0, 1);
  EXPECT_EQ(OutputOf(application, 3), 10.0);
  EXPECT_EQ(OutputOf(application, 2), 5.0);
  // A tick of -1 marks a pass between ticks. Blocks without a period work on it too, hence three
  // blocks times two passes make six log entries.
  Logic_Work(application, 1.02, -1);
  EXPECT_EQ(OutputOf(application, 2), 15.0);
  ASSERT_EQ(LogicsTestWorkLog().size(), 6u);
  EXPECT_EQ(LogicsTestWorkLog()[0].id, 1u);
  EXPECT_EQ(LogicsTestWorkLog()[1].id, 2u);
  EXPECT_EQ(LogicsTestWorkLog()[2].id, 3u);
  EXPECT_EQ(Logic_GetBlockByUUID(application, "00000000-0000-4000-8000-000000000003")->id, 3u);
  EXPECT_EQ(Logic_GetBlockByUUID(application, "00000000-0000-4000-8000-00000000000A"), nullptr);
  Logic_Dispose(application);
}

TEST_F(LogicTest, AConnectionThatDoesNotMatchIsLoggedAndLeftUnconnected)
{
  // Only the first of the five entries connects. The BOOL entry names A again, but the test block
  // accepts DEC alone, so the earlier connection survives; the last entry has no source block. The
  // sum is therefore 5 + 0 = 5.
  Logic* application = Load(Document(
    Block(1, 708, R"({"Value":5})") + "," +
    Block(2, 701, "{}",
          "[" + Input("A", 1) + "," + Input("B", 1, "Nope") + "," + Input("C", 1) + "," + Input("A", 1, "Output", "BOOL") +
            "," + R"({"type":"DEC","name":"B","output":"Output"})" + "]")));
  ASSERT_NE(application, nullptr);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to connect output \"Nope\" from block #1 to input \"B\" of block #2 "
                                          "(GetOutput returned False)"));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Failed to connect output \"Output\" from block #1 to input \"C\" of block "
                                          "#2 (GetInput returned False)"));
  Logic_Work(application, 1.0, 1);
  EXPECT_EQ(OutputOf(application, 2), 5.0);

  // Wiring again sets every slot anew; one whose source no longer answers is cleared.
  LogicBlock* destination = Logic_GetBlock(application, 2);
  LogicsTestBlock* instance = (LogicsTestBlock*)destination->instance;
  double stale = 100.0;
  // Plants a pointer that wiring did not set. The entry for B still asks for output "Nope", which
  // block 1 refuses, so reconnecting has to write null over it; otherwise the next sum would be
  // 105.
  instance->b = &stale;
  Logic_ConnectBlocks(application);
  EXPECT_EQ(instance->b, nullptr);
  EXPECT_NE(instance->a, nullptr);
  Logic_Dispose(application);
}

TEST_F(LogicTest, TheFirstPassIsTickOneAndTicksFollowTheirPassesAboutEverySecond)
{
  // Block 1 has no period and works on every pass, block 2 works on each tick, and block 3 on even
  // ticks only.
  Logic* application = Load(Document(Block(1, 708) + "," + Block(2, 708, R"({"Period":1})") + "," +
                                     Block(3, 708, R"({"Period":2})")));
  ASSERT_NE(application, nullptr);
  ASSERT_NE(application->task, nullptr);
  // Passes every 20 ms from an odd start, through the task worker as the controller runs it.
  std::vector<int32_t> ticks;
  std::vector<double> tickTimes;
  // The 155 passes run from 5003 to 8083 ms. Even if each tick slips by one whole pass, the fourth
  // comes at 8063 ms, so exactly four fit.
  for (uint64_t ms = 5003; ms < 5003 + 3100; ms += 20)
  {
    LogicsTestWorkLog().clear();
    Logic_TaskWork(application->task, ms);
    ASSERT_FALSE(LogicsTestWorkLog().empty());
    // Blocks work in document order and block 1 never skips a pass, so the first entry always
    // carries the tick of this pass.
    int32_t tick = LogicsTestWorkLog()[0].tick;
    bool periodOneWorked = false, periodTwoWorked = false;
    for (const LogicsTestWork& work : LogicsTestWorkLog())
    {
      periodOneWorked |= work.id == 2;
      periodTwoWorked |= work.id == 3;
    }
    EXPECT_EQ(periodOneWorked, tick > 0) << ms;
    EXPECT_EQ(periodTwoWorked, tick > 0 && tick % 2 == 0) << ms;
    if (tick > 0)
    {
      ticks.push_back(tick);
      tickTimes.push_back(LogicsTestWorkLog()[0].now);
    }
  }
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_DOUBLE_EQ(tickTimes[0], 5.003);
  // A tick comes on the first pass at least one period after the pass of the previous tick.
  for (size_t i = 1; i < tickTimes.size(); i++)
  {
    EXPECT_GE(tickTimes[i] - tickTimes[i - 1], 1.0 - 1e-9);
    EXPECT_LT(tickTimes[i] - tickTimes[i - 1], 1.02 + 1e-9);
  }
  // A late pass gives one tick, measured from itself.
  LogicsTestWorkLog().clear();
  // About eleven seconds are overdue here, yet the counter moves only from 4 to 5, and the next
  // tick is due at 20.0 + 1.0 = 21.0 instead of catching up.
  Logic_TaskWork(application->task, 20000);
  EXPECT_EQ(LogicsTestWorkLog()[0].tick, 5);
  EXPECT_DOUBLE_EQ(application->nextTick, 21.0);
  Logic_Dispose(application);
}

TEST_F(LogicTest, TheTaskWorkerRunsTheApplicationUntilItIsDisposed)
{
  Logic* application = Load(Document(Block(1, 708)));
  ASSERT_NE(application, nullptr);
  uint64_t now = 1000;
  StateMachineWorker_Work(&now);
  EXPECT_EQ(LogicsTestWorkLog().size(), 1u);
  EXPECT_EQ(application->tickCounter, 1);
  // Disposed between two worker passes: the passes that follow must neither run the block again
  // nor keep the task in the list.
  Logic_Dispose(application);
  now = 1020;
  StateMachineWorker_Work(&now);
  StateMachineWorker_Work(&now);
  EXPECT_EQ(LogicsTestWorkLog().size(), 1u);
  EXPECT_EQ(g_StateMachineWorker.tasks.count, 0);
}

TEST_F(LogicTest, APageTakesItsParentsTimingAndNamesItselfUnderIt)
{
  Logic* outer = Load(Document(Block(1, 708)));
  ASSERT_NE(outer, nullptr);
  // Set before the page is created, because the page takes over both values during its
  // initialization.
  outer->period = 2.0;
  outer->storageInterval = 30.0;
  // The block carries two names; the lookups below show that the persistent "Setpoint" wins over
  // the constant "other".
  json_t* pageDocument = json_loads(R"({"version":3,"id":"11111111-2222-3333-4444-555555555555","name":"Menu",
    "block":[{"id":7,"type":708,"uuid":"22222222-3333-4444-5555-666666666666",
              "constant":{"Name":"other"},"persistent":{"Name":"Setpoint"}}]})",
                                    0, nullptr);
  Logic* page = nullptr;
  int32_t tasks = g_StateMachineWorker.tasks.count;
  ASSERT_EQ(Logic_Initialize(outer->container, nullptr, pageDocument, outer, "Page", &page), 0);
  json_decref(pageDocument);
  // A page gets no task of its own, and the id in its document is ignored in favour of the empty
  // uuid.
  EXPECT_EQ(g_StateMachineWorker.tasks.count, tasks);
  EXPECT_EQ(page->task, nullptr);
  EXPECT_EQ(uuid_IsEmpty(&page->uuid), 1);
  EXPECT_STREQ(page->uuid.text, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(page->period, 2.0);
  EXPECT_EQ(page->storageInterval, 30.0);
  EXPECT_STREQ(Logic_GetFullName(page), "Pump/Menu");
  EXPECT_STREQ(Logic_GetFullName(outer), "Pump");
  EXPECT_EQ(Logic_GetBlockByTypeAndName(page, 708, "Setpoint"), Logic_GetBlock(page, 7)->instance);
  EXPECT_EQ(Logic_GetBlockByTypeAndName(page, 708, "other"), nullptr);
  // The name alone is not enough, the type has to match as well.
  EXPECT_EQ(Logic_GetBlockByTypeAndName(page, 701, "Setpoint"), nullptr);
  // The page goes first, while the parent it was created under still exists.
  Logic_Dispose(page);
  Logic_Dispose(outer);
}

} // namespace
