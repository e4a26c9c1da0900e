// The real program against the stand-in cloud, both as child processes, with the stand-in acting as
// the maker's apps and their users: the core session over an encrypted session and in clear, a user
// added by "Write" and enrolled through the link the controller mails, the services session and a
// service's own session, the remote shell and the log stream.
#include "tests/support/StandinController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// A user with a rights entry of its own, made in the stand-in before the controller starts.
const char* const s_Admin = "ad000000-1111-4222-8333-444455556666";
// A service the controller registers from "apps" at start, without behaviour of its own.
const char* const s_Pump = "d1000000-2222-4333-8444-555566667777";
const char* const s_Nil = "00000000-0000-0000-0000-000000000000";
const char* const s_Network = "7e700000-3333-4444-8555-666677778888";

class ControllerSessionTest : public StandinControllerTest
{
protected:
  void SetUp() override
  {
    StandinControllerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(m_Cloud.process.Send(std::string("user new id=") + s_Admin + "\n"));
    ASSERT_TRUE(WaitForEvent("user", 10000, [](json_t* r) { return Text(r, "id") == s_Admin; }));

    // The administrator's entry is there from the start: only a signer with an entry of its own may
    // name users, so the controller's first "Write" of users needs one.
    WriteFile("controller/config.json", std::string("{\"version\": 1, \"network\": \"UUID(") + s_Network +
                                            ")\", \"rights\": \"" + s_Admin + "#LRWCD;" + s_Nil + "#LRWCD;\"}");
    mkdir(PathOf("controller/apps").c_str(), 0755);
    mkdir(PathOf(std::string("controller/apps/") + s_Pump).c_str(), 0755);
    WriteFile(std::string("controller/apps/") + s_Pump + "/config.json",
              "{\"version\": 1, \"enabled\": true, \"dynamic\": true, \"app\": {\"name\": \"Pump\", \"x\": 1}}");
    StartController();
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(WaitForEvent("controller", 20000)) << ControllerLog();
  }

  void WriteFile(const std::string& name, const std::string& text)
  {
    std::ofstream out(PathOf(name), std::ios::binary);
    out << text;
  }

  // Every test ends with a clean quit: the sessions it opened close with the rest, and the
  // sanitizer build reports what they leave behind.
  void TearDown() override
  {
    if (m_Controller.pid > 0 && !HasFailure())
    {
      EXPECT_TRUE(m_Controller.Send("q"));
      EXPECT_EQ(m_Controller.Wait(20000), 0) << ControllerLog();
    }
    StandinControllerTest::TearDown();
  }

  // The build's program itself: nothing here asks it for a software update, so it never replaces
  // its own file.
  void StartController()
  {
    ASSERT_TRUE(m_Controller.Start({VORO_CONTROLLER_PATH}, PathOf("controller"), PathOf("controller.out"),
                                   StandinEnvironment({"VORO_ENROL_URL=https://enrol.voro.test/app"})));
  }

  // Over an encrypted session and signed by the administrator's key.
  json_t* AsAdmin(const std::string& tag, const std::string& options)
  {
    return Request(tag, std::string("encrypt=1 sign=1 as=") + s_Admin + " " + options);
  }

  json_t* Config()
  {
    return json_load_file(PathOf("controller/config.json").c_str(), 0, nullptr);
  }

  bool Exists(const std::string& name)
  {
    struct stat status;
    return stat(PathOf(name).c_str(), &status) == 0;
  }


  std::string Tail(size_t count = 6000)
  {
    std::string log = ControllerLog();
    return log.size() > count ? log.substr(log.size() - count) : log;
  }
};


} // namespace

TEST_F(ControllerSessionTest, CoreSessionAnswersOverAnEncryptedSession)
{
  Held discover(Encrypted("d1", "channel=STRING(Core) method=Discover"));
  ASSERT_NE(discover.json, nullptr) << Tail();
  EXPECT_TRUE(True(discover, "aes")) << "the answer comes back under the session's key";
  ASSERT_TRUE(HasCode(discover, 0));
  EXPECT_TRUE(json_is_string(json_object_get(Data(discover), "name")));
  EXPECT_STREQ(json_string_value(json_object_get(Data(discover), "location")), "") << "no location: \"\"";

  Held hardware(Encrypted("h1", "channel=STRING(Core) method=Hardware"));
  ASSERT_NE(hardware.json, nullptr);
  ASSERT_TRUE(HasCode(hardware, 0));
  json_t* data = Data(hardware);
  EXPECT_TRUE(json_is_string(json_object_get(json_object_get(data, "hardware"), "type")));
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(data, "hardware"), "revision")), 1);
  EXPECT_TRUE(json_is_false(json_object_get(json_object_get(data, "hardware"), "pro")));
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(data, "software"), "version")), 132334);
  EXPECT_TRUE(json_is_boolean(json_object_get(json_object_get(data, "software"), "ota")));
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(data, "software"), "channel")), "stable");
  EXPECT_TRUE(json_is_boolean(json_object_get(json_object_get(data, "connection"), "cloud")));
  EXPECT_TRUE(json_is_false(json_object_get(json_object_get(data, "connection"), "wifi")));

  // "Read": the configuration and every registered service's "app" settings.
  Held read(Encrypted("r1", "channel=STRING(Core) method=Read"));
  ASSERT_NE(read.json, nullptr);
  ASSERT_TRUE(HasCode(read, 0));
  EXPECT_EQ(Text(Data(read), "rights"), std::string(s_Admin) + "#LRWCD;" + s_Nil + "#LRWCD;");
  json_t* services = json_object_get(Data(read), "services_data");
  ASSERT_TRUE(json_is_array(services));
  bool pump = false;
  for (size_t i = 0; i < json_array_size(services); ++i)
  {
    json_t* entry = json_array_get(services, i);
    if (Text(entry, "type") == s_Pump)
    {
      pump = true;
      EXPECT_EQ(json_integer_value(json_object_get(json_object_get(entry, "config"), "x")), 1);
    }
  }
  EXPECT_TRUE(pump) << "the dynamic service's settings are read with the configuration";

  // "Write": merged into the configuration, answered with the whole of it, kept in the file.
  Held write(Encrypted("w1", "channel=STRING(Core) method=Write body={\"location\":\"Boiler room\"}"));
  ASSERT_NE(write.json, nullptr);
  ASSERT_TRUE(HasCode(write, 0));
  EXPECT_EQ(Text(Data(write), "location"), "Boiler room");
  EXPECT_FALSE(Text(Data(write), "rights").empty()) << "the answer is the whole configuration";
  Held config(Config());
  ASSERT_NE(config.json, nullptr);
  EXPECT_EQ(Text(config, "location"), "Boiler room");
  Held again(Encrypted("d2", "channel=STRING(Core) method=Discover"));
  ASSERT_NE(again.json, nullptr);
  EXPECT_EQ(Text(Data(again), "location"), "Boiler room");

  Held unknown(Encrypted("u1", "channel=STRING(Core) method=Frobnicate"));
  ASSERT_NE(unknown.json, nullptr);
  EXPECT_TRUE(HasCode(unknown, -1));
  EXPECT_STREQ(json_string_value(Data(unknown)), "Unknown method");
}

TEST_F(ControllerSessionTest, ReadAndWriteInClearAreRefused)
{
  Held discover(Request("d1", "channel=STRING(Core) method=Discover"));
  ASSERT_NE(discover.json, nullptr) << Tail();
  EXPECT_TRUE(HasCode(discover, 0)) << "\"Discover\" is open";
  Held read(Request("r1", "channel=STRING(Core) method=Read"));
  ASSERT_NE(read.json, nullptr);
  EXPECT_FALSE(True(read, "aes"));
  EXPECT_TRUE(HasCode(read, -1));
  EXPECT_EQ(Data(read), nullptr) << "refused without data";
  Held write(Request("w1", "channel=STRING(Core) method=Write body={\"location\":\"Plain\"}"));
  ASSERT_NE(write.json, nullptr);
  EXPECT_TRUE(HasCode(write, -1));
  EXPECT_EQ(Data(write), nullptr);
  Held config(Config());
  EXPECT_NE(Text(config, "location"), "Plain");
}

TEST_F(ControllerSessionTest, UsersRightsAndOwnerChangeOnlyForASignerWithItsOwnEntry)
{
  // Encrypted but unsigned: the wildcard entry grants it reading and writing, not naming users.
  Held write(Encrypted("w1", "channel=STRING(Core) method=Write body={\"users\":[{\"mail\":\"eve@example.test\"}]}"));
  ASSERT_NE(write.json, nullptr) << Tail();
  EXPECT_TRUE(HasCode(write, -1));
  Held rights(Encrypted("w2", std::string("channel=STRING(Core) method=Write body={\"rights\":\"") + s_Nil +
                                  "#LRWCD;\"}"));
  ASSERT_NE(rights.json, nullptr);
  EXPECT_TRUE(HasCode(rights, -1));
  Held config(Config());
  EXPECT_EQ(json_object_get(config, "users"), nullptr);
  EXPECT_EQ(Text(config, "rights"), std::string(s_Admin) + "#LRWCD;" + s_Nil + "#LRWCD;");
  EXPECT_FALSE(WaitForEvent("mail", 4000)) << "no enrolment was started";
}

TEST_F(ControllerSessionTest, AUserAddedByWriteGetsKeysRightsAndALinkAndEnrolsWithIt)
{
  Held write(AsAdmin("w1", "channel=STRING(Core) method=Write "
                           "body={\"users\":[{\"mail\":\"carol@example.test\",\"name\":\"Carol\",\"rights\":\"LRXXX\"}]}"));
  ASSERT_NE(write.json, nullptr) << Tail();
  ASSERT_TRUE(HasCode(write, 0)) << Tail();

  // In the background: the mail with the one-time link, then the user in the configuration with an
  // id, a key pair in "certs" and a rights entry.
  auto toCarol = [](json_t* r) { return Text(r, "to").find("carol@example.test") != std::string::npos; };
  ASSERT_TRUE(WaitForEvent("mail", 20000, toCarol)) << Tail();
  std::vector<json_t*> mails = m_Cloud.Events("mail", toCarol);
  EXPECT_EQ(Text(mails[0], "subject"), "Your QVX22 device access");
  EXPECT_NE(Text(mails[0], "body").find("https://enrol.voro.test/app?enroll="), std::string::npos);
  EXPECT_TRUE(True(mails[0], "aes")) << "the mail goes through the authentication client's encrypted session";
  Free(mails);
  std::string id;
  ASSERT_TRUE(Standin_WaitFor(
      [&] {
        Held config(Config());
        json_t* user = json_array_get(json_object_get(config, "users"), 0);
        id = Text(user, "id");
        return !id.empty();
      },
      10000));
  {
    Held config(Config());
    json_t* user = json_array_get(json_object_get(config, "users"), 0);
    EXPECT_EQ(Text(user, "mail"), "carol@example.test");
    EXPECT_EQ(json_object_get(user, "rights"), nullptr) << "the letters moved into the rights string";
    EXPECT_NE(Text(config, "rights").find(id + "#LRXXX;"), std::string::npos) << Text(config, "rights");
    EXPECT_EQ(Text(config, "rights").find(s_Admin), 0u) << "the entries that were there stay";
  }
  EXPECT_TRUE(Exists("controller/certs/" + id + ".public"));
  EXPECT_TRUE(Exists("controller/certs/" + id + ".private"));

  // The enrolment app: the locked key fetched with the link's user id, unlocked with its passphrase,
  // then the signed "enroll" completes it and the controller discards the private key.
  ASSERT_TRUE(m_Cloud.process.Send("enroll tag=e1 mail=carol@example.test\n"));
  auto signStep = [](json_t* r) { return Text(r, "tag") == "e1" && Text(r, "step") == "sign"; };
  auto anyStep = [](json_t* r) { return Text(r, "tag") == "e1"; };
  ASSERT_TRUE(WaitForEvent("enroll", 45000, anyStep)) << Tail();
  std::vector<json_t*> steps = m_Cloud.Events("enroll", anyStep);
  ASSERT_TRUE(True(steps.back(), "ok")) << Text(steps.back(), "step") << ": " << Text(steps.back(), "error");
  EXPECT_TRUE(signStep(steps.back()));
  EXPECT_EQ(Text(steps.back(), "uid"), id);
  EXPECT_EQ(Text(steps.back(), "publicKeyID"), id) << "the answer holds the user's public record";
  Free(steps);
  {
    Held config(Config());
    EXPECT_TRUE(True(json_array_get(json_object_get(config, "users"), 0), "enrolled"));
  }
  EXPECT_FALSE(Exists("controller/certs/" + id + ".private"));
  EXPECT_TRUE(Exists("controller/certs/" + id + ".public"));

  // The link worked once: the locked key is gone.
  Held again(Request("k2", "channel=STRING(Core) method=enroll as=" + id + " body={\"uid\":\"" + id + "\"}"));
  ASSERT_NE(again.json, nullptr);
  EXPECT_TRUE(HasCode(again, -1));
  EXPECT_EQ(Data(again), nullptr);
}

TEST_F(ControllerSessionTest, ServicesSessionListsEnablesAndDisables)
{
  Held list(Encrypted("l1", "channel=STRING(Services) method=list"));
  ASSERT_NE(list.json, nullptr) << Tail();
  ASSERT_TRUE(HasCode(list, 0));
  json_t* pump = nullptr;
  for (size_t i = 0; i < json_array_size(Data(list)); ++i)
    if (Text(json_array_get(Data(list), i), "id") == s_Pump)
      pump = json_array_get(Data(list), i);
  ASSERT_NE(pump, nullptr) << "the dynamic service is listed";
  EXPECT_EQ(Text(pump, "name"), "Pump");
  EXPECT_EQ(Text(pump, "icon"), "@");
  EXPECT_TRUE(True(pump, "enabled"));

  std::string file = std::string("controller/apps/") + s_Pump + "/config.json";
  std::string id = std::string("body={\"id\":\"") + s_Pump + "\"}";
  Held disable(Encrypted("x1", "channel=STRING(Services) method=disable " + id));
  ASSERT_NE(disable.json, nullptr);
  ASSERT_TRUE(HasCode(disable, 0));
  EXPECT_EQ(Text(Data(disable), "id"), s_Pump);
  EXPECT_TRUE(json_is_false(json_object_get(Data(disable), "enabled")));
  {
    Held saved(json_load_file(PathOf(file).c_str(), 0, nullptr));
    EXPECT_TRUE(json_is_false(json_object_get(saved, "enabled")));
  }
  Held enable(Encrypted("x2", "channel=STRING(Services) method=enable " + id));
  ASSERT_NE(enable.json, nullptr);
  ASSERT_TRUE(HasCode(enable, 0));
  EXPECT_TRUE(json_is_true(json_object_get(Data(enable), "enabled")));
  {
    Held saved(json_load_file(PathOf(file).c_str(), 0, nullptr));
    EXPECT_TRUE(json_is_true(json_object_get(saved, "enabled")));
  }

  Held missing(Encrypted("x3", "channel=STRING(Services) method=enable body={\"id\":\"" + std::string(s_Nil) + "\"}"));
  ASSERT_NE(missing.json, nullptr);
  EXPECT_TRUE(HasCode(missing, -2));
  Held noID(Encrypted("x4", "channel=STRING(Services) method=disable"));
  ASSERT_NE(noID.json, nullptr);
  EXPECT_TRUE(HasCode(noID, -1));
  Held plain(Request("x5", "channel=STRING(Services) method=disable " + id));
  ASSERT_NE(plain.json, nullptr);
  EXPECT_TRUE(HasCode(plain, -1)) << "enabling and disabling only decrypted";
  Held plainList(Request("l2", "channel=STRING(Services) method=list"));
  ASSERT_NE(plainList.json, nullptr);
  EXPECT_TRUE(HasCode(plainList, 0)) << "listing is open";
}

TEST_F(ControllerSessionTest, AServiceSessionReadsAndWritesItsConfiguration)
{
  std::string channel = std::string("channel=UUID(") + s_Pump + ") ";
  Held read(Encrypted("c1", channel + "method=read_config"));
  ASSERT_NE(read.json, nullptr) << Tail();
  ASSERT_TRUE(HasCode(read, 0));
  EXPECT_EQ(Text(Data(read), "name"), "Pump");
  EXPECT_EQ(json_integer_value(json_object_get(Data(read), "x")), 1);

  // A dynamic service has no configure step of its own: its settings stay as the cloud left them.
  std::string file = PathOf(std::string("controller/apps/") + s_Pump + "/config.json");
  std::string before = Standin_ReadAll(file);
  Held write(Encrypted("c2", channel + "method=write_config body={\"x\":2}"));
  ASSERT_NE(write.json, nullptr);
  EXPECT_TRUE(HasCode(write, -1));
  EXPECT_EQ(Standin_ReadAll(file), before);

  Held plain(Request("c3", channel + "method=read_config"));
  ASSERT_NE(plain.json, nullptr);
  EXPECT_TRUE(HasCode(plain, -1)) << "a service's session serves decrypted requests only";

  // The controller's own service has no settings of its own yet: "{}".
  Held services(Encrypted("l1", "channel=STRING(Services) method=list"));
  ASSERT_NE(services.json, nullptr);
  std::string own;
  for (size_t i = 0; i < json_array_size(Data(services)); ++i)
    if (Text(json_array_get(Data(services), i), "name") == "VoroController")
      own = Text(json_array_get(Data(services), i), "id");
  ASSERT_FALSE(own.empty());
  Held ownRead(Encrypted("c4", "channel=UUID(" + own + ") method=read_config"));
  ASSERT_NE(ownRead.json, nullptr);
  EXPECT_TRUE(HasCode(ownRead, 0));
  EXPECT_TRUE(json_is_object(Data(ownRead)));
}

TEST_F(ControllerSessionTest, RemoteShellRunsForAnAuthorisedUserOnly)
{
  Held run(AsAdmin("b1", "channel=STRING(BASH) method=run body={\"cmd\":\"echo hi\"}"));
  ASSERT_NE(run.json, nullptr) << Tail();
  EXPECT_TRUE(HasCode(run, 0)) << json_dumps(run, 0);
  EXPECT_EQ(Text(Data(run), "status"), "ok");
  EXPECT_EQ(Text(Data(run), "output"), "hi\n");

  Held status(AsAdmin("b2", "channel=STRING(BASH) method=status"));
  ASSERT_NE(status.json, nullptr);
  EXPECT_TRUE(HasCode(status, 1));
  EXPECT_EQ(Text(Data(status), "status"), "ok");

  // Refused, and nothing run: encrypted but unsigned (the wildcard entry alone), and signed by a
  // user without an entry of its own.
  std::string marker = PathOf("controller/ran");
  std::string touch = "body={\"cmd\":\"touch " + marker + "\"}";
  Held unsigned_(Encrypted("b3", "channel=STRING(BASH) method=run " + touch));
  ASSERT_NE(unsigned_.json, nullptr);
  EXPECT_TRUE(HasCode(unsigned_, 1));
  EXPECT_TRUE(json_is_string(json_object_get(Data(unsigned_), "error")));
  const char* stranger = "5e000000-1111-4222-8333-444455556666";
  ASSERT_TRUE(m_Cloud.process.Send(std::string("user new id=") + stranger + "\n"));
  ASSERT_TRUE(WaitForEvent("user", 10000, [&](json_t* r) { return Text(r, "id") == stranger; }));
  Held other(Request("b4", std::string("encrypt=1 sign=1 as=") + stranger + " channel=STRING(BASH) method=run " + touch));
  ASSERT_NE(other.json, nullptr);
  EXPECT_TRUE(HasCode(other, 1));
  Held plain(Request("b5", std::string("sign=1 as=") + s_Admin + " channel=STRING(BASH) method=run " + touch));
  ASSERT_NE(plain.json, nullptr);
  EXPECT_TRUE(HasCode(plain, -1)) << "in clear: refused before anything else";
  EXPECT_FALSE(Exists("controller/ran"));
}

TEST_F(ControllerSessionTest, LogStreamSendsTheRingsLinesInOrderOfSequence)
{
  Held read(Encrypted("v1", "channel=STRING(VLog) method=read"));
  ASSERT_NE(read.json, nullptr) << Tail();
  ASSERT_TRUE(HasCode(read, 0));
  json_t* status = Data(read);
  EXPECT_TRUE(True(status, "streaming"));
  int64_t first = Int(status, "first");
  int64_t next = Int(status, "next");
  EXPECT_EQ(Int(status, "count"), next - first);
  ASSERT_GE(next - first, 10) << "the start-up has logged";

  // The lines come as messages on the requester's encrypted session, each with its number.
  auto line = [](json_t* r) {
    return Text(r, "channel") == "STRING(VLog)" && Text(r, "method") == "line";
  };
  ASSERT_TRUE(WaitForEvent("message", 20000, line, 10)) << Tail();
  std::vector<json_t*> lines = m_Cloud.Events("message", line);
  std::set<int64_t> seen;
  for (json_t* record : lines)
  {
    EXPECT_TRUE(True(record, "aes"));
    json_t* body = json_object_get(record, "json");
    int64_t seq = Int(body, "seq");
    EXPECT_TRUE(seen.insert(seq).second) << "line " << seq << " came twice";
    EXPECT_GE(seq, first);
    EXPECT_GE(Int(body, "level"), 0);
    EXPECT_LE(Int(body, "level"), 5);
    EXPECT_FALSE(Text(body, "line").empty());
  }
  Free(lines);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(*seen.begin(), first) << "the oldest line held comes first";

  Held stop(Encrypted("v2", "channel=STRING(VLog) method=stop"));
  ASSERT_NE(stop.json, nullptr);
  ASSERT_TRUE(HasCode(stop, 0));
  EXPECT_FALSE(True(Data(stop), "streaming"));
  Held state(Encrypted("v3", "channel=STRING(VLog) method=status"));
  ASSERT_NE(state.json, nullptr);
  EXPECT_TRUE(HasCode(state, 0));
  EXPECT_FALSE(True(Data(state), "streaming"));
  Held clear(Encrypted("v4", "channel=STRING(VLog) method=clear"));
  ASSERT_NE(clear.json, nullptr);
  EXPECT_TRUE(HasCode(clear, 0));
  EXPECT_EQ(Int(Data(clear), "first"), Int(Data(clear), "next"));
  Held unknown(Encrypted("v5", "channel=STRING(VLog) method=rewind"));
  ASSERT_NE(unknown.json, nullptr);
  EXPECT_TRUE(HasCode(unknown, -1));
  Held plain(Request("v6", "channel=STRING(VLog) method=status"));
  ASSERT_NE(plain.json, nullptr);
  EXPECT_TRUE(HasCode(plain, -1)) << "the stream serves decrypted requests only";
}

// The resident memory peak of a process in KiB, 0 when it cannot be read.
static int64_t PeakResidentKiB(pid_t pid)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoll(line.substr(6));
  return 0;
}

TEST_F(ControllerSessionTest, AKnownSenderIsServedWhileACrowdOfStrangersAsksInClear)
{
  Held first(Encrypted("k0", "channel=STRING(Core) method=Discover"));
  ASSERT_NE(first.json, nullptr) << Tail();
  ASSERT_TRUE(HasCode(first, 0));
  int64_t before = PeakResidentKiB(m_Controller.pid);

  ASSERT_TRUE(m_Cloud.process.Send("flood tag=crowd count=1500 over=3000\n"));
  // One request after the other over the encrypted session while the crowd asks: each is answered.
  // The figures go to the test's log; the bound is loose, for a loaded machine and a sanitizer build.
  std::vector<int64_t> delays;
  for (int i = 1; i <= 8; i++)
  {
    std::string tag = "k" + std::to_string(i);
    auto control = [&](json_t* r) { return Text(r, "line").find("request tag=" + tag + " ") == 0; };
    Held reply(Encrypted(tag, "channel=STRING(Core) method=Discover timeout=20000"));
    ASSERT_NE(reply.json, nullptr) << tag;
    EXPECT_TRUE(HasCode(reply, 0)) << tag << ": " << Text(reply, "error");
    std::vector<json_t*> sent = m_Cloud.Events("control", control);
    ASSERT_FALSE(sent.empty());
    delays.push_back(Int(reply, "t") - Int(sent.back(), "t"));
    Free(sent);
    EXPECT_LT(delays.back(), 15000) << tag;
  }
  ASSERT_TRUE(WaitForEvent("flood", 60000)) << Tail();
  std::vector<json_t*> flood = Events("flood");
  ASSERT_EQ(flood.size(), 1u);
  EXPECT_EQ(Int(flood[0], "sent"), 1500);
  EXPECT_GT(Int(flood[0], "answered"), 0) << "the crowd is served as far as the queue's share allows";
  int64_t peak = PeakResidentKiB(m_Controller.pid);
  std::string figures = "crowd answered " + std::to_string(Int(flood[0], "answered")) + " of 1500 (" +
                        std::to_string(Int(flood[0], "within10s")) + " within 10 s, median " +
                        std::to_string(Int(flood[0], "medianMS")) + " ms); known sender's delays ms:";
  for (int64_t delay : delays)
    figures += " " + std::to_string(delay);
  figures += "; resident peak " + std::to_string(before) + " KiB before, " + std::to_string(peak) + " KiB after";
  printf("%s\n", figures.c_str());
  RecordProperty("figures", figures);
  Free(flood);
  // Bounded: the crowd leaves no lasting growth the size of its requests (the sanitizer build's
  // quarantine is within this).
  EXPECT_LT(peak - before, 300 * 1024);
}

TEST_F(ControllerSessionTest, LargeEncryptedRequestsArriveWholeWhileACrowdAsksInClear)
{
  // A body of some 3 KB travels in segments, which arrive in clear one by one: the share of the
  // queue kept from the crowd must not hold back their answers.
  std::string location(3000, 'x');
  ASSERT_TRUE(m_Cloud.process.Send("flood tag=crowd count=3000 over=20000\n"));
  for (int i = 0; i < 12; i++)
  {
    std::string tag = "big" + std::to_string(i);
    location[0] = (char)('a' + i);
    Held write(Encrypted(tag, "channel=STRING(Core) method=Write timeout=30000 body={\"location\":\"" + location + "\"}"));
    ASSERT_NE(write.json, nullptr) << tag << Tail();
    EXPECT_TRUE(HasCode(write, 0)) << tag << ": " << Text(write, "error");
  }
  EXPECT_EQ(ControllerLog().find("wComSession_DecryptMessage"), std::string::npos);
}
