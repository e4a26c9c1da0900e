// The Modbus daemons are child programs that speak to the controller over a local stream socket:
// whatever bytes arrive, in whatever pieces, are cut into messages by their own length fields, and
// every message reads its payload within what arrived. The input goes out in two writes (the first
// byte says where it is cut) on a socket pair standing for the daemon's socket; a child that only
// waits stands for the daemon, so the daemon record sees it alive.
#include "FuzzSupport.h"
#include "Libs/Modbus/ModbusDaemon.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t s_Child = -1;

static pid_t _Child()
{
  if (s_Child > 0 && waitpid(s_Child, nullptr, WNOHANG) == 0)
    return s_Child;
  s_Child = fork();
  if (s_Child < 0)
    abort();
  if (s_Child == 0)
  {
    // Goes with the fuzzer however that ends, a finding's abort included.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
      _exit(0);
    for (;;)
      pause();
  }
  static bool s_Hooked = false;
  if (!s_Hooked)
  {
    atexit([] {
      if (s_Child > 0)
      {
        kill(s_Child, SIGKILL);
        waitpid(s_Child, nullptr, 0);
      }
    });
    s_Hooked = true;
  }
  return s_Child;
}

// What the master and slave devices read from each message.
static void Handler(const uint8_t* frame, const uint8_t* payload, void* context)
{
  ModbusDaemon_Header header;
  ModbusDaemon_ReadHeader(frame, &header);
  ModbusDaemon_Values values;
  uint32_t sum = 0;
  if (ModbusDaemon_ParseValues(frame, payload, &values) == 0)
    for (uint16_t i = 0; i < values.count; i++)
      sum += ModbusDaemon_ValueAt(&values, i);
  ModbusDaemon_Error error;
  if (ModbusDaemon_ParseError(frame, payload, &error) == 0)
    sum += (uint32_t)error.code;
  ModbusDaemon_Status status;
  if (ModbusDaemon_ParseStatus(frame, payload, &status) == 0)
    sum += status.status;
  *(uint32_t*)context += sum + header.length;
}

static bool _Send(int fd, const uint8_t* data, size_t size)
{
  while (size > 0)
  {
    ssize_t n = write(fd, data, size);
    if (n <= 0)
      return false;
    data += n;
    size -= (size_t)n;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_FTL);
  if (size < 1 || size > 64 * 1024)
    return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
    abort();
  int buffer = 256 * 1024;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

  static ModbusDaemon daemon;
  memset(&daemon, 0, sizeof daemon);
  strcpy(daemon.name, "fuzz");
  daemon.kind = 0;
  daemon.state = MODBUSDAEMON_STATE_READY;
  daemon.socket = pair[1];
  daemon.childPid = _Child();
  daemon.messageHandler = Handler;
  uint32_t seen = 0;
  daemon.context = &seen;

  const uint8_t* bytes = data + 1;
  size_t length = size - 1;
  size_t cut = std::min(length, (size_t)data[0] * length / 255);
  if (!_Send(pair[0], bytes, cut))
    abort();
  ModbusDaemon_Work(&daemon);
  if (daemon.state == MODBUSDAEMON_STATE_READY && !_Send(pair[0], bytes + cut, length - cut))
    abort();
  if (daemon.state == MODBUSDAEMON_STATE_READY)
    ModbusDaemon_Work(&daemon);
  if (daemon.receiveCount > ModbusDaemon_ReceiveSize)
    abort();
  // The record is taken apart by hand: a dispose would stop the child standing for the daemon.
  if (daemon.socket >= 0)
    close(daemon.socket);
  close(pair[0]);
  return 0;
}
