#include "tools/cloud-standin/StandinFlood.h"

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/SystemTime.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComTransport.h"
#include "tools/cloud-standin/StandinCloud.h"
#include "tools/cloud-standin/StandinRecord.h"

#include <jansson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace
{

struct Flood;

// One request of a flood, the context of its callback.
struct Shot
{
  Flood* flood;
  uint64_t sentAt;
  uint64_t answeredAt;
  bool answered;
  bool removed;
  bool left; // handed to the link (or removed before that)
};

struct Flood
{
  std::string tag;
  int32_t connection = 0;
  ComValue network = {};
  ComValue remote = {};
  ComValue function = {};
  ComValue channel = {};
  std::string method = "Discover";
  ComMessage_Type type = ComMessage_Type_Request;
  int32_t count = 0;
  uint64_t overMS = 3000;
  uint64_t timeoutMS = 10000;
  uint64_t started = 0;
  int32_t refused = 0; // not even queued here
  int32_t outstanding = 0; // queued and not yet removed by the transport
  int32_t waiting = 0; // queued and not yet handed to the link
  std::deque<Shot> shots; // stable addresses: each is a callback context
  std::vector<uint64_t> delays; // of the answers, ms from their send
  uint64_t lastAnswer = 0; // ms from the start
};

std::vector<Flood*> s_Floods;
const int32_t s_FloodWaitingMax = 16;
int32_t s_NextTag = 1;

bool _Parse(const std::string& text, ComValue* out)
{
  ComValue_Clear(out);
  return ComValue_Parse(text.c_str(), out) == (int32_t)text.size();
}

int32_t _Answered(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply, uint64_t now)
{
  (void)message;
  (void)reply;
  Shot* shot = (Shot*)context;
  Flood* flood = shot->flood;
  if (event == ComMessage_Event_RESPONSE && !shot->answered)
  {
    shot->answered = true;
    shot->answeredAt = now;
    flood->delays.push_back(now - shot->sentAt);
    flood->lastAnswer = now - flood->started;
  }
  else if (event == ComMessage_Event_REMOVED && !shot->removed)
  {
    shot->removed = true;
    flood->outstanding--;
  }
  if ((event == ComMessage_Event_SENT || event == ComMessage_Event_REMOVED) && !shot->left)
  {
    shot->left = true;
    flood->waiting--;
  }
  return 0;
}

// Queues the next request from a sender of its own: false when the transport would not take it.
bool _Send(Flood* flood, wComTransport* transport, uint64_t now)
{
  ComMessage* message = nullptr;
  int32_t bodySize = flood->type == ComMessage_Type_Request ? -1 : 0;
  if (wComTransport_CreateMessage(transport, flood->type, bodySize, &message) != 0)
    return false;
  uuid sender;
  uuid_Generate(&sender);
  message->proto = ComMessage_ProtoType_WCOM;
  ComValue_Clear(&message->src);
  message->src.type = ComValue_Type_UUID;
  message->src.size = 16;
  memcpy(message->src.value.bytes, sender.data, 16);
  message->dst = flood->remote;
  message->network = flood->network;
  message->function = flood->function;
  message->channel = flood->channel;
  json_t* empty = json_object();
  bool ok = ComMessage_SetMethodString(message, flood->method.c_str()) == 0 &&
            (flood->type != ComMessage_Type_Request || ComMessage_SetJSON(message, empty) == 0);
  json_decref(empty);
  flood->shots.push_back({flood, now, 0, false, false, false});
  if (!ok || ComMessage_SetCallback(message, _Answered, &flood->shots.back()) != 0 ||
      wComTransport_SendMessage(transport, message, flood->timeoutMS, 1) != 0)
  {
    ComMessage_RemoveCallback(message, &flood->shots.back());
    flood->shots.pop_back();
    wComTransport_DestroyMessage(transport, message);
    return false;
  }
  flood->outstanding++;
  flood->waiting++;
  return true;
}

void _Record(Flood* flood, const char* ended)
{
  std::vector<uint64_t> delays = flood->delays;
  std::sort(delays.begin(), delays.end());
  int32_t within10s = 0;
  for (const Shot& shot : flood->shots)
    if (shot.answered && shot.answeredAt - flood->started <= 10000)
      within10s++;
  json_t* line = json_object();
  json_object_set_new(line, "tag", json_string(flood->tag.c_str()));
  json_object_set_new(line, "conn", json_integer(flood->connection));
  json_object_set_new(line, "count", json_integer(flood->count));
  json_object_set_new(line, "sent", json_integer((json_int_t)flood->shots.size()));
  json_object_set_new(line, "refused", json_integer(flood->refused));
  json_object_set_new(line, "answered", json_integer((json_int_t)delays.size()));
  json_object_set_new(line, "within10s", json_integer(within10s));
  json_object_set_new(line, "medianMS", json_integer(delays.empty() ? -1 : (json_int_t)delays[delays.size() / 2]));
  json_object_set_new(line, "maxMS", json_integer(delays.empty() ? -1 : (json_int_t)delays.back()));
  json_object_set_new(line, "lastAnswerMS", json_integer((json_int_t)flood->lastAnswer));
  if (ended != nullptr)
    json_object_set_new(line, "ended", json_string(ended));
  StandinRecord_Write("flood", line);
}

} // namespace

std::string StandinFlood_Command(const std::map<std::string, std::string>& options)
{
  static const char* const usage = "error usage: flood count=<n> [over=<ms>] [channel=<value>] [method=<name>] "
                                   "[type=request|service] [function=<value>] [conn=<n>] [to=<value>] "
                                   "[network=<value>] [timeout=<ms>] [tag=..]";
  Flood* flood = new Flood;
  _Parse("STRING(Core)", &flood->channel);
  bool ok = true;
  for (const auto& [name, value] : options)
  {
    uint64_t number = 0;
    if (name == "count")
      ok = StandinCloud_ParseNumber(value, &number) && number > 0 && number <= 100000 && (flood->count = (int32_t)number) > 0;
    else if (name == "over")
      ok = StandinCloud_ParseNumber(value, &flood->overMS);
    else if (name == "timeout")
      ok = StandinCloud_ParseNumber(value, &flood->timeoutMS) && flood->timeoutMS > 0;
    else if (name == "conn")
      ok = StandinCloud_ParseNumber(value, &number) && (flood->connection = (int32_t)number) > 0;
    else if (name == "tag")
      flood->tag = value;
    else if (name == "method")
      flood->method = value;
    else if (name == "type")
    {
      ok = value == "request" || value == "service";
      flood->type = value == "request" ? ComMessage_Type_Request : ComMessage_Type_ServiceRequest;
    }
    else if (name == "channel" || name == "function" || name == "to" || name == "network")
      ok = _Parse(value, name == "channel"    ? &flood->channel
                         : name == "function" ? &flood->function
                         : name == "to"       ? &flood->remote
                                              : &flood->network);
    else
      ok = false;
    if (!ok)
    {
      delete flood;
      return "error bad " + name + ": " + value + "; " + usage;
    }
  }
  StandinCloud_Peer peer;
  std::string error;
  if (flood->count == 0)
    error = usage;
  else if (StandinCloud_GetPeer(flood->connection, &peer) != 0)
    error = "error no connection";
  else if (flood->network.type == ComValue_Type_NONE && (flood->network = peer.network).type == ComValue_Type_NONE)
    error = "error the controller's network is not known yet (network=)";
  else if (flood->remote.type == ComValue_Type_NONE && (flood->remote = peer.controllerID).type == ComValue_Type_NONE)
    error = "error the controller's id is not known yet (to=)";
  if (!error.empty())
  {
    delete flood;
    return error;
  }
  flood->connection = peer.number;
  if (flood->tag.empty())
    flood->tag = "f" + std::to_string(s_NextTag++);
  // The whole flood may wait here for its answers: this side's own queue must not be what limits it.
  peer.transport->queueLimit = std::max(peer.transport->queueLimit, flood->count + wComTransport_QueueLimit);
  flood->started = SystemMonotonicMS();
  s_Floods.push_back(flood);
  StandinFlood_Work(flood->started);
  return "ok tag=" + flood->tag;
}

void StandinFlood_Work(uint64_t now)
{
  for (size_t i = 0; i < s_Floods.size();)
  {
    Flood* flood = s_Floods[i];
    StandinCloud_Peer peer;
    bool connected = StandinCloud_GetPeer(flood->connection, &peer) == 0;
    int32_t issued = (int32_t)flood->shots.size() + flood->refused;
    // Evenly over the time given: as many as are due by now.
    uint64_t elapsed = now - flood->started;
    int32_t due = flood->overMS == 0 || elapsed >= flood->overMS
                    ? flood->count
                    : (int32_t)((uint64_t)flood->count * elapsed / flood->overMS) + 1;
    // Only a few wait here to be sent at a time, so a request the control port sends during the
    // flood waits behind at most those: what delays it is then the controller, not this queue.
    for (; connected && issued < std::min(due, flood->count) && flood->waiting < s_FloodWaitingMax; issued++)
      if (!_Send(flood, peer.transport, now))
        flood->refused++;
    if (issued >= flood->count && flood->outstanding == 0)
    {
      _Record(flood, nullptr);
      s_Floods.erase(s_Floods.begin() + (long)i);
      delete flood;
      continue;
    }
    ++i;
  }
}

void StandinFlood_ConnectionClosed(int32_t connection)
{
  for (size_t i = 0; i < s_Floods.size();)
  {
    Flood* flood = s_Floods[i];
    if (flood->connection != connection)
    {
      ++i;
      continue;
    }
    // The transport frees its messages without reporting: nothing calls back into the flood.
    _Record(flood, "disconnected");
    s_Floods.erase(s_Floods.begin() + (long)i);
    delete flood;
  }
}

void StandinFlood_Stop(void)
{
  for (Flood* flood : s_Floods)
  {
    _Record(flood, "stopped");
    delete flood;
  }
  s_Floods.clear();
}
