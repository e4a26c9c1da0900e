/*
 * Drives a ModbusDaemon record by hand, one ModbusDaemon_Work turn at a time, and checks its
 * state, its child process, its socket file and the messages passing both ways. The states run
 * START, STARTED, CONNECTING, READY, and a failure leads to DEAD, from which the next turn goes
 * back to START. Tests of starting run small shell scripts as the daemon program, and the test
 * itself listens at the socket path where a connection is wanted. Tests of framing and sending
 * skip all that and put the record straight into READY on a socket pair. What the record tells its
 * owner collects in a recorder, which has to be passed as the context of the two handlers.
 */
#include "Libs/Modbus/ModbusDaemon.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "tests/Libs/FilesLogCapture.h"
#include "tests/Libs/Modbus/ModbusDaemonRecorder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Delivered = ModbusDaemonMessage;
using Owner = ModbusDaemonRecorder;
// Both handlers cast their context back to a recorder, so they must be registered together with a
// pointer to an Owner.
constexpr auto OnMessage = ModbusDaemonRecorder::OnMessage;
constexpr auto OnReady = ModbusDaemonRecorder::OnReady;
constexpr auto Frame = ModbusDaemonFrame;

// True once pid is no longer a child of this process, which means that it was reaped. A running
// child makes waitpid return 0, and a zombie makes it return the pid, so both count as not gone.
// Asking about a zombie also reaps it, so a second call would give another answer than the first.
bool IsGone(pid_t pid)
{
  // The check for a positive pid matters because waitpid takes 0 and -1 as a group of children or
  // any child.
  return pid > 0 && waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Owns one daemon record, the recorder that serves as its owner, and the far end of its socket
// when the test holds one. The record can be initialised again after a dispose, which several
// tests do to run more than one daemon.
class ModbusDaemonTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    ASSERT_EQ(StateMachineWorker_Initialize(), 0);
    g_ModbusDaemon_SocketFolder = m_Dir.c_str();
    // The record starts zero-filled, but 0 is a valid descriptor and no mark for a missing child.
    // With -1 in both, the dispose in TearDown finds nothing to close or stop when a test ends
    // before initialising the daemon.
    m_Daemon.socket = -1;
    m_Daemon.childPid = -1;
  }

  void TearDown() override
  {
    // Runs before the worker is disposed, since an initialised daemon still has a task. Some tests
    // have disposed the record themselves by then, so a second dispose has to be harmless.
    ModbusDaemon_Dispose(&m_Daemon);
    if (m_Peer >= 0)
      close(m_Peer);
    StateMachineWorker_Dispose();
    // The global only borrows the text of m_Dir, which dies with the fixture, so it must not keep
    // pointing there.
    g_ModbusDaemon_SocketFolder = "/tmp";
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  // A daemon program that notes its command line and its open descriptors, then waits to be ended.
  std::string WriteScript(const std::string& name, const std::string& body)
  {
    std::string path = PathOf(name);
    // The body runs under /bin/sh. A body ending in "exec sleep 30" replaces the shell and keeps
    // its pid, so a signal to childPid ends the sleep itself and leaves no orphan.
    WriteFileText(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }

  // A ready daemon whose socket is one end of a socketpair, the test holding the other, and whose
  // child is a process of the test's that only waits.
  void MakeReady()
  {
    // The program path is not used, because the state is set to READY below without a start.
    ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "h", 502, "/unused", OnMessage, OnReady, &m_Owner), 0);
    // Forked first, so that the child holds no end of the pair.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
      // Should a handled signal end the pause, _exit leaves at once, without running the test
      // program's remaining tests or exit handlers in the copy.
      pause();
      _exit(0);
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // With this flag a turn that finds nothing to read returns instead of blocking the test.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    m_Daemon.childPid = child;
    m_Daemon.socket = fds[0];
    // Setting the state directly bypasses the ready handler. The recorder's ready list is
    // therefore still empty here, and a later loss shows up as {0}, not {1, 0}.
    m_Daemon.state = MODBUSDAEMON_STATE_READY;
    m_Peer = fds[1];
  }

  void Write(const std::vector<uint8_t>& bytes)
  {
    ASSERT_EQ(write(m_Peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }

  // Takes what is pending, up to 256 bytes, without waiting. Messages sent back to back would come
  // out joined, so tests read after each send. Nothing pending, a hang-up and an error all give an
  // empty vector.
  std::vector<uint8_t> ReadPeer()
  {
    std::vector<uint8_t> bytes(256);
    ssize_t n = recv(m_Peer, bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(n > 0 ? (size_t)n : 0);
    return bytes;
  }

  // Turns of the state machine until the state is reached (the child is a real process).
  bool WorkUntil(int32_t state, int timeoutMS = 5000)
  {
    // A turn is run before the state is compared, so a daemon that is already in the wanted state
    // still makes one more turn.
    return Standin_WaitFor(
      [&] {
        ModbusDaemon_Work(&m_Daemon);
        return m_Daemon.state == state;
      },
      timeoutMS, 2);
  }

  // Returns a listening descriptor that the caller must close, or -1. The bind creates a file at
  // path, and closing the descriptor does not remove it; a stale socket is made in just that way.
  int ListenAt(const std::string& path)
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Zeroing first and copying at most one byte less than the size keeps the path terminated; a
    // longer path would be cut.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 1) != 0)
    {
      close(fd);
      return -1;
    }
    return fd;
  }

  ModbusDaemon m_Daemon = {};
  Owner m_Owner;
  // -1 while the test holds no end. A test that closes it early sets it back to -1, or TearDown
  // would close the same number again.
  int m_Peer = -1;
};

/* ------------------------------------------------------------ names, paths, command lines */

TEST_F(ModbusDaemonTest, EachKindBuildsItsNameSocketPathTaskAndCommandLine)
{
  // The expected paths are spelled out under /tmp. Nothing is created there, because no turn of
  // the daemon is run.
  g_ModbusDaemon_SocketFolder = "/tmp";
  struct
  {
    int kind;
    const char* portOrHost;
    int32_t port;
    // The name keeps the whole port, while the socket path takes only its last component:
    // "/dev/ttyS1" becomes modbus_master_ttyS1.sock. For TCP the host and port are joined by a
    // colon in the name and by an underscore in the path. The task puts a prefix and a slash
    // before the name, hence the double slash for "/dev/ttyS1".
    const char* name;
    const char* socketPath;
    const char* task;
    std::vector<std::string> arguments; // after the program path
  } cases[] = {
    {0, "/dev/ttyS1", 0, "/dev/ttyS1", "/tmp/modbus_master_ttyS1.sock", "ModbusDaemon//dev/ttyS1",
     {"--master", "/dev/ttyS1", "19200", "E", "7", "2", "/tmp/modbus_master_ttyS1.sock"}},
    {1, "h", 502, "h:502", "/tmp/modbus_master_h_502.sock", "ModbusDaemon/h:502",
     {"--master", "--tcp", "h", "502", "/tmp/modbus_master_h_502.sock"}},
    {2, "ttyUSB0", 0, "ttyUSB0", "/tmp/modbus_slave_ttyUSB0.sock", "ModbusDaemon[slave]/ttyUSB0",
     {"--slave", "ttyUSB0", "19200", "E", "7", "2", "8", "4", "100", "2", "/tmp/modbus_slave_ttyUSB0.sock"}},
    {3, "0.0.0.0", 1502, "slave:0.0.0.0:1502", "/tmp/modbus_slave_0.0.0.0_1502.sock",
     "ModbusDaemon[slave]/slave:0.0.0.0:1502",
     {"--slave", "--tcp", "0.0.0.0", "1502", "8", "4", "100", "2", "/tmp/modbus_slave_0.0.0.0_1502.sock"}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The record is left without values, so whatever is checked below must have been set by the
    // initialiser.
    ModbusDaemon daemon;
    int32_t rc = -9;
    switch (c.kind)
    {
    case 0:
      rc = ModbusDaemon_Initialize(&daemon, c.portOrHost, 19200, 'E', 7, 2, "/usr/bin/ModbusDaemon", OnMessage,
                                   OnReady, &m_Owner);
      break;
    case 1:
      rc = ModbusDaemon_InitializeTCP(&daemon, c.portOrHost, c.port, "/usr/bin/ModbusDaemon", OnMessage, OnReady,
                                      &m_Owner);
      break;
    case 2:
      rc = ModbusDaemon_InitializeSlaveRTU(&daemon, c.portOrHost, 19200, 'E', 7, 2, 8, 4, 100, 2,
                                           "/usr/bin/ModbusDaemon", OnMessage, OnReady, &m_Owner);
      break;
    case 3:
      rc = ModbusDaemon_InitializeSlaveTCP(&daemon, c.portOrHost, c.port, 8, 4, 100, 2, "/usr/bin/ModbusDaemon",
                                           OnMessage, OnReady, &m_Owner);
      break;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(daemon.name, c.name);
    EXPECT_STREQ(daemon.socketPath, c.socketPath);
    ASSERT_NE(daemon.task, nullptr);
    EXPECT_STREQ(daemon.task->name.text, c.task);
    EXPECT_EQ(daemon.state, MODBUSDAEMON_STATE_START);
    EXPECT_EQ(daemon.childPid, -1);
    EXPECT_EQ(daemon.socket, -1);
    EXPECT_EQ(daemon.backoffMS, 2000u);
    // Room for the numbers as text, lent by the caller, so it has to outlive the use of argv. The
    // longest line here, the serial slave's, takes the program, 11 arguments and the closing null:
    // 13 of the 17 places.
    char numbers[8][16];
    char* argv[17];
    int32_t count = ModbusDaemon_BuildArguments(&daemon, numbers, argv);
    // count includes the program path at index 0, so the arguments are 1 to count - 1, and
    // argv[count] is the null that exec needs at the end.
    std::vector<std::string> got(argv + 1, argv + count);
    EXPECT_STREQ(argv[0], "/usr/bin/ModbusDaemon");
    EXPECT_EQ(got, c.arguments);
    EXPECT_EQ(argv[count], nullptr);
    ModbusDaemon_Dispose(&daemon);
  }
}

// The host and the port's last component become part of a path in a folder every user shares and
// arguments of another program: only plain names that fit are taken.
TEST_F(ModbusDaemonTest, UnsafeOrOversizedNamesAreRefusedBeforeAnythingStarts)
{
  // After the folder, the socket path would already be 64 characters long: 15 for
  // "/modbus_master_", 40 for the host and 9 for "_502.sock".
  std::string longHost(40, 'a');
  std::string longProgram(300, 'p');
  struct
  {
    bool tcp;
    std::string portOrHost;
    std::string program;
  } cases[] = {
    {true, "../etc", "/usr/bin/ModbusDaemon"},
    {true, "a/b", "/usr/bin/ModbusDaemon"},
    {true, "..", "/usr/bin/ModbusDaemon"},
    {true, "", "/usr/bin/ModbusDaemon"},
    {true, "--slave", "/usr/bin/ModbusDaemon"},
    {true, "h;reboot", "/usr/bin/ModbusDaemon"},
    {true, "h h", "/usr/bin/ModbusDaemon"},
    {true, longHost, "/usr/bin/ModbusDaemon"},      // the socket path would not fit
    {true, std::string(64, 'h'), "/usr/bin/ModbusDaemon"}, // the host itself does not fit
    {true, "h", longProgram},                       // a cut program path names another program
    {true, "h", ""},
    {false, "/dev/..", "/usr/bin/ModbusDaemon"},
    {false, "/dev/", "/usr/bin/ModbusDaemon"},
    {false, "-x", "/usr/bin/ModbusDaemon"},
    {false, "/dev/tty$(id)", "/usr/bin/ModbusDaemon"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.portOrHost + " / " + c.program.substr(0, 30));
    ModbusDaemon daemon;
    int32_t rc = c.tcp ? ModbusDaemon_InitializeTCP(&daemon, c.portOrHost.c_str(), 502, c.program.c_str(), OnMessage,
                                                    OnReady, &m_Owner)
                       : ModbusDaemon_Initialize(&daemon, c.portOrHost.c_str(), 9600, 'N', 8, 1, c.program.c_str(),
                                                 OnMessage, OnReady, &m_Owner);
    EXPECT_EQ(rc, -2);
    // The record had no values before the call, so a refusal must clear the task itself. That
    // leaves nothing to dispose.
    EXPECT_EQ(daemon.task, nullptr);
  }
}

// Only a socket of ours is cleared away before the daemon binds; anything else stays, and so does
// the daemon's start, which waits for its back-off instead.
TEST_F(ModbusDaemonTest, OnlyAStaleSocketIsRemovedBeforeTheStart)
{
  std::string script = WriteScript("daemon.sh", "exec sleep 30\n");
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "h", 502, script.c_str(), OnMessage, OnReady, &m_Owner), 0);

  // Closing the listener leaves its file behind with nobody serving it, as a daemon that was
  // killed would.
  int stale = ListenAt(m_Daemon.socketPath);
  ASSERT_GE(stale, 0);
  close(stale);
  ModbusDaemon_Work(&m_Daemon);
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_STARTED);
  struct stat st;
  // The script makes no socket of its own, so a missing file shows that the start removed the
  // stale one.
  EXPECT_NE(lstat(m_Daemon.socketPath, &st), 0);
  ModbusDaemon_Dispose(&m_Daemon);

  const std::string victim = PathOf("victim");
  WriteFileText("victim", "keep me");
  struct
  {
    const char* what;
    // Receives the full socket path. WriteFileText wants a name relative to the temporary folder,
    // so the first case cuts off the folder and its slash.
    std::function<void(const char*)> plant;
  } cases[] = {
    {"a file", [&](const char* path) { WriteFileText(std::string(path).substr(m_Dir.size() + 1), "x"); }},
    {"a link", [&](const char* path) { ASSERT_EQ(symlink(victim.c_str(), path), 0); }},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "h", 502, script.c_str(), OnMessage, OnReady, &m_Owner), 0);
    c.plant(m_Daemon.socketPath);
    ModbusDaemon_Work(&m_Daemon);
    EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_DEAD);
    EXPECT_EQ(m_Daemon.childPid, -1);
    // lstat looks at the entry itself and does not follow a link, so it proves that the planted
    // link is still there. The unchanged text of "victim" below proves that its target was not
    // touched either.
    EXPECT_EQ(lstat(m_Daemon.socketPath, &st), 0);
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "is not a socket of ours"));
    ModbusDaemon_Dispose(&m_Daemon);
    EXPECT_EQ(lstat(m_Daemon.socketPath, &st), 0);
    // Neither the start nor the dispose removes the planted entry, so the test does, or the next
    // case could not plant its own at the same path.
    unlink(m_Daemon.socketPath);
  }
  EXPECT_EQ(ReadFileText("victim"), "keep me");

  // A folder where others may replace entries cannot hold the daemon's socket.
  std::string open = PathOf("open");
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask; chmod sets the bits exactly.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  g_ModbusDaemon_SocketFolder = open.c_str();
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "h", 502, script.c_str(), OnMessage, OnReady, &m_Owner), 0);
  ModbusDaemon_Work(&m_Daemon);
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_DEAD);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "is open to others"));
  ModbusDaemon_Dispose(&m_Daemon);
  // The sticky bit stops users from removing or renaming entries of others, so the same
  // world-writable folder is now accepted.
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "h", 502, script.c_str(), OnMessage, OnReady, &m_Owner), 0);
  ModbusDaemon_Work(&m_Daemon);
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_STARTED);
}

/* ------------------------------------------------------------ the child process */

TEST_F(ModbusDaemonTest, TheChildGetsTheCommandLineWithoutAShellAndNoneOfOurDescriptors)
{
  // Prints the arguments one to a line, so one split or expanded by a shell would show as extra or
  // changed lines. $$ is the script's own pid, so the second listing shows the descriptors the
  // daemon program was given.
  std::string script =
    WriteScript("daemon.sh", "for a in \"$0\" \"$@\"; do echo \"$a\"; done > " + PathOf("args") + "\nls /proc/$$/fd > " +
                               PathOf("fds") + "\nexec sleep 30\n");
  // A descriptor the controller forgot to mark close-on-exec.
  int leaked = open("/dev/null", O_RDONLY);
  // dup2 makes a copy without the close-on-exec flag, and at a known number that can be looked for
  // in the listing.
  ASSERT_GE(dup2(leaked, 77), 0);
  // A serial port name that a shell would have expanded.
  ASSERT_EQ(ModbusDaemon_InitializeSlaveRTU(&m_Daemon, "/dev/tty*", 9600, 'N', 8, 1, 0, 0, 100, 0, script.c_str(),
                                            OnMessage, OnReady, &m_Owner),
            -2);
  ASSERT_EQ(ModbusDaemon_InitializeSlaveTCP(&m_Daemon, "127.0.0.1", 1502, 0, 0, 100, 0, script.c_str(), OnMessage,
                                            OnReady, &m_Owner),
            0);
  // The fork happens in this turn, so 77 has to be open until here. Closing it afterwards affects
  // only the test's own copy.
  ModbusDaemon_Work(&m_Daemon);
  close(77);
  close(leaked);
  ASSERT_GT(m_Daemon.childPid, 0);
  ASSERT_TRUE(Standin_WaitFor([&] { return ReadFileText("fds").size() > 0 && ReadFileText("args").size() > 0; }, 5000));
  EXPECT_EQ(ReadFileText("args"), script + "\n--slave\n--tcp\n127.0.0.1\n1502\n0\n0\n100\n0\n" +
                                    std::string(m_Daemon.socketPath) + "\n");
  // The newline in front lets a search for "\n77\n" match a whole line even when it is the first
  // one, and keeps 177 or 770 from matching.
  std::string fds = "\n" + ReadFileText("fds");
  EXPECT_EQ(fds.find("\n77\n"), std::string::npos) << fds;
}

// The whole road once: start, connect to the socket the daemon made, exchange messages, lose the
// daemon, and the next start after the first back-off.
TEST_F(ModbusDaemonTest, StartsConnectsExchangesAndRestartsAfterTheChildDies)
{
  std::string script = WriteScript("daemon.sh", "exec sleep 30\n");
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "127.0.0.1", 1502, script.c_str(), OnMessage, OnReady, &m_Owner),
            0);
  ModbusDaemon_Work(&m_Daemon);
  ASSERT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_STARTED);
  // Kept aside because childPid is reset at the death and then replaced by the next start.
  pid_t first = m_Daemon.childPid;
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Started pid=" + std::to_string(first)));

  // Until the daemon has made its socket, connecting is tried again.
  ModbusDaemon_Work(&m_Daemon);
  ASSERT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_CONNECTING);
  ModbusDaemon_Work(&m_Daemon);
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_CONNECTING);
  EXPECT_EQ(ModbusDaemon_IsReady(&m_Daemon), 0);

  // The script only sleeps, so the test plays the daemon's part and listens at the path itself.
  int listener = ListenAt(m_Daemon.socketPath);
  ASSERT_GE(listener, 0);
  ModbusDaemon_Work(&m_Daemon);
  ASSERT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_READY);
  EXPECT_EQ(ModbusDaemon_IsReady(&m_Daemon), 1);
  EXPECT_EQ(m_Owner.ready, std::vector<int32_t>{1});
  // The connection already waits in the listener's queue, which is why the daemon could become
  // READY before anyone accepted it.
  m_Peer = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(m_Peer, 0);

  ModbusDaemon_Subscription sub = {7, 3, 100, 2, 1000};
  ASSERT_EQ(ModbusDaemon_SendSubscribe(&m_Daemon, &sub), 0);
  // Two bytes of slave and function code, then address 100, count 2 and the 32-bit poll interval:
  // 1000 is 0x3E8, sent as 0, 0, 3, 0xE8.
  EXPECT_EQ(ReadPeer(), Frame(1, {7, 3, 0, 100, 0, 2, 0, 0, 0x03, 0xE8}));
  Write(Frame(4, {7, 3, 0, 100, 0, 1, 0x12, 0x34}));
  ModbusDaemon_Work(&m_Daemon);
  ASSERT_EQ(m_Owner.messages.size(), 1u);
  EXPECT_EQ(m_Owner.messages[0], (Delivered{4, {7, 3, 0, 100, 0, 1, 0x12, 0x34}}));

  // m_Peer stays open, so it is the end of the process and not a hang-up that the daemon has to
  // notice.
  kill(first, SIGKILL);
  ASSERT_TRUE(WorkUntil(MODBUSDAEMON_STATE_DEAD));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Process died unexpectedly"));
  EXPECT_TRUE(IsGone(first));
  EXPECT_EQ(m_Owner.ready, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(m_Daemon.socket, -1);
  EXPECT_EQ(m_Daemon.attemptCount, 1);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Dead. Restarting in 2000ms (attempt 1)"));
  struct stat st;
  // The file was bound by the test's listener, yet it is removed when the daemon goes down, which
  // clears the path for the next start.
  EXPECT_NE(lstat(m_Daemon.socketPath, &st), 0);

  // The back-off is noted in the task as a time to sleep until. A turn run by hand does not wait
  // for it, so the test passes through DEAD at once.
  ModbusDaemon_Work(&m_Daemon);
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_START);
  ModbusDaemon_Work(&m_Daemon);
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_STARTED);
  EXPECT_GT(m_Daemon.childPid, 0);
  EXPECT_NE(m_Daemon.childPid, first);
}

TEST_F(ModbusDaemonTest, AMissingProgramIsRetriedWithTheGrowingBackOff)
{
  // While the clock stands still, the difference taken below is exactly the back-off.
  FakeClock clock(1700000000000ull, 1000000);
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "h", 502, PathOf("missing").c_str(), OnMessage, OnReady, &m_Owner),
            0);
  std::vector<uint64_t> waits;
  for (int i = 0; i < 8; i++)
  {
    ASSERT_TRUE(WorkUntil(MODBUSDAEMON_STATE_DEAD));
    waits.push_back(m_Daemon.task->sleepUntilMS - clock.MonotonicMS());
    ModbusDaemon_Work(&m_Daemon);
    ASSERT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_START);
  }
  // The wait doubles from 2000 up to 32000; the next step would be 64000 and is held at 60000 from
  // then on.
  EXPECT_EQ(waits, (std::vector<uint64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "exited (code=1)"));
  // The child fails on its own time, so its exit may be noticed in STARTED or in CONNECTING, and
  // either message is right.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Died during startup") ||
              FilesLogged(VLOG_LEVEL_INF, "Died while connecting"));
}

// Every death of every kind leaves no zombie behind: one that exits at once, one killed while
// ready, and one that ignores SIGTERM and must be killed at the dispose.
TEST_F(ModbusDaemonTest, NoChildIsLeftUnreapedAfterAHundredDeaths)
{
  std::string quitter = WriteScript("quitter.sh", "exit 3\n");
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "h", 502, quitter.c_str(), OnMessage, OnReady, &m_Owner), 0);
  for (int i = 0; i < 100; i++)
  {
    ASSERT_TRUE(WorkUntil(MODBUSDAEMON_STATE_DEAD));
    ModbusDaemon_Work(&m_Daemon);
  }
  // Without a successful connection in between, the count of attempts runs on through all the
  // deaths.
  EXPECT_EQ(m_Daemon.attemptCount, 100);
  ModbusDaemon_Dispose(&m_Daemon);
  errno = 0;
  // With -1, waitpid asks about any child of the test process: 0 would mean one still running and
  // a pid would mean a zombie. Only -1 with ECHILD shows that none is left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // The file is created after the trap is set, so its existence tells the test that SIGTERM no
  // longer works. The loop keeps the shell alive when one of its sleeps ends.
  std::string stubborn =
    WriteScript("stubborn.sh", "trap '' TERM\n: > '" + PathOf("trapped") + "'\nwhile :; do sleep 1; done\n");
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "h", 502, stubborn.c_str(), OnMessage, OnReady, &m_Owner), 0);
  ModbusDaemon_Work(&m_Daemon);
  // Once the shell has set its trap, SIGTERM really is ignored.
  ASSERT_TRUE(Standin_WaitFor([&] { return std::filesystem::exists(PathOf("trapped")); }, 10000));
  ModbusDaemon_Dispose(&m_Daemon);
  EXPECT_EQ(m_Daemon.task, nullptr);
  EXPECT_EQ(m_Daemon.childPid, -1);
  // The shell's own "sleep" child is reparented away; what matters is that ours is reaped.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Someone else's process listening at our path is not the daemon, even when ours is alive.
TEST_F(ModbusDaemonTest, ASocketServedByAnotherUserIsNotTaken)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a listener as another user";
  // The other user must be able to create a socket here, and the sticky bit keeps the folder
  // acceptable to the daemon's start.
  ASSERT_EQ(chmod(m_Dir.c_str(), 01777), 0);
  std::string script = WriteScript("daemon.sh", "exec sleep 30\n");
  ASSERT_EQ(ModbusDaemon_InitializeTCP(&m_Daemon, "h", 502, script.c_str(), OnMessage, OnReady, &m_Owner), 0);
  // These turns take the daemon past its start before the other listener appears. A socket planted
  // earlier would meet the check for stale entries instead of the check on who serves it.
  ModbusDaemon_Work(&m_Daemon);
  ModbusDaemon_Work(&m_Daemon);
  ASSERT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_CONNECTING);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t impostor = fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0)
  {
    if (setuid(65534) != 0)
      _exit(1);
    int fd = ListenAt(m_Daemon.socketPath);
    (void)!write(ready[1], fd >= 0 ? "y" : "n", 1);
    pause();
    _exit(0);
  }
  char answer = 0;
  // Blocks until the other process reports, so the next turn is sure to find its socket listening.
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  ModbusDaemon_Work(&m_Daemon);
  // The refused connection counts as not connected yet: the daemon stays in CONNECTING, and the
  // owner is told nothing.
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_CONNECTING);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "is served by another user"));
  EXPECT_TRUE(m_Owner.ready.empty());
  kill(impostor, SIGKILL);
  // Reaped here because the children belong to the whole test program, and another test expects to
  // find none left.
  waitpid(impostor, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

/* ------------------------------------------------------------ framing */

// The same three messages cut at every byte boundary arrive whole, once each and in order.
TEST_F(ModbusDaemonTest, MessagesSplitOrMergedAnywhereAreDeliveredWholeAndInOrder)
{
  MakeReady();
  // With 3 header bytes each, the messages take 5, 13 and 3 bytes, 21 in all. The last has no
  // payload, so its header alone is a whole message.
  std::vector<Delivered> want = {{6, {0, 1}}, {4, {1, 3, 0, 10, 0, 2, 0xAB, 0xCD, 0x00, 0x01}}, {9, {}}};
  std::vector<uint8_t> stream;
  for (const Delivered& d : want)
  {
    std::vector<uint8_t> bytes = Frame(d.type, d.payload);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  // Cuts 0 and 21 leave one of the two writes empty. A cut at 7 delivers the first message in the
  // first turn and holds back two bytes of the second header until the rest arrives.
  for (size_t cut = 0; cut <= stream.size(); cut++)
  {
    SCOPED_TRACE(cut);
    m_Owner.messages.clear();
    Write(std::vector<uint8_t>(stream.begin(), stream.begin() + (long)cut));
    ModbusDaemon_Work(&m_Daemon);
    size_t before = m_Owner.messages.size();
    Write(std::vector<uint8_t>(stream.begin() + (long)cut, stream.end()));
    ModbusDaemon_Work(&m_Daemon);
    EXPECT_EQ(m_Owner.messages, want);
    EXPECT_LE(before, want.size());
    // Leftover bytes would be taken for the start of the next round's first header.
    EXPECT_EQ(m_Daemon.receiveCount, 0u);
  }
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_READY);
}

// A message longer than the buffer can never complete: the buffer is emptied and framing goes on
// with what comes next.
TEST_F(ModbusDaemonTest, AMessageLargerThanTheBufferIsDiscarded)
{
  MakeReady();
  std::vector<uint8_t> huge = {4, 0xFF, 0xFF};
  // The header announces 0xFFFF payload bytes, and the filler brings the whole to exactly the size
  // of the receive buffer, so it is full while the message is still incomplete.
  huge.resize(ModbusDaemon_ReceiveSize, 0x55);
  Write(huge);
  ModbusDaemon_Work(&m_Daemon);
  EXPECT_TRUE(m_Owner.messages.empty());
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_DBG, "Receive buffer full"));
  EXPECT_EQ(m_Daemon.receiveCount, 0u);
  Write(Frame(6, {3, 1}));
  ModbusDaemon_Work(&m_Daemon);
  EXPECT_EQ(m_Owner.messages, (std::vector<Delivered>{{6, {3, 1}}}));
}

TEST_F(ModbusDaemonTest, TheDaemonClosingItsSocketMakesItDeadAndStopsTheChild)
{
  MakeReady();
  // Copied first, since the record's childPid is -1 after the turn. Here the child is alive when
  // the socket closes, so the daemon has to stop and reap it within that same turn.
  pid_t child = m_Daemon.childPid;
  close(m_Peer);
  m_Peer = -1;
  ModbusDaemon_Work(&m_Daemon);
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_DEAD);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "Daemon closed socket"));
  EXPECT_EQ(m_Owner.ready, std::vector<int32_t>{0});
  EXPECT_TRUE(IsGone(child));
  EXPECT_EQ(m_Daemon.childPid, -1);
}

/* ------------------------------------------------------------ sending and reading */

TEST_F(ModbusDaemonTest, EachSendPutsItsBigEndianMessageOnTheSocket)
{
  MakeReady();
  // The bytes of these numbers all differ, so a swapped or misplaced one shows up. The unsubscribe
  // below takes the same range but leaves out the poll interval: 6 payload bytes instead of 10.
  ModbusDaemon_Subscription range = {0x11, 4, 0x0102, 0x0304, 0x05060708};
  ASSERT_EQ(ModbusDaemon_SendSubscribe(&m_Daemon, &range), 0);
  EXPECT_EQ(ReadPeer(), Frame(1, {0x11, 4, 1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(ModbusDaemon_SendUnsubscribe(&m_Daemon, &range), 0);
  EXPECT_EQ(ReadPeer(), Frame(2, {0x11, 4, 1, 2, 3, 4}));

  ModbusDaemon_Write write = {};
  write.slaveId = 2;
  write.functionCode = 16;
  // With a count of 2 this covers 0xFFFE and 0xFFFF, the last addresses that 16 bits can hold.
  write.startAddress = 0xFFFE;
  write.count = 2;
  write.values[0] = 0xBEEF;
  write.values[1] = 0x0001;
  ASSERT_EQ(ModbusDaemon_SendWrite(&m_Daemon, &write), 0);
  EXPECT_EQ(ReadPeer(), Frame(3, {2, 16, 0xFF, 0xFE, 0, 2, 0xBE, 0xEF, 0, 1}));

  ModbusDaemon_SetRegister set = {};
  set.functionCode = 3;
  set.startAddress = 40;
  set.count = 1;
  set.values[0] = 0x8000;
  ASSERT_EQ(ModbusDaemon_SendSetRegister(&m_Daemon, &set), 0);
  // This message has no slave id; its payload begins with the function code.
  EXPECT_EQ(ReadPeer(), Frame(7, {3, 0, 40, 0, 1, 0x80, 0x00}));

  ModbusDaemon_Header empty = {9, 0};
  // A null payload is accepted because the header's length is 0. The header below claims 6 bytes
  // with the same null and is refused.
  ASSERT_EQ(ModbusDaemon_Send(&m_Daemon, &empty, nullptr), 0);
  EXPECT_EQ(ReadPeer(), Frame(9, {}));

  // Malformed messages never reach the stream, where they would shift every later message.
  ModbusDaemon_Header lying = {3, 6};
  EXPECT_EQ(ModbusDaemon_Send(&m_Daemon, &lying, nullptr), -4);
  write.count = ModbusDaemon_MaxValues + 1;
  EXPECT_EQ(ModbusDaemon_SendWrite(&m_Daemon, &write), -4);
  // Not even a header may have gone out. Being refused is also no failure of the connection, so
  // the daemon stays READY.
  EXPECT_TRUE(ReadPeer().empty());
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_READY);
}

TEST_F(ModbusDaemonTest, ASendThatFailsRestartsTheDaemonAndASendWhileNotReadyIsRefused)
{
  MakeReady();
  close(m_Peer);
  m_Peer = -1;
  ModbusDaemon_Subscription range = {1, 3, 0, 1, 1000};
  // Writing to a closed peer raises SIGPIPE by default, which would end the test program, so the
  // send has to suppress it and return -2.
  EXPECT_EQ(ModbusDaemon_SendSubscribe(&m_Daemon, &range), -2);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "send header failed"));
  EXPECT_EQ(m_Daemon.state, MODBUSDAEMON_STATE_DEAD);
  EXPECT_EQ(m_Owner.ready, std::vector<int32_t>{0});
  // The failed send has already made the daemon DEAD without another turn, so the same call now
  // gives -1, the answer for not being ready.
  EXPECT_EQ(ModbusDaemon_SendSubscribe(&m_Daemon, &range), -1);
}

TEST_F(ModbusDaemonTest, DaemonPayloadsAreReadAndShortOnesRefused)
{
  auto frame = [](uint8_t type, std::vector<uint8_t> payload) { return Frame(type, payload); };
  std::vector<uint8_t> value = frame(4, {9, 3, 0x01, 0x00, 0, 2, 0x12, 0x34, 0xFF, 0xFF});
  ModbusDaemon_Values values;
  ASSERT_EQ(ModbusDaemon_ParseValues(value.data(), value.data() + 3, &values), 0);
  EXPECT_EQ(values.slaveId, 9);
  EXPECT_EQ(values.functionCode, 3);
  EXPECT_EQ(values.startAddress, 0x100);
  EXPECT_EQ(values.count, 2);
  EXPECT_EQ(ModbusDaemon_ValueAt(&values, 0), 0x1234);
  EXPECT_EQ(ModbusDaemon_ValueAt(&values, 1), 0xFFFF);

  std::vector<uint8_t> slaveWrite = frame(8, {1, 0, 5, 0, 1, 0, 1});
  // Type 8 carries no slave id, so its function code is the first payload byte and slaveId is
  // reported as 0.
  ASSERT_EQ(ModbusDaemon_ParseValues(slaveWrite.data(), slaveWrite.data() + 3, &values), 0);
  EXPECT_EQ(values.slaveId, 0);
  EXPECT_EQ(values.functionCode, 1);
  EXPECT_EQ(values.startAddress, 5);
  EXPECT_EQ(ModbusDaemon_ValueAt(&values, 0), 1);

  std::vector<uint8_t> error = frame(5, {9, 3, 0, 7, 0xFF, 0xFF, 0xFF, 0xFE});
  ModbusDaemon_Error failure;
  ASSERT_EQ(ModbusDaemon_ParseError(error.data(), error.data() + 3, &failure), 0);
  EXPECT_EQ(failure.address, 7);
  // The code is a signed 32-bit number: 0xFFFFFFFE reads as -2.
  EXPECT_EQ(failure.code, -2);
  std::vector<uint8_t> timeout = frame(5, {9, 3, 0, 7, 0, 0, 0, 145});
  ASSERT_EQ(ModbusDaemon_ParseError(timeout.data(), timeout.data() + 3, &failure), 0);
  EXPECT_EQ(failure.code, ModbusDaemon_ErrorTimeout);

  // Lengths that promise more than they carry (the buffer holds the promised bytes, as in the
  // receive buffer, but the header's length is what is believed).
  struct
  {
    std::vector<uint8_t> frame;
  } shortOnes[] = {
    {frame(4, {9, 3, 0, 1, 0, 3, 0, 1, 0, 2})}, // three values announced, two sent
    {frame(4, {9, 3, 0, 1})},
    {frame(8, {3, 0, 1, 0})},
    {frame(5, {9, 3, 0, 7, 0, 0, 0})},
    {frame(6, {0})},
  };
  // The first case needs 6 fixed bytes and 3 values of 2 bytes, 12 in all, but has 10. The others
  // end within their fixed part: 4 of 6 bytes, 4 of 5, 7 of 8 and 1 of 2.
  for (const auto& c : shortOnes)
  {
    ModbusDaemon_Status status;
    // The frame's type byte picks the parser; types 4 and 8 share one.
    int32_t rc = c.frame[0] == 5   ? ModbusDaemon_ParseError(c.frame.data(), c.frame.data() + 3, &failure)
                 : c.frame[0] == 6 ? ModbusDaemon_ParseStatus(c.frame.data(), c.frame.data() + 3, &status)
                                   : ModbusDaemon_ParseValues(c.frame.data(), c.frame.data() + 3, &values);
    EXPECT_EQ(rc, -1);
  }
  // After a refused parse a value reads as 0, not as the 1 left by the last accepted message.
  EXPECT_EQ(ModbusDaemon_ValueAt(&values, 0), 0);
}

} // namespace
