// The core's side of the cloud: the client with its default network, the "Core" session on it, the
// central data the heartbeat reports, and the child sessions other modules open under the core
// session.
#include "VoroCore/VoroCore.h"

#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCoreSettings.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>

static const char s_Tag[] = "VoroCore";

// The central data's texts are held to the sizes the server stores.
static const size_t s_LocalIPsMax = 1023;
static const size_t s_MailMax = 4095;

// ---------------------------------------------------------------------------------------------
// Start and stop

void VoroCore_StartCloud(void)
{
  ComValue ownID;
  ComID_ToComValue(&g_VoroCore.identity, &ownID);
  int32_t rc = CloudClient_InitializeGlobal(g_VoroCoreSettings.cloudHost, g_VoroCoreSettings.cloudPort, &ownID);
  if (rc < 0)
  {
    VLOG_DBG(s_Tag, "CloudClient_InitializeGlobal: %i", rc);
    return;
  }
  rc = CloudClientNetwork_InitializeGlobal(&g_VoroCore.network);
  if (rc < 0)
    VLOG_DBG(s_Tag, "CloudClientNetwork_InitializeGlobal: %i", rc);
  else
  {
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_SetString(&channel, "Core", 0);
    rc = CloudClientNetwork_OpenSession(g_CloudNetwork, nullptr, &channel, nullptr, &g_VoroCore.coreSession);
    if (rc == 0 && g_VoroCore.coreSession != nullptr && g_VoroCore.coreSession->session != nullptr)
    {
      CloudClientSession_OnMessage(g_VoroCore.coreSession, &g_VoroCore, VoroCore_JSONMessageReceived);
      EventHooks_Hook(&g_VoroCore.coreSession->session->hooks, &g_VoroCore, VoroCore_SessionEvent);
      VLOG_DBG(s_Tag, "CloudClientNetwork_OpenSession(Core): Success");
    }
    else
    {
      g_VoroCore.coreSession = nullptr;
      VLOG_DBG(s_Tag, "CloudClientNetwork_OpenSession(Core): %i", rc);
    }
  }
  VoroCore_UpdateCloudClientData();
}

void VoroCore_StopCloud(void)
{
  // The network owns the core session and frees it with itself.
  g_VoroCore.coreSession = nullptr;
  CloudClient_DisposeGlobal();
}

// ---------------------------------------------------------------------------------------------
// Core session

int32_t VoroCore_SessionEvent(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument)
{
  VLOG_DBG(s_Tag, "VoroCore_SessionEvent: %s", wComSession_Event_ToString(eventId));
  if (eventId == wComSession_Event_NewEncryptSpawn)
  {
    const wComSession* session = static_cast<const wComSession*>(argument);
    VLOG_DBG(s_Tag, "m_RemoteValidated = %s", session != nullptr && session->m_RemoteValidated ? "True" : "False");
  }
  return 0;
}

int32_t VoroCore_SpawnSession(const ComValue* channel, const char* sessionUUID, wComSession** out)
{
  if (g_VoroCore.coreSession == nullptr || g_VoroCore.coreSession->session == nullptr)
    return -2;
  return wComSession_Spawn(g_VoroCore.coreSession->session, sessionUUID, nullptr, channel, nullptr, out);
}

void VoroCore_UnSpawnSession(wComSession* session)
{
  if (g_VoroCore.coreSession != nullptr && g_VoroCore.coreSession->session != nullptr && session != nullptr)
    wComSession_Unspawn(g_VoroCore.coreSession->session, session);
}

// ---------------------------------------------------------------------------------------------
// Central data

static std::string _VoroCore_LocalAddresses(void)
{
  std::string out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return out;
  for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
  {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr ||
        strcmp(entry->ifa_name, "lo") == 0)
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const struct sockaddr_in* address = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr)
      continue;
    std::string next = out.empty() ? std::string(text) : out + "," + text;
    if (next.size() > s_LocalIPsMax)
      break;
    out = next;
  }
  freeifaddrs(list);
  return out;
}

static bool _VoroCore_SameText(const std::string& a, const std::string& b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
      return false;
  return true;
}

std::string VoroCore_CentralMail(const char* mail, const char* owner)
{
  std::string list = mail != nullptr ? mail : "";
  std::string ownerText = owner != nullptr ? owner : "";
  std::string out;
  if (list.empty())
    out = ownerText;
  else if (ownerText.empty())
    out = list;
  else
  {
    std::string word = ownerText.substr(0, ownerText.find(' '));
    bool found = false;
    size_t at = 0;
    while (!word.empty() && !found && at <= list.size())
    {
      size_t end = list.find(';', at);
      std::string entry = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      size_t first = entry.find_first_not_of(' ');
      entry = first == std::string::npos ? std::string() : entry.substr(first);
      entry = entry.substr(0, entry.find(' '));
      found = _VoroCore_SameText(entry, word);
      if (end == std::string::npos)
        break;
      at = end + 1;
    }
    out = found ? list : list + ";" + ownerText;
  }
  if (out.size() > s_MailMax)
    out.resize(s_MailMax);
  return out;
}

static const char* _VoroCore_ConfigText(const char* name)
{
  const char* text = json_string_value(json_object_get(g_VoroCore.config, name));
  return text != nullptr ? text : "";
}

void VoroCore_UpdateCloudClientData(void)
{
  std::string localIPs = _VoroCore_LocalAddresses();
  if (g_CloudClient == nullptr || g_CloudClient->centralData == nullptr)
    return;
  json_t* data = g_CloudClient->centralData;
  json_object_set_new(data, "network", json_string(ComValue_ToString(&g_VoroCore.network)));
  json_object_set_new(data, "name", json_string(_VoroCore_ConfigText("name")));
  json_t* location = json_object_get(g_VoroCore.config, "location");
  if (json_is_object(location))
    json_object_set_new(data, "location", json_deep_copy(location));
  std::string mail = VoroCore_CentralMail(_VoroCore_ConfigText("mail"), _VoroCore_ConfigText("owner"));
  json_object_set_new(data, "mail", json_string(mail.c_str()));
  json_object_set_new(data, "rights", json_string(_VoroCore_ConfigText("rights")));
  json_object_set_new(data, "software", json_integer(VOROCORE_SOFTWARE_NUMBER));
  if (!localIPs.empty())
    json_object_set_new(data, "localIPs", json_string(localIPs.c_str()));
  json_object_set_new(data, "publicIP", json_integer(g_VoroCore.publicAddress));

  if (VLog_ShouldLog(VLOG_LEVEL_DBG, s_Tag))
  {
    char* text = jansson_dumps(data, JSON_COMPACT);
    VLOG_DBG(s_Tag, "Updated central data: %s", text != nullptr ? text : "");
    WAllocator_Free(text);
  }
  CloudClient_CentralData_Updated(g_CloudClient);
}
