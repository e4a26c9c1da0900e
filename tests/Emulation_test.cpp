// How the tests start programs under an emulator, with a stand-in "emulator" (a shell script that
// records its arguments and runs the program itself): programs of this test program's own kind go
// through it with their argv[0] kept, scripts and names found through PATH as execvp would find them,
// the wrapper for programs the system under test starts runs the program through it, and the
// emulator's words come off a command line again.
#include "tests/support/Emulation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

class EmulationTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    m_Self = self;
    // Records "--flag -0 ARGV0 PROGRAM ARGS..." one per line, then runs the program with its
    // arguments (through the real emulator when this test itself runs under one).
    std::string real;
    for (const std::string& word : Emulation_Emulator())
      real += "'" + word + "' ";
    m_Emulator = PathOf("emulator");
    WriteFileText("emulator", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + PathOf("seen") + "\nshift 3\nexec " + real +
                                "\"$@\"\n");
    chmod(m_Emulator.c_str(), 0755);
    WriteFileText("script.sh", "#!/bin/sh\necho script \"$@\" > " + PathOf("script.out") + "\n");
    chmod(PathOf("script.sh").c_str(), 0755);
    setenv("VORO_TEST_EMULATOR", (m_Emulator + "  --flag").c_str(), 1);
  }
  void TearDown() override
  {
    unsetenv("VORO_TEST_EMULATOR");
    TempDirTest::TearDown();
  }

  // Runs the command in a child and waits for it; its exit status.
  static int Run(const std::vector<std::string>& args)
  {
    pid_t pid = fork();
    if (pid == 0)
    {
      Emulation_Exec(args);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string m_Self, m_Emulator;
};

} // namespace

TEST_F(EmulationTest, ProgramsOfTheTargetsKindGoThroughTheEmulatorAndOthersStartDirectly)
{
  EXPECT_EQ(Emulation_Emulator(), (std::vector<std::string>{m_Emulator, "--flag"}));
  EXPECT_TRUE(Emulation_IsTargetProgram(m_Self));
  EXPECT_FALSE(Emulation_IsTargetProgram(PathOf("script.sh")));
  EXPECT_FALSE(Emulation_IsTargetProgram(PathOf("missing")));

  EXPECT_EQ(Emulation_Command({m_Self, "a"}), (std::vector<std::string>{m_Emulator, "--flag", "-0", m_Self, m_Self, "a"}));
  EXPECT_EQ(Emulation_Command({PathOf("script.sh"), "a"}), (std::vector<std::string>{PathOf("script.sh"), "a"}));
  // A name without a path is looked up as execvp would, and stays the program's argv[0].
  std::string dir = m_Self.substr(0, m_Self.rfind('/')), name = m_Self.substr(m_Self.rfind('/') + 1);
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", ("/nonexistent:" + dir).c_str(), 1);
  std::vector<std::string> found = Emulation_Command({name});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(found, (std::vector<std::string>{m_Emulator, "--flag", "-0", name, m_Self}));

  // Started for real: the emulator sees what it would, the script runs directly.
  EXPECT_EQ(Run({m_Self, "--gtest_list_tests"}), 0);
  EXPECT_EQ(ReadFileText("seen"), "--flag\n-0\n" + m_Self + "\n" + m_Self + "\n--gtest_list_tests\n");
  EXPECT_EQ(Run({PathOf("script.sh"), "x"}), 0);
  EXPECT_EQ(ReadFileText("script.out"), "script x\n");

  // Natively nothing changes.
  unsetenv("VORO_TEST_EMULATOR");
  EXPECT_EQ(Emulation_Command({m_Self, "a"}), (std::vector<std::string>{m_Self, "a"}));
  EXPECT_EQ(Emulation_ProgramPath(m_Self), m_Self);
}

TEST_F(EmulationTest, TheWrapperStartsTheProgramThroughTheEmulatorWithItsOwnArgv0)
{
  // A copy of this program in the temporary folder, so the wrapper is written there.
  std::string copy = PathOf("prog");
  {
    std::ifstream in(m_Self, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(copy.c_str(), 0755);
  std::string wrapper = Emulation_ProgramPath(copy);
  ASSERT_EQ(wrapper, copy + ".emulated");
  EXPECT_EQ(Emulation_ProgramPath(PathOf("script.sh")), PathOf("script.sh")) << "a script needs no wrapper";

  // Started as the system under test would start it, through execv of the wrapper's path.
  pid_t pid = fork();
  if (pid == 0)
  {
    char* argv[] = {const_cast<char*>(wrapper.c_str()), const_cast<char*>("--gtest_list_tests"), nullptr};
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileText("seen"), "--flag\n-0\n" + wrapper + "\n" + copy + "\n--gtest_list_tests\n");
}

TEST_F(EmulationTest, TheEmulatorsWordsComeOffACommandLine)
{
  struct
  {
    std::vector<std::string> cmdline, want;
  } cases[] = {
    {{m_Emulator, "--flag", "-0", "./VoroController", "/x/VoroController", "daemon", "k=v"},
     {"./VoroController", "daemon", "k=v"}},
    {{"./VoroController", "daemon"}, {"./VoroController", "daemon"}},   // started directly
    {{m_Emulator, "--flag", "/x/VoroController"}, {m_Emulator, "--flag", "/x/VoroController"}}, // no -0
    {{"other", "--flag", "-0", "a", "b"}, {"other", "--flag", "-0", "a", "b"}},                 // another program
    {{}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Emulation_GuestArguments(c.cmdline), c.want);

  // The factor of the run is put back afterwards (a cross build sets one for every test).
  const char* given = getenv("VORO_TEST_TIME_FACTOR");
  std::string kept = given != nullptr ? given : "";
  unsetenv("VORO_TEST_TIME_FACTOR");
  EXPECT_EQ(Emulation_TimeFactor(), 1);
  setenv("VORO_TEST_TIME_FACTOR", "6", 1);
  EXPECT_EQ(Emulation_MS(500), 3000);
  setenv("VORO_TEST_TIME_FACTOR", "x", 1);
  EXPECT_EQ(Emulation_MS(500), 500);
  if (given != nullptr)
    setenv("VORO_TEST_TIME_FACTOR", kept.c_str(), 1);
  else
    unsetenv("VORO_TEST_TIME_FACTOR");
}
