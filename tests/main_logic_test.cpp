// The real program with a signed app bundle in its bundle folder, the stand-in board on a
// pseudo-terminal and the stand-in cloud, all as child processes: the bundle (made here with the
// test's own master and publisher keys, the master's public record in "certs") is verified and
// installed at start; its logic application reads the board's digital input with a hardware input
// block and drives the board's digital output with a hardware output block, and shows the input on
// a point of its LOGIC device. The cloud sees the bundle in "STRING(Bundles)" and the device in the
// point session; the controller quits cleanly (the sanitizer build reports what the engine leaves).
#include "tests/Libs/Bundles/BundleMaker.h"
#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#ifndef VORO_BOARD_STANDIN_PATH
#define VORO_BOARD_STANDIN_PATH "board-standin"
#endif

namespace
{

constexpr char kBundle[] = "b0b0b0b0-1111-4222-8333-0000000000e2";
constexpr char kApp[] = "c1c1c1c1-aaaa-4bbb-8ccc-0000000000e2";
constexpr char kNetwork[] = "7e700000-3333-4444-8555-666677778888";

class ControllerLogicTest : public StandinControllerTest
{
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(s_Keys.Make()); }
  static void TearDownTestSuite() { s_Keys.Dispose(); }

  void TearDown() override
  {
    m_Board.Stop("quit\n", 5000);
    StandinControllerTest::TearDown();
  }

  // The bundle in "controller/bundles" and the master key's public record in "controller/certs",
  // where the store looks for them at start.
  void PutBundle(const bundlemaker::Recipe& recipe)
  {
    std::filesystem::create_directories(PathOf("controller/bundles"));
    std::filesystem::create_directories(PathOf("controller/certs"));
    std::string certificate = PathOf(std::string("controller/certs/") + s_Keys.master.id.text + ".public");
    ASSERT_EQ(ComPublicKey_SaveToFile(&s_Keys.master.pub, certificate.c_str()), 0);
    bundlemaker::WriteFile(PathOf("controller/bundles/relay.bundle"), s_Keys.Bundle(recipe));
  }

  void StartBoardAndController(const std::vector<std::string>& boardOptions = {})
  {
    std::string port = PathOf("controller/ttyBOARD");
    std::vector<std::string> board = {VORO_BOARD_STANDIN_PATH, "--pty-link", port};
    board.insert(board.end(), boardOptions.begin(), boardOptions.end());
    ASSERT_TRUE(m_Board.Start(board, m_Dir, PathOf("board.out"), {}));
    ASSERT_TRUE(Standin_WaitFor([&] { return std::filesystem::exists(port); }, 10000)) << BoardLog();
    WriteFileText("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + kNetwork + ")\"}");
    ASSERT_TRUE(m_Controller.Start(
      {VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
      StandinEnvironment({"VORO_BOARD_PORT=" + port, std::string("VORO_BUNDLE_MASTER=") + s_Keys.master.id.text})));
  }

  // A bundle of one logic application; the board's "DI1" (index 0) and "DO1" (index 1) both have
  // the peripheral id 1, which is the hardware blocks' "Channel".
  static bundlemaker::Recipe RelayRecipe(const std::vector<std::string>& extra = {})
  {
    std::vector<std::string> blocks = {Block(1, 101, R"({"Channel":1})"),
                                       Block(2, 103, R"({"Channel":1})", {Wire("BOOL", "Input", 1, "Output")})};
    blocks.insert(blocks.end(), extra.begin(), extra.end());
    bundlemaker::Recipe recipe;
    recipe.uuid = kBundle;
    recipe.name = "Board relay";
    recipe.members = {{"apps/relay.logic", LogicDocument(kApp, blocks, "Relay")}};
    return recipe;
  }

  std::string BoardLog() { return Standin_ReadAll(PathOf("board.out")); }

  // Sends the board's input until the board prints the output's value after the offset (the board
  // prints a value only when it changes); the offset of that line, or npos.
  size_t DriveUntil(const char* input, const char* output, size_t after)
  {
    size_t found = std::string::npos;
    Standin_WaitFor([&] {
      m_Board.Send(std::string("value 0 ") + input + "\n");
      found = BoardLog().find(output, after);
      return found != std::string::npos;
    }, 30000, 500);
    return found;
  }

  static std::string Dumped(json_t* json)
  {
    char* text = json != nullptr ? json_dumps(json, 0) : nullptr;
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
  }

  static bundlemaker::Keys s_Keys;
  ChildProcess m_Board;
};

bundlemaker::Keys ControllerLogicTest::s_Keys;

} // namespace

TEST_F(ControllerLogicTest, ABundlesLogicCarriesTheBoardsInputToItsOutputAndTheControllerQuitsCleanly)
{
  // The input also shows on the point "Lamp" of the application's device.
  ASSERT_NO_FATAL_FAILURE(PutBundle(RelayRecipe({Block(3, 3, R"({"Scope":3,"Name":"Lamp"})", {Wire("BOOL", "Input", 1, "Output")})})));
  ASSERT_NO_FATAL_FAILURE(StartBoardAndController());
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

  size_t on = DriveUntil("on", "got 1 BOOL(True)", 0);
  ASSERT_NE(on, std::string::npos) << BoardLog() << "\n" << ControllerLog();
  EXPECT_EQ(ValueOf("v1", std::string(kApp) + ".Lamp"), "BOOL(True)");
  size_t off = DriveUntil("off", "got 1 BOOL(False)", on);
  EXPECT_NE(off, std::string::npos) << BoardLog();
  EXPECT_TRUE(Standin_WaitFor([&] { return ValueOf("v2", std::string(kApp) + ".Lamp") == "BOOL(False)"; }, 10000));

  // The store lists the bundle it installed at start, and the application's device answers "get"
  // as a LOGIC device does: with its committed document.
  Held listed(Encrypted("b1", "channel=STRING(Bundles) method=list body={}"));
  ASSERT_NE(listed.json, nullptr);
  EXPECT_TRUE(HasCode(listed, 0)) << Dumped(listed);
  ASSERT_TRUE(json_is_array(Data(listed))) << Dumped(listed);
  ASSERT_EQ(json_array_size(Data(listed)), 1u) << Dumped(listed);
  EXPECT_EQ(Text(json_array_get(Data(listed), 0), "id"), kBundle) << Dumped(listed);
  Held device(Encrypted("g1", std::string("channel=STRING(VirtualDevice) method=get body={\"id\":\"") + kApp + "\"}"));
  ASSERT_NE(device.json, nullptr);
  EXPECT_TRUE(HasCode(device, 0)) << Dumped(device);
  EXPECT_EQ(Text(Data(device), "id"), kApp) << Dumped(device);
  EXPECT_TRUE(True(Data(device), "commited")) << Dumped(device);
  EXPECT_EQ(json_array_size(json_object_get(Data(device), "block")), 3u) << Dumped(device);

  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
}

// A bundle whose publisher record another key signed is refused at start: its logic never runs, so
// the board's output is never driven, and the store lists nothing.
TEST_F(ControllerLogicTest, ABundleThatDoesNotChainToTheMasterKeyIsNotInstalled)
{
  bundlemaker::Recipe recipe = RelayRecipe();
  recipe.keySigner = &s_Keys.stranger;
  ASSERT_NO_FATAL_FAILURE(PutBundle(recipe));
  ASSERT_NO_FATAL_FAILURE(StartBoardAndController());
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

  Held listed(Encrypted("b1", "channel=STRING(Bundles) method=list body={}"));
  ASSERT_NE(listed.json, nullptr);
  EXPECT_TRUE(HasCode(listed, 0)) << Dumped(listed);
  EXPECT_EQ(json_array_size(Data(listed)), 0u) << Dumped(listed);
  for (int i = 0; i < 3; i++)
  {
    m_Board.Send("value 0 on\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(BoardLog().find("got 1 BOOL(True)"), std::string::npos) << BoardLog();
  // The file stays for the next start.
  EXPECT_TRUE(std::filesystem::exists(PathOf("controller/bundles/relay.bundle")));

  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
}

// A regulator between the board's analog input and its analog output: with the room below its set
// point the regulator drives the output up to its high limit and holds it there; once the room is
// above the set point it drives the output down to its low limit. Every value the board receives
// lies within the limits.
TEST_F(ControllerLogicTest, ARegulatorDrivesTheBoardsAnalogOutputWithinItsLimits)
{
  // The board's "AI1" (index 2) and "AO1" (index 3) have the peripheral id 2.
  bundlemaker::Recipe recipe;
  recipe.uuid = kBundle;
  recipe.name = "Room regulator";
  recipe.members = {{"apps/room.logic",
                     LogicDocument(kApp,
                                   {Block(1, 102, R"({"Channel":2})"),
                                    Block(2, 1003,
                                          R"({"SetPoint":20,"Proportional":10,"Integral":2,"LowLimit":0,)"
                                          R"("HighLimit":60,"Damping":0})",
                                          {Wire("DEC", "Temperature", 1, "Output")}),
                                    Block(3, 104, R"({"Channel":2})", {Wire("DEC", "Input", 2, "Output")})},
                                   "Room")}};
  ASSERT_NO_FATAL_FAILURE(PutBundle(recipe));
  ASSERT_NO_FATAL_FAILURE(StartBoardAndController({"--analog"}));
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

  // The output values the board received, in order.
  auto received = [&] {
    std::vector<double> values;
    std::string log = BoardLog();
    static const std::regex line("got 3 FLOAT\\(([-+0-9.eE]+)\\)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
      values.push_back(std::stod((*it)[1].str()));
    return values;
  };
  auto last = [&] {
    std::vector<double> values = received();
    return values.empty() ? -1.0 : values.back();
  };
  // Too cold: the output climbs to the high limit.
  ASSERT_TRUE(Standin_WaitFor([&] {
    m_Board.Send("value 2 15\n");
    return last() == 60.0;
  }, 30000, 500)) << BoardLog() << "\n" << ControllerLog();
  size_t warm = received().size();
  // Too warm: down to the low limit.
  ASSERT_TRUE(Standin_WaitFor([&] {
    m_Board.Send("value 2 25\n");
    return last() == 0.0;
  }, 30000, 500)) << BoardLog();
  std::vector<double> values = received();
  EXPECT_GT(values.size(), warm);
  for (double value : values)
  {
    EXPECT_GE(value, 0.0);
    EXPECT_LE(value, 60.0);
  }
  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
}

// An alarm block of a bundle's logic: its definition appears among the controller's alarms for the
// cloud, the board's input raises it and the cloud acknowledges it; after a restart the same one
// definition comes back from its file with its state, and a bundle without the block removes it.
TEST_F(ControllerLogicTest, AnAlarmBlocksDefinitionIsServedRaisedAndRestoredAcrossARestart)
{
  const std::string alarm = BlockUUID(2);
  auto ask = [&](const std::string& tag, const std::string& method, const std::string& body) {
    return Encrypted(tag, "channel=STRING(ALARMS) method=" + method + " body=" + body);
  };
  auto listed = [&](const std::string& tag) {
    std::vector<std::string> ids;
    Held list(ask(tag, "list", "{}"));
    if (list.json != nullptr && HasCode(list, 0))
      for (size_t i = 0; i < json_array_size(Data(list)); i++)
        ids.push_back(Text(json_array_get(Data(list), i), "id"));
    return ids;
  };
  auto read = [&](const std::string& tag, const char* flag) {
    Held got(ask(tag, "read", "{\"id\":\"" + alarm + "\"}"));
    return got.json != nullptr && HasCode(got, 0) && True(Data(got), flag);
  };
  ASSERT_NO_FATAL_FAILURE(
    PutBundle(RelayRecipe({Block(2, 502, R"({"Title":"Boiler","Description":"Low pressure"})",
                                 {Wire("BOOL", "State", 1, "Output")})})));
  ASSERT_NO_FATAL_FAILURE(StartBoardAndController());
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();
  ASSERT_TRUE(Standin_WaitFor([&] { return listed("l1") == std::vector<std::string>{alarm}; }, 20000, 500))
    << ControllerLog();

  int n = 0;
  ASSERT_TRUE(Standin_WaitFor([&] {
    m_Board.Send("value 0 on\n");
    return read("r" + std::to_string(n++), "alarming");
  }, 30000, 500)) << ControllerLog();
  Held sign(ask("s1", "sign", "{\"id\":\"" + alarm + "\"}"));
  ASSERT_NE(sign.json, nullptr);
  EXPECT_TRUE(HasCode(sign, 0)) << Dumped(sign);
  EXPECT_TRUE(Standin_WaitFor([&] { return read("r" + std::to_string(n++), "signed"); }, 10000, 200));
  EXPECT_TRUE(m_Controller.Send("q"));
  ASSERT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
  // Its state is kept in the registry's file of its id.
  json_error_t error;
  json_t* stored = json_load_file(PathOf("controller/alarms/" + alarm + ".alarm").c_str(), 0, &error);
  ASSERT_NE(stored, nullptr) << error.text;
  EXPECT_TRUE(True(stored, "alarming"));
  EXPECT_TRUE(True(stored, "signed"));
  json_decref(stored);

  // Again: the one definition, under its title, raised by the board's input.
  ASSERT_TRUE(m_Controller.Start(
    {VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller2.out"),
    StandinEnvironment({"VORO_BOARD_PORT=" + PathOf("controller/ttyBOARD"),
                        std::string("VORO_BUNDLE_MASTER=") + s_Keys.master.id.text})));
  ASSERT_TRUE(WaitForEvent("controller", 30000, nullptr, 2));
  ASSERT_TRUE(Standin_WaitFor([&] { return listed("l" + std::to_string(n++)) == std::vector<std::string>{alarm}; },
                              20000, 500))
    << Standin_ReadAll(PathOf("controller2.out"));
  Held again(ask("r2", "read", "{\"id\":\"" + alarm + "\"}"));
  ASSERT_NE(again.json, nullptr);
  EXPECT_EQ(Text(Data(again), "title"), "Boiler") << Dumped(again);
  EXPECT_TRUE(Standin_WaitFor([&] {
    m_Board.Send("value 0 on\n");
    return read("r" + std::to_string(n++), "alarming");
  }, 30000, 500)) << Standin_ReadAll(PathOf("controller2.out"));
  EXPECT_TRUE(m_Controller.Send("q"));
  ASSERT_EQ(m_Controller.Wait(20000), 0) << Standin_ReadAll(PathOf("controller2.out"));

  // A new version of the bundle without the block: no definition; its file stays.
  bundlemaker::Recipe plain = RelayRecipe();
  plain.version = "1.3.0";
  ASSERT_NO_FATAL_FAILURE(PutBundle(plain));
  ASSERT_TRUE(m_Controller.Start(
    {VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller3.out"),
    StandinEnvironment({"VORO_BOARD_PORT=" + PathOf("controller/ttyBOARD"),
                        std::string("VORO_BUNDLE_MASTER=") + s_Keys.master.id.text})));
  ASSERT_TRUE(WaitForEvent("controller", 30000, nullptr, 3));
  EXPECT_TRUE(Standin_WaitFor([&] { return listed("l" + std::to_string(n++)).empty(); }, 10000, 500));
  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << Standin_ReadAll(PathOf("controller3.out"));
}
