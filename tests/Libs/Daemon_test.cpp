#include "Libs/Daemon.h"

#include "tests/support/Emulation.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

uint64_t NowMS()
{
  return Daemon_MonotonicMS();
}

// Polls a condition every 20 ms until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& condition, uint64_t timeoutMS)
{
  uint64_t end = NowMS() + (uint64_t)Emulation_MS((int)timeoutMS);
  for (;;)
  {
    if (condition())
      return true;
    if (NowMS() >= end)
      return false;
    usleep(20 * 1000);
  }
}

std::string ReadText(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Split(const std::string& text, char separator)
{
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator))
    parts.push_back(part);
  return parts;
}

std::string ProcText(pid_t pid, const char* name)
{
  return ReadText("/proc/" + std::to_string(pid) + "/" + name);
}

std::string Comm(pid_t pid)
{
  std::string comm = ProcText(pid, "comm");
  if (!comm.empty() && comm.back() == '\n')
    comm.pop_back();
  return comm;
}

// The fields of /proc/<pid>/stat behind the command name: [0] state, [1] parent, [2] group, [3] session.
std::vector<std::string> StatFields(pid_t pid)
{
  std::string stat = ProcText(pid, "stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return {};
  std::vector<std::string> fields;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  while (in >> field)
    fields.push_back(field);
  return fields;
}

// 0 when the process is gone (reaped), else its state letter (Z for a zombie, T when stopped).
char State(pid_t pid)
{
  std::vector<std::string> f = StatFields(pid);
  return f.empty() ? 0 : f[0][0];
}

bool Running(pid_t pid)
{
  char state = State(pid);
  return state == 'S' || state == 'R' || state == 'D';
}

pid_t ParentOf(pid_t pid)
{
  std::vector<std::string> f = StatFields(pid);
  return f.size() > 1 ? (pid_t)atoi(f[1].c_str()) : 0;
}

std::vector<pid_t> ChildrenOf(pid_t parent)
{
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  if (dir == nullptr)
    return children;
  while (dirent* entry = readdir(dir))
  {
    pid_t pid = (pid_t)atoi(entry->d_name);
    if (pid > 0 && ParentOf(pid) == parent)
      children.push_back(pid);
  }
  closedir(dir);
  return children;
}

uint64_t StatusMask(pid_t pid, const char* key)
{
  for (const std::string& line : Split(ProcText(pid, "status"), '\n'))
    if (line.rfind(key, 0) == 0)
      return strtoull(line.c_str() + strlen(key), nullptr, 16);
  return 0;
}

bool MaskHas(uint64_t mask, int signal)
{
  return (mask >> (signal - 1)) & 1u;
}

std::string FdTarget(pid_t pid, int fd)
{
  char buffer[256];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n < 0)
    return "";
  buffer[n] = '\0';
  return buffer;
}

std::string ChildProgram()
{
#ifdef VORO_DAEMON_CHILD_PATH
  return VORO_DAEMON_CHILD_PATH;
#else
  char self[1024];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0)
    return "";
  self[n] = '\0';
  std::string path = self;
  return path.substr(0, path.rfind('/')) + "/peers/daemon_child/daemon_child";
#endif
}

struct Event
{
  std::string kind;
  pid_t pid;
  std::string rest;
};

// Runs the stand-in program as a daemon, with this test process as the subreaper that inherits
// the supervisor and any orphaned worker, so every process can be reaped and checked.
class DaemonTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    m_Program = ChildProgram();
    ASSERT_EQ(access(m_Program.c_str(), X_OK), 0) << m_Program;
  }

  void TearDown() override
  {
    // Whatever is still running belongs to this test: end it and reap every child. A supervisor may
    // fork one more worker before its own end, and that orphan comes to this process: go round until
    // nothing is left rather than block on a child that never ends.
    uint64_t end = NowMS() + 20000;
    for (;;)
    {
      for (pid_t pid : ChildrenOf(getpid()))
      {
        for (pid_t grandchild : ChildrenOf(pid))
          kill(grandchild, SIGKILL);
        kill(pid, SIGKILL);
      }
      pid_t rc;
      do
        rc = waitpid(-1, nullptr, WNOHANG);
      while (rc > 0 || (rc < 0 && errno == EINTR));
      if (rc < 0 || NowMS() >= end)
        break;
      usleep(10 * 1000);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    TempDirTest::TearDown();
  }

  std::vector<std::string> Arguments(const std::vector<std::string>& extra)
  {
    std::vector<std::string> args = {m_Program, m_Dir, "name=VoroCore"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs the starter with its output captured; returns once it has exited, with its status.
  int Start(const std::vector<std::string>& args)
  {
    m_Args = args;
    std::string out = PathOf("starter.out");
    pid_t pid = fork();
    if (pid == 0)
    {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      Emulation_Exec(args);
      _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    m_StarterPid = pid;
    return status;
  }

  std::vector<Event> Events()
  {
    std::vector<Event> events;
    for (const std::string& line : Split(ReadText(PathOf("events")), '\n'))
    {
      std::istringstream in(line);
      Event e;
      in >> e.kind >> e.pid;
      std::getline(in, e.rest);
      if (!e.rest.empty() && e.rest[0] == ' ')
        e.rest.erase(0, 1);
      events.push_back(e);
    }
    return events;
  }

  std::vector<Event> EventsOf(const std::string& kind)
  {
    std::vector<Event> picked;
    for (const Event& e : Events())
      if (e.kind == kind)
        picked.push_back(e);
    return picked;
  }

  bool HasEvent(const std::string& kind, pid_t pid)
  {
    for (const Event& e : EventsOf(kind))
      if (e.pid == pid)
        return true;
    return false;
  }

  // Waits for the n-th worker's init; returns its pid and the supervisor's through the arguments.
  bool WaitForWorker(size_t n, pid_t* worker, pid_t* supervisor, uint64_t timeoutMS = 15000)
  {
    bool ok = WaitFor([&] { return EventsOf("init").size() >= n; }, timeoutMS);
    if (!ok)
      return false;
    Event e = EventsOf("init")[n - 1];
    *worker = e.pid;
    *supervisor = (pid_t)atoi(e.rest.c_str());
    return true;
  }

  long Alive(pid_t worker)
  {
    std::string text = ReadText(PathOf("alive." + std::to_string(worker)));
    return text.empty() ? -1 : atol(text.c_str());
  }

  // True once the worker has gone on working after this call (so signals sent before were handled).
  bool WorksOn(pid_t worker)
  {
    long before = Alive(worker);
    return WaitFor([&] { return Alive(worker) > before + 2; }, 10000);
  }

  // Waits for the supervisor to end; returns its exit status, or -1.
  int WaitForExit(pid_t pid, uint64_t timeoutMS)
  {
    int status = -1;
    bool ok = WaitFor(
      [&] {
        pid_t rc = waitpid(pid, &status, WNOHANG);
        return rc == pid;
      },
      timeoutMS);
    return ok ? status : -1;
  }

  void Command(int value) { WriteFileText("command", std::to_string(value)); }

  std::string m_Program;
  std::vector<std::string> m_Args;
  pid_t m_StarterPid = 0;
};

const int kIgnoredEverywhere[] = {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR2};

} // namespace

TEST(DaemonApi, NameAndProcessName)
{
  Daemon saved = g_Daemon;
  g_Daemon.config.name = nullptr;
  EXPECT_STREQ(Daemon_Name(), "Daemon");

  char before[17] = {};
  prctl(PR_GET_NAME, before, 0, 0, 0);
  g_Daemon.config.name = "VoroCore";
  Daemon_SetProcessName("Health");
  EXPECT_EQ(Comm(getpid()), "VoroCoreHealth");
  g_Daemon.config.name = "AVeryLongDaemonName";
  Daemon_SetProcessName("Health");
  EXPECT_EQ(Comm(getpid()), "AVeryLongDaemon");
  prctl(PR_SET_NAME, before, 0, 0, 0);
  g_Daemon = saved;
}

class DaemonLogTest : public TempDirTest
{
};

TEST_F(DaemonLogTest, LinesCarryTheUtcTimeAndAreCut)
{
  Daemon saved = g_Daemon;
  std::string path = PathOf("daemon.log");
  g_Daemon.config.logPath = nullptr;
  Daemon_Log("nowhere %d", 1);
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  g_Daemon.config.logPath = path.c_str();
  Daemon_Log("first %s %d", "line", 42);
  Daemon_Log("%s", std::string(5000, 'x').c_str());
  g_Daemon = saved;

  std::vector<std::string> lines = Split(ReadText(path), '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - first line 42\r)")))
    << lines[0];
  // 19 characters of time, " - ", the message cut at 4000 characters, CR.
  EXPECT_EQ(lines[1].size(), 19u + 3u + 4000u + 1u);
}

TEST_F(DaemonTest, StarterExitsAndLeavesANamedDetachedSupervisorAndWorker)
{
  ASSERT_EQ(Start(Arguments({"timeout=4000", "log=" + PathOf("daemon.log")})), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));

  EXPECT_NE(supervisor, m_StarterPid);
  EXPECT_EQ(Comm(supervisor), "VoroCoreHealth");
  EXPECT_EQ(Comm(worker), "VoroCore");
  // The supervisor leads a session of its own; the worker is its child.
  EXPECT_EQ(getsid(supervisor), supervisor);
  EXPECT_EQ(ParentOf(worker), supervisor);
  EXPECT_EQ(ParentOf(supervisor), getpid());
  for (pid_t pid : {supervisor, worker})
    for (int fd = 0; fd < 3; fd++)
      EXPECT_EQ(FdTarget(pid, fd), "/dev/null") << pid << " fd " << fd;

  // Heartbeats keep the worker alive well past the time-out.
  long before = Alive(worker);
  EXPECT_FALSE(WaitFor([&] { return EventsOf("init").size() > 1; }, 7000));
  EXPECT_GT(Alive(worker), before);
  EXPECT_TRUE(Running(worker));

  std::string log = ReadText(PathOf("daemon.log"));
  std::string sup = std::to_string(supervisor);
  std::string wk = std::to_string(worker);
  for (const std::string& want :
       {std::string("Starting VoroCore in daemon mode...\r\n"),
        std::string("VoroCore starter process: A child pid is forked, shutting down\r\n"),
        "VoroCoreHealth(" + sup + "): Started\r\n",
        "VoroCoreHealth(" + sup + "): Started a new child process " + wk + "\r\n",
        "VoroCore(" + wk + "): Started. ppid " + sup + "\r\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  for (const std::string& line : Split(log, '\n'))
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - .*\r)"))) << line;
  EXPECT_EQ(ReadText(PathOf("starter.out")), "");
}

TEST_F(DaemonTest, SilentWorkerIsKilledAndReplacedAfterTheDefaultTenSeconds)
{
  // No log path: nothing of the daemon's may appear anywhere.
  ASSERT_EQ(Start(Arguments({})), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));
  ASSERT_TRUE(WorksOn(worker));

  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  uint64_t stopped = NowMS();
  pid_t next = 0;
  ASSERT_TRUE(WaitForWorker(2, &next, &supervisor, 25000));
  uint64_t elapsed = NowMS() - stopped;
  // The last heartbeat came up to one second before the stop and the supervisor looks once a
  // second, so about 9 to 11 s; the margins are for a loaded machine, still far from a 5 s or 20 s
  // time-out.
  EXPECT_GE(elapsed, 7500u);
  EXPECT_LE(elapsed, 14500u);
  EXPECT_NE(next, worker);
  EXPECT_EQ(State(worker), 0) << "the silent worker was not reaped";
  EXPECT_FALSE(HasEvent("dispose", worker)) << "a killed worker runs no dispose";
  EXPECT_TRUE(WorksOn(next));
  EXPECT_EQ(ParentOf(next), supervisor);

  EXPECT_EQ(ReadText(PathOf("starter.out")), "");
  for (const char* name : {"daemon.log", "VoroCore.log"})
    EXPECT_NE(access(PathOf(name).c_str(), F_OK), 0);
}

TEST_F(DaemonTest, StopSignalToTheSupervisorEndsWorkerGracefullyAndTheProgram)
{
  ASSERT_EQ(Start(Arguments({"timeout=30000", "log=" + PathOf("daemon.log")})), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));

  ASSERT_EQ(kill(supervisor, SIGRTMIN + 1), 0);
  int status = WaitForExit(supervisor, 20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(HasEvent("dispose", worker));
  ASSERT_EQ(EventsOf("result").size(), 1u);
  EXPECT_EQ(EventsOf("result")[0].pid, 2) << "result code";
  EXPECT_EQ(State(worker), 0);
  EXPECT_TRUE(ChildrenOf(getpid()).empty());
  EXPECT_EQ(EventsOf("init").size(), 1u);

  std::string log = ReadText(PathOf("daemon.log"));
  EXPECT_NE(log.find("Stop health requested"), std::string::npos);
  EXPECT_NE(log.find("VoroCore(" + std::to_string(worker) + "): Stop signal received"), std::string::npos);
  EXPECT_NE(log.find("Kill/shutdown detected! Exiting application"), std::string::npos);
}

TEST_F(DaemonTest, WorkerThatIgnoresTheStopIsKilledAfterFiveSeconds)
{
  ASSERT_EQ(Start(Arguments({"timeout=30000", "log=" + PathOf("daemon.log")})), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));

  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  uint64_t sent = NowMS();
  ASSERT_EQ(kill(supervisor, SIGRTMIN + 1), 0);
  int status = WaitForExit(supervisor, 25000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(NowMS() - sent, 5000u);
  EXPECT_FALSE(HasEvent("dispose", worker));
  EXPECT_EQ(State(worker), 0);
  EXPECT_NE(ReadText(PathOf("daemon.log")).find("child " + std::to_string(worker) +
                                                " did not exit gracefully, sending SIGKILL"),
            std::string::npos);
}

TEST_F(DaemonTest, FreshWorkerSignalKillsTheWorkerAndStartsANewOneAtOnce)
{
  ASSERT_EQ(Start(Arguments({"timeout=30000"})), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));

  ASSERT_EQ(kill(supervisor, SIGRTMIN + 2), 0);
  pid_t next = 0;
  // At once: within a turn or two, far from the 30 s time-out.
  ASSERT_TRUE(WaitForWorker(2, &next, &supervisor, 12000));
  EXPECT_NE(next, worker);
  EXPECT_EQ(State(worker), 0);
  EXPECT_FALSE(HasEvent("dispose", worker));
  EXPECT_TRUE(WorksOn(next));
}

TEST_F(DaemonTest, StopSignalToTheWorkerDisposesItAndTheTimeoutReplacesIt)
{
  ASSERT_EQ(Start(Arguments({"timeout=2000"})), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));

  ASSERT_EQ(kill(worker, SIGRTMIN + 2), 0);
  ASSERT_TRUE(WaitFor([&] { return HasEvent("dispose", worker); }, 10000));
  // Until the supervisor notices the silence the exited worker waits, unreaped.
  ASSERT_TRUE(WaitFor([&] { return State(worker) == 'Z' || State(worker) == 0; }, 10000));
  pid_t next = 0;
  ASSERT_TRUE(WaitForWorker(2, &next, &supervisor, 15000));
  EXPECT_EQ(State(worker), 0);
  EXPECT_TRUE(WorksOn(next));
}

TEST_F(DaemonTest, WorkThatAsksToStopIsReplacedAfterTheTimeout)
{
  ASSERT_EQ(Start(Arguments({"timeout=2000"})), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));

  Command(DAEMON_WORK_STOP);
  ASSERT_TRUE(WaitFor([&] { return HasEvent("dispose", worker); }, 10000));
  pid_t next = 0;
  ASSERT_TRUE(WaitForWorker(2, &next, &supervisor, 15000));
  EXPECT_EQ(State(worker), 0);
  EXPECT_EQ(ParentOf(next), supervisor);
  EXPECT_TRUE(Running(supervisor));
}

TEST_F(DaemonTest, IgnoredSignalsChangeNothing)
{
  ASSERT_EQ(Start(Arguments({"timeout=30000"})), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));
  ASSERT_TRUE(WorksOn(worker));

  uint64_t workerIgnored = StatusMask(worker, "SigIgn:");
  uint64_t supervisorIgnored = StatusMask(supervisor, "SigIgn:");
  uint64_t supervisorCaught = StatusMask(supervisor, "SigCgt:");
  for (int signal : kIgnoredEverywhere)
  {
    EXPECT_TRUE(MaskHas(workerIgnored, signal)) << signal;
    EXPECT_TRUE(MaskHas(supervisorIgnored, signal)) << signal;
  }
  for (int signal : {SIGUSR1, (int)SIGRTMIN, (int)SIGRTMIN + 1})
    EXPECT_TRUE(MaskHas(workerIgnored, signal)) << signal;
  for (int signal : {SIGUSR1, (int)SIGRTMIN, (int)SIGRTMIN + 1, (int)SIGRTMIN + 2})
    EXPECT_TRUE(MaskHas(supervisorCaught, signal)) << signal;

  // Signals the worker ignores, the supervisor's own signals included.
  for (int signal : kIgnoredEverywhere)
    ASSERT_EQ(kill(worker, signal), 0);
  for (int signal : {SIGUSR1, (int)SIGRTMIN, (int)SIGRTMIN + 1})
    ASSERT_EQ(kill(worker, signal), 0);
  ASSERT_TRUE(WorksOn(worker));
  EXPECT_TRUE(Running(worker));
  EXPECT_FALSE(HasEvent("dispose", worker));

  for (int signal : kIgnoredEverywhere)
    ASSERT_EQ(kill(supervisor, signal), 0);
  // The supervisor still answers: a fresh-worker request is served by the same supervisor.
  ASSERT_EQ(kill(supervisor, SIGRTMIN + 2), 0);
  pid_t next = 0;
  pid_t nextSupervisor = 0;
  ASSERT_TRUE(WaitForWorker(2, &next, &nextSupervisor, 12000));
  EXPECT_EQ(nextSupervisor, supervisor);
  EXPECT_TRUE(Running(supervisor));
  EXPECT_TRUE(EventsOf("result").empty());
}

TEST_F(DaemonTest, KillingTheSupervisorLeavesTheWorkerRunning)
{
  ASSERT_EQ(Start(Arguments({"timeout=2000"})), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));

  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  ASSERT_NE(WaitForExit(supervisor, 10000), -1);
  ASSERT_TRUE(WaitFor([&] { return ParentOf(worker) == getpid(); }, 10000));
  // Past the heartbeat period and the time-out the orphan goes on working, alone.
  long before = Alive(worker);
  EXPECT_FALSE(WaitFor([&] { return !Running(worker); }, 2500));
  EXPECT_GT(Alive(worker), before + 10);
  EXPECT_FALSE(HasEvent("dispose", worker));
  EXPECT_EQ(EventsOf("init").size(), 1u);
}

TEST_F(DaemonTest, RestartSignalReexecutesTheProgramWithTheSameArguments)
{
  std::vector<std::string> args =
    Arguments({"timeout=30000", "log=" + PathOf("daemon.log"), "daemon", "a:b=c", "x:y", "two words", ""});
  ASSERT_EQ(Start(args), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));

  ASSERT_EQ(kill(supervisor, SIGRTMIN), 0);
  pid_t next = 0;
  pid_t nextSupervisor = 0;
  ASSERT_TRUE(WaitForWorker(2, &next, &nextSupervisor, 25000));
  EXPECT_TRUE(HasEvent("dispose", worker)) << "the old worker ends gracefully";
  EXPECT_TRUE(HasEvent("reexec", supervisor));
  EXPECT_NE(nextSupervisor, supervisor);
  EXPECT_EQ(Comm(nextSupervisor), "VoroCoreHealth");

  std::vector<Event> starts = EventsOf("start");
  ASSERT_EQ(starts.size(), 2u);
  // The re-executed image is the old supervisor's process, which then acts as the starter.
  EXPECT_EQ(starts[1].pid, supervisor);
  std::vector<std::string> first = Split(starts[0].rest, '\x1f');
  std::vector<std::string> second = Split(starts[1].rest, '\x1f');
  EXPECT_EQ(first, second);
  // getline drops a trailing empty field: compare with the arguments as given, the empty one aside.
  std::vector<std::string> given(args.begin(), args.end() - 1);
  EXPECT_EQ(first, given);
  EXPECT_EQ(starts[0].rest.back(), '\x1f') << "the empty last argument survives";
  EXPECT_EQ(starts[1].rest.back(), '\x1f');
  EXPECT_EQ(State(worker), 0);
  // The old supervisor's image became the new starter, which exits at once; this test stands in
  // for init, which reaps it.
  int starterStatus = WaitForExit(supervisor, 10000);
  ASSERT_TRUE(WIFEXITED(starterStatus)) << starterStatus;
  EXPECT_EQ(WEXITSTATUS(starterStatus), 0);

  ASSERT_EQ(kill(nextSupervisor, SIGRTMIN + 1), 0);
  int status = WaitForExit(nextSupervisor, 20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ChildrenOf(getpid()).empty());
  EXPECT_NE(ReadText(PathOf("daemon.log")).find("Restart health requested"), std::string::npos);
}

TEST_F(DaemonTest, WorkThatAsksForARestartReexecutesTheProgram)
{
  std::vector<std::string> args = Arguments({"timeout=30000", "reboot=yes", "k:v"});
  ASSERT_EQ(Start(args), 0);
  pid_t worker = 0;
  pid_t supervisor = 0;
  ASSERT_TRUE(WaitForWorker(1, &worker, &supervisor));

  Command(DAEMON_WORK_RESTART);
  pid_t next = 0;
  pid_t nextSupervisor = 0;
  ASSERT_TRUE(WaitForWorker(2, &next, &nextSupervisor, 25000));
  EXPECT_TRUE(HasEvent("dispose", worker));
  std::vector<Event> starts = EventsOf("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(Split(starts[1].rest, '\x1f'), args);
  EXPECT_EQ(Split(starts[0].rest, '\x1f'), args);
  ASSERT_EQ(EventsOf("result").size(), 1u);
  EXPECT_EQ(EventsOf("result")[0].pid, 1) << "result code";
  EXPECT_EQ(State(worker), 0);
  EXPECT_TRUE(WorksOn(next));
  int starterStatus = WaitForExit(supervisor, 10000);
  ASSERT_TRUE(WIFEXITED(starterStatus)) << starterStatus;
  EXPECT_EQ(WEXITSTATUS(starterStatus), 0);
  EXPECT_EQ(ChildrenOf(getpid()), std::vector<pid_t>{nextSupervisor});
}
