// The software update's front end: image hashes, installing an image over the program file, the
// task that lists the channel on a loopback HTTPS server while the pinned version differs from the
// running one, and the session's requests.
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Rights.h"

#include "OTAFixture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Turns pairs of hex digits into bytes, "0aff" giving 0x0a, 0xff. An odd last digit is dropped and
// a non-hex pair becomes 0 without an error, so it suits only text already known to be well
// formed.
std::vector<uint8_t> HexBytes(const std::string& hex)
{
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

// What the backend was asked to start.
struct Started
{
  // FakeStart copies the address and the digest in here, so they can still be compared after the
  // caller's buffers are gone.
  std::string url;
  std::vector<uint8_t> md5;
};
// Shared by the whole program, so OTATaskTest::SetUp empties it before each test that uses the
// fake backend.
std::vector<Started> s_Started;
// What FakeStart returns next. Anything but 0 plays a backend that could not start, which
// OTA_Start turns into -4.
int32_t s_StartResult = 0;

// Stands in for the backend's Start, so no download happens. The call is recorded even when it is
// made to fail, which is why tests clear s_Started between a failed start and the one they count.
int32_t FakeStart(const char* url, const uint8_t md5[16])
{
  s_Started.push_back({url, std::vector<uint8_t>(md5, md5 + 16)});
  return s_StartResult;
}

} // namespace

// The rows cover both letter cases, lengths one off on either side, a bad digit at the end and one
// in the middle, and no text at all.
TEST(OTAHash, OnlyThirtyTwoHexDigitsThatAreNotAllZero)
{
  struct
  {
    const char* text;
    int32_t want;
  } cases[] = {
    {"0123456789abcdef0123456789ABCDEF", 1},
    {"00000000000000000000000000000001", 1},
    {"00000000000000000000000000000000", 0}, // "no check" to the HTTP client: never an image hash
    {"0123456789abcdef0123456789abcde", 0},  // 31
    {"0123456789abcdef0123456789abcdef0", 0}, // 33
    {"0123456789abcdef0123456789abcdeg", 0},
    {"0123456789abcdef 123456789abcdef", 0},
    {"", 0},
    {nullptr, 0},
  };
  for (const auto& c : cases)
  {
    uint8_t md5[16];
    // The pattern makes a write on refusal visible. With the text ending in "g", a parser decoding
    // straight into the output would already have put 0x01 in the first byte before meeting the
    // bad digit.
    memset(md5, 0xEE, sizeof md5);
    EXPECT_EQ(OTA_ParseHash(c.text, md5), c.want) << (c.text != nullptr ? c.text : "(null)");
    if (c.want == 1)
      EXPECT_EQ(std::vector<uint8_t>(md5, md5 + 16), HexBytes(c.text)) << c.text;
    else
      EXPECT_EQ(md5[0], 0xEE) << "untouched on refusal";
  }
}

/* ------------------------------------------------------------ install */

class OTAInstallTest : public TempDirTest
{
protected:
  // Lays out an old program and a downloaded image in one directory. They differ in length and
  // content, so a partly overwritten program would match neither.
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
    m_Old = std::string(70000, 'o');
    m_New = std::string(150000, '\0');
    // i * 7 alone repeats every 256 bytes; i / 300 shifts the pattern as it goes. Byte 0 is 0 and
    // byte 4096 is 13 (28672 is a multiple of 256, plus 4096 / 300), so a repeated or misplaced
    // block shows up in the comparison.
    for (size_t i = 0; i < m_New.size(); i++)
      m_New[i] = (char)(i * 7 + i / 300);
    WriteFileText("VoroController", m_Old);
    chmod(PathOf("VoroController").c_str(), 0750);
    WriteFileText("software.bin", m_New);
  }
  void TearDown() override
  {
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  // The caller gives the digest to check against and must pass 16 bytes, since only the pointer is
  // handed on.
  int32_t Install(const std::vector<uint8_t>& md5)
  {
    return OTA_InstallImage(PathOf("software.bin").c_str(), PathOf("VoroController").c_str(), md5.data());
  }
  // Uses lstat, so a symbolic link is reported as itself and not as its target. A missing file
  // gives 0, which also differs from an earlier number, so the contents have to be compared as
  // well.
  ino_t Inode(const std::string& name)
  {
    struct stat status;
    return lstat(PathOf(name).c_str(), &status) == 0 ? status.st_ino : 0;
  }
  // With lstat a dangling link counts as existing, so a leftover link is noticed too.
  bool Exists(const std::string& name)
  {
    struct stat status;
    return lstat(PathOf(name).c_str(), &status) == 0;
  }

  std::string m_Old;
  std::string m_New;
};

TEST_F(OTAInstallTest, ReplacesTheProgramByRenameKeepingItsPermissionBits)
{
  ino_t before = Inode("VoroController");
  // The running program still has its image open: it must go on reading the old bytes.
  int running = open(PathOf("VoroController").c_str(), O_RDONLY);
  ASSERT_GE(running, 0);
  // This umask takes the group bits from newly created files: one created with 0750 would end up
  // 0700. Finding 0750 afterwards means the mode was set explicitly.
  umask(0077);
  ASSERT_EQ(Install(OTAFixture_Md5(m_New)), 0);
  umask(0022);

  EXPECT_EQ(ReadFileText("VoroController"), m_New);
  // The open descriptor keeps the old inode in use, so its number cannot be given to the new file
  // and a different number really means a different file.
  EXPECT_NE(Inode("VoroController"), before) << "a new file renamed into place, not the old one rewritten";
  struct stat status;
  ASSERT_EQ(stat(PathOf("VoroController").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u) << "the old mode, whatever the umask";
  EXPECT_FALSE(Exists("VoroController.new"));
  char first = 0;
  // The old image starts with 'o' and the new one with a zero byte, so one byte tells which of
  // them the descriptor still reads.
  EXPECT_EQ(pread(running, &first, 1, 0), 1);
  EXPECT_EQ(first, 'o');
  close(running);
}

// Three refusals run one after another and the program is compared once at the end, so a change
// made by any of them would be seen.
TEST_F(OTAInstallTest, AWrongHashOrAMissingImageLeavesTheProgramUntouched)
{
  ino_t before = Inode("VoroController");
  std::vector<uint8_t> wrong = OTAFixture_Md5(m_New);
  // Flips one bit in the last byte, so the first 15 still match and a comparison that stops short
  // would accept the image.
  wrong[15] ^= 1;
  EXPECT_EQ(Install(wrong), -7);
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "MD5 mismatch"));
  EXPECT_EQ(Install(std::vector<uint8_t>(16, 0)), -1) << "an unchecked image is never installed";
  EXPECT_EQ(OTA_InstallImage(PathOf("missing.bin").c_str(), PathOf("VoroController").c_str(),
                             OTAFixture_Md5(m_New).data()),
            -2);
  EXPECT_EQ(ReadFileText("VoroController"), m_Old);
  // An unchanged inode also rules out a replacement by a file with the same contents.
  EXPECT_EQ(Inode("VoroController"), before);
  EXPECT_FALSE(Exists("VoroController.new"));
}

// VoroController.new is the name the new image is written under before the rename. Opening it
// through the link would overwrite the victim.
TEST_F(OTAInstallTest, APlantedLinkBesideTheProgramIsNotWrittenThrough)
{
  WriteFileText("victim", "keep me");
  ASSERT_EQ(symlink(PathOf("victim").c_str(), PathOf("VoroController.new").c_str()), 0);
  // The link must not make the install fail either: it is got out of the way and the update goes
  // on.
  ASSERT_EQ(Install(OTAFixture_Md5(m_New)), 0);
  EXPECT_EQ(ReadFileText("victim"), "keep me");
  EXPECT_EQ(ReadFileText("VoroController"), m_New);
  struct stat status;
  // lstat is needed here: had the link itself been renamed into place, stat would follow it and
  // report a regular file.
  ASSERT_EQ(lstat(PathOf("VoroController").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));

  // A link in place of the downloaded image is not read through either.
  ASSERT_EQ(unlink(PathOf("software.bin").c_str()), 0);
  WriteFileText("elsewhere.bin", m_Old);
  ASSERT_EQ(symlink(PathOf("elsewhere.bin").c_str(), PathOf("software.bin").c_str()), 0);
  // The digest is the right one for the file behind the link, so -2 can only come from refusing
  // the link, not from a mismatch.
  EXPECT_EQ(Install(OTAFixture_Md5(m_Old)), -2);
  EXPECT_EQ(ReadFileText("VoroController"), m_New);
}

/* ------------------------------------------------------------ task */

class OTATaskTest : public OTAFixture
{
protected:
  // Adds the recording backend to the fixture. The base SetUp has to run first, because it creates
  // g_OTA.
  void SetUp() override
  {
    OTAFixture::SetUp();
    s_Started.clear();
    s_StartResult = 0;
    g_OTA->backend.Start = FakeStart;
  }
  // One check against a server answering with the listing; true once the callback has logged.
  bool CheckWith(const std::string& listing, std::string* request = nullptr)
  {
    // Serve also points the download address at this server, which takes a single connection, so
    // every check needs a new one.
    auto server = Serve(listing);
    // The log is searched from its start. A test making a second check must clear the lines first,
    // or the old one ends the wait at once.
    bool done = PumpUntil([] {
      for (const FilesLoggedLine& line : FilesLoggedLines())
        if (line.text.find("OTA_CheckLatestCallback") != std::string::npos)
          return true;
      return false;
    });
    // The server has to be finished before its received text is read.
    server->Join();
    if (request != nullptr)
      *request = server->received;
    return done;
  }
};

// The fixture pins the running number at setup, so there is nothing to look for.
TEST_F(OTATaskTest, WithTheRunningVersionPinnedTheServerIsNeverAsked)
{
  // The system completes connections to a listening socket without an accept, so a call would show
  // up although nobody answers.
  Silent server;
  PointAt(server.port);
  // Each round pumps for 100 ms of real time, then moves the fake clock on by a minute, so a check
  // due every 60 seconds would have come up several times.
  for (int minute = 0; minute < 4; minute++)
  {
    PumpFor(100);
    Advance(60000);
  }
  // Gives the task a chance to act on the last minute added.
  PumpFor(100);
  EXPECT_FALSE(server.Called());
  // Catches a check that was begun but did not get as far as connecting.
  EXPECT_FALSE(Logged(VLOG_LEVEL_DBG, "Checking for software"));
}

TEST_F(OTATaskTest, AnotherPinnedVersionListsTheChannelEverySixtySeconds)
{
  Pin(132400);
  std::string request;
  ASSERT_TRUE(CheckWith("{\"list\":[]}", &request)) << "the first check comes at once";
  // rfind with position 0 matches only at the very start, which makes this a prefix test on the
  // request line.
  EXPECT_EQ(request.rfind(std::string("GET /devices/") + kOTAProductType + "/hw1/software/stable/?json=true HTTP/1.1\r\n",
                          0),
            0u)
    << request;
  EXPECT_TRUE(Logged(VLOG_LEVEL_WRN, "OTA_CheckLatestCallback: Target software version 132400 not found on server."));
  EXPECT_TRUE(s_Started.empty());

  // The first server has used up its one connection, so the next check is aimed at a fresh
  // listener.
  Silent next;
  PointAt(next.port);
  // The fake clock stands still while pumping, so the two steps add up to exactly 60000 ms and
  // test both sides of the limit.
  Advance(59000);
  PumpFor(200);
  EXPECT_FALSE(next.Called()) << "not before the minute is up";
  Advance(1000);
  EXPECT_TRUE(PumpUntil([&] { return next.Called(); }, 5000));
}

TEST_F(OTATaskTest, StartsThePinnedImageOrTheNewest)
{
  const std::string a = std::string(32, 'a'), b = std::string(32, 'b'), c = std::string(32, 'c');
  auto element = [](const char* name, const std::string& hash) {
    return std::string("{\"name\":\"") + name + "\",\"hash\":\"" + hash + "\"}";
  };
  // Three images, not in version order, around the running number.
  const std::string three = "{\"list\":[" + element("132400.bin", a) + "," + element("132000.bin", b) + "," +
                            element("132500.bin", c) + "]}";
  // The running number is 132334, as the "Nothing newer" row shows. So 132000 is a downgrade and
  // 132400 an update, while a pinned 0 asks for the newest, 132500, which is neither first in the
  // list nor next to the running number.
  struct
  {
    int64_t pinned;
    std::string listing;
    int64_t want;       // the version started, 0 none
    std::string hash;   // its hash
    // Does not tell whether a start follows: the row with the bad hash for 132600 logs an error
    // and still starts 132500.
    int32_t level;      // a line the callback logs
    const char* logged;
  } cases[] = {
    {0, three, 132500, c, VLOG_LEVEL_INF, "OTA_CheckLatestCallback: New software version available: 132500"},
    {132000, three, 132000, b, VLOG_LEVEL_INF, "Target software version 132000 available for downgrade."},
    {132400, three, 132400, a, VLOG_LEVEL_INF, "Target software version 132400 available for update."},
    {132400, "{\"list\":[" + element("132400.bin", std::string(31, 'a')) + "]}", 0, "", VLOG_LEVEL_ERR,
     "OTA_CheckLatestCallback: Invalid hash for version 132400"},
    {132400, "{\"list\":[" + element("132400.bin", std::string(32, '0')) + "]}", 0, "", VLOG_LEVEL_ERR,
     "Invalid hash for version 132400"},
    // The newest with a bad hash is passed over for the newest that can be checked.
    {0, "{\"list\":[" + element("132600.bin", "xyz") + "," + element("132500.bin", c) + "]}", 132500, c,
     VLOG_LEVEL_ERR, "Invalid hash for version 132600"},
    {0, "{\"list\":[" + element("132000.bin", b) + "]}", 0, "", VLOG_LEVEL_DBG, "Nothing newer than 132334"},
    {132400, "{\"list\":[{\"name\":\"132400.bin\"}]}", 0, "", VLOG_LEVEL_WRN, "132400 not found on server."},
    {132400, "not json", 0, "", VLOG_LEVEL_ERR, "OTA_CheckLatestCallback: Failed to parse JSON"},
  };
  for (const auto& t : cases)
  {
    SCOPED_TRACE(t.listing);
    // CheckWith would otherwise find the previous row's callback line and return before this row's
    // check has run.
    FilesLoggedLines().clear();
    s_Started.clear();
    // An earlier row may have left an update running, and that suspends the checks.
    OTA_Stop();
    Pin(t.pinned);
    // Makes the next check due, whenever the last one was.
    Advance(60000);
    ASSERT_TRUE(CheckWith(t.listing));
    EXPECT_TRUE(Logged(t.level, t.logged));
    if (t.want == 0)
    {
      EXPECT_TRUE(s_Started.empty());
      EXPECT_EQ(g_OTA->running, 0);
      continue;
    }
    // Exactly one start is expected, and address, digest and target version must all belong to the
    // same list entry.
    ASSERT_EQ(s_Started.size(), 1u);
    EXPECT_EQ(s_Started[0].url, Base() + std::to_string(t.want) + ".bin");
    EXPECT_EQ(s_Started[0].md5, HexBytes(t.hash));
    EXPECT_EQ(g_OTA->targetVersion, t.want);
    EXPECT_EQ(g_OTA->running, 1);
    EXPECT_TRUE(Logged(VLOG_LEVEL_INF, "OTA_Start: Starting OTA for version " + std::to_string(t.want) + ", URL: "));
  }
}

// Follows one update from its start to its failure, with a due check on either side of the
// failure.
TEST_F(OTATaskTest, ARunningUpdateSuspendsTheChecksUntilItFails)
{
  Pin(132400);
  ASSERT_TRUE(CheckWith("{\"list\":[{\"name\":\"132400.bin\",\"hash\":\"" + OTAFixture_Md5Hex("image") + "\"}]}"));
  ASSERT_EQ(s_Started.size(), 1u);

  Silent server;
  PointAt(server.port);
  // A check would be due now, so silence on the listener comes from the running update and not
  // from the timer.
  Advance(60000);
  PumpFor(200);
  EXPECT_FALSE(server.Called()) << "no checks while the update runs";

  // Ends the update but leaves the pinned version as it was, so the channel is listed again at the
  // next due time.
  OTA_ReportFailure(-7, "Install failed");
  EXPECT_EQ(g_OTA->running, 0);
  Advance(60000);
  EXPECT_TRUE(PumpUntil([&] { return server.Called(); }, 5000)) << "a failed update is tried again";
}

// Calls OTA_Start directly, without a listing. Each reason for refusal has its own code: -5 for
// the digest, -4 for a failing backend, -3 for a backend without Start, -6 for the channel.
TEST_F(OTATaskTest, StartRefusesUncheckedImagesAndReportsBackendFailures)
{
  uint8_t zero[16] = {};
  EXPECT_EQ(OTA_Start(132400, zero), -5);
  uint8_t md5[16];
  ASSERT_EQ(OTA_ParseHash(OTAFixture_Md5Hex("x").c_str(), md5), 1);
  s_StartResult = -1;
  EXPECT_EQ(OTA_Start(132400, md5), -4);
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, "g_OTA->Start failed: -1"));
  EXPECT_EQ(g_OTA->running, 0);
  g_OTA->backend.Start = nullptr;
  EXPECT_EQ(OTA_Start(132400, md5), -3);
  // A channel that is not a plain name never becomes part of the address.
  g_OTA->backend.Start = FakeStart;
  s_StartResult = 0;
  // Put into the path as it is, this channel would give /hw1/software/../beta/, which leads out of
  // the software directory.
  json_object_set_new(json_object_get(g_VoroCore.config, "software"), "channel", json_string("../beta"));
  EXPECT_EQ(OTA_Start(132400, md5), -6);
  json_object_set_new(json_object_get(g_VoroCore.config, "software"), "channel", json_string("beta"));
  // The start that failed with -1 was recorded as well and would spoil the count.
  s_Started.clear();
  EXPECT_EQ(OTA_Start(132400, md5), 0);
  ASSERT_EQ(s_Started.size(), 1u);
  EXPECT_NE(s_Started[0].url.find("/hw1/software/beta/132400.bin"), std::string::npos);
}

/* ------------------------------------------------------------ session */

namespace
{

// The same 16 bytes, in the same order, as the second identifier in the rights text that SetUp
// installs.
const uint8_t kUser[16] = {0x6a, 0x1e, 0x00, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd};
// TestRights hands out a pointer into this string, so a test changes the rights simply by
// assigning new text before the next request.
std::string s_Rights;
const char* TestRights()
{
  return s_Rights.c_str();
}
// Installed as g_OTA_SenderAllowed. It asks for an explicit write right, so a wildcard entry is
// not enough.
int32_t MayWrite(const ComMessage* message)
{
  return Rights_ConfiguredSenderHasExplicitRight(message, RIGHTS_POSITION_WRITE);
}

} // namespace

class OTASessionTest : public OTATaskTest
{
protected:
  // Gives the user a right of its own beside the wildcard, so requests pass by default and a test
  // has to take something away to see a refusal.
  void SetUp() override
  {
    OTATaskTest::SetUp();
    m_SavedSource = g_Rights_Source;
    s_Rights = "00000000-0000-0000-0000-000000000000#LRWCD;6a1e0001-2233-4455-6677-8899aabbccdd#LRWCD;";
    g_Rights_Source = TestRights;
    g_OTA_SenderAllowed = MayWrite;
    // No checks get in the way of the requests.
    Pin(VOROCORE_SOFTWARE_NUMBER);
  }
  void TearDown() override
  {
    // The base TearDown resets g_OTA_SenderAllowed but not the rights source, so that is put back
    // here.
    g_Rights_Source = m_SavedSource;
    OTATaskTest::TearDown();
  }

  struct Answer
  {
    int32_t code;
    std::string data; // compact JSON, "" without data
  };
  // sender: signed by a verified key of the user, or not signed at all.
  Answer Ask(const char* method, const char* request = "{}", bool decrypted = true, bool signedByUser = true)
  {
    // Builds the message by hand and calls the handler directly. The flags state what decryption
    // and signature checks would have found, so no cryptography runs.
    ComMessage message;
    memset(&message, 0, sizeof message);
    ComValue_SetString(&message.method, method, 0);
    message.cryptography.AES_Decrypted = decrypted;
    message.cryptography.RSA_Signed = signedByUser;
    message.cryptography.RSA_Validated = signedByUser;
    if (signedByUser)
      memcpy(message.cryptography.signer, kUser, sizeof kUser);
    json_t* parsed = json_loads(request, 0, nullptr);
    // Stays null when the handler gives no answer, and Ask then returns "" as data. That keeps a
    // silent refusal apart from one with a text.
    json_t* reply = nullptr;
    int32_t code = OTA_JSONMessageReceived(g_OTA, &message, parsed, &reply, m_Clock.MonotonicMS());
    json_decref(parsed);
    std::string data;
    if (reply != nullptr)
    {
      // Sorted keys make the text comparable as a string, and JSON_ENCODE_ANY is needed because
      // many answers are a bare JSON string, which jansson otherwise refuses to write.
      char* text = json_dumps(reply, JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS);
      data = text;
      // json_dumps allocates the text and the handler leaves the reply to its caller, so both are
      // released here.
      free(text);
      json_decref(reply);
    }
    return {code, data};
  }
  // The hash goes in unescaped, so it must not contain quotes or backslashes.
  std::string Start(int64_t version, const std::string& hash)
  {
    return "{\"version\":" + std::to_string(version) + ",\"hash\":\"" + hash + "\"}";
  }

  Rights_SourceFn m_SavedSource = nullptr;
};

// Bad arguments come first, then a backend failure, then a success, so the pinned version can be
// seen to change only at the last step.
TEST_F(OTASessionTest, StartChecksItsArgumentsThenStartsAndPinsTheVersion)
{
  const std::string hash = OTAFixture_Md5Hex("image");
  struct
  {
    std::string request;
    int32_t code;
    std::string data;
  } refused[] = {
    {"{\"hash\":\"" + hash + "\"}", -1, "\"Invalid version\""},
    {Start(-5, hash), -1, "\"Invalid version\""},
    {"{\"version\":\"132400\",\"hash\":\"" + hash + "\"}", -1, "\"Invalid version\""},
    {"{\"version\":132400}", -1, "\"Invalid hash\""},
    {Start(132400, std::string(30, 'a')), -1, "\"Invalid hash\""},
    {Start(132400, std::string(32, '0')), -1, "\"Invalid hash\""},
    {Start(VOROCORE_SOFTWARE_NUMBER, hash), -1, "\"Version is already installed\""},
  };
  for (const auto& r : refused)
  {
    Answer answer = Ask("start", r.request.c_str());
    EXPECT_EQ(answer.code, r.code) << r.request;
    EXPECT_EQ(answer.data, r.data) << r.request;
  }
  EXPECT_TRUE(s_Started.empty());
  // No file means that none of the refused requests saved the configuration.
  EXPECT_FALSE(File_Exist("config.json"));

  s_StartResult = -1;
  Answer failed = Ask("start", Start(132400, hash).c_str());
  EXPECT_EQ(failed.code, -4);
  EXPECT_EQ(failed.data, "\"OTA_Start failed\"");
  EXPECT_EQ(Pinned(), VOROCORE_SOFTWARE_NUMBER) << "a failed start pins nothing";

  s_StartResult = 0;
  s_Started.clear();
  Answer started = Ask("start", Start(132400, hash).c_str());
  EXPECT_EQ(started.code, 0);
  EXPECT_EQ(started.data.front(), '"') << "a JSON string, so the session answers";
  ASSERT_EQ(s_Started.size(), 1u);
  // The digest reaches the backend as the decoded bytes of the hash in the request.
  EXPECT_EQ(s_Started[0].md5, HexBytes(hash));
  EXPECT_EQ(Pinned(), 132400);
  EXPECT_NE(ReadFileText("config.json").find("132400"), std::string::npos) << "the pinned version is written";
}

// Sends one and the same request throughout and varies only the signature, the rights and the
// installed check.
TEST_F(OTASessionTest, StartIsServedOnlyForASignedSenderWithARightOfItsOwn)
{
  const std::string request = Start(132400, OTAFixture_Md5Hex("image"));
  // Decrypted but unsigned: the wildcard entry alone grants nothing here.
  Answer unsigned_ = Ask("start", request.c_str(), true, false);
  EXPECT_EQ(unsigned_.code, -1);
  EXPECT_EQ(unsigned_.data, "");
  // Signed, but the user's own entry was taken away: the wildcard still grants everyone LRWCD.
  s_Rights = "00000000-0000-0000-0000-000000000000#LRWCD;";
  EXPECT_EQ(Ask("start", request.c_str()).code, -1);
  // The user has an entry again, but with X where the W stood, so having an entry without the
  // write right is not enough.
  s_Rights = "00000000-0000-0000-0000-000000000000#LRWCD;6a1e0001-2233-4455-6677-8899aabbccdd#LRXCD;";
  EXPECT_EQ(Ask("start", request.c_str()).code, -1);
  // Without a check installed nobody may choose.
  g_OTA_SenderAllowed = nullptr;
  // The user now has the full right, so this refusal can only come from the missing check.
  s_Rights = "6a1e0001-2233-4455-6677-8899aabbccdd#LRWCD;";
  EXPECT_EQ(Ask("start", request.c_str()).code, -1);
  EXPECT_TRUE(s_Started.empty());
  EXPECT_EQ(Pinned(), VOROCORE_SOFTWARE_NUMBER);

  g_OTA_SenderAllowed = MayWrite;
  // With the check back the same request passes, which shows that the refusals above were not
  // caused by the request itself.
  EXPECT_EQ(Ask("start", request.c_str()).code, 0);
  EXPECT_EQ(s_Started.size(), 1u);
}

// Walks through one sequence in which later steps rely on earlier ones: stop while idle, start,
// stop, start again, failure, then a backend with more operations.
TEST_F(OTASessionTest, StopPauseResumeStatusAndTheRest)
{
  // Nothing running: 1, and the configuration is left alone.
  Answer stop = Ask("stop");
  EXPECT_EQ(stop.code, 1);
  EXPECT_EQ(stop.data, "\"OTA_Stop failed\"");
  EXPECT_FALSE(File_Exist("config.json"));

  // The controller's backend has neither pause nor resume nor status.
  EXPECT_EQ(Ask("pause").code, -1);
  EXPECT_EQ(Ask("pause").data, "\"OTA_Pause failed\"");
  EXPECT_EQ(Ask("resume").code, -1);
  EXPECT_EQ(Ask("resume").data, "\"OTA_Resume failed\"");

  ASSERT_EQ(Ask("start", Start(132400, OTAFixture_Md5Hex("image")).c_str()).code, 0);
  Answer status = Ask("status");
  EXPECT_EQ(status.code, 0);
  // Without a Status operation in the backend, progress stays 0 and state is -1; the version is
  // the one being installed.
  EXPECT_EQ(status.data, "{\"progress\":0,\"state\":-1,\"version\":132400}");

  stop = Ask("stop");
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.data.front(), '"');
  EXPECT_EQ(g_OTA->running, 0);
  EXPECT_EQ(Pinned(), VOROCORE_SOFTWARE_NUMBER) << "stop pins the running version";
  EXPECT_NE(ReadFileText("config.json").find(std::to_string(VOROCORE_SOFTWARE_NUMBER)), std::string::npos);

  // A failed update shows in the status until the next start.
  ASSERT_EQ(Ask("start", Start(132400, OTAFixture_Md5Hex("image")).c_str()).code, 0);
  OTA_ReportFailure(-7, "Install failed");
  status = Ask("status");
  EXPECT_EQ(status.data, "{\"error\":\"Install failed\",\"failure\":-7,\"progress\":0,\"state\":-1,\"version\":132400}");
  // OTA_ReportFailure has already cleared running, so stop answers 1 as it does when idle.
  EXPECT_EQ(Ask("stop").code, 1) << "the failure already ended the update";

  // A backend with the other operations is asked for them.
  g_OTA->backend.Pause = [] { return (int32_t)0; };
  // A result other than 0 gives -2, whereas a missing operation gave -1 above.
  g_OTA->backend.Resume = [] { return (int32_t)3; };
  g_OTA->backend.Status = [](int32_t* progress) {
    *progress = 42;
    return (int32_t)2;
  };
  EXPECT_EQ(Ask("pause").code, 0);
  EXPECT_EQ(Ask("resume").code, -2);
  EXPECT_TRUE(Logged(VLOG_LEVEL_ERR, "g_OTA->Resume failed: 3"));
  // Looks for a part only, since the reply may hold other fields. With sorted keys these two stand
  // next to each other.
  EXPECT_NE(Ask("status").data.find("\"progress\":42,\"state\":2"), std::string::npos);

  Answer unknown = Ask("reboot");
  EXPECT_EQ(unknown.code, -1);
  EXPECT_EQ(unknown.data, "\"Unknown method\"");
}

// The sender is signed and has the write right, so only the missing decryption can cause the
// refusal. Even status, which changes nothing, gets no answer.
TEST_F(OTASessionTest, RequestsThatDidNotArriveDecryptedAreRefused)
{
  for (const char* method : {"start", "stop", "status"})
  {
    Answer answer = Ask(method, Start(132400, OTAFixture_Md5Hex("image")).c_str(), false);
    EXPECT_EQ(answer.code, -1) << method;
    EXPECT_EQ(answer.data, "") << method;
  }
  EXPECT_TRUE(Logged(VLOG_LEVEL_WRN, "OTA_JSONMessageReceived: Message not decrypted!"));
  EXPECT_TRUE(s_Started.empty());

  ComMessage message;
  memset(&message, 0, sizeof message);
  // Stores a number where the method name belongs, so the type has to be checked before the value
  // is used as text.
  ComValue_SetUInt8(&message.method, 1);
  message.cryptography.AES_Decrypted = 1;
  json_t* reply = nullptr;
  EXPECT_EQ(OTA_JSONMessageReceived(g_OTA, &message, nullptr, &reply, 0), -1) << "a method that is not a STRING";
  EXPECT_EQ(reply, nullptr);
}
