// The stand-in Shelly devices spoken to with plain sockets, so a fault in the controller's HTTP
// client cannot hide one in the stand-in: the identity answers, the status and control paths the
// descriptor catalogue uses, Basic and Digest protection (the Digest answer worked out here by the
// RFC 7616 rule), the request log and the failure switches.
#include "ShellyPeer.h"

#include "Libs/HTTP/SimpleHTTPAuth.h"
#include "Libs/md5.h"
#include "Libs/sha256.h"

#include <gtest/gtest.h>

#include <jansson.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// The defaults describe a failed exchange. Send fills in status, headers and body only for an
// HTTP/1.1 answer with a complete header block, so status 0 covers a refused connection, an early
// close and silence alike; timedOut tells silence from the other two.
struct Reply
{
  int status = 0; // 0: no answer (closed or timed out)
  // Status line and header lines up to the blank line, which is cut off together with the CRLF
  // before it, so the last header has no line end.
  std::string headers;
  std::string body;
  bool timedOut = false;

  // Returns the value of the first header with this name, or an empty string when there is none.
  // The search starts at line ends, so a name inside another header's value does not match and the
  // status line is skipped.
  std::string Header(const std::string& name) const
  {
    // Kept in the caller's spelling; strncasecmp below is what ignores case.
    std::string lower = "\r\n" + name + ":";
    for (size_t at = 0; (at = headers.find("\r\n", at)) != std::string::npos; at += 2)
      if (strncasecmp(headers.c_str() + at, lower.c_str(), lower.size()) == 0)
      {
        size_t start = headers.find_first_not_of(' ', at + lower.size());
        // For the last header the inner find gives npos, and substr cuts the oversized count down
        // to the rest of the text.
        return headers.substr(start, headers.find("\r\n", start) - start);
      }
    return "";
  }
};

// One request on a fresh connection; the reply read until the server closes or timeoutMS passes.
Reply Send(const ShellyPeer& peer, const std::string& target, const std::string& extraHeaders = "",
           int timeoutMS = 2000)
{
  Reply reply;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(peer.Port());
  inet_pton(AF_INET, peer.Address().c_str(), &to.sin_addr);
  // Whole seconds and the remainder in microseconds: 300 ms becomes {0, 300000}. The limit holds
  // for each recv on its own, so a peer that keeps sending can take longer in total.
  timeval tv = {timeoutMS / 1000, (timeoutMS % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (connect(fd, (sockaddr*)&to, sizeof(to)) != 0)
  {
    close(fd);
    return reply;
  }
  // extraHeaders has to be empty or whole lines that each end in CRLF, because only the blank line
  // closing the request is added after it.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + peer.Address() + "\r\n" + extraHeaders + "\r\n";
  // MSG_NOSIGNAL turns a write to a connection the peer has already closed into an error return;
  // without it SIGPIPE would end the whole test program.
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
  std::string raw;
  char chunk[4096];
  ssize_t n;
  // Stops at 0 when the peer closes and at -1 on an error or timeout; n keeps which of them it
  // was. A peer that left the connection open after its answer would be reported as timed out.
  while ((n = recv(fd, chunk, sizeof(chunk), 0)) > 0)
    raw.append(chunk, (size_t)n);
  // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK. errno is read before close(), which
  // may overwrite it.
  reply.timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
    return reply;
  // Nine is the length of "HTTP/1.1 ", so atoi starts at the code and stops at the space after it:
  // "HTTP/1.1 404 Not Found" gives 404.
  reply.status = atoi(raw.c_str() + 9);
  reply.headers = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}

// The body's value at a "/" path as compact JSON (empty when missing or not JSON).
std::string At(const std::string& body, const std::string& path)
{
  // JSON_DECODE_ANY also accepts a bare number or string as the whole body. Text that is not JSON
  // gives null, which skips the walk and ends in an empty result.
  json_t* root = json_loads(body.c_str(), JSON_DECODE_ANY, nullptr);
  json_t* node = root;
  size_t start = 0;
  while (node != nullptr && start < path.size())
  {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Array elements go by number, everything else by key: "relays/0/ison" takes the key relays,
    // element 0, then the key ison. A missing step yields null and ends the loop. Both getters
    // return borrowed references, so node must not be released by itself.
    node = json_is_array(node) ? json_array_get(node, strtoul(part.c_str(), nullptr, 10)) : json_object_get(node, part.c_str());
    start = end == std::string::npos ? path.size() : end + 1;
  }
  std::string out;
  if (node != nullptr)
  {
    // Most paths end at a plain value, which json_dumps refuses without JSON_ENCODE_ANY. Strings
    // keep their quotes, which is why the expected values are written like "\"cover\"". The text
    // is allocated for the caller and freed below.
    char* text = json_dumps(node, JSON_COMPACT | JSON_ENCODE_ANY);
    out = text;
    free(text);
  }
  // Has to come after the dump, since node lives inside root. json_decref ignores null, so the
  // failed parse needs no branch.
  json_decref(root);
  return out;
}

// Lower-case hex digest, 32 digits for MD5 and 64 otherwise. Every name other than "MD5" is hashed
// with SHA-256, so callers must pass one of the two.
std::string HashHex(const std::string& algorithm, const std::string& text)
{
  uint8_t digest[32];
  size_t size = 16;
  if (algorithm == "MD5")
  {
    MD5_Context context;
    MD5_Init(&context);
    MD5_Update(&context, text.data(), text.size());
    MD5_Final(digest, &context);
  }
  else
  {
    sha256_hash_context context;
    sha256_hash_init(&context);
    sha256_hash_update(&context, text.data(), text.size());
    sha256_hash_final(&context, digest);
    size = 32;
  }
  // Room for 64 digits and the NUL that each snprintf writes behind its pair.
  char hex[65];
  for (size_t i = 0; i < size; i++)
    snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 2 * size);
}

// A parameter of a WWW-Authenticate value, read here without the stand-in's parser.
std::string ChallengeParam(const std::string& challenge, const std::string& name)
{
  size_t at = challenge.find(name + "=");
  if (at == std::string::npos)
    return "";
  at += name.size() + 1;
  // A quoted value ends at the next quote, so realm="a b" gives a b. A bare one such as
  // algorithm=MD5 ends at a comma or space, or at the end of the text when it comes last.
  if (challenge[at] == '"')
    return challenge.substr(at + 1, challenge.find('"', at + 1) - at - 1);
  return challenge.substr(at, challenge.find_first_of(", ", at) - at);
}

// The Authorization header of RFC 7616 section 3.4 for that challenge, with qop=auth.
std::string DigestHeader(const std::string& algorithm, const std::string& challenge, const std::string& user,
                         const std::string& password, const std::string& uri)
{
  std::string realm = ChallengeParam(challenge, "realm"), nonce = ChallengeParam(challenge, "nonce");
  // The fixed values make the answer to a given challenge repeatable. The same text must go into
  // the hash and into the header, or the peer would compute another response.
  std::string cnonce = "0a4f113b", nc = "00000001";
  std::string ha1 = HashHex(algorithm, user + ":" + realm + ":" + password);
  // The method is fixed because Send only makes GET requests. uri must be the exact request
  // target, query included.
  std::string ha2 = HashHex(algorithm, "GET:" + uri);
  std::string response = HashHex(algorithm, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  // The line ends in CRLF, as Send expects of extra headers.
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
         uri + "\", response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce +
         "\", algorithm=" + algorithm + "\r\n";
}

// Leaves gen at the configuration's default, and the tests rely on that being generation 1. Each
// generation gets its own loopback address, and the port is left to the configuration too; tests
// ask the running peer for it.
ShellyPeerConfig Gen1(const std::string& type = "SHSW-PM")
{
  ShellyPeerConfig config;
  config.address = "127.0.0.11";
  config.type = type;
  return config;
}

// The result is a plain value, so a test can change the password, profile or port before it hands
// the configuration to a peer.
ShellyPeerConfig Gen2(const std::string& app = "Plus1PM", const std::string& model = "SNSW-001P16EU")
{
  ShellyPeerConfig config;
  config.address = "127.0.0.12";
  config.gen = 2;
  config.app = app;
  config.model = model;
  return config;
}

} // namespace

TEST(ShellyPeer, ShellyAnswersInEachGenerationsForm)
{
  struct
  {
    const char* name;
    ShellyPeerConfig config;
    // An empty expectation really checks absence, because At returns an empty string for a path
    // that leads nowhere.
    std::vector<std::pair<const char*, const char*>> want; // path, compact JSON ("" for absent)
  } cases[] = {
      {"gen 1", Gen1(), {{"type", "\"SHSW-PM\""}, {"mac", "\"A4CF12F45E01\""}, {"auth", "false"}, {"gen", ""}}},
      {"gen 2", Gen2(), {{"gen", "2"}, {"app", "\"Plus1PM\""}, {"model", "\"SNSW-001P16EU\""}, {"auth_en", "false"},
                         {"id", "\"shellyplus1pm-a4cf12f45e01\""}, {"mac", "\"A4CF12F45E01\""}, {"profile", ""}}},
      {"gen 3 cover", [] { auto c = Gen2("Plus2PM", "S3SW-002P16EU"); c.gen = 3; c.profile = "cover"; return c; }(),
       {{"gen", "3"}, {"profile", "\"cover\""}}},
      {"gen 1 protected", [] { auto c = Gen1(); c.password = "pw"; return c; }(), {{"auth", "true"}}},
      {"gen 2 protected", [] { auto c = Gen2(); c.password = "pw"; return c; }(),
       {{"auth_en", "true"}, {"auth_domain", "\"shellyplus1pm-a4cf12f45e01\""}}},
  };
  for (auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each case has a peer of its own, which is destroyed before the next case starts on what may
    // be the same address.
    ShellyPeer peer(c.config);
    ASSERT_TRUE(peer.Start()) << peer.Error();
    Reply reply = Send(peer, "/shelly"); // open on a protected device too
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, peer.ShellyBody());
    for (const auto& want : c.want)
      EXPECT_EQ(At(reply.body, want.first), want.second) << want.first;
  }
}

// One peer serves all rows, so the rows depend on their order: toggle gives false only because the
// row before it switched relay 0 on. A new row that changes a shared value can break later ones.
TEST(ShellyPeer, Gen1PathsReadAndSetTheStatus)
{
  ShellyPeer peer(Gen1());
  ASSERT_TRUE(peer.Start()) << peer.Error();
  ASSERT_TRUE(peer.SetStatus("meters/0/power", "12.5"));
  struct
  {
    const char* target;
    int status;
    const char* statusPath; // what the status document holds afterwards
    const char* want;
  } cases[] = {
      {"/relay/0?turn=on", 200, "relays/0/ison", "true"},
      {"/relay/0?turn=toggle", 200, "relays/0/ison", "false"},
      {"/relay/1?turn=sideways", 400, "relays/1/ison", "false"},
      {"/relay/7?turn=on", 404, "relays/0/ison", "false"},
      {"/light/0?turn=on&brightness=70", 200, "lights/0/brightness", "70"},
      {"/light/1?turn=on&brightness=101", 400, "lights/1/ison", "false"}, // refused whole: not switched on
      {"/color/0?turn=on&gain=40", 200, "lights/0/gain", "40"},
      {"/color/0?turn=on&red=300", 400, "lights/0/red", "255"},
      {"/color/2?turn=on&blue=7", 200, "lights/2/blue", "7"},
      {"/thermostats/0?target_t=22.5", 200, "thermostats/0/target_t/value", "22.5"},
      {"/nothing/here", 404, "meters/0/power", "12.5"},
  };
  // The status document is checked after refusals as well, so a request that is answered with 400
  // but still changes something fails here. red=300, for instance, must leave red at 255.
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Send(peer, c.target).status, c.status);
    EXPECT_EQ(peer.Status(c.statusPath), c.want);
  }
  // The catalogue's generation 1 value paths all lead somewhere in "/status".
  Reply status = Send(peer, "/status");
  ASSERT_EQ(status.status, 200);
  for (const char* path : {"relays/3/ison", "lights/3/white", "meters/3/power", "emeters/2/total", "inputs/3/input",
                           "tmp/value", "hum/value", "lux/value", "bat/value", "sensor/motion", "sensor/state", "flood",
                           "gas_sensor/alarm_state", "smoke", "concentration/ppm", "thermostats/0/target_t/value"})
    EXPECT_NE(At(status.body, path), "") << path;
  // The power set before the first request has to survive all of them.
  EXPECT_EQ(At(status.body, "meters/0/power"), "12.5");
  EXPECT_EQ(At(status.body, "relays/0/ison"), "false");
}

TEST(ShellyPeer, Gen2RpcReadsAndSetsComponents)
{
  ShellyPeer peer(Gen2());
  ASSERT_TRUE(peer.Start()) << peer.Error();
  ASSERT_TRUE(peer.SetStatus("switch:0/apower", "41.5"));
  struct
  {
    const char* target;
    int status;
    // An empty path skips the body check for that row; only the code and the status document count
    // then.
    const char* bodyPath; // in the reply
    const char* bodyWant;
    const char* statusPath; // in the status document afterwards
    // Compared as JSON text, so the kind of number matters: a real zero prints as 0.0 and an
    // integer one as 0.
    const char* want;
  } cases[] = {
      {"/rpc/Switch.Set?id=0&on=true", 200, "was_on", "false", "switch:0/output", "true"},
      {"/rpc/Switch.GetStatus?id=0", 200, "output", "true", "switch:0/apower", "41.5"},
      {"/rpc/Switch.Set?id=1&on=maybe", 400, "code", "-103", "switch:1/output", "false"},
      {"/rpc/Switch.Set?id=1", 400, "code", "-103", "switch:1/output", "false"},
      {"/rpc/Switch.GetStatus?id=9", 500, "code", "-105", "switch:0/output", "true"},
      {"/rpc/Light.Set?id=0&brightness=30", 200, "", "", "light:0/brightness", "30"},
      {"/rpc/Light.Set?id=0&on=true&brightness=101", 400, "code", "-103", "light:0/output", "false"},
      {"/rpc/Cover.Open?id=0", 200, "", "", "cover:0/state", "\"opening\""},
      {"/rpc/Cover.GoToPosition?id=1&pos=40", 200, "", "", "cover:1/current_pos", "40"},
      {"/rpc/Cover.Sideways?id=0", 404, "code", "404", "cover:0/state", "\"opening\""},
      {"/rpc/RGBW.Set?id=0&rgb=%5B1%2C2%2C3%5D", 200, "", "", "rgbw:0/rgb", "[1,2,3]"},
      {"/rpc/RGBW.Set?id=0&rgb=red", 400, "code", "-103", "rgbw:0/rgb", "[1,2,3]"},
      {"/rpc/EM.GetStatus?id=0", 200, "total_act_power", "0.0", "em:0/a_voltage", "230.0"},
      {"/rpc/DevicePower.GetStatus?id=0", 200, "battery/percent", "90", "devicepower:0/id", "0"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.target);
    Reply reply = Send(peer, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (*c.bodyPath != '\0')
    {
      EXPECT_EQ(At(reply.body, c.bodyPath), c.bodyWant) << reply.body;
    }
    EXPECT_EQ(peer.Status(c.statusPath), c.want);
  }
  // Every component the catalogue polls answers its value paths by default.
  struct
  {
    const char* component;
    int id;
    const char* path;
  } polls[] = {{"Switch", 3, "temperature/tC"}, {"Input", 3, "state"},   {"Light", 1, "apower"},
               {"Cover", 1, "current_pos"},     {"RGBW", 0, "brightness"}, {"EM1", 1, "act_power"},
               {"PM1", 0, "current"},           {"EM", 0, "c_act_power"}, {"Temperature", 0, "tC"},
               {"Humidity", 0, "rh"},           {"Smoke", 0, "alarm"},    {"Flood", 0, "alarm"}};
  for (const auto& p : polls)
  {
    // Builds targets such as "/rpc/Switch.GetStatus?id=3".
    std::string target = std::string("/rpc/") + p.component + ".GetStatus?id=" + std::to_string(p.id);
    Reply reply = Send(peer, target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_NE(At(reply.body, p.path), "") << target << " " << p.path;
  }
}

TEST(ShellyPeer, DigestResponseFollowsTheRfcExamples)
{
  // RFC 7616 section 3.9.1 and RFC 2617 section 3.5.
  const std::string nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  EXPECT_EQ(ShellyPeer_DigestResponse("MD5", "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
                                      "/dir/index.html", nonce, "00000001", cnonce, "auth"),
            "8ca523f5e9506fed4657c9700eebdbec");
  EXPECT_EQ(ShellyPeer_DigestResponse("SHA-256", "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
                                      "/dir/index.html", nonce, "00000001", cnonce, "auth"),
            "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  // This password has a capital O, unlike the one above, and the expected hash fits only this
  // spelling.
  EXPECT_EQ(ShellyPeer_DigestResponse("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                      "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b",
                                      "auth"),
            "6629fae49393a05397450978507c4ef1");
  // An algorithm the function does not support gives an empty string and no fallback to another
  // hash.
  EXPECT_EQ(ShellyPeer_DigestResponse("SHA-512-256", "u", "r", "p", "GET", "/", "n", "1", "c", "auth"), "");
}

// Holds no state; it only lets the TEST_P below receive the algorithm name as its parameter.
class ShellyPeerDigestTest : public ::testing::TestWithParam<const char*>
{
};

// Takes one challenge and builds all later answers from its nonce, so the good answer and the
// refused ones differ in just the part each is meant to test. An assertion stops the test early
// where later steps would have no usable challenge.
TEST_P(ShellyPeerDigestTest, ChallengeFirstThenOnlyTheRightAnswerPasses)
{
  const std::string algorithm = GetParam();
  ShellyPeerConfig config = Gen2();
  config.password = "s3cret";
  config.digestAlgorithm = algorithm;
  ShellyPeer peer(config);
  ASSERT_TRUE(peer.Start()) << peer.Error();
  const std::string uri = "/rpc/Switch.GetStatus?id=0";

  Reply first = Send(peer, uri);
  ASSERT_EQ(first.status, 401);
  std::string challenge = first.Header("WWW-Authenticate");
  ASSERT_EQ(challenge.rfind("Digest ", 0), 0u) << challenge;
  EXPECT_EQ(ChallengeParam(challenge, "realm"), "shellyplus1pm-a4cf12f45e01");
  EXPECT_EQ(ChallengeParam(challenge, "qop"), "auth");
  EXPECT_EQ(ChallengeParam(challenge, "algorithm"), algorithm);
  ASSERT_FALSE(ChallengeParam(challenge, "nonce").empty());

  Reply good = Send(peer, uri, DigestHeader(algorithm, challenge, "admin", "s3cret", uri));
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(At(good.body, "output"), "false");

  // Wrong password, wrong user, an answer for another URI, a nonce never issued, Basic with the
  // right credentials: each refused with a new challenge.
  std::string forOther = DigestHeader(algorithm, challenge, "admin", "s3cret", "/rpc/Switch.GetStatus?id=1");
  // The response was hashed for id=1, and now the uri field is rewritten to the target really
  // requested. Field and request line agree, so only the hash gives the mismatch away. The 5 skips
  // uri=" itself.
  size_t at = forOther.find("uri=\"") + 5;
  forOther.replace(at, forOther.find('"', at) - at, uri);
  std::string staleChallenge = challenge;
  // Overwrites the first 16 characters of the nonce in place. This needs a nonce at least that
  // long, or the text behind it would be replaced too.
  staleChallenge.replace(staleChallenge.find(ChallengeParam(challenge, "nonce")), 16, "0123456789abcdef");
  // The fifth entry is a consistent answer made with the algorithm the challenge did not name, so
  // it must be refused for that alone.
  const std::string refused[] = {
      DigestHeader(algorithm, challenge, "admin", "wrong", uri),
      DigestHeader(algorithm, challenge, "root", "s3cret", uri),
      forOther,
      DigestHeader(algorithm, staleChallenge, "admin", "s3cret", uri),
      DigestHeader(algorithm == "MD5" ? "SHA-256" : "MD5", challenge, "admin", "s3cret", uri),
      "Authorization: Basic YWRtaW46czNjcmV0\r\n", // admin:s3cret
  };
  for (const auto& header : refused)
  {
    SCOPED_TRACE(header);
    Reply reply = Send(peer, uri, header);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.Header("WWW-Authenticate").rfind("Digest ", 0), 0u);
  }
  // A control request also waits for credentials and changes nothing before them.
  EXPECT_EQ(Send(peer, "/rpc/Switch.Set?id=0&on=true").status, 401);
  EXPECT_EQ(peer.Status("switch:0/output"), "false");

  std::vector<ShellyPeerRequest> log = peer.Requests();
  // One request without credentials, the good one, the six refused ones and the control request
  // make nine. Every Send in this test counts, so an added one changes this sum.
  ASSERT_EQ(log.size(), 2u + std::size(refused) + 1u);
  EXPECT_FALSE(log[0].authorized);
  EXPECT_EQ(log[0].Header("Authorization"), "");
  EXPECT_TRUE(log[1].authorized);
  // Asked for in lower case here and capitalised above: the log's lookup has to ignore case.
  EXPECT_EQ(log[1].Header("authorization").rfind("Digest username=\"admin\"", 0), 0u);
  EXPECT_EQ(log[1].status, 200);
  EXPECT_EQ(log.back().status, 401);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, ShellyPeerDigestTest, ::testing::Values("MD5", "SHA-256"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the hyphen of SHA-256 must go. Making a std::string
                           // compares the text and not the pointers.
                           return std::string(info.param == std::string("MD5") ? "MD5" : "SHA256");
                         });

// Again without state, and separate from the fixture above because each suite is instantiated
// under its own name.
class ShellyPeerControllerDigestTest : public ::testing::TestWithParam<const char*>
{
};

// The controller's answer passes the stand-in's check for either algorithm it challenges with.
TEST_P(ShellyPeerControllerDigestTest, ControllersDigestHeaderPassesTheChallenge)
{
  ShellyPeerConfig config = Gen2();
  config.password = "s3cret";
  config.digestAlgorithm = GetParam();
  ShellyPeer peer(config);
  ASSERT_TRUE(peer.Start()) << peer.Error();
  const std::string uri = "/rpc/Switch.Set?id=0&on=true";
  // The challenge comes from a refused try of the same request; the switch must only turn on with
  // the second one.
  std::string challenge = Send(peer, uri).Header("WWW-Authenticate");
  char header[1024];
  // Zero means success. The result holds neither the field name nor the line end, so both are
  // added when it is sent.
  ASSERT_EQ(SimpleHTTPAuth_BuildDigest("admin", "s3cret", "GET", uri.c_str(), challenge.c_str(), 1, header, sizeof(header)), 0);
  EXPECT_EQ(Send(peer, uri, std::string("Authorization: ") + header + "\r\n").status, 200);
  EXPECT_EQ(peer.Status("switch:0/output"), "true");
}

INSTANTIATE_TEST_SUITE_P(Algorithms, ShellyPeerControllerDigestTest, ::testing::Values("MD5", "SHA-256"));

TEST(ShellyPeer, Gen1BasicProtection)
{
  ShellyPeerConfig config = Gen1();
  config.password = "secret";
  ShellyPeer peer(config);
  ASSERT_TRUE(peer.Start()) << peer.Error();
  // The three tries share one target, so the relay's state shows which of them took effect: still
  // false after the wrong password, true after the right one.
  Reply none = Send(peer, "/relay/0?turn=on");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate").rfind("Basic realm=", 0), 0u);
  EXPECT_EQ(Send(peer, "/relay/0?turn=on", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n").status, 401); // admin:wrong
  EXPECT_EQ(peer.Status("relays/0/ison"), "false");
  EXPECT_EQ(Send(peer, "/relay/0?turn=on", "Authorization: Basic YWRtaW46c2VjcmV0\r\n").status, 200); // admin:secret
  EXPECT_EQ(peer.Status("relays/0/ison"), "true");

  // A changed password takes effect at once; without one the device is open.
  peer.SetPassword("");
  EXPECT_EQ(Send(peer, "/status").status, 200);
  // The identity answer follows the password as well and no longer reports protection.
  EXPECT_EQ(At(Send(peer, "/shelly").body, "auth"), "false");
}

TEST(ShellyPeer, RequestLogKeepsWhatWasSent)
{
  ShellyPeer peer(Gen2("PlusRGBWPM", "SNDC-0D4P10WW"));
  ASSERT_TRUE(peer.Start()) << peer.Error();
  // The replies are ignored here; only what the peer recorded matters.
  Send(peer, "/rpc/RGBW.Set?id=0&rgb=%5B9%2C8%2C7%5D&on=true", "X-Probe: one\r\n");
  Send(peer, "/shelly");
  std::vector<ShellyPeerRequest> log = peer.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/rpc/RGBW.Set?id=0&rgb=%5B9%2C8%2C7%5D&on=true");
  EXPECT_EQ(log[0].path, "/rpc/RGBW.Set");
  // target and query keep the percent-encoding as sent, while Param decodes: %5B9%2C8%2C7%5D is
  // read as [9,8,7].
  EXPECT_EQ(log[0].query, "id=0&rgb=%5B9%2C8%2C7%5D&on=true");
  EXPECT_EQ(log[0].Param("rgb"), "[9,8,7]");
  EXPECT_TRUE(log[0].HasParam("on"));
  EXPECT_FALSE(log[0].HasParam("brightness"));
  EXPECT_EQ(log[0].Header("x-probe"), "one");
  EXPECT_EQ(log[0].Header("Host"), "127.0.0.12");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(peer.RequestsTo("/shelly").size(), 1u);
  peer.ClearRequests();
  EXPECT_EQ(peer.RequestCount(), 0u);
}

// Each SetFailure replaces the one before it, on a single running peer, and the request log runs
// through all of them.
TEST(ShellyPeer, FailureSwitches)
{
  ShellyPeer peer(Gen2());
  ASSERT_TRUE(peer.Start()) << peer.Error();

  peer.SetFailure(ShellyPeerFailure::ServerError);
  EXPECT_EQ(Send(peer, "/shelly").status, 500);

  peer.SetFailure(ShellyPeerFailure::Close);
  Reply closed = Send(peer, "/shelly");
  EXPECT_EQ(closed.status, 0);
  // Close and Silence both give status 0; the timeout flag is what separates them.
  EXPECT_FALSE(closed.timedOut);

  // The prefix covers Switch.GetStatus and Switch.Set but not /shelly. The short timeout passed to
  // Send keeps the waiting to 300 ms for each silent request.
  peer.SetFailure(ShellyPeerFailure::Silence, 0, "/rpc/Switch");
  Reply silent = Send(peer, "/rpc/Switch.GetStatus?id=0", "", 300);
  EXPECT_EQ(silent.status, 0);
  EXPECT_TRUE(silent.timedOut);
  EXPECT_EQ(Send(peer, "/shelly").status, 200); // outside the prefix
  EXPECT_EQ(Send(peer, "/rpc/Switch.Set?id=0&on=true", "", 300).status, 0);
  EXPECT_EQ(peer.Status("switch:0/output"), "false"); // a silent device does not act either

  // The delay stays well below the 2000 ms Send waits by default, so the answer is late but still
  // arrives.
  peer.SetFailure(ShellyPeerFailure::Slow, 300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(peer, "/rpc/Switch.GetStatus?id=0").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  peer.SetFailure(ShellyPeerFailure::None);
  EXPECT_EQ(Send(peer, "/rpc/Switch.GetStatus?id=0").status, 200);
  std::vector<ShellyPeerRequest> log = peer.Requests();
  // One for the server error, one for the close, three while Switch was silent, one slow and one
  // normal. Entry 2 is the first silent request, logged with status 0.
  ASSERT_EQ(log.size(), 7u); // every request is logged, answered or not
  EXPECT_EQ(log[0].status, 500);
  EXPECT_EQ(log[2].status, 0);
}

TEST(ShellyPeer, AddressesAndPorts)
{
  // Two devices on one fixed port, each on its own loopback address; a second bind of the same
  // address and port fails with a reason.
  ShellyPeerConfig a = Gen1("SHSW-1");
  a.address = "127.0.0.21";
  ShellyPeer first(a);
  ASSERT_TRUE(first.Start()) << first.Error();
  // The port must be a real one, because the second peer and the clash below are both given this
  // number.
  ASSERT_NE(first.Port(), 0);
  ShellyPeerConfig b = Gen2();
  b.address = "127.0.0.22";
  b.port = first.Port();
  ShellyPeer second(b);
  ASSERT_TRUE(second.Start()) << second.Error();
  EXPECT_EQ(second.Port(), first.Port());
  EXPECT_EQ(At(Send(first, "/shelly").body, "type"), "\"SHSW-1\"");
  EXPECT_EQ(At(Send(second, "/shelly").body, "gen"), "2");
  EXPECT_EQ(second.BaseURL(), "http://127.0.0.22:" + std::to_string(first.Port()));

  // The configuration now names exactly the address and port that first still holds, so this start
  // has to fail. The same configuration is used again at the end, once first has stopped.
  a.port = first.Port();
  ShellyPeer clash(a);
  EXPECT_FALSE(clash.Start());
  EXPECT_NE(clash.Error().find("cannot bind"), std::string::npos);

  ShellyPeerConfig bad = Gen1();
  // Valid JSON, but an array; the status document has to be an object.
  bad.status = "[1,2]";
  ShellyPeer badStatus(bad);
  EXPECT_FALSE(badStatus.Start());

  // Stop frees the port for the next device.
  first.Stop();
  EXPECT_FALSE(first.Running());
  ShellyPeer again(a);
  EXPECT_TRUE(again.Start()) << again.Error();
}
