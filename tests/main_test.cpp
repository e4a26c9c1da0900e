// The real program as a child process: foreground start and the q key, closed standard input,
// and daemon mode with its supervisor, its signals and the re-execution with the same arguments.
#include "Libs/DefaultRoute.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Emulation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

bool WaitFor(const std::function<bool()>& condition, int timeoutMS)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Emulation_MS(timeoutMS));
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

bool Exists(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Processes whose working directory is dir and whose name is comm.
std::vector<pid_t> ProcessesIn(const std::string& dir, const std::string& comm)
{
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return found;
  while (dirent* e = readdir(proc))
  {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0')
      continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string name = ReadAll(base + "/comm");
    if (!name.empty() && name.back() == '\n')
      name.pop_back();
    if (name != comm)
      continue;
    std::string stat = ReadAll(base + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
      continue;
    char link[4096];
    ssize_t n = readlink((base + "/cwd").c_str(), link, sizeof link - 1);
    if (n <= 0)
      continue;
    link[n] = '\0';
    if (dir == link)
      found.push_back((pid_t)pid);
  }
  closedir(proc);
  return found;
}

// The program's own arguments (without an emulator's words in front).
std::vector<std::string> CmdlineOf(pid_t pid)
{
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string current;
  for (char c : raw)
  {
    if (c == '\0')
    {
      args.push_back(current);
      current.clear();
    }
    else
      current += c;
  }
  return Emulation_GuestArguments(args);
}

class ControllerProcessTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    // The controller refuses to start without an interface that carries the default route.
    char name[16];
    if (get_default_route_interface(name) != 0)
      GTEST_SKIP() << "this machine has no default route";
  }

  void TearDown() override
  {
    // A supervisor may fork one more worker between two kill rounds: repeat until none is left.
    WaitFor(
      [&] {
        size_t left = 0;
        for (const char* name : {"VoroCoreHealth", "VoroCore", "VoroController"})
          for (pid_t pid : ProcessesIn(m_Dir, name))
          {
            kill(pid, SIGKILL);
            left++;
          }
        return left == 0;
      },
      20000);
    if (m_Child > 0)
    {
      kill(m_Child, SIGKILL);
      waitpid(m_Child, nullptr, 0);
    }
    TempDirTest::TearDown();
  }

  // Starts the program in the temporary directory; stdinFd becomes its standard input. With
  // throughPath the program is found through PATH, so its argv[0] names no file.
  pid_t Start(const std::vector<std::string>& args, int stdinFd, bool throughPath = false)
  {
    std::string program = m_Dir + "/VoroController";
    std::ifstream src(VORO_CONTROLLER_PATH, std::ios::binary);
    std::ofstream dst(program, std::ios::binary);
    dst << src.rdbuf();
    dst.close();
    chmod(program.c_str(), 0755);

    pid_t pid = fork();
    if (pid == 0)
    {
      dup2(stdinFd, STDIN_FILENO);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      // The wrap key stays in the test's directory, and no cloud is reached.
      setenv("VORO_WRAP_KEY", (m_Dir + "/wrap.key").c_str(), 1);
      std::vector<std::string> copy = args;
      copy.insert(copy.begin(), throughPath ? "VoroController" : "./VoroController");
      if (throughPath)
        setenv("PATH", m_Dir.c_str(), 1);
      Emulation_Exec(copy);
      _exit(127);
    }
    m_Child = pid;
    return pid;
  }

  int WaitExit(int timeoutMS)
  {
    int status = -1;
    bool done = WaitFor(
      [&] {
        pid_t r = waitpid(m_Child, &status, WNOHANG);
        return r == m_Child;
      },
      timeoutMS);
    if (!done)
      return -1;
    m_Child = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // SIGRTMIN to the supervisor: the whole program re-executes itself and comes back with the same
  // arguments and a worker. Gives the new supervisor's pid, or -1.
  pid_t RestartAndWait(pid_t oldHealth, const std::vector<std::string>& want)
  {
    std::vector<pid_t> health;
    if (kill(oldHealth, SIGRTMIN) != 0)
      return -1;
    bool back = WaitFor(
      [&] {
        health = ProcessesIn(m_Dir, "VoroCoreHealth");
        return health.size() == 1 && health[0] != oldHealth;
      },
      20000);
    if (!back)
      return -1;
    EXPECT_EQ(CmdlineOf(health[0]), want);
    EXPECT_TRUE(WaitFor([&] { return ProcessesIn(m_Dir, "VoroCore").size() == 1; }, 10000));
    return health[0];
  }

  // SIGRTMIN+1: the worker stops gracefully and the program ends.
  bool StopAndWait(pid_t health)
  {
    if (kill(health, SIGRTMIN + 1) != 0)
      return false;
    return WaitFor(
      [&] { return ProcessesIn(m_Dir, "VoroCoreHealth").empty() && ProcessesIn(m_Dir, "VoroCore").empty(); },
      20000);
  }

  // Runs the program to its end in dir (read-only for it when asked, through a mount namespace of
  // its own), its standard output and error into output. The exit status; 99 when the child could
  // not make the folder read-only, -1 when it did not end in time.
  int RunToEnd(const std::vector<std::string>& args, const std::string& dir, bool readOnly, const std::string& output)
  {
    auto readOnlyMount = [&] {
      return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
             mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    };
    std::vector<std::string> command = {VORO_CONTROLLER_PATH};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess program;
    if (!program.Start(command, dir, output, {"VORO_WRAP_KEY=" + m_Dir + "/wrap.key"},
                       readOnly ? std::function<bool()>(readOnlyMount) : nullptr))
      return -1;
    int status = program.Wait(20000);
    program.Kill();
    return status;
  }

  pid_t m_Child = -1;
};

} // namespace

// Both answer and end without making a single file in the folder they run in.
TEST_F(ControllerProcessTest, HelpAndVersionPrintAndStartNothing)
{
  const struct
  {
    const char* argument;
    const char* want;
  } cases[] = {
    {"--help", "Usage: VoroController [daemon]\n"},
    {"--version", "VoroController 2.4.238 (software 132334)\n"},
  };
  ASSERT_EQ(mkdir(PathOf("here").c_str(), 0755), 0);
  for (const auto& c : cases)
  {
    EXPECT_EQ(RunToEnd({c.argument}, PathOf("here"), false, PathOf("out.txt")), 0) << c.argument;
    std::string printed = ReadAll(PathOf("out.txt"));
    EXPECT_EQ(printed.rfind(c.want, 0), 0u) << c.argument << ": " << printed;
    EXPECT_TRUE(std::filesystem::is_empty(PathOf("here"))) << c.argument;
  }
  std::string help = (RunToEnd({"--help"}, PathOf("here"), false, PathOf("out.txt")), ReadAll(PathOf("out.txt")));
  EXPECT_NE(help.find("daemon"), std::string::npos);
  EXPECT_NE(help.find("--version"), std::string::npos);
}

// A working folder the program cannot write: it says which and why, and ends with a failure
// instead of running on without its files.
TEST_F(ControllerProcessTest, AReadOnlyWorkingFolderIsNamedWithItsReasonAndFails)
{
  ASSERT_EQ(mkdir(PathOf("locked").c_str(), 0755), 0);
  int status = RunToEnd({}, PathOf("locked"), true, PathOf("out.txt"));
  if (status == 99)
    GTEST_SKIP() << "no right to make a read-only mount here";
  std::string printed = ReadAll(PathOf("out.txt"));
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find("cannot write the working folder " + PathOf("locked") + ": Read-only file system"),
            std::string::npos)
    << printed;
  EXPECT_TRUE(std::filesystem::is_empty(PathOf("locked")));
}

TEST_F(ControllerProcessTest, ForegroundStartsLogsAndQuitsOnQ)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Start({}, fds[0]);
  close(fds[0]);
  ASSERT_TRUE(WaitFor([&] { return Exists(PathOf("config.json")); }, 10000));
  EXPECT_TRUE(Exists(PathOf("tmp")));
  EXPECT_TRUE(Exists(PathOf("certs")));
  // Keys other than q, c and s change nothing.
  ASSERT_EQ(write(fds[1], "xs", 2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(write(fds[1], "q", 1), 1);
  EXPECT_EQ(WaitExit(10000), 0);
  close(fds[1]);

  std::string log = ReadAll(PathOf("V_cur.log"));
  EXPECT_NE(log.find("{INF}{VoroCore} Initializing v2.4.238 (132334)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("{DBG}"), std::string::npos) << "the file takes INF and above";
}

TEST_F(ControllerProcessTest, ForegroundKeepsRunningWithClosedStandardInput)
{
  int devnull = open("/dev/null", O_RDONLY);
  Start({}, devnull);
  close(devnull);
  ASSERT_TRUE(WaitFor([&] { return Exists(PathOf("config.json")); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  EXPECT_EQ(waitpid(m_Child, &status, WNOHANG), 0) << "end of input is not a q";
}

TEST_F(ControllerProcessTest, DaemonRestartsWithTheSameArgumentsAndStopsCleanly)
{
  int devnull = open("/dev/null", O_RDONLY);
  std::vector<std::string> args = {"daemon", "a:b=c", "x:y", "plain"};
  Start(args, devnull);
  close(devnull);
  // The starter forks and exits at once.
  EXPECT_EQ(WaitExit(10000), 0);

  std::vector<pid_t> health;
  ASSERT_TRUE(WaitFor([&] { return (health = ProcessesIn(m_Dir, "VoroCoreHealth")).size() == 1; }, 10000));
  ASSERT_TRUE(WaitFor([&] { return ProcessesIn(m_Dir, "VoroCore").size() == 1; }, 10000));
  ASSERT_TRUE(WaitFor([&] { return Exists(PathOf("config.json")); }, 10000));
  std::vector<std::string> want = {"./VoroController", "daemon", "a:b=c", "x:y", "plain"};
  EXPECT_EQ(CmdlineOf(health[0]), want);

  if (!Emulation_Emulator().empty())
  {
    EXPECT_TRUE(StopAndWait(health[0]));
    GTEST_SKIP() << "started and stopped; the restart is left out: " << kEmulation_NoReexecute;
  }

  // SIGRTMIN: the whole program restarts by re-executing itself with the same arguments.
  pid_t next = RestartAndWait(health[0], want);
  ASSERT_GT(next, 0);
  EXPECT_TRUE(StopAndWait(next));
  std::string log = ReadAll(PathOf("V_cur.log"));
  EXPECT_NE(log.find("Daemon requested a clean shutdown, exiting"), std::string::npos) << log;
}

TEST_F(ControllerProcessTest, DaemonStartedThroughPathRestartsItself)
{
  int devnull = open("/dev/null", O_RDONLY);
  Start({"daemon", "k=v"}, devnull, true);
  close(devnull);
  EXPECT_EQ(WaitExit(10000), 0);

  std::vector<pid_t> health;
  ASSERT_TRUE(WaitFor([&] { return (health = ProcessesIn(m_Dir, "VoroCoreHealth")).size() == 1; }, 10000));
  ASSERT_TRUE(WaitFor([&] { return ProcessesIn(m_Dir, "VoroCore").size() == 1; }, 10000));
  std::vector<std::string> want = {"VoroController", "daemon", "k=v"};
  EXPECT_EQ(CmdlineOf(health[0]), want);

  if (!Emulation_Emulator().empty())
  {
    EXPECT_TRUE(StopAndWait(health[0]));
    GTEST_SKIP() << "started and stopped; the restart is left out: " << kEmulation_NoReexecute;
  }

  // The restart re-executes the program file itself, not whatever argv[0] names in the working
  // directory: without that the daemon would end here.
  pid_t next = RestartAndWait(health[0], want);
  ASSERT_GT(next, 0);
  EXPECT_TRUE(StopAndWait(next));
}
