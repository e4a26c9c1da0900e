// cloud-standin: a stand-in for the maker's cloud on loopback, to try the controller without it and
// for the tests, which start it as a child process. See README.md for the flags, the control
// commands and the record file.
#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComValue.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/fish/Client/fishClient.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wrap_key.h"
#include "tools/cloud-standin/StandinApp.h"
#include "tools/cloud-standin/StandinCloud.h"
#include "tools/cloud-standin/StandinControl.h"
#include "tools/cloud-standin/StandinDNS.h"
#include "tools/cloud-standin/StandinHTTP.h"
#include "tools/cloud-standin/StandinRecord.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>


namespace
{


volatile sig_atomic_t s_Stop = 0;

void _OnSignal(int)
{
  s_Stop = 1;
}

struct Options
{
  std::string data = "cloud-standin-data";
  std::string record; // default: <data>/record.jsonl
  std::string host = "cloud.voro.test";
  std::vector<std::string> names;
  int32_t port = 8080;
  int32_t dnsPort = 10053;
  int32_t httpsPort = 8443;
  int32_t httpPort = 8081;
  int32_t controlPort = -1;
  std::string cloudID = CloudClient_DefaultServerID;
  std::string cloudNetwork = CloudClient_DefaultNetworkID;
  std::string appID; // default: the cloud's id
  // The authentication service's identities, as the controller's client knows them.
  std::string authID;
  std::string authNetwork;
  std::string fishID = fishClient_DefaultServerID;
  std::string fishNetwork = fishClient_DefaultNetworkID;
  bool utc = true;
  int32_t logLevel = -1;
};

void _Usage(FILE* out)
{
  fputs("usage: cloud-standin [--data=DIR] [--record=FILE] [--host=NAME] [--dns-name=NAME]...\n"
        "       [--port=N] [--dns-port=N] [--https-port=N] [--http-port=N] [--control-port=N]\n"
        "       [--cloud-id=UUID] [--network-id=UUID] [--auth-id=UUID] [--auth-network=UUID]\n"
        "       [--fish-id=UUID] [--fish-network=UUID] [--app-id=UUID] [--no-utc]\n"
        "       [--log-level=0..5]\n"
        "Ports: 0 picks a free one, -1 leaves that server out. Commands come on standard input.\n",
        out);
}

bool _Port(const std::string& text, int32_t* out)
{
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || value < -1 || value > 65535)
    return false;
  *out = (int32_t)value;
  return true;
}

bool _Parse(int argc, char** argv, Options* options)
{
  for (int i = 1; i < argc; ++i)
  {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h")
    {
      _Usage(stdout);
      exit(0);
    }
    if (argument == "--no-utc")
    {
      options->utc = false;
      continue;
    }
    if (argument.rfind("--", 0) != 0)
      return false;
    std::string name, value;
    size_t equals = argument.find('=');
    if (equals != std::string::npos)
    {
      name = argument.substr(2, equals - 2);
      value = argument.substr(equals + 1);
    }
    else if (i + 1 < argc)
    {
      name = argument.substr(2);
      value = argv[++i];
    }
    else
      return false;
    bool ok = true;
    if (name == "data")
      options->data = value;
    else if (name == "record")
      options->record = value;
    else if (name == "host")
      options->host = value;
    else if (name == "dns-name")
      options->names.push_back(value);
    else if (name == "port")
      ok = _Port(value, &options->port) && options->port >= 0;
    else if (name == "dns-port")
      ok = _Port(value, &options->dnsPort);
    else if (name == "https-port")
      ok = _Port(value, &options->httpsPort);
    else if (name == "http-port")
      ok = _Port(value, &options->httpPort);
    else if (name == "control-port")
      ok = _Port(value, &options->controlPort);
    else if (name == "log-level")
      ok = _Port(value, &options->logLevel) && options->logLevel <= VLOG_LEVEL_FTL;
    else if (name == "cloud-id" || name == "network-id" || name == "auth-id" || name == "auth-network" ||
             name == "fish-id" || name == "fish-network" || name == "app-id")
    {
      ok = uuid_Validate(value.c_str()) == 1;
      std::string* member = name == "cloud-id"       ? &options->cloudID
                            : name == "network-id"   ? &options->cloudNetwork
                            : name == "auth-id"      ? &options->authID
                            : name == "auth-network" ? &options->authNetwork
                            : name == "fish-id"      ? &options->fishID
                            : name == "app-id"       ? &options->appID
                                                     : &options->fishNetwork;
      *member = value;
    }
    else
      ok = false;
    if (!ok)
    {
      fprintf(stderr, "cloud-standin: bad argument \"%s\"\n", argv[i]);
      return false;
    }
  }
  return true;
}

// The library's log lines go to standard error: standard output carries the ready line and the
// control answers.
void _StderrWrite(VLog_Sink*, const VLog_Record* record)
{
  char line[1280];
  if (VLog_FormatLine(record, line, sizeof line) > 0)
    fprintf(stderr, "%s\n", line);
}
VLog_Sink s_StderrSink = {"stderr", VLOG_LEVEL_TRC, _StderrWrite, nullptr, nullptr};

void _SetUUID(ComValue* value, const std::string& text)
{
  uuid parsed;
  uuid_Parse(&parsed, text.c_str());
  ComValue_Clear(value);
  value->type = ComValue_Type_UUID;
  value->size = 16;
  memcpy(value->value.bytes, parsed.data, 16);
}

} // namespace

int main(int argc, char** argv)
{
  Options options;
  Auth_Client_Settings_Reset();
  options.authID = g_Auth_Client_Settings.serverId;
  options.authNetwork = g_Auth_Client_Settings.networkId;
  if (!_Parse(argc, argv, &options))
  {
    _Usage(stderr);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  VLog_Initialize();
  if (options.logLevel >= 0)
  {
    s_StderrSink.minimumLevel = options.logLevel;
    VLog_SetGlobalLevel(options.logLevel);
    VLog_AddSink(&s_StderrSink);
  }
  else
    VLog_SetGlobalLevel(VLOG_LEVEL_FTL + 1);

  // Everything the stand-in keeps lives in its data folder, which the key and file layers see as
  // their root; the wrap key that locks its private keys too, never the installation's own.
  mkdir(options.data.c_str(), 0700);
  if (chdir(options.data.c_str()) != 0)
  {
    fprintf(stderr, "cloud-standin: cannot use the data folder \"%s\"\n", options.data.c_str());
    return 1;
  }
  char folder[4096];
  if (getcwd(folder, sizeof folder) == nullptr)
    return 1;
  std::string recordPath = options.record.empty() ? std::string(folder) + "/record.jsonl" : options.record;
  if (StandinRecord_Open(recordPath.c_str()) != 0)
  {
    fprintf(stderr, "cloud-standin: cannot write the record \"%s\"\n", recordPath.c_str());
    return 1;
  }
  wrap_key_SetGlobalPath((std::string(folder) + "/wrap.key").c_str());

  StandinCloud_Settings& settings = g_StandinCloud_Settings;
  _SetUUID(&settings.cloudID, options.cloudID);
  _SetUUID(&settings.cloudNetwork, options.cloudNetwork);
  _SetUUID(&settings.authID, options.authID);
  _SetUUID(&settings.authNetwork, options.authNetwork);
  _SetUUID(&settings.fishID, options.fishID);
  _SetUUID(&settings.fishNetwork, options.fishNetwork);
  settings.utcOnConnect = options.utc ? 1 : 0;

  if (StandinCloud_PrepareKeys() != 0)
  {
    fprintf(stderr, "cloud-standin: cannot prepare the service keys\n");
    return 1;
  }
  // The apps' requests leave from the cloud's own id unless told otherwise; another id needs a key
  // pair for the controller to encrypt to and check signatures by.
  std::string appID = options.appID.empty() ? options.cloudID : options.appID;
  for (char& c : appID)
    c = (char)tolower((unsigned char)c);
  if (StandinApp_SetIdentity(appID.c_str(), strcasecmp(appID.c_str(), options.cloudID.c_str()) != 0) != 0)
  {
    fprintf(stderr, "cloud-standin: cannot make the key of the apps' identity %s\n", appID.c_str());
    return 1;
  }
  StandinApp_LoadUsers();
  if (options.httpsPort >= 0 && StandinHTTP_PrepareTLS(options.host.c_str()) != 0)
  {
    fprintf(stderr, "cloud-standin: cannot prepare the TLS certificates\n");
    return 1;
  }

  uint16_t port = 0, dnsPort = 0, httpsPort = 0, httpPort = 0, controlPort = 0;
  if (StandinCloud_Start((uint16_t)options.port, &port) != 0)
  {
    fprintf(stderr, "cloud-standin: cannot listen on port %i\n", options.port);
    return 1;
  }
  if (options.dnsPort >= 0)
  {
    StandinDNS_AddName(options.host.c_str(), INADDR_LOOPBACK);
    for (const std::string& name : options.names)
      StandinDNS_AddName(name.c_str(), INADDR_LOOPBACK);
    if (StandinDNS_Start((uint16_t)options.dnsPort, &dnsPort) != 0)
    {
      fprintf(stderr, "cloud-standin: cannot listen on UDP port %i\n", options.dnsPort);
      return 1;
    }
  }
  if (StandinHTTP_Start(options.httpsPort, options.httpPort, &httpsPort, &httpPort) != 0)
  {
    fprintf(stderr, "cloud-standin: cannot listen on the HTTP ports\n");
    return 1;
  }
  if (options.controlPort >= 0 && StandinControl_Start((uint16_t)options.controlPort, &controlPort) != 0)
  {
    fprintf(stderr, "cloud-standin: cannot listen on the control port %i\n", options.controlPort);
    return 1;
  }
  settings.fileBaseURL = "http://" + options.host + ":" +
                         std::to_string(options.httpPort >= 0 ? httpPort : httpsPort);
  if (options.httpPort < 0)
    settings.fileBaseURL.replace(0, 4, "https");

  signal(SIGTERM, _OnSignal);
  signal(SIGINT, _OnSignal);
  signal(SIGPIPE, SIG_IGN);
  printf("ready cloud=%u dns=%i https=%i http=%i control=%i data=%s ca=%s/ca.pem record=%s\n", port,
         options.dnsPort >= 0 ? dnsPort : -1, options.httpsPort >= 0 ? httpsPort : -1,
         options.httpPort >= 0 ? httpPort : -1, options.controlPort >= 0 ? controlPort : -1, folder, folder,
         recordPath.c_str());
  StandinRecord_Write("ready", nullptr);

  bool quit = false;
  while (!quit && !s_Stop)
  {
    std::vector<pollfd> polls;
    int32_t descriptors[64];
    int32_t count = StandinCloud_Descriptors(descriptors, 64);
    count += StandinHTTP_Descriptors(descriptors + count, 64 - count);
    count += StandinControl_Descriptors(descriptors + count, 64 - count);
    if (StandinDNS_Descriptor() >= 0 && count < 64)
      descriptors[count++] = StandinDNS_Descriptor();
    for (int32_t i = 0; i < count; ++i)
      polls.push_back({descriptors[i], POLLIN, 0});
    bool stdinPolled = StandinControl_StdinOpen();
    if (stdinPolled)
      polls.push_back({STDIN_FILENO, POLLIN, 0});
    // The links step on time as well as on input (heartbeats, time-outs): 10 ms at most between passes.
    poll(polls.data(), polls.size(), 10);
    bool stdinReady = stdinPolled && (polls.back().revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    quit = StandinControl_Work(stdinReady);
    StandinDNS_Work();
    StandinHTTP_Work();
    StandinCloud_Work(SystemMonotonicMS());
    StandinApp_Work(SystemMonotonicMS());
  }
  StandinRecord_Write("stop", nullptr);
  StandinCloud_Stop();
  StandinApp_Stop();
  StandinControl_Stop();
  StandinDNS_Stop();
  StandinHTTP_Stop();
  StandinRecord_Close();
  return 0;
}
