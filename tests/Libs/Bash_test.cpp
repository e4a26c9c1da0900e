// The remote shell against real child processes: commands run through /bin/sh, and "run" requests
// cross two real wCom stacks (the controller's and a client's, each with its own key) over an
// encrypted session whose key exchange the client signed, or left unsigned.
#include "Libs/Bash.h"

#include "Libs/FilesLogCapture.h"
#include "Libs/Rights.h"
#include "Libs/SystemTime.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"
#include "Libs/wCom/ComValueMakers.h"
#include "Libs/WAllocator.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corestacks;

namespace
{

const char s_Nil[] = "00000000-0000-0000-0000-000000000000";

std::string& RightsText()
{
  static std::string text;
  return text;
}

const char* ConfiguredRights(void)
{
  return RightsText().c_str();
}

// Only the controller's key is at hand: the client sends its key exchange unsigned.
ComPrivateKey* OwnControllerKeyOnly(const char* id)
{
  TestKey* key = KnownKey(0);
  return key != nullptr && strcmp(id, key->id.text) == 0 ? &key->priv : nullptr;
}

std::string RunText(const char* command)
{
  char* output = Bash_Run(command);
  std::string text = output != nullptr ? output : "<none>";
  WAllocator_Free(output);
  return text;
}

bool Exists(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Waits (in real time) for a process that was a child of ours, or became one as an orphan, to end.
bool Reaped(pid_t pid, int timeoutMS)
{
  return Standin_WaitFor(
      [pid] {
        int status = 0;
        pid_t rc = waitpid(pid, &status, WNOHANG);
        return rc == pid || (rc < 0 && errno == ECHILD && kill(pid, 0) != 0);
      },
      timeoutMS, 5);
}

} // namespace

/* ------------------------------------------------------------ commands run directly */

class BashRunTest : public TempDirTest
{
protected:
  void TearDown() override
  {
    g_Bash_TimeLimitMS = 5000;
    g_Bash_OutputLimit = 64u * 1024;
    TempDirTest::TearDown();
  }
};

TEST_F(BashRunTest, CollectsStandardOutputOnly)
{
  std::string fiveThousand(5000, 'a');
  struct
  {
    const char* command;
    std::string want;
  } cases[] = {
      {"echo hi", "hi\n"},
      {"head -c 5000 /dev/zero | tr '\\0' a", fiveThousand},
      {"echo only-on-stderr >&2", ""},
      {"echo partial; exit 3", "partial\n"},
      {"printf 'a\\nb\\n'; printf c", "a\nb\nc"},
      // The shell's input is /dev/null, never the controller's terminal or a socket.
      {"cat; readlink /proc/self/fd/0", "/dev/null\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RunText(c.command), c.want) << c.command;

  // A descriptor of the controller's that is not close-on-exec stays out of the command all the same.
  int fd = open(PathOf("held").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 3);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo closed";
  EXPECT_EQ(RunText(probe.c_str()), "closed\n");
  close(fd);
}

TEST_F(BashRunTest, BoundsTimeAndOutput)
{
  g_Bash_OutputLimit = 3000;
  std::string text = RunText("head -c 200000 /dev/zero | tr '\\0' b; echo done > finished");
  // The command is not held up by what is dropped: it runs to its end.
  EXPECT_EQ(text, std::string(3000, 'b'));
  EXPECT_TRUE(Exists(PathOf("finished")));

  g_Bash_TimeLimitMS = 200;
  uint64_t start = SystemMonotonicMS();
  text = RunText("echo started; sleep 30; echo never");
  EXPECT_EQ(text, "started\n");
  EXPECT_LT(SystemMonotonicMS() - start, 3000u);

  EXPECT_EQ(RunText("exit 0"), "");
  EXPECT_EQ(Bash_Run(nullptr), nullptr);
}

TEST_F(BashRunTest, ShellThatCannotBeExecutedGivesEmptyOutput)
{
  const char* saved = g_Bash_Shell;
  g_Bash_Shell = "/nonexistent/sh";
  // The fork succeeds and the exec fails: the child ends at once with nothing written.
  EXPECT_EQ(RunText("echo hi"), "");
  g_Bash_Shell = saved;
}

/* ------------------------------------------------------------ the session */

class BashSessionTest : public TempDirTest
{
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(MakeKey(&s_Controller));
    ASSERT_TRUE(MakeKey(&s_Client));
  }
  static void TearDownTestSuite()
  {
    DisposeKey(&s_Controller);
    DisposeKey(&s_Client);
  }

  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    ASSERT_TRUE(stacks.Start(&s_Controller, &s_Client));
    now = SystemMonotonicMS();
    OwnRights("LRWCD");
    savedRights = g_Rights_Source;
    g_Rights_Source = ConfiguredRights;
    ASSERT_EQ(Bash_Init(), 0);
    ASSERT_NE(g_Bash, nullptr);
    ASSERT_NE(g_Bash->session, nullptr);
  }

  void TearDown() override
  {
    Bash_Dispose();
    stacks.Stop();
    g_Rights_Source = savedRights;
    RightsText().clear();
    g_Bash_TimeLimitMS = 5000;
    g_Bash_OutputLimit = 64u * 1024;
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }

  static void OwnRights(const char* letters)
  {
    RightsText() = std::string(s_Client.id.text) + "#" + letters + ";";
  }

  // Passes of both stacks on the real clock (the commands are real processes) until done says so
  // or the time is up.
  bool RunUntil(const std::function<bool()>& done, int timeoutMS)
  {
    uint64_t end = SystemMonotonicMS() + (uint64_t)timeoutMS;
    while (!done())
    {
      uint64_t real = SystemMonotonicMS();
      if (real >= end)
        return false;
      now = real > now ? real : now + 1;
      stacks.Step(now);
      usleep(1000);
    }
    return true;
  }

  void RunFor(int ms)
  {
    RunUntil([] { return false; }, ms);
  }

  // A client session to the shell; encrypted unless told (the exchange signed unless told).
  wComSession* Connect(bool encrypted = true, bool signedExchange = true)
  {
    if (!signedExchange)
      g_wComSession_KeyStore.own = OwnControllerKeyOnly;
    ComValue core = Str("Core"), channel = Str("BASH");
    wComSession* session = nullptr;
    if (wComDevice_CreateSession(stacks.client.device, nullptr, &core, &channel, &stacks.controllerID, &session) != 0)
      return nullptr;
    if (encrypted)
    {
      // On the real clock, as the commands run: the stacks' own Connect steps a clock of its own.
      if (wComSession_Encrypt(session) != 0)
        return nullptr;
      RunUntil([session] { return session->encryptedChild != nullptr; }, 5000);
      if (session->encryptedChild == nullptr)
        return nullptr;
    }
    g_wComSession_KeyStore.own = StoreOwn;
    return session;
  }

  // Sends a request; its answer fills in as the stacks run.
  Answer* Send(wComSession* session, const char* method, json_t* body)
  {
    stacks.answers.emplace_back();
    Answer* answer = &stacks.answers.back();
    ComMessage* message = nullptr;
    int32_t rc = wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, method, body, &message);
    json_decref(body);
    if (rc != 0)
      return answer;
    if (wComSession_SendMessage(session, message, 2000, 1, AnswerCallback, answer) != 0)
      wComSession_DestroyMessage(session, message);
    return answer;
  }

  Answer* Ask(wComSession* session, const char* method, json_t* body, int timeoutMS = 2500)
  {
    Answer* answer = Send(session, method, body);
    RunUntil([answer] { return answer->responses > 0; }, timeoutMS);
    return answer;
  }

  Answer* AskRun(wComSession* session, const std::string& command)
  {
    return Ask(session, "run", json_pack("{s:s}", "cmd", command.c_str()));
  }

  static std::string Member(const json_t* json, const char* name)
  {
    const json_t* value = json_object_get(json, name);
    return json_is_string(value) ? std::string(json_string_value(value), json_string_length(value)) : "<none>";
  }

  static TestKey s_Controller, s_Client;
  Stacks stacks;
  uint64_t now = 0;
  Rights_SourceFn savedRights = nullptr;
};

TestKey BashSessionTest::s_Controller;
TestKey BashSessionTest::s_Client;

TEST_F(BashSessionTest, RunAnswersAuthorisedSignerUnderItsKey)
{
  wComSession* client = Connect();
  ASSERT_NE(client, nullptr);
  Answer* answer = AskRun(client, "echo hi");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_TRUE(answer->aesDecrypted);
  EXPECT_EQ(answer->Code(), 0);
  EXPECT_EQ(JSONText(answer->Data()), "{\"output\":\"hi\\n\",\"status\":\"ok\"}");
  // The answer left under the session's key: no frame of the controller's shows the output.
  int responses = 0;
  for (const WireFrame& frame : stacks.wire)
  {
    if (frame.header.type != ComMessage_Type_Response)
      continue;
    std::string body(frame.body.begin(), frame.body.end());
    if (frame.header.cryptography.AES_Encrypted)
      responses++;
    EXPECT_EQ(body.find("output"), std::string::npos);
  }
  EXPECT_GE(responses, 1);
  // Who ran what is on record.
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, std::string(s_Client.id.text) + ": echo hi"));

  // Bytes that are no UTF-8 become "?" and the rest of the output stays.
  answer = AskRun(client, "printf 'a\\377b\\n'");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(answer->Code(), 0);
  EXPECT_EQ(Member(answer->Data(), "output"), "a?b\n");
  answer = AskRun(client, "printf 'a\\000b'");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(Member(answer->Data(), "output"), "a?b");
}

TEST_F(BashSessionTest, MethodsAndBadRequests)
{
  wComSession* client = Connect();
  ASSERT_NE(client, nullptr);
  struct
  {
    const char* method;
    json_t* body;
    int64_t code;
    const char* data;
  } cases[] = {
      {"status", json_object(), 1, "{\"status\":\"ok\"}"},
      {"run", json_object(), 1, "{\"error\":\"Missing 'cmd' parameter\"}"},
      {"run", json_pack("{s:i}", "cmd", 5), 1, "{\"error\":\"Missing 'cmd' parameter\"}"},
  };
  for (auto& c : cases)
  {
    Answer* answer = Ask(client, c.method, c.body);
    ASSERT_EQ(answer->responses, 1) << c.method;
    EXPECT_EQ(answer->Code(), c.code) << c.method;
    EXPECT_EQ(JSONText(answer->Data()), c.data) << c.method;
  }
  EXPECT_FALSE(Exists(PathOf("ran")));
  // Any other method gets no answer at all.
  Answer* answer = Send(client, "nonsense", json_object());
  RunFor(500);
  EXPECT_EQ(answer->responses, 0);
}

TEST_F(BashSessionTest, OnlyASignerWithAllFiveRightsOfItsOwnRuns)
{
  std::string own = s_Client.id.text;
  uuid other;
  uuid_Generate(&other);
  struct
  {
    const char* name;
    std::string rights;
    bool signedExchange;
    bool runs;
  } cases[] = {
      {"own entry", own + "#LRWCD;", true, true},
      {"own entry with a kind prefix", "U-" + own + "#LRWCD;", true, true},
      {"own entry beside the wildcard", std::string(s_Nil) + "#LRWCD;" + own + "#LRWCD;", true, true},
      {"the default wildcard alone", std::string(s_Nil) + "#LRWCD;", true, false},
      {"own entry short of D", own + "#LRWCX;", true, false},
      {"own entry short of L", own + "#-RWCD;", true, false},
      {"wildcard denies what its own entry grants", own + "#LRWCD;" + s_Nil + "#LRXCD;", true, false},
      {"another user's entry", std::string(other.text) + "#LRWCD;", true, false},
      {"no rights at all", "", true, false},
      // Its messages still name it as their source; only a signature counts.
      {"unsigned exchange, own entry", own + "#LRWCD;", false, false},
  };
  int n = 0;
  for (const auto& c : cases)
  {
    RightsText() = c.rights;
    wComSession* client = Connect(true, c.signedExchange);
    ASSERT_NE(client, nullptr) << c.name;
    std::string marker = "ran" + std::to_string(n++);
    Answer* answer = AskRun(client, "touch " + PathOf(marker));
    ASSERT_EQ(answer->responses, 1) << c.name;
    EXPECT_EQ(answer->Code(), c.runs ? 0 : 1) << c.name;
    EXPECT_EQ(Exists(PathOf(marker)), c.runs) << c.name;
    if (!c.runs)
    {
      EXPECT_EQ(JSONText(answer->Data()), "{\"error\":\"Sender may not run commands\"}") << c.name;
    }
  }
}

TEST_F(BashSessionTest, PlainRequestIsRefused)
{
  wComSession* client = Connect(false);
  ASSERT_NE(client, nullptr);
  for (const char* method : {"run", "status"})
  {
    Answer* answer = Ask(client, method, json_pack("{s:s}", "cmd", ("touch " + PathOf("ran")).c_str()));
    ASSERT_EQ(answer->responses, 1) << method;
    EXPECT_FALSE(answer->aesDecrypted);
    EXPECT_EQ(answer->Code(), -1) << method;
    EXPECT_EQ(answer->Data(), nullptr) << method;
  }
  EXPECT_FALSE(Exists(PathOf("ran")));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, "Bash: Received message not decrypted!"));
}

TEST_F(BashSessionTest, WorkerServesOthersWhileCommandRuns)
{
  wComSession* client = Connect();
  ASSERT_NE(client, nullptr);
  Answer* run = Send(client, "run", json_pack("{s:s}", "cmd", "sleep 1; echo done"));
  // Started, and still running.
  ASSERT_TRUE(RunUntil([] { return g_Bash->job != nullptr; }, 2000));
  Answer* status = Ask(client, "status", json_object());
  EXPECT_EQ(status->responses, 1);
  EXPECT_EQ(status->Code(), 1);
  Answer* second = AskRun(client, "touch " + PathOf("second"));
  EXPECT_EQ(second->responses, 1);
  EXPECT_EQ(JSONText(second->Data()), "{\"error\":\"Another command is still running\"}");
  EXPECT_EQ(run->responses, 0);

  ASSERT_TRUE(RunUntil([run] { return run->responses > 0; }, 3000));
  EXPECT_EQ(run->Code(), 0);
  EXPECT_EQ(Member(run->Data(), "output"), "done\n");
  EXPECT_FALSE(Exists(PathOf("second")));
  EXPECT_EQ(g_Bash->job, nullptr);
}

TEST_F(BashSessionTest, LongCommandIsEndedWithItsWholeGroup)
{
  // What the shell leaves behind comes to us when the shell dies, so its end can be seen.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    GTEST_SKIP() << "this system cannot make the test a subreaper (user-mode emulation cannot), so the "
                    "shell's orphans could not be watched";
  g_Bash_TimeLimitMS = 300;
  wComSession* client = Connect();
  ASSERT_NE(client, nullptr);
  Answer* answer = AskRun(client, "echo $$; sleep 30 & echo $!; sleep 30");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(answer->Code(), 1);
  EXPECT_EQ(Member(answer->Data(), "error"), "Command ran longer than 300 ms and was ended");
  std::string output = Member(answer->Data(), "output");
  pid_t shell = 0, background = 0;
  ASSERT_EQ(sscanf(output.c_str(), "%d\n%d\n", &shell, &background), 2) << output;
  EXPECT_TRUE(Reaped(background, 2000));
  EXPECT_NE(kill(background, 0), 0);
  EXPECT_NE(kill(shell, 0), 0);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_WRN, std::string("Command of ") + s_Client.id.text + " ran longer"));
  EXPECT_EQ(g_Bash->job, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(BashSessionTest, LargeOutputIsCutAtTheBound)
{
  wComSession* client = Connect();
  ASSERT_NE(client, nullptr);
  // The whole default bound crosses the wire in one answer.
  Answer* answer = AskRun(client, "head -c 150000 /dev/urandom | od -An -tx1 | tr -d ' \\n'");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(answer->Code(), 0);
  EXPECT_EQ(Member(answer->Data(), "output").size(), g_Bash_OutputLimit);
  EXPECT_TRUE(json_is_true(json_object_get(answer->Data(), "truncated")));
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_INF, "wrote more than 65536 bytes"));

  g_Bash_OutputLimit = 1000;
  answer = AskRun(client, "head -c 1000 /dev/zero | tr '\\0' x");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(Member(answer->Data(), "output"), std::string(1000, 'x'));
  EXPECT_EQ(json_object_get(answer->Data(), "truncated"), nullptr);
}

TEST_F(BashSessionTest, InitAndDispose)
{
  EXPECT_EQ(Bash_Init(), 1);
  wComSession* client = Connect();
  ASSERT_NE(client, nullptr);
  // A command still running when the module goes is ended with its group.
  Answer* run = Send(client, "run", json_pack("{s:s}", "cmd", "echo $$ > shell; exec sleep 30"));
  ASSERT_TRUE(RunUntil([this] { return ReadFileText("shell").size() > 1; }, 3000));
  pid_t shell = atoi(ReadFileText("shell").c_str());
  Bash_Dispose();
  EXPECT_EQ(g_Bash, nullptr);
  EXPECT_NE(kill(shell, 0), 0);
  RunFor(200);
  EXPECT_EQ(run->responses, 0);

  // Without a core session the module exists without a session of its own.
  CloudClientSession* core = g_VoroCore.coreSession;
  g_VoroCore.coreSession = nullptr;
  EXPECT_EQ(Bash_Init(), 0);
  ASSERT_NE(g_Bash, nullptr);
  EXPECT_EQ(g_Bash->session, nullptr);
  Bash_Dispose();
  g_VoroCore.coreSession = core;
}
