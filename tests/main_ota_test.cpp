// The software update end to end: the real program, pinned in its configuration to the number of a
// second build of the same sources, lists the channel on the stand-in cloud's HTTPS server, downloads
// that build, installs it over its own program file, re-executes, and the new build runs.
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#ifndef VORO_CONTROLLER_NEXT_PATH
#define VORO_CONTROLLER_NEXT_PATH "VoroController_next"
#define VORO_CONTROLLER_NEXT_NUMBER 132335
#endif

namespace
{

class ControllerOTATest : public StandinControllerTest
{
};

} // namespace

TEST_F(ControllerOTATest, InstallsTheNextBuildOverItselfAndRunsIt)
{
  const std::string next = std::to_string(VORO_CONTROLLER_NEXT_NUMBER);
  mkdir((m_Cloud.folder + "/software/stable").c_str(), 0755);
  CopyFile(VORO_CONTROLLER_NEXT_PATH, m_Cloud.folder + "/software/stable/" + next + ".bin", 0644);
  const std::string program = PathOf("controller/VoroController");
  CopyFile(VORO_CONTROLLER_PATH, program, 0755);
  WriteFileText("controller/config.json", "{\"software\": {\"version\": " + next + ", \"channel\": \"stable\"}}");

  ASSERT_TRUE(m_Controller.Start({program}, PathOf("controller"), PathOf("controller.out"),
                                 StandinEnvironment({"VORO_OTA_DOWNLOAD_PATH=" + PathOf("controller/software.bin")})));

  // The first build starts, finds the pinned number on the channel and fetches it over HTTPS.
  auto software = [](const char* kind) {
    return [kind](json_t* r) { return StandinCloud::Text(r, "software") == kind && StandinCloud::Int(r, "status") == 200; };
  };
  ASSERT_TRUE(m_Cloud.WaitForEvent("http", 30000, software("listing"))) << ControllerLog();
  ASSERT_TRUE(m_Cloud.WaitForEvent("http", 30000, software("image"))) << ControllerLog();

  EXPECT_TRUE(Standin_WaitFor([&] { return Standin_ReadAll(program) == Standin_ReadAll(VORO_CONTROLLER_NEXT_PATH); },
                              30000));
  if (!Emulation_Emulator().empty())
    GTEST_SKIP() << "installed; the new build's start is left out: " << kEmulation_NoReexecute;

  // It re-executes its program file, which is now the second build.
  const std::string started = "Initializing v2.4.238 (" + next + ")";
  ASSERT_TRUE(Standin_WaitFor([&] { return ControllerLog().find(started) != std::string::npos; }, 30000))
    << ControllerLog();
  std::string log = ControllerLog();
  EXPECT_LT(log.find("Initializing v2.4.238 (132334)"), log.find(started));
  EXPECT_EQ(Standin_ReadAll(program), Standin_ReadAll(VORO_CONTROLLER_NEXT_PATH));
  struct stat status;
  ASSERT_EQ(stat(program.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);

  // The new build reports its number to the cloud and, running the pinned version, asks for no more.
  ASSERT_TRUE(m_Cloud.WaitForEvent("data", 30000, [&](json_t* r) {
    return json_integer_value(json_object_get(json_object_get(r, "json"), "software")) == VORO_CONTROLLER_NEXT_NUMBER;
  })) << ControllerLog();
  EXPECT_EQ(m_Cloud.CountOf("http", software("listing")), 1u);
  EXPECT_EQ(m_Cloud.CountOf("http", software("image")), 1u);

  ASSERT_TRUE(m_Controller.Send("q"));
  EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog().substr(0, 20000);
}
