// The bundle tool as a publisher runs it: it makes the keys, signs the sample folder kept in the
// tree, and the real controller (with the stand-in board and cloud as child processes) verifies and
// installs the bundle at start, so the sample's logic carries the board's input to its output and
// its regulator drives the analog output. Sources the controller could not use are refused by the
// tool with the file's name.
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef VORO_BUNDLE_TOOL_PATH
#define VORO_BUNDLE_TOOL_PATH "bundle-tool"
#endif
#ifndef VORO_BOARD_STANDIN_PATH
#define VORO_BOARD_STANDIN_PATH "board-standin"
#endif
#ifndef VORO_SAMPLES_DIR
#define VORO_SAMPLES_DIR "samples"
#endif

namespace fs = std::filesystem;

namespace
{

constexpr char kSampleBundle[] = "d3e00000-5a3b-4c1e-9d00-000000000001";

class BundleToolTest : public StandinControllerTest
{
protected:
  void TearDown() override
  {
    m_Board.Stop("quit\n", 5000);
    StandinControllerTest::TearDown();
  }

  // The tool's exit status; what it printed lands in *printed.
  int Tool(const std::vector<std::string>& args, std::string* printed = nullptr)
  {
    std::vector<std::string> command = {VORO_BUNDLE_TOOL_PATH};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess tool;
    if (!tool.Start(command, m_Dir, PathOf("tool.out"), {}))
      return -1;
    int status = tool.Wait(60000);
    if (printed != nullptr)
      *printed = Standin_ReadAll(PathOf("tool.out"));
    return status;
  }

  std::string BoardLog() { return Standin_ReadAll(PathOf("board.out")); }

  ChildProcess m_Board;
};

} // namespace

TEST_F(BundleToolTest, TheSignedSampleInstallsAndRunsOnTheBoard)
{
  std::string printed;
  ASSERT_EQ(Tool({"keys", PathOf("keys")}, &printed), 0) << printed;
  // A second "keys" would make every bundle signed so far useless: refused, the keys stay.
  std::string master = Standin_ReadAll(PathOf("keys/master.id"));
  EXPECT_EQ(Tool({"keys", PathOf("keys")}, &printed), 1);
  EXPECT_NE(printed.find("holds a master key already"), std::string::npos) << printed;
  EXPECT_EQ(Standin_ReadAll(PathOf("keys/master.id")), master);
  EXPECT_EQ(fs::status(PathOf("keys/wrap.key")).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  ASSERT_EQ(Tool({"master", PathOf("keys")}, &printed), 0);
  EXPECT_EQ(printed, master);
  master.pop_back();

  fs::create_directories(PathOf("controller/bundles"));
  fs::create_directories(PathOf("controller/certs"));
  ASSERT_EQ(Tool({"sign", PathOf("keys"), std::string(VORO_SAMPLES_DIR) + "/demo", PathOf("controller/bundles/demo.bundle")},
                 &printed),
            0)
    << printed;
  fs::copy_file(PathOf("keys/master.public"), PathOf("controller/certs/" + master + ".public"));

  std::string port = PathOf("controller/ttyBOARD");
  ASSERT_TRUE(m_Board.Start({VORO_BOARD_STANDIN_PATH, "--pty-link", port, "--analog"}, m_Dir, PathOf("board.out"), {}));
  ASSERT_TRUE(Standin_WaitFor([&] { return fs::exists(port); }, 10000)) << BoardLog();
  ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                 StandinEnvironment({"VORO_BOARD_PORT=" + port, "VORO_BUNDLE_MASTER=" + master})));
  ASSERT_TRUE(WaitForEvent("controller", 30000)) << ControllerLog();

  Held listed(Encrypted("b1", "channel=STRING(Bundles) method=list body={}"));
  ASSERT_NE(listed.json, nullptr);
  ASSERT_EQ(json_array_size(Data(listed)), 1u) << ControllerLog();
  EXPECT_EQ(Text(json_array_get(Data(listed), 0), "id"), kSampleBundle);

  // The switch reaches the output; a cold room opens the valve all the way.
  auto drive = [&](const std::string& line, const std::string& want) {
    return Standin_WaitFor([&] {
      m_Board.Send(line + "\n");
      return BoardLog().find(want) != std::string::npos;
    }, 30000, 500);
  };
  EXPECT_TRUE(drive("value 0 on", "got 1 BOOL(True)")) << BoardLog() << ControllerLog();
  EXPECT_TRUE(drive("value 2 15", "got 3 FLOAT(100")) << BoardLog();

  EXPECT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
}

TEST_F(BundleToolTest, SourcesTheControllerCouldNotUseAreRefusedWithTheirName)
{
  ASSERT_EQ(Tool({"keys", PathOf("keys")}), 0);
  const struct
  {
    const char* name;
    const char* manifest;
    const char* file;
    const char* content;
    const char* want;
  } cases[] = {
    {"no uuid", R"({"name":"x"})", "a.logic", R"({"id":"a"})", "\"uuid\" must be a UUID"},
    {"logic is no JSON", R"({"uuid":"d3e00000-5a3b-4c1e-9d00-0000000000ff"})", "apps/a.logic", "{", "apps/a.logic"},
    {"page without id", R"({"uuid":"d3e00000-5a3b-4c1e-9d00-0000000000ff"})", "p.oled", R"({"elements":[]})",
     "p.oled: needs a non-empty \"id\""},
  };
  for (const auto& c : cases)
  {
    fs::remove_all(PathOf("source"));
    fs::create_directories(fs::path(PathOf("source")) / fs::path(c.file).parent_path());
    WriteFileText("source/manifest.json", c.manifest);
    WriteFileText(std::string("source/") + c.file, c.content);
    std::string printed;
    EXPECT_EQ(Tool({"sign", PathOf("keys"), PathOf("source"), PathOf("out.bundle")}, &printed), 1) << c.name;
    EXPECT_NE(printed.find(c.want), std::string::npos) << c.name << ": " << printed;
    EXPECT_FALSE(fs::exists(PathOf("out.bundle"))) << c.name;
  }
  // Without keys there is nothing to sign with.
  std::string printed;
  EXPECT_EQ(Tool({"sign", PathOf("nokeys"), std::string(VORO_SAMPLES_DIR) + "/demo", PathOf("out.bundle")}, &printed), 1);
  EXPECT_NE(printed.find("no publisher key"), std::string::npos) << printed;
}
