#include "tools/cloud-standin/StandinControl.h"

#include "Libs/SystemTime.h"
#include "tools/cloud-standin/StandinApp.h"
#include "tools/cloud-standin/StandinCloud.h"
#include "tools/cloud-standin/StandinRecord.h"
#include "tools/cloud-standin/StandinUtil.h"

#include <jansson.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

int32_t s_Listener = -1;
struct Client
{
  int32_t descriptor;
  std::string pending;
  int32_t channel;
};
std::vector<Client> s_Clients;
int32_t s_NextChannel = 1;
int32_t s_CurrentChannel = -1;
std::string s_StdinPending;
bool s_StdinOpen = true;

// "auto" or a decimal integer.
bool _Value(const std::string& text, int32_t* out)
{
  if (text == "auto")
  {
    *out = StandinCloud_Auto;
    return true;
  }
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || value < -128 || value > 255)
    return false;
  *out = (int32_t)value;
  return true;
}

bool _Switch(const std::string& text, uint8_t* out)
{
  if (text == "on" || text == "1")
    *out = 1;
  else if (text == "off" || text == "0")
    *out = 0;
  else
    return false;
  return true;
}

// Reads "name=value" words into the named cue members; false (nothing changed) on any bad word.
bool _Assign(const std::vector<std::string>& words, const std::map<std::string, int32_t*>& members)
{
  std::vector<std::pair<int32_t*, int32_t>> changes;
  for (size_t i = 1; i < words.size(); ++i)
  {
    size_t equals = words[i].find('=');
    if (equals == std::string::npos)
      return false;
    auto member = members.find(words[i].substr(0, equals));
    int32_t value;
    if (member == members.end() || !_Value(words[i].substr(equals + 1), &value))
      return false;
    changes.push_back({member->second, value});
  }
  for (auto& change : changes)
    *change.first = change.second;
  return true;
}

// "notification code=.. [id=<uuid>]": the code for every recipient, or for the one named.
std::string _NotificationCode(std::vector<std::string> words)
{
  std::string id;
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i].rfind("id=", 0) == 0)
    {
      id = words[i].substr(3);
      words.erase(words.begin() + (long)i);
      break;
    }
  for (char& c : id)
    c = (char)tolower((unsigned char)c);
  int32_t code = StandinCloud_Auto;
  if (words.size() != 2 || !_Assign(words, {{"code", &code}}) || (!id.empty() && id.size() != 36))
    return "error usage: notification code=auto|<n> [id=<uuid>]";
  if (id.empty())
    g_StandinCloud_Cue.notificationCode = code;
  else if (code == StandinCloud_Auto)
    g_StandinCloud_NotificationCodes.erase(id);
  else
    g_StandinCloud_NotificationCodes[id] = code;
  return "ok";
}

std::string _Status(void)
{
  const StandinCloud_Cue& cue = g_StandinCloud_Cue;
  std::ostringstream out;
  out << "ok connections=" << StandinCloud_ConnectionCount() << " silent=" << (int)cue.silent
      << " refuse=" << (int)cue.refuse << " mute=" << (int)cue.mute;
  return out.str();
}

void _Lines(std::string* pending, const char* bytes, size_t count, int32_t descriptor, int32_t channel, bool* quit)
{
  pending->append(bytes, count);
  size_t end;
  while ((end = pending->find('\n')) != std::string::npos)
  {
    std::string line = pending->substr(0, end);
    pending->erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty())
      continue;
    s_CurrentChannel = channel;
    std::string answer = StandinControl_Run(line, quit) + "\n";
    s_CurrentChannel = -1;
    if (descriptor < 0)
    {
      fputs(answer.c_str(), stdout);
      fflush(stdout);
    }
    else
      send(descriptor, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

} // namespace

static std::string _Command(const std::string& line, const std::vector<std::string>& words, bool* quit)
{
  StandinCloud_Cue& cue = g_StandinCloud_Cue;
  const std::string& command = words[0];
  if (command == "status")
    return _Status();
  if (command == "quit")
  {
    *quit = true;
    return "ok";
  }
  if (command == "silent" || command == "refuse" || command == "mute")
  {
    uint8_t* member = command == "silent" ? &cue.silent : command == "refuse" ? &cue.refuse : &cue.mute;
    if (words.size() != 2 || !_Switch(words[1], member))
      return "error usage: " + command + " on|off";
    return "ok";
  }
  if (command == "drop")
    return "ok dropped=" + std::to_string(StandinCloud_DropAll());
  if (command == "utc")
  {
    uint8_t form = 2;
    uint64_t ms = SystemTimeMS();
    for (size_t i = 1; i < words.size(); ++i)
    {
      if (words[i] == "form=1" || words[i] == "form=2")
        form = (uint8_t)(words[i][5] - '0');
      else if (words[i].rfind("ms=", 0) == 0)
        ms = strtoull(words[i].c_str() + 3, nullptr, 10);
      else
        return "error usage: utc [form=1|2] [ms=<epoch ms>]";
    }
    return "ok sent=" + std::to_string(StandinCloud_SendUTC(form, ms));
  }
  if (command == "data")
  {
    cue.dataOnce = 1;
    return "ok";
  }
  if (command == "heartbeat")
    return _Assign(words, {{"flag", &cue.heartbeatFlag}}) ? "ok" : "error usage: heartbeat flag=auto|<n>";
  if (command == "getkey")
    return _Assign(words, {{"version", &cue.getKeyVersion},
                           {"code", &cue.getKeyCode},
                           {"private", &cue.getKeyPrivate},
                           {"public", &cue.getKeyPublic}})
               ? "ok"
               : "error usage: getkey [version=..] [code=..] [private=..] [public=..] (auto or a number)";
  if (command == "notification")
    return _NotificationCode(words);
  if (command == "fish")
    return _Assign(words, {{"code", &cue.fishCode}}) ? "ok" : "error usage: fish code=auto|<n>";
  if (command == "reset")
  {
    cue = {0, 0, 0, 0, StandinCloud_Auto, StandinCloud_Auto, StandinCloud_Auto, StandinCloud_Auto,
           StandinCloud_Auto, StandinCloud_Auto, StandinCloud_Auto};
    g_StandinCloud_NotificationCodes.clear();
    return "ok";
  }
  std::string answer = StandinApp_Command(line, words);
  return !answer.empty() ? answer : "error unknown command: " + command;
}

std::string StandinControl_Run(const std::string& line, bool* quit)
{
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  if (words.empty())
    return "error empty";
  std::string answer = _Command(line, words, quit);
  // Recorded once the command has run, with its answer: a test that sees the line knows the cue
  // holds (or why it was refused) before it goes on.
  json_t* record = json_object();
  json_object_set_new(record, "line", json_string(line.c_str()));
  json_object_set_new(record, "answer", json_string(answer.c_str()));
  StandinRecord_Write("control", record);
  return answer;
}

int32_t StandinControl_Start(uint16_t port, uint16_t* bound)
{
  s_Listener = StandinUtil_Listen(SOCK_STREAM, port, bound);
  return s_Listener >= 0 ? 0 : -1;
}

void StandinControl_Stop(void)
{
  for (Client& client : s_Clients)
    close(client.descriptor);
  s_Clients.clear();
  if (s_Listener >= 0)
    close(s_Listener);
  s_Listener = -1;
}

int32_t StandinControl_Descriptors(int32_t* out, int32_t capacity)
{
  int32_t count = 0;
  if (s_Listener >= 0 && count < capacity)
    out[count++] = s_Listener;
  for (const Client& client : s_Clients)
    if (count < capacity)
      out[count++] = client.descriptor;
  return count;
}

bool StandinControl_Work(bool readStdin)
{
  bool quit = false;
  char bytes[1024];
  if (readStdin && s_StdinOpen)
  {
    ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
    if (got > 0)
      _Lines(&s_StdinPending, bytes, (size_t)got, -1, 0, &quit);
    else if (got == 0)
      s_StdinOpen = false; // nobody writes any more; the other channels go on
  }
  if (s_Listener >= 0)
  {
    int32_t descriptor;
    while ((descriptor = accept4(s_Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
      s_Clients.push_back({descriptor, std::string(), s_NextChannel++});
  }
  for (size_t i = 0; i < s_Clients.size();)
  {
    ssize_t got = recv(s_Clients[i].descriptor, bytes, sizeof bytes, 0);
    if (got > 0)
      _Lines(&s_Clients[i].pending, bytes, (size_t)got, s_Clients[i].descriptor, s_Clients[i].channel, &quit);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
    {
      close(s_Clients[i].descriptor);
      s_Clients.erase(s_Clients.begin() + (long)i);
      continue;
    }
    ++i;
  }
  return quit;
}

bool StandinControl_StdinOpen(void)
{
  return s_StdinOpen;
}

int32_t StandinControl_CurrentChannel(void)
{
  return s_CurrentChannel;
}

void StandinControl_Tell(int32_t channel, const std::string& line)
{
  std::string text = line + "\n";
  for (const Client& client : s_Clients)
    if (client.channel == channel)
      send(client.descriptor, text.data(), text.size(), MSG_NOSIGNAL);
}
