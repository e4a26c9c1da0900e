/*
 * Plays a smart-home device of generation 1 or 2 over HTTP, answering from a JSON status document
 * that requests can change. Start builds the document, binds the listener and runs Impl::Serve on
 * its own thread. There HandleInput collects a request, applies the failure the test has set, if
 * any, and otherwise passes it to Handle, which checks the password and picks HandleGen1 or
 * HandleRpc. The Serve loop sends the answer and closes the connection. The document, request log,
 * password, failure setting and nonces are shared with the test's threads under one mutex.
 */
#include "ShellyPeer.h"

#include "Libs/md5.h"
#include "Libs/sha256.h"

#include <jansson.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

std::string Lower(std::string text)
{
  for (char& c : text)
    c = (char)tolower((unsigned char)c);
  return text;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Writes the high four bits first, in lower case: the byte 0x3A becomes "3a".
std::string Hex(const uint8_t* bytes, size_t count)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; i++)
  {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Lower-case hex digest of the text. The algorithm name is matched without regard to case, and an
// unknown one gives an empty string, which ShellyPeer_DigestResponse uses to recognise it.
std::string Hash(const std::string& algorithm, const std::string& text)
{
  if (strcasecmp(algorithm.c_str(), "MD5") == 0)
  {
    MD5_Context context;
    uint8_t digest[16];
    MD5_Init(&context);
    MD5_Update(&context, text.data(), text.size());
    MD5_Final(digest, &context);
    return Hex(digest, sizeof(digest));
  }
  if (strcasecmp(algorithm.c_str(), "SHA-256") == 0)
  {
    sha256_hash_context context;
    uint8_t digest[32];
    sha256_hash_init(&context);
    sha256_hash_update(&context, text.data(), text.size());
    sha256_hash_final(&context, digest);
    return Hex(digest, sizeof(digest));
  }
  return "";
}

// Kept apart from the controller's own encoder so that a fault there cannot cancel out here.
std::string Base64(const std::string& text)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3)
  {
    // Three bytes make 24 bits, which are cut into four groups of six: "abc" becomes "YWJj". The
    // casts to uint8_t matter where char is signed, because a byte above 127 would otherwise be
    // sign-extended and spoil the bits of its neighbours.
    uint32_t v = ((uint8_t)text[i] << 16) | ((uint8_t)text[i + 1] << 8) | (uint8_t)text[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over fills two characters and takes two padding signs: "a" becomes "YQ==".
  if (i + 1 == text.size())
  {
    uint32_t v = (uint8_t)text[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  }
  else if (i + 2 == text.size())
  {
    // Two bytes left over fill three characters and take one padding sign: "ab" becomes "YWI=".
    uint32_t v = ((uint8_t)text[i] << 16) | ((uint8_t)text[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Turns "a%20b" into "a b". A percent sign without two hex digits after it is copied as it stands,
// and a plus sign is not turned into a space.
std::string PercentDecode(const std::string& text)
{
  std::string out;
  for (size_t i = 0; i < text.size(); i++)
  {
    // Checking both digits first keeps std::stoi from throwing on text that is not hexadecimal.
    if (text[i] == '%' && i + 2 < text.size() && isxdigit((unsigned char)text[i + 1]) &&
        isxdigit((unsigned char)text[i + 2]))
    {
      out += (char)std::stoi(text.substr(i + 1, 2), nullptr, 16);
      i += 2;
    }
    else
      out += text[i];
  }
  return out;
}

// Empty segments are dropped, so leading, trailing and doubled slashes make no difference:
// "/relay/0" and "relay//0/" both give "relay" and "0". An empty path or a lone slash gives an
// empty list, which Status and SetStatus take to mean the whole document.
std::vector<std::string> Split(const std::string& path)
{
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size())
  {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    if (end > start)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The limit of five digits means std::stoul can neither throw nor overflow on text accepted here,
// so callers convert it without further checks.
bool IsIndex(const std::string& text)
{
  return !text.empty() && text.size() < 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Compact JSON text of any value, including a bare number or string. Null, or a value that cannot
// be written, gives an empty string. The caller keeps its reference to the value; only the text
// allocated by jansson is freed here.
std::string Dump(const json_t* value)
{
  if (value == nullptr)
    return "";
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

// The element is parsed again for each entry, so every entry is an object of its own. Appending
// one shared object would make a change to relay 0 show up in all the relays.
json_t* Repeat(const char* element, int count)
{
  json_t* array = json_array();
  for (int i = 0; i < count; i++)
    json_array_append_new(array, json_loads(element, 0, nullptr));
  return array;
}

// Everything the catalogue polls on a generation 1 device, so any descriptor gets an answer.
json_t* DefaultGen1Status()
{
  json_t* s = json_object();
  json_object_set_new(s, "relays", Repeat("{\"ison\":false,\"has_timer\":false,\"source\":\"http\"}", 4));
  json_object_set_new(s, "meters", Repeat("{\"power\":0.0,\"is_valid\":true,\"total\":0}", 4));
  json_object_set_new(s, "lights", Repeat("{\"ison\":false,\"mode\":\"color\",\"brightness\":50,\"gain\":100,"
                                          "\"red\":255,\"green\":255,\"blue\":255,\"white\":0}", 4));
  json_object_set_new(s, "emeters", Repeat("{\"power\":0.0,\"voltage\":230.0,\"total\":0.0,\"is_valid\":true}", 3));
  json_object_set_new(s, "inputs", Repeat("{\"input\":0,\"event\":\"\",\"event_cnt\":0}", 4));
  json_object_set_new(s, "thermostats", Repeat("{\"pos\":0,\"target_t\":{\"enabled\":true,\"value\":21.0,"
                                               "\"units\":\"C\"},\"tmp\":{\"value\":20.5,\"units\":\"C\"}}", 1));
  const char* rest = "{\"tmp\":{\"value\":21.5,\"units\":\"C\",\"is_valid\":true},\"hum\":{\"value\":45.0},"
                     "\"lux\":{\"value\":120},\"bat\":{\"value\":90,\"voltage\":2.9},"
                     "\"sensor\":{\"motion\":false,\"state\":\"close\",\"vibration\":false},\"flood\":false,"
                     "\"gas_sensor\":{\"alarm_state\":\"none\",\"sensor_state\":\"normal\"},\"smoke\":false,"
                     "\"concentration\":{\"ppm\":0,\"is_valid\":true}}";
  // The update makes the document hold its own references to these members, so releasing the
  // temporary object afterwards does not destroy them.
  json_t* more = json_loads(rest, 0, nullptr);
  json_object_update(s, more);
  json_decref(more);
  return s;
}

// Keys have the form component, colon, index, as in "switch:0" to "switch:3". HandleRpc builds the
// same key from the method name and the id argument, so both must keep to this form.
json_t* DefaultGen2Status()
{
  json_t* s = json_object();
  auto add = [&](const char* component, int count, const char* body) {
    for (int i = 0; i < count; i++)
    {
      json_t* value = json_loads(body, 0, nullptr);
      json_object_set_new(value, "id", json_integer(i));
      // The document takes over the reference to the value, so it is not released here.
      json_object_set_new(s, (std::string(component) + ":" + std::to_string(i)).c_str(), value);
    }
  };
  add("switch", 4, "{\"source\":\"init\",\"output\":false,\"apower\":0.0,\"voltage\":230.0,\"current\":0.0,"
                   "\"aenergy\":{\"total\":0.0},\"temperature\":{\"tC\":40.0,\"tF\":104.0}}");
  add("input", 4, "{\"state\":false}");
  add("light", 2, "{\"source\":\"init\",\"output\":false,\"brightness\":50,\"apower\":0.0}");
  add("cover", 2, "{\"source\":\"init\",\"state\":\"stopped\",\"apower\":0.0,\"voltage\":230.0,\"current\":0.0,"
                  "\"current_pos\":0,\"pos_control\":true}");
  add("rgbw", 1, "{\"source\":\"init\",\"output\":false,\"brightness\":50,\"rgb\":[255,255,255],\"white\":0}");
  add("em1", 2, "{\"act_power\":0.0,\"voltage\":230.0,\"current\":0.0}");
  add("pm1", 1, "{\"apower\":0.0,\"voltage\":230.0,\"current\":0.0}");
  add("em", 1, "{\"a_act_power\":0.0,\"b_act_power\":0.0,\"c_act_power\":0.0,\"total_act_power\":0.0,"
               "\"a_voltage\":230.0,\"b_voltage\":230.0,\"c_voltage\":230.0}");
  add("temperature", 1, "{\"tC\":21.5,\"tF\":70.7}");
  add("humidity", 1, "{\"rh\":45.0}");
  add("devicepower", 1, "{\"battery\":{\"V\":3.0,\"percent\":90},\"external\":{\"present\":false}}");
  add("smoke", 1, "{\"alarm\":false,\"mute\":false}");
  add("flood", 1, "{\"alarm\":false,\"mute\":false}");
  return s;
}

// The container and key (or index) the last segment names; null when the way crosses a leaf.
json_t* Walk(json_t* root, const std::vector<std::string>& parts, bool create)
{
  // The walk stops one segment short of the end: for "relays", "0", "ison" it returns the object
  // of relay 0 and leaves "ison" to the caller. The result is a borrowed pointer into the
  // document, so the mutex must stay held while it is used.
  json_t* node = root;
  for (size_t i = 0; i + 1 < parts.size() && node != nullptr; i++)
  {
    json_t* next = nullptr;
    // An index past the end gives null, which ends the loop. Arrays are never extended here, even
    // with create set.
    if (json_is_array(node) && IsIndex(parts[i]))
      next = json_array_get(node, std::stoul(parts[i]));
    else if (json_is_object(node))
    {
      next = json_object_get(node, parts[i].c_str());
      // With create, a missing member becomes an empty object on the way down, so setting "a/b/c"
      // in an empty document builds "a" and "b" first. These stay in place even if the caller's
      // last step is then refused.
      if (next == nullptr && create)
      {
        next = json_object();
        json_object_set_new(node, parts[i].c_str(), next);
      }
    }
    node = next;
  }
  return node;
}

struct Response
{
  int status = 200;
  std::string body;
  // Complete header lines, each ending in CRLF, because HandleInput puts them directly before the
  // blank line that ends the head.
  std::string extraHeaders;
};

const char* Reason(int status)
{
  switch (status)
  {
  case 200: return "OK";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 404: return "Not Found";
  case 500: return "Internal Server Error";
  default: return "Status";
  }
}

// One client connection, owned by the Serve loop. It collects input until answered is set, then
// sends out from the offset written once answerAt has come, and is closed when everything has
// gone.
struct Connection
{
  int fd = -1;
  std::string in;
  std::string out;
  size_t written = 0;
  bool answered = false; // the request has been read and handled
  // The request was taken in but gets no answer. The connection stays open until the client closes
  // it, reading fails or the server stops.
  bool silent = false;
  // Only marks the connection. Serve closes and erases it after the pass over the poll results,
  // because that pass relies on the positions in the vector.
  bool closeAtOnce = false;
  Clock::time_point answerAt;
};

} // namespace

// Header names are compared without regard to case. The first match wins, and a missing header
// gives an empty string, just like one sent without a value.
std::string ShellyPeerRequest::Header(const std::string& name) const
{
  for (const auto& header : headers)
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
      return header.second;
  return "";
}

// Finds the first parameter with this name; names and values are both percent-decoded. The result
// tells a missing parameter from an empty one: with "turn=&x", both "turn" and "x" are found with
// an empty value, while "y" is not found and leaves the output untouched.
static bool FindParam(const std::string& query, const std::string& name, std::string* value)
{
  size_t start = 0;
  while (start <= query.size() && !query.empty())
  {
    size_t end = query.find('&', start);
    if (end == std::string::npos)
      end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) == name)
    {
      *value = eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::string ShellyPeerRequest::Param(const std::string& name) const
{
  std::string value;
  FindParam(query, name, &value);
  return value;
}

bool ShellyPeerRequest::HasParam(const std::string& name) const
{
  std::string value;
  return FindParam(query, name, &value);
}

// Computes the digest that Authorize expects from the client. An empty qop selects the older form,
// which leaves out nc and cnonce. An algorithm unknown to Hash gives an empty string instead of a
// digest.
std::string ShellyPeer_DigestResponse(const std::string& algorithm, const std::string& user, const std::string& realm,
                                      const std::string& password, const std::string& method, const std::string& uri,
                                      const std::string& nonce, const std::string& nc, const std::string& cnonce,
                                      const std::string& qop)
{
  std::string ha1 = Hash(algorithm, user + ":" + realm + ":" + password);
  std::string ha2 = Hash(algorithm, method + ":" + uri);
  if (ha1.empty())
    return "";
  if (qop.empty())
    return Hash(algorithm, ha1 + ":" + nonce + ":" + ha2);
  return Hash(algorithm, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

// Splits an authentication header into names and values after skipping the scheme word. From
// 'Digest qop=auth, nonce="a,b"' it makes qop with "auth" and nonce with "a,b": the comma inside
// quotes belongs to the value. Names keep their case and parameters their order. A header with no
// space in it gives an empty list.
std::vector<std::pair<std::string, std::string>> ShellyPeer_AuthParams(const std::string& value)
{
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = value.find(' ');
  i = i == std::string::npos ? value.size() : i;
  while (i < value.size())
  {
    while (i < value.size() && (value[i] == ' ' || value[i] == ','))
      i++;
    size_t eq = value.find('=', i);
    if (eq == std::string::npos)
      break;
    std::string name = value.substr(i, eq - i);
    while (!name.empty() && name.back() == ' ')
      name.pop_back();
    i = eq + 1;
    while (i < value.size() && value[i] == ' ')
      i++;
    std::string text;
    if (i < value.size() && value[i] == '"')
    {
      size_t close = value.find('"', i + 1);
      // A missing closing quote lets the value run to the end of the header, and the position set
      // below then ends the loop.
      if (close == std::string::npos)
        close = value.size();
      text = value.substr(i + 1, close - i - 1);
      i = close + 1;
    }
    else
    {
      size_t end = value.find_first_of(", ", i);
      if (end == std::string::npos)
        end = value.size();
      text = value.substr(i, end - i);
      i = end;
    }
    params.emplace_back(name, text);
  }
  return params;
}

// State shared by the public methods and the server thread. The descriptors are not covered by the
// mutex: Start sets them before the thread exists, and Stop closes them after it has been joined.
struct ShellyPeer::Impl
{
  ShellyPeer* owner = nullptr;
  // Guards status, requests, the failure settings, password, nonces and random. It is not
  // recursive, so code running under HandleInput must not call public methods that lock it, such
  // as ShellyBody or Status.
  mutable std::mutex mutex;
  json_t* status = nullptr;
  std::vector<ShellyPeerRequest> requests;
  ShellyPeerFailure failure = ShellyPeerFailure::None;
  int failureDelayMS = 0;
  std::string failurePrefix;
  std::string password;
  std::deque<std::string> nonces;
  std::mt19937_64 random{std::random_device{}()};

  int listenFd = -1;
  // Pipe that lets Stop interrupt the poll in Serve; the thread watches the read end.
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::atomic<bool> running{false};
  std::thread thread;

  ~Impl()
  {
    if (status != nullptr)
      json_decref(status);
  }

  // Runs on the server thread and calls HandleInput, which takes the mutex; the handlers declared
  // below it expect that lock to be held already.
  void Serve();
  void HandleInput(Connection& c);
  Response Handle(ShellyPeerRequest& request);
  Response HandleGen1(const ShellyPeerRequest& request);
  Response HandleRpc(const ShellyPeerRequest& request);
  bool Authorize(const ShellyPeerRequest& request, Response* challenge);
  std::string NewNonce();
};

ShellyPeer::ShellyPeer(ShellyPeerConfig config) : m_Config(std::move(config)), m_Impl(std::make_unique<Impl>())
{
  m_Impl->owner = this;
  m_Impl->password = m_Config.password;
}

ShellyPeer::~ShellyPeer() { Stop(); }

// Can be called again to restart the device. The status document is then rebuilt from the
// configuration, while the request log, the password and the failure setting carry over. On
// failure it returns false, leaves the reason in m_Error and does not start a thread.
bool ShellyPeer::Start()
{
  // A thread that is still running has to be joined first, because assigning to a joinable
  // std::thread ends the process.
  Stop();
  Impl& s = *m_Impl;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.status != nullptr)
      json_decref(s.status);
    if (!m_Config.status.empty())
    {
      s.status = json_loads(m_Config.status.c_str(), 0, nullptr);
      if (!json_is_object(s.status))
      {
        m_Error = "the status document does not parse as an object";
        return false;
      }
    }
    else
      s.status = m_Config.gen >= 2 ? DefaultGen2Status() : DefaultGen1Status();
  }
  s.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets the port be bound again while old connections on it are still in TIME_WAIT, as happens
  // when a device is stopped and restarted.
  setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_Config.port);
  if (inet_pton(AF_INET, m_Config.address.c_str(), &address.sin_addr) != 1)
  {
    m_Error = "not an IPv4 address: " + m_Config.address;
    close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  // A device's address on port 80 (where the controller looks for it) is the same in every run of the
  // suite: another run on this machine (another build's tests) may hold it for a while, so it is
  // waited for, not fought over. Other ports clash at once.
  int bound = bind(s.listenFd, (sockaddr*)&address, sizeof(address));
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (bound != 0 && errno == EADDRINUSE && m_Config.port == 80 && std::chrono::steady_clock::now() < giveUp)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bound = bind(s.listenFd, (sockaddr*)&address, sizeof(address));
  }
  if (bound != 0 || listen(s.listenFd, 64) != 0)
  {
    m_Error = "cannot bind " + m_Config.address + ":" + std::to_string(m_Config.port) + ": " + strerror(errno);
    close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  socklen_t length = sizeof(address);
  // With port 0 in the configuration the kernel chooses a free one, so the real number is read
  // back here for Port and BaseURL.
  getsockname(s.listenFd, (sockaddr*)&address, &length);
  s.port = ntohs(address.sin_port);
  // Serve accepts in a loop until nothing is waiting. On a blocking listener the last accept would
  // hang the whole thread.
  fcntl(s.listenFd, F_SETFL, O_NONBLOCK);
  if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0)
  {
    m_Error = "pipe failed";
    close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  // Must be set before the thread starts, since Serve leaves its loop as soon as it reads false.
  s.running = true;
  s.thread = std::thread([&s] { s.Serve(); });
  return true;
}

// Does nothing when the device is not running, so the destructor and Start can call it freely. It
// waits for the server thread and therefore must not be called from it.
void ShellyPeer::Stop()
{
  Impl& s = *m_Impl;
  if (!s.running)
    return;
  s.running = false;
  // Written after running is cleared, so the woken thread sees the new value. Without the byte,
  // Stop could wait for the rest of a poll timeout, up to 200 ms.
  ssize_t ignored = write(s.wake[1], "x", 1);
  (void)ignored;
  // The thread has to be finished before the descriptors are closed; otherwise it could poll a
  // number that is already closed or in use for something else.
  s.thread.join();
  close(s.listenFd);
  close(s.wake[0]);
  close(s.wake[1]);
  s.listenFd = s.wake[0] = s.wake[1] = -1;
}

bool ShellyPeer::Running() const { return m_Impl->running; }
uint16_t ShellyPeer::Port() const { return m_Impl->port; }

std::string ShellyPeer::BaseURL() const
{
  return "http://" + m_Config.address + (Port() == 80 ? std::string() : ":" + std::to_string(Port()));
}

// A configured id wins. Generation 2 joins the app name and the full MAC in lower case. Generation
// 1 drops a leading "SH" and the dashes from the type and keeps the last six characters of the MAC
// in their own case: type "SHSW-25" with MAC "A1B2C3D4E5F6" gives "shellysw25-D4E5F6". Authorize
// also uses the result as its realm.
std::string ShellyPeer::DeviceId() const
{
  if (!m_Config.id.empty())
    return m_Config.id;
  if (m_Config.gen >= 2)
    return "shelly" + Lower(m_Config.app) + "-" + Lower(m_Config.mac);
  std::string type;
  for (size_t i = StartsWithNoCase(m_Config.type, "SH") ? 2 : 0; i < m_Config.type.size(); i++)
    if (m_Config.type[i] != '-')
      type += (char)tolower((unsigned char)m_Config.type[i]);
  std::string mac = m_Config.mac.size() > 6 ? m_Config.mac.substr(m_Config.mac.size() - 6) : m_Config.mac;
  return "shelly" + type + "-" + mac;
}

// Takes the protection flag as an argument instead of reading the password, because the request
// handlers call it with the mutex already held while ShellyBody locks it first.
static std::string BuildShellyBody(const ShellyPeer& peer, bool protectedDevice)
{
  const ShellyPeerConfig& config = peer.Config();
  const std::string id = peer.DeviceId();
  json_t* body = json_object();
  if (config.gen >= 2)
  {
    json_object_set_new(body, "name", json_null());
    json_object_set_new(body, "id", json_string(id.c_str()));
    json_object_set_new(body, "mac", json_string(config.mac.c_str()));
    json_object_set_new(body, "slot", json_integer(0));
    json_object_set_new(body, "model", json_string(config.model.c_str()));
    json_object_set_new(body, "gen", json_integer(config.gen));
    json_object_set_new(body, "fw_id", json_string("20240101-000000/1.2.0-standin"));
    json_object_set_new(body, "ver", json_string("1.2.0"));
    json_object_set_new(body, "app", json_string(config.app.c_str()));
    json_object_set_new(body, "auth_en", json_boolean(protectedDevice));
    json_object_set_new(body, "auth_domain", protectedDevice ? json_string(id.c_str()) : json_null());
    if (!config.profile.empty())
      json_object_set_new(body, "profile", json_string(config.profile.c_str()));
  }
  else
  {
    // Generation 1 has no "gen" member: its absence is what marks the generation.
    json_object_set_new(body, "type", json_string(config.type.c_str()));
    json_object_set_new(body, "mac", json_string(config.mac.c_str()));
    json_object_set_new(body, "auth", json_boolean(protectedDevice));
    json_object_set_new(body, "fw", json_string("20230913-112003/v1.14.0-gcb84623"));
    json_object_set_new(body, "longid", json_integer(1));
  }
  std::string text = Dump(body);
  json_decref(body);
  return text;
}

std::string ShellyPeer::ShellyBody() const
{
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  return BuildShellyBody(*this, !m_Impl->password.empty());
}

// Returns the value at the path as JSON text, so "relays/0/ison" gives "false" and a string comes
// with its quotes. An empty path gives the whole document, and a path that leads nowhere gives an
// empty string.
std::string ShellyPeer::Status(const std::string& path) const
{
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  std::vector<std::string> parts = Split(path);
  if (parts.empty())
    return Dump(m_Impl->status);
  json_t* parent = Walk(m_Impl->status, parts, false);
  const std::string& last = parts.back();
  json_t* value = nullptr;
  if (json_is_array(parent) && IsIndex(last))
    value = json_array_get(parent, std::stoul(last));
  else if (json_is_object(parent))
    value = json_object_get(parent, last.c_str());
  return Dump(value);
}

// Puts a JSON value at the path, creating missing objects on the way. It returns false if the text
// does not parse, the path runs into a plain value or an array index is too high. The text may be
// a bare number, string or boolean; only the root has to be an object.
bool ShellyPeer::SetStatus(const std::string& path, const std::string& json)
{
  json_t* value = json_loads(json.c_str(), JSON_DECODE_ANY, nullptr);
  if (value == nullptr)
    return false;
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  std::vector<std::string> parts = Split(path);
  if (parts.empty())
  {
    if (!json_is_object(value))
    {
      json_decref(value);
      return false;
    }
    json_decref(m_Impl->status);
    m_Impl->status = value;
    return true;
  }
  json_t* parent = Walk(m_Impl->status, parts, true);
  const std::string& last = parts.back();
  if (json_is_array(parent) && IsIndex(last))
  {
    size_t index = std::stoul(last);
    if (index < json_array_size(parent))
      return json_array_set_new(parent, index, value) == 0;
    // An index equal to the size appends, and anything higher is refused: in an array of four,
    // index 4 adds a fifth entry and index 5 fails.
    if (index == json_array_size(parent))
      return json_array_append_new(parent, value) == 0;
  }
  else if (json_is_object(parent))
    return json_object_set_new(parent, last.c_str(), value) == 0;
  // Reached only when nothing took the value. The jansson calls above take over the reference even
  // when they fail, so releasing it after them would free it twice.
  json_decref(value);
  return false;
}

// Removes a member or an array entry. The root cannot be removed. Later array entries move down,
// so after "relays/0" is removed the former relay 1 answers as relay 0.
bool ShellyPeer::RemoveStatus(const std::string& path)
{
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  std::vector<std::string> parts = Split(path);
  if (parts.empty())
    return false;
  json_t* parent = Walk(m_Impl->status, parts, false);
  if (json_is_array(parent) && IsIndex(parts.back()))
    return json_array_remove(parent, std::stoul(parts.back())) == 0;
  return json_is_object(parent) && json_object_del(parent, parts.back().c_str()) == 0;
}

// Returns a copy made under the lock, so the caller can go through it while the server thread
// keeps adding requests.
std::vector<ShellyPeerRequest> ShellyPeer::Requests() const
{
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  return m_Impl->requests;
}

size_t ShellyPeer::RequestCount() const
{
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  return m_Impl->requests.size();
}

// Compares the path alone, without the query: "/relay/0" also finds a request for
// "/relay/0?turn=on".
std::vector<ShellyPeerRequest> ShellyPeer::RequestsTo(const std::string& path) const
{
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  std::vector<ShellyPeerRequest> out;
  for (const auto& request : m_Impl->requests)
    if (request.path == path)
      out.push_back(request);
  return out;
}

void ShellyPeer::ClearRequests()
{
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  m_Impl->requests.clear();
}

// Affects requests whose path begins with the prefix, and an empty prefix matches every path. The
// delay counts only for Slow. All three values change under one lock, so a request never sees a
// mixture of old and new settings.
void ShellyPeer::SetFailure(ShellyPeerFailure failure, int delayMS, const std::string& pathPrefix)
{
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  m_Impl->failure = failure;
  m_Impl->failureDelayMS = delayMS;
  m_Impl->failurePrefix = pathPrefix;
}

// Applies from the next request handled. An empty password removes the protection.
void ShellyPeer::SetPassword(const std::string& password)
{
  std::lock_guard<std::mutex> lock(m_Impl->mutex);
  m_Impl->password = password;
}

// Single-threaded loop over all connections. In each round it builds the poll list, accepts new
// clients, reads and writes where possible, then removes finished connections. Whatever is still
// open when the loop ends is closed without an answer.
void ShellyPeer::Impl::Serve()
{
  std::vector<Connection> connections;
  while (running)
  {
    std::vector<pollfd> fds;
    // The wake pipe is entry 0 and the listener entry 1, so connection k is always entry k + 2;
    // the pass over the results below depends on this.
    fds.push_back({wake[0], POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});
    int timeoutMS = 200;
    auto now = Clock::now();
    for (const Connection& c : connections)
    {
      short events = 0;
      // A silent connection is still watched for input, since that is how the client's close is
      // noticed.
      if (!c.answered || c.silent)
        events |= POLLIN;
      // Writability is asked for only once the answer is due. A socket is nearly always writable,
      // so asking earlier would make poll return at once, over and over, during a delay.
      if (c.answered && !c.silent && c.answerAt <= now)
        events |= POLLOUT;
      if (c.answered && !c.silent && c.answerAt > now)
      {
        // The conversion cuts off fractions, so one millisecond is added: with 30.4 ms to go the
        // wait is 31 ms, and poll does not wake just before the answer is due.
        int wait = (int)std::chrono::duration_cast<std::chrono::milliseconds>(c.answerAt - now).count() + 1;
        timeoutMS = std::min(timeoutMS, wait);
      }
      fds.push_back({c.fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), timeoutMS) < 0 && errno != EINTR)
      break;
    if (!running)
      break;
    if (fds[1].revents & POLLIN)
    {
      int fd;
      while ((fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
      {
        Connection c;
        c.fd = fd;
        connections.push_back(c);
      }
    }
    // Covers only the connections that were in the poll list. Those accepted just above sit at the
    // end of the vector and get their turn in the next round.
    for (size_t i = 2; i < fds.size(); i++)
    {
      Connection& c = connections[i - 2];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
      {
        char chunk[4096];
        ssize_t n = read(c.fd, chunk, sizeof(chunk));
        // A read of zero bytes means the client has closed its side, which also ends a silent
        // connection. EAGAIN and EINTR only mean that there is nothing to read at the moment.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
          c.closeAtOnce = true;
        else if (n > 0 && !c.answered)
        {
          c.in.append(chunk, (size_t)n);
          HandleInput(c);
        }
      }
      // The clock is read again instead of using now: HandleInput may have set answerAt a moment
      // ago, and a prompt answer can then go out in this same round.
      if (!c.closeAtOnce && c.answered && !c.silent && c.answerAt <= Clock::now() && c.written < c.out.size())
      {
        ssize_t n = send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
        // send may take only part of the text. The offset remembers how much has gone, and the
        // next round continues from there.
        if (n > 0)
          c.written += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
          c.closeAtOnce = true;
        if (c.written == c.out.size())
          c.closeAtOnce = true;
      }
    }
    // Goes backwards, because erasing an entry shifts only those after it, and they have already
    // been checked.
    for (size_t i = connections.size(); i-- > 0;)
      if (connections[i].closeAtOnce)
      {
        close(connections[i].fd);
        connections.erase(connections.begin() + (long)i);
      }
  }
  for (Connection& c : connections)
    close(c.fd);
}

// Called after every chunk and parses the collected input from the start each time. Until the head
// and the announced body are complete it returns without changing anything; then it handles the
// request once and prepares the answer in c.out for Serve to send.
void ShellyPeer::Impl::HandleInput(Connection& c)
{
  // Limits head and body together, so a client that never finishes its request cannot make the
  // buffer grow without end.
  if (c.in.size() > 16384)
  {
    c.closeAtOnce = true;
    return;
  }
  size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos)
    return;
  ShellyPeerRequest request;
  std::string head = c.in.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos)
  {
    c.closeAtOnce = true;
    return;
  }
  // For "GET /relay/0?turn=on HTTP/1.1" the method is "GET", the target "/relay/0?turn=on", the
  // path "/relay/0" and the query "turn=on". The target is kept whole because the digest check
  // compares it with the client's uri.
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
  // The headers begin after the request line. If that line is the whole head, the position is set
  // to the end and the loop does not run.
  size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  size_t contentLength = 0;
  while (at < head.size())
  {
    size_t next = head.find("\r\n", at);
    if (next == std::string::npos)
      next = head.size();
    std::string header = head.substr(at, next - at);
    size_t colon = header.find(':');
    if (colon != std::string::npos)
    {
      std::string value = header.substr(colon + 1);
      // Strips the spaces after the colon. A value made only of spaces becomes empty, since a
      // search without a result erases everything.
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(header.substr(0, colon), value);
      if (strcasecmp(header.substr(0, colon).c_str(), "Content-Length") == 0)
        contentLength = (size_t)strtoul(value.c_str(), nullptr, 10);
    }
    at = next + 2;
  }
  // A body (an RPC posted as JSON) is read whole but not looked at.
  if (c.in.size() < end + 4 + contentLength)
    return;

  // From here on Serve drops any further input, so each connection carries exactly one request.
  c.answered = true;
  // Held until the request has been logged, so a test that finds the request in the log also finds
  // the state change it caused. The answer itself may not have been sent yet.
  std::lock_guard<std::mutex> lock(mutex);
  // A path shorter than the prefix does not match, because compare then sees two texts of
  // different length.
  bool failing = failure != ShellyPeerFailure::None && request.path.compare(0, failurePrefix.size(), failurePrefix) == 0;
  Response response;
  c.answerAt = Clock::now();
  // Silence, Close and ServerError never reach Handle, so such a request leaves the status
  // document unchanged.
  if (failing && failure == ShellyPeerFailure::Silence)
    c.silent = true;
  else if (failing && failure == ShellyPeerFailure::Close)
    c.closeAtOnce = true;
  else if (failing && failure == ShellyPeerFailure::ServerError)
    response = {500, "{\"code\":500,\"message\":\"stand-in failure\"}", ""};
  else
  {
    response = Handle(request);
    // Only the answer is held back. With a delay of 300 ms the device switches at once, and the
    // client hears about it 300 ms later.
    if (failing && failure == ShellyPeerFailure::Slow)
      c.answerAt += std::chrono::milliseconds(failureDelayMS);
  }
  if (!c.silent && !c.closeAtOnce)
  {
    request.status = response.status;
    c.out = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) +
            "\r\nServer: ShellyStandin\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(response.body.size()) + "\r\nConnection: close\r\n" + response.extraHeaders + "\r\n" +
            response.body;
  }
  // Failed requests are logged as well, so a test can count attempts that never received an
  // answer.
  requests.push_back(std::move(request));
}

// Makes a nonce of 16 hex digits and remembers it for Authorize. Only the latest 64 are kept; an
// older one counts as unknown, and the client has to answer a new challenge.
std::string ShellyPeer::Impl::NewNonce()
{
  char text[17];
  snprintf(text, sizeof(text), "%016llx", (unsigned long long)random());
  nonces.push_back(text);
  if (nonces.size() > 64)
    nonces.pop_front();
  return text;
}

// Returns true when the request carries valid credentials; otherwise it fills in the 401 answer
// with its challenge. Generation 1 uses Basic and generation 2 uses Digest. The caller has checked
// that a password is set and holds the mutex.
bool ShellyPeer::Impl::Authorize(const ShellyPeerRequest& request, Response* challenge)
{
  const ShellyPeerConfig& config = owner->m_Config;
  std::string given = request.Header("Authorization");
  std::string realm = owner->DeviceId();
  if (config.gen < 2)
  {
    // The prefix test guarantees at least six characters, so substr cannot throw. The scheme word
    // may be in any case, but the encoded part has to match exactly.
    if (StartsWithNoCase(given, "Basic ") && given.substr(6) == Base64(config.user + ":" + password))
      return true;
    *challenge = {401, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"" + realm + "\"\r\n"};
    return false;
  }
  if (StartsWithNoCase(given, "Digest "))
  {
    std::string username, givenRealm, nonce, uri, response, qop, nc, cnonce, algorithm;
    for (const auto& param : ShellyPeer_AuthParams(given))
    {
      std::string name = Lower(param.first);
      if (name == "username") username = param.second;
      else if (name == "realm") givenRealm = param.second;
      else if (name == "nonce") nonce = param.second;
      else if (name == "uri") uri = param.second;
      else if (name == "response") response = param.second;
      else if (name == "qop") qop = param.second;
      else if (name == "nc") nc = param.second;
      else if (name == "cnonce") cnonce = param.second;
      else if (name == "algorithm") algorithm = param.second;
    }
    // A nonce is not used up by a request: it stays valid for as long as it is in the list.
    bool knownNonce = false;
    for (const auto& n : nonces)
      knownNonce = knownNonce || n == nonce;
    // The uri has to equal the full target including the query, so an answer computed for one
    // command does not fit another. A missing algorithm is accepted, and a qop has to be "auth"
    // and come with nc and cnonce.
    bool fields = username == config.user && givenRealm == realm && knownNonce && uri == request.target &&
                  (algorithm.empty() || strcasecmp(algorithm.c_str(), config.digestAlgorithm.c_str()) == 0) &&
                  (qop.empty() || (qop == "auth" && !nc.empty() && !cnonce.empty()));
    // The test for an empty response is needed because the expected digest is itself empty when
    // the configured algorithm is unknown to Hash, and the two would then match.
    if (fields && !response.empty() &&
        strcasecmp(response.c_str(), ShellyPeer_DigestResponse(config.digestAlgorithm, username, realm, password,
                                                               request.method, uri, nonce, nc, cnonce, qop)
                                         .c_str()) == 0)
      return true;
  }
  // Basic, a stale nonce or a wrong answer all get a fresh challenge, as the devices do.
  *challenge = {401,
                "{\"code\":401,\"message\":\"Unauthorized\"}",
                "WWW-Authenticate: Digest qop=\"auth\", realm=\"" + realm + "\", nonce=\"" + NewNonce() +
                    "\", algorithm=" + config.digestAlgorithm + "\r\n"};
  return false;
}

Response ShellyPeer::Impl::Handle(ShellyPeerRequest& request)
{
  if (request.method != "GET" && request.method != "POST")
    return {400, "{\"code\":400,\"message\":\"method not served\"}", ""};
  // Answered before the password check, so a client can learn the device's generation and whether
  // it needs credentials before it has any.
  if (request.path == "/shelly")
    return {200, BuildShellyBody(*owner, !password.empty()), ""};
  if (!password.empty())
  {
    Response challenge;
    if (!Authorize(request, &challenge))
      return challenge;
    // Set only when a password is in force and was accepted; a request to an unprotected device
    // does not get the mark.
    request.authorized = true;
  }
  if (owner->m_Config.gen >= 2)
    return HandleRpc(request);
  return HandleGen1(request);
}

namespace
{

// "on", "off" or "toggle" against the current state; -1 for anything else.
int Turn(const std::string& turn, bool current)
{
  if (turn == "on")
    return 1;
  if (turn == "off")
    return 0;
  if (turn == "toggle")
    return current ? 0 : 1;
  return -1;
}

// A whole number from lowest to highest; false otherwise.
bool Number(const std::string& text, long lowest, long highest, long* out)
{
  // Nine characters fit into a 32-bit long, so strtol cannot overflow. The character check still
  // lets "1-2" and "-" through; both are refused below because strtol stops before the end of the
  // text.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("-0123456789") != std::string::npos)
    return false;
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < lowest || value > highest)
    return false;
  *out = value;
  return true;
}

// The body is a JSON string, quotes included, so "Bad turn!" is sent with its quotation marks.
Response Gen1Error(const char* message) { return {400, std::string("\"") + message + "\"", ""}; }

} // namespace

// Serves the status, a small settings document and commands of the form "/relay/0". A command
// changes the item in the status document directly and answers with its new state. The caller
// holds the mutex.
Response ShellyPeer::Impl::HandleGen1(const ShellyPeerRequest& request)
{
  if (request.path == "/status")
    return {200, Dump(status), ""};
  if (request.path == "/settings")
  {
    // json_pack copies the strings, so the temporary made by DeviceId only has to last until the
    // end of this statement.
    json_t* settings = json_pack("{s:{s:s,s:s,s:s}}", "device", "type", owner->m_Config.type.c_str(), "mac",
                                 owner->m_Config.mac.c_str(), "hostname", owner->DeviceId().c_str());
    std::string body = Dump(settings);
    json_decref(settings);
    return {200, body, ""};
  }
  std::vector<std::string> parts = Split(request.path);
  if (parts.size() != 2 || !IsIndex(parts[1]))
    return {404, "Not Found", ""};
  const std::string& kind = parts[0];
  size_t index = std::stoul(parts[1]);
  // Three path words share one array: "/light/1", "/color/1" and "/white/1" all reach entry 1 of
  // "lights" and differ only in the arguments they take.
  const char* array = kind == "relay" ? "relays" : (kind == "light" || kind == "color" || kind == "white") ? "lights"
                                                   : kind == "thermostats"                               ? "thermostats"
                                                                                                         : nullptr;
  // jansson returns null for a missing array as well as for an index past its end, so a device
  // without that channel answers 404.
  json_t* item = array != nullptr ? json_array_get(json_object_get(status, array), index) : nullptr;
  if (item == nullptr)
    return {404, "Not Found", ""};
  if (kind == "thermostats")
  {
    if (request.HasParam("target_t"))
    {
      char* end = nullptr;
      std::string text = request.Param("target_t");
      double value = strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || value < 4 || value > 31)
        return Gen1Error("Bad target_t!");
      json_t* target = json_object_get(item, "target_t");
      // A status document supplied by the test may lack this object, so it is created here. The
      // item then owns it, and target stays usable as a borrowed pointer.
      if (!json_is_object(target))
        json_object_set_new(item, "target_t", target = json_object());
      json_object_set_new(target, "value", json_real(value));
    }
    return {200, Dump(item), ""};
  }
  // Check every argument before changing anything, so a refused request leaves the state alone.
  struct Change
  {
    const char* key;
    long value;
  };
  std::vector<Change> changes;
  if (request.HasParam("turn"))
  {
    // "toggle" is resolved against the present state here, so the list of changes holds a plain 0
    // or 1.
    int on = Turn(request.Param("turn"), json_is_true(json_object_get(item, "ison")));
    if (on < 0)
      return Gen1Error("Bad turn!");
    changes.push_back({"ison", on});
  }
  const char* numbers[] = {"brightness", "gain", "red", "green", "blue", "white"};
  for (const char* name : numbers)
  {
    if (!request.HasParam(name))
      continue;
    // Brightness and gain run to 100, the colour channels and white to 255.
    bool percent = strcmp(name, "brightness") == 0 || strcmp(name, "gain") == 0;
    // "light" takes only brightness, and "color" takes everything except brightness:
    // "/light/0?gain=50" is answered with "Bad gain!".
    bool allowed = kind == "light" ? strcmp(name, "brightness") == 0 : kind == "color" ? strcmp(name, "brightness") != 0 : true;
    long value;
    if (!allowed || !Number(request.Param(name), 0, percent ? 100 : 255, &value))
      return Gen1Error((std::string("Bad ") + name + "!").c_str());
    changes.push_back({name, value});
  }
  // "ison" is stored as a JSON boolean and the rest as integers, so the members keep the types
  // they have in the default document.
  for (const Change& change : changes)
    json_object_set_new(item, change.key,
                        strcmp(change.key, "ison") == 0 ? json_boolean(change.value) : json_integer(change.value));
  return {200, Dump(item), ""};
}

namespace
{

// The HTTP status and the code in the body are separate numbers: a missing component is sent as
// HTTP 500 with code -105. The message goes through jansson, so quotes from a request are escaped.
Response RpcError(int status, int code, const std::string& message)
{
  json_t* body = json_pack("{s:i,s:s}", "code", code, "message", message.c_str());
  std::string text = Dump(body);
  json_decref(body);
  return {status, text, ""};
}

// "true" or "false"; -1 for anything else.
int Bool(const std::string& text)
{
  return text == "true" ? 1 : text == "false" ? 0 : -1;
}

} // namespace

// Splits a path such as "/rpc/Switch.Set" into the component "switch" and the verb "Set", and
// finds the item under "switch:0" or whichever id is given. The component may be in any case, the
// verb may not. The caller holds the mutex.
Response ShellyPeer::Impl::HandleRpc(const ShellyPeerRequest& request)
{
  if (request.path.compare(0, 5, "/rpc/") != 0)
    return {404, "Not Found", ""};
  std::string method = request.path.substr(5);
  if (method == "Shelly.GetDeviceInfo")
    return {200, BuildShellyBody(*owner, !password.empty()), ""};
  if (method == "Shelly.GetStatus")
    return {200, Dump(status), ""};
  size_t dot = method.find('.');
  if (dot == std::string::npos)
    return RpcError(404, 404, "No handler for " + method);
  std::string component = Lower(method.substr(0, dot));
  std::string verb = method.substr(dot + 1);
  long id = 0;
  if (request.HasParam("id") && !Number(request.Param("id"), 0, 255, &id))
    return RpcError(400, -103, "Invalid argument 'id'!");
  json_t* item = json_object_get(status, (component + ":" + std::to_string(id)).c_str());
  // The verb is checked before the item, so an unsupported method gets 404 even when the id is
  // missing too. GetStatus passes for any component name, and an unknown component then fails as
  // an id that was not found.
  bool known = verb == "GetStatus" || ((component == "switch" || component == "light" || component == "rgbw") &&
                                       (verb == "Set" || verb == "Toggle")) ||
               (component == "cover" && (verb == "Open" || verb == "Close" || verb == "Stop" || verb == "GoToPosition"));
  if (!known)
    return RpcError(404, 404, "No handler for " + method);
  if (item == nullptr)
    return RpcError(500, -105, "Argument 'id', value " + std::to_string(id) + " not found!");
  if (verb == "GetStatus")
    return {200, Dump(item), ""};

  // Read before any change, because the answers to Toggle and to a switch's Set report the earlier
  // state.
  bool wasOn = json_is_true(json_object_get(item, "output"));
  if (verb == "Toggle")
  {
    json_object_set_new(item, "output", json_boolean(!wasOn));
    json_object_set_new(item, "source", json_string("HTTP_in"));
    return {200, "{\"was_on\":" + std::string(wasOn ? "true" : "false") + "}", ""};
  }
  if (component == "cover")
  {
    if (verb == "GoToPosition")
    {
      long pos;
      if (!request.HasParam("pos"))
        return RpcError(400, -103, "Missing required argument 'pos'!");
      if (!Number(request.Param("pos"), 0, 100, &pos))
        return RpcError(400, -103, "Invalid argument 'pos'!");
      // The move is complete at once: target and current position become equal and the state is
      // "stopped". Open and Close below only change the state and leave the position alone.
      json_object_set_new(item, "current_pos", json_integer(pos));
      json_object_set_new(item, "target_pos", json_integer(pos));
      json_object_set_new(item, "state", json_string("stopped"));
    }
    else
      json_object_set_new(item, "state", json_string(verb == "Open" ? "opening" : verb == "Close" ? "closing" : "stopped"));
    json_object_set_new(item, "source", json_string("HTTP_in"));
    return {200, "null", ""};
  }

  // Set: every argument is checked before anything changes.
  int on = -1;
  long brightness = -1;
  json_t* rgb = nullptr;
  // Here -1 stands for an argument that was not given, and brightness follows the same rule. A
  // value that is present but invalid also yields -1, but it returns the error straight away.
  if (request.HasParam("on") && (on = Bool(request.Param("on"))) < 0)
    return RpcError(400, -103, "Invalid argument 'on'!");
  if (request.HasParam("brightness") &&
      (component == "switch" || !Number(request.Param("brightness"), 0, 100, &brightness)))
    return RpcError(400, -103, "Invalid argument 'brightness'!");
  // Checked last because it is the only argument that allocates: the earlier refusals have nothing
  // to release.
  if (request.HasParam("rgb"))
  {
    rgb = component == "rgbw" ? json_loads(request.Param("rgb").c_str(), 0, nullptr) : nullptr;
    // Exactly three whole numbers from 0 to 255 are accepted, so "[255,0,0]" passes and "[255,0]"
    // or "[256,0,0]" is refused.
    bool valid = json_is_array(rgb) && json_array_size(rgb) == 3;
    for (size_t i = 0; valid && i < 3; i++)
    {
      json_t* part = json_array_get(rgb, i);
      valid = json_is_integer(part) && json_integer_value(part) >= 0 && json_integer_value(part) <= 255;
    }
    if (!valid)
    {
      json_decref(rgb);
      return RpcError(400, -103, "Invalid argument 'rgb'!");
    }
  }
  // rgb is null whenever this returns, so nothing leaks. A switch has already been refused
  // brightness and rgb, which leaves "on" as the only argument it can be missing.
  if (on < 0 && brightness < 0 && rgb == nullptr)
    return RpcError(400, -103, component == "switch" ? "Missing required argument 'on'!" : "Nothing to set!");
  if (on >= 0)
    json_object_set_new(item, "output", json_boolean(on));
  if (brightness >= 0)
    json_object_set_new(item, "brightness", json_integer(brightness));
  // The item takes over the parsed array, so it is not released here.
  if (rgb != nullptr)
    json_object_set_new(item, "rgb", rgb);
  json_object_set_new(item, "source", json_string("HTTP_in"));
  if (component == "switch")
    return {200, "{\"was_on\":" + std::string(wasOn ? "true" : "false") + "}", ""};
  return {200, "null", ""};
}
