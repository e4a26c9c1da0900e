#include "Libs/Modbus/ModbusDaemon.h"

#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static const char s_Tag[] = "ModbusDaemon";
static const char s_MasterTaskName[] = "ModbusDaemon";
static const char s_SlaveTaskName[] = "ModbusDaemon[slave]";

const char* g_ModbusDaemon_SocketFolder = "/tmp";

// SIGKILL cannot be refused, but a child stuck in the kernel is reaped only once it leaves it.
static const uint32_t s_KillReapWaitMS = 1000;
// Descriptors closed in the child when the kernel cannot close the whole range at once.
static const int s_FallbackMaxFD = 65536;

// Children that outlived even SIGKILL's wait: reaped on later turns, so none stays a zombie.
static const uint32_t s_UnreapedSlots = 16;
static pid_t s_ModbusDaemon_Unreaped[s_UnreapedSlots];

/* ------------------------------------------------------------ bytes */

static void _ModbusDaemon_Put16(uint8_t* at, uint16_t value)
{
  at[0] = (uint8_t)(value >> 8);
  at[1] = (uint8_t)value;
}

static void _ModbusDaemon_Put32(uint8_t* at, uint32_t value)
{
  _ModbusDaemon_Put16(at, (uint16_t)(value >> 16));
  _ModbusDaemon_Put16(at + 2, (uint16_t)value);
}

static uint16_t _ModbusDaemon_Get16(const uint8_t* at)
{
  return (uint16_t)((at[0] << 8) | at[1]);
}

/* ------------------------------------------------------------ names and paths */

// 0 when text fits a field of size bytes (terminator included) and was copied.
static int32_t _ModbusDaemon_Copy(char* field, uint32_t size, const char* text)
{
  if (text == nullptr)
    text = "";
  size_t length = strlen(text);
  if (length >= size)
    return -1;
  memcpy(field, text, length + 1);
  return 0;
}

static const char* _ModbusDaemon_LastComponent(const char* path)
{
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Text that goes into a socket path under the shared folder and onto the daemon's command line:
// no way out of the folder ("/", ".."), nothing the shell or the daemon's option parser would read
// as more than a name (a leading "-").
static int _ModbusDaemon_IsSafeName(const char* text)
{
  if (text[0] == '\0' || text[0] == '-' || strstr(text, "..") != nullptr)
    return 0;
  for (const char* c = text; *c != '\0'; c++)
  {
    bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (!letter && *c != '.' && *c != '_' && *c != '-' && *c != ':')
      return 0;
  }
  return 1;
}

static int32_t _ModbusDaemon_BuildSocketPath(ModbusDaemon* daemon)
{
  const char* folder = g_ModbusDaemon_SocketFolder;
  const char* role = daemon->kind <= MODBUSDAEMON_KIND_MASTER_TCP ? "master" : "slave";
  bool tcp = daemon->kind == MODBUSDAEMON_KIND_MASTER_TCP || daemon->kind == MODBUSDAEMON_KIND_SLAVE_TCP;
  const char* component = tcp ? daemon->host : _ModbusDaemon_LastComponent(daemon->portPath);
  if (!_ModbusDaemon_IsSafeName(component) || (!tcp && daemon->portPath[0] == '-'))
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): Refusing unsafe name '%s' for the socket path", daemon->name, component);
    return -1;
  }
  int length = tcp ? snprintf(daemon->socketPath, sizeof daemon->socketPath, "%s/modbus_%s_%s_%d.sock", folder, role,
                              component, (int)daemon->port)
                   : snprintf(daemon->socketPath, sizeof daemon->socketPath, "%s/modbus_%s_%s.sock", folder, role,
                              component);
  if (length < 0 || (uint32_t)length >= sizeof daemon->socketPath)
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): Socket path does not fit %u characters", daemon->name,
             ModbusDaemon_SocketPathSize - 1);
    daemon->socketPath[0] = '\0';
    return -2;
  }
  return 0;
}

// The folder holds the sockets of every daemon: anyone who may replace entries in it could plant a
// socket that impersonates the daemon, so it must be ours (or root's), and shared only with the
// sticky bit that keeps others from touching our entries.
static int _ModbusDaemon_FolderIsSafe(const ModbusDaemon* daemon)
{
  char folder[ModbusDaemon_SocketPathSize];
  memcpy(folder, daemon->socketPath, sizeof folder);
  char* slash = strrchr(folder, '/');
  if (slash == nullptr)
    return 0;
  if (slash == folder)
    slash[1] = '\0';
  else
    *slash = '\0';
  struct stat st;
  if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode))
    return 0;
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return 0;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// 0 when nothing is left at the socket path. Only a socket of our own is removed: whatever else
// sits there (a file, a link, another user's socket) is not the daemon's and stays.
static int32_t _ModbusDaemon_RemoveSocketFile(const ModbusDaemon* daemon)
{
  struct stat st;
  if (lstat(daemon->socketPath, &st) != 0)
    return errno == ENOENT ? 0 : -1;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): %s is not a socket of ours, not removed", daemon->name, daemon->socketPath);
    return -2;
  }
  if (unlink(daemon->socketPath) != 0 && errno != ENOENT)
    return -3;
  return 0;
}

int32_t ModbusDaemon_BuildArguments(const ModbusDaemon* daemon, char numbers[8][16], char* argv[17])
{
  int32_t n = 0;
  int32_t slot = 0;
  auto number = [&](int32_t value) {
    snprintf(numbers[slot], 16, "%d", (int)value);
    argv[n++] = numbers[slot++];
  };
  argv[n++] = const_cast<char*>(daemon->daemonPath);
  bool slave = daemon->kind >= MODBUSDAEMON_KIND_SLAVE_RTU;
  argv[n++] = const_cast<char*>(slave ? "--slave" : "--master");
  if (daemon->kind == MODBUSDAEMON_KIND_MASTER_TCP || daemon->kind == MODBUSDAEMON_KIND_SLAVE_TCP)
  {
    argv[n++] = const_cast<char*>("--tcp");
    argv[n++] = const_cast<char*>(daemon->host);
    number(daemon->port);
  }
  else
  {
    argv[n++] = const_cast<char*>(daemon->portPath);
    number(daemon->baud);
    numbers[slot][0] = daemon->parity;
    numbers[slot][1] = '\0';
    argv[n++] = numbers[slot++];
    number(daemon->dataBits);
    number(daemon->stopBits);
  }
  if (slave)
  {
    number(daemon->coilCount);
    number(daemon->discreteInputCount);
    number(daemon->holdingRegisterCount);
    number(daemon->inputRegisterCount);
  }
  argv[n++] = const_cast<char*>(daemon->socketPath);
  argv[n] = nullptr;
  return n;
}

/* ------------------------------------------------------------ the child process */

// Only async-signal-safe calls between fork and exec. The controller's log sinks are not used here:
// the file sink's batch, copied into the child, would be written a second time.
[[noreturn]] static void _ModbusDaemon_Child(char* const argv[], const char* failure, size_t failureLength)
{
  // Ignored dispositions and the blocked mask survive exec; the daemon expects the defaults.
  for (int sig = 1; sig < NSIG; sig++)
    signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Never the controller's console: in the foreground it reads its keys from there.
  int input = open("/dev/null", O_RDONLY);
  if (input >= 0 && input != STDIN_FILENO)
  {
    dup2(input, STDIN_FILENO);
    close(input);
  }
  // Nothing of the controller's (its cloud connection, serial ports, other daemons' sockets).
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
  {
    long highest = sysconf(_SC_OPEN_MAX);
    if (highest < 0 || highest > s_FallbackMaxFD)
      highest = s_FallbackMaxFD;
    for (int fd = 3; fd < highest; fd++)
      close(fd);
  }
  execv(argv[0], argv);
  int error = errno;
  const char* reason = strerror(error);
  ssize_t ignored = write(STDERR_FILENO, failure, failureLength);
  ignored = write(STDERR_FILENO, reason, strlen(reason));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  _exit(1);
}

static void _ModbusDaemon_ReapDeferred(void)
{
  for (uint32_t i = 0; i < s_UnreapedSlots; i++)
  {
    if (s_ModbusDaemon_Unreaped[i] <= 0)
      continue;
    pid_t rc = waitpid(s_ModbusDaemon_Unreaped[i], nullptr, WNOHANG);
    if (rc == s_ModbusDaemon_Unreaped[i] || (rc < 0 && errno == ECHILD))
      s_ModbusDaemon_Unreaped[i] = 0;
  }
}

static void _ModbusDaemon_Defer(pid_t pid)
{
  for (uint32_t i = 0; i < s_UnreapedSlots; i++)
    if (s_ModbusDaemon_Unreaped[i] <= 0)
    {
      s_ModbusDaemon_Unreaped[i] = pid;
      return;
    }
  // Every slot taken by children the kernel will not let go: wait for this one rather than lose it.
  waitpid(pid, nullptr, 0);
}

// 1 when the child ended (and was reaped) within about ms milliseconds. Counted in sleeps, not on
// the controller's clock, which tests hold still.
static int _ModbusDaemon_WaitExit(pid_t pid, uint32_t ms)
{
  for (uint32_t waited = 0;; waited++)
  {
    pid_t rc = waitpid(pid, nullptr, WNOHANG);
    if (rc == pid || (rc < 0 && errno == ECHILD))
      return 1;
    if (waited >= ms)
      return 0;
    usleep(1000);
  }
}

static void _ModbusDaemon_KillProcess(ModbusDaemon* daemon)
{
  if (daemon->childPid > 0)
  {
    pid_t pid = daemon->childPid;
    kill(pid, SIGTERM);
    if (!_ModbusDaemon_WaitExit(pid, (uint32_t)ModbusDaemon_TermGraceMS))
    {
      kill(pid, SIGKILL);
      if (!_ModbusDaemon_WaitExit(pid, s_KillReapWaitMS))
        _ModbusDaemon_Defer(pid);
    }
    daemon->childPid = -1;
  }
  if (daemon->socketPath[0] != '\0')
    _ModbusDaemon_RemoveSocketFile(daemon);
}

static int _ModbusDaemon_CheckProcessAlive(ModbusDaemon* daemon)
{
  if (daemon->childPid <= 0)
    return 0;
  int status = 0;
  pid_t rc = waitpid(daemon->childPid, &status, WNOHANG);
  if (rc == 0)
    return 1;
  if (rc == daemon->childPid)
  {
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    VLOG_INF(s_Tag, "ModbusDaemon(%s): Process pid=%d exited (code=%d)", daemon->name, (int)daemon->childPid, code);
  }
  daemon->childPid = -1;
  return 0;
}

/* ------------------------------------------------------------ states */

static void _ModbusDaemon_CloseSocket(ModbusDaemon* daemon)
{
  if (daemon->socket >= 0)
    close(daemon->socket);
  daemon->socket = -1;
  daemon->receiveCount = 0;
}

static void _ModbusDaemon_EnterDead(ModbusDaemon* daemon)
{
  int32_t previous = daemon->state;
  _ModbusDaemon_CloseSocket(daemon);
  _ModbusDaemon_KillProcess(daemon);
  daemon->state = MODBUSDAEMON_STATE_DEAD;
  if (previous == MODBUSDAEMON_STATE_READY && daemon->readyHandler != nullptr)
    daemon->readyHandler(0, daemon->context);
  StateMachineWorker_SuspendTask(daemon->task, daemon->backoffMS);
  VLOG_WRN(s_Tag, "ModbusDaemon(%s): Dead. Restarting in %llums (attempt %d)", daemon->name,
           (unsigned long long)daemon->backoffMS, (int)daemon->attemptCount + 1);
  daemon->backoffMS = daemon->backoffMS * 2 <= ModbusDaemon_MaxBackoffMS ? daemon->backoffMS * 2
                                                                         : ModbusDaemon_MaxBackoffMS;
  daemon->attemptCount++;
}

static void _ModbusDaemon_Start(ModbusDaemon* daemon)
{
  if (!_ModbusDaemon_FolderIsSafe(daemon))
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): The folder of %s is open to others, not starting", daemon->name,
             daemon->socketPath);
    _ModbusDaemon_EnterDead(daemon);
    return;
  }
  if (_ModbusDaemon_RemoveSocketFile(daemon) != 0)
  {
    _ModbusDaemon_EnterDead(daemon);
    return;
  }
  char numbers[8][16];
  char* argv[17];
  ModbusDaemon_BuildArguments(daemon, numbers, argv);
  // Built before the fork: the child may only make async-signal-safe calls.
  char failure[ModbusDaemon_PathSize + 64];
  int failureLength = snprintf(failure, sizeof failure, "ModbusDaemon: execl(%s) failed: ", daemon->daemonPath);
  if (failureLength < 0 || (size_t)failureLength >= sizeof failure)
    failureLength = (int)strlen(failure);
  pid_t pid = fork();
  if (pid < 0)
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): fork() failed: %s", daemon->name, strerror(errno));
    _ModbusDaemon_EnterDead(daemon);
    return;
  }
  if (pid == 0)
    _ModbusDaemon_Child(argv, failure, (size_t)failureLength);
  daemon->childPid = pid;
  VLOG_INF(s_Tag, "ModbusDaemon(%s): Started pid=%d", daemon->name, (int)pid);
  daemon->state = MODBUSDAEMON_STATE_STARTED;
  StateMachineWorker_SuspendTask(daemon->task, ModbusDaemon_StartupWaitMS);
}

// A socket at our path is the daemon's only if its owner is who the daemon runs as: another local
// user could have bound the path in the moment between our removal and the daemon's bind.
static int _ModbusDaemon_PeerIsOurs(int fd)
{
#ifdef SO_PEERCRED
  struct ucred credentials;
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return 0;
  return credentials.uid == geteuid();
#else
  return 1;
#endif
}

static void _ModbusDaemon_Connect(ModbusDaemon* daemon)
{
  if (!_ModbusDaemon_CheckProcessAlive(daemon))
  {
    VLOG_INF(s_Tag, "ModbusDaemon(%s): Died while connecting", daemon->name);
    _ModbusDaemon_EnterDead(daemon);
    return;
  }
  // Non-blocking from the start: a daemon whose backlog is full must not stall the worker.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, daemon->socketPath, sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0)
  {
    if (fd >= 0)
      close(fd);
    StateMachineWorker_SuspendTask(daemon->task, ModbusDaemon_StartupWaitMS);
    return;
  }
  if (!_ModbusDaemon_PeerIsOurs(fd))
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): %s is served by another user, not connecting", daemon->name,
             daemon->socketPath);
    close(fd);
    StateMachineWorker_SuspendTask(daemon->task, ModbusDaemon_StartupWaitMS);
    return;
  }
  daemon->socket = fd;
  daemon->receiveCount = 0;
  VLOG_INF(s_Tag, "ModbusDaemon(%s): Socket connected", daemon->name);
  daemon->state = MODBUSDAEMON_STATE_READY;
  daemon->backoffMS = ModbusDaemon_FirstBackoffMS;
  daemon->attemptCount = 0;
  VLOG_INF(s_Tag, "ModbusDaemon(%s): Ready", daemon->name);
  if (daemon->readyHandler != nullptr)
    daemon->readyHandler(1, daemon->context);
}

// Delivers every complete message at the front of the buffer and moves the rest forward. A handler
// may send, and a failed send empties the buffer and leaves Ready: then nothing more is delivered.
static void _ModbusDaemon_Deliver(ModbusDaemon* daemon)
{
  uint32_t offset = 0;
  while (daemon->receiveCount - offset >= ModbusDaemon_HeaderSize)
  {
    const uint8_t* frame = daemon->receiveBuffer + offset;
    uint32_t size = ModbusDaemon_HeaderSize + _ModbusDaemon_Get16(frame + 1);
    if (daemon->receiveCount - offset < size)
      break;
    if (daemon->messageHandler != nullptr)
      daemon->messageHandler(frame, frame + ModbusDaemon_HeaderSize, daemon->context);
    if (daemon->state != MODBUSDAEMON_STATE_READY)
      return;
    offset += size;
  }
  if (offset > 0)
  {
    memmove(daemon->receiveBuffer, daemon->receiveBuffer + offset, daemon->receiveCount - offset);
    daemon->receiveCount -= offset;
  }
}

static void _ModbusDaemon_Read(ModbusDaemon* daemon)
{
  for (;;)
  {
    if (daemon->receiveCount >= ModbusDaemon_ReceiveSize)
    {
      VLOG_DBG(s_Tag, "ModbusDaemon(%s): Receive buffer full — discarding", daemon->name);
      daemon->receiveCount = 0;
      return;
    }
    ssize_t n = recv(daemon->socket, daemon->receiveBuffer + daemon->receiveCount,
                     ModbusDaemon_ReceiveSize - daemon->receiveCount, MSG_DONTWAIT);
    if (n > 0)
    {
      daemon->receiveCount += (uint32_t)n;
      _ModbusDaemon_Deliver(daemon);
      if (daemon->state != MODBUSDAEMON_STATE_READY)
        return;
      continue;
    }
    if (n == 0)
    {
      VLOG_INF(s_Tag, "ModbusDaemon(%s): Daemon closed socket", daemon->name);
      _ModbusDaemon_EnterDead(daemon);
      return;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return;
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): recv() error: %s", daemon->name, strerror(errno));
    _ModbusDaemon_EnterDead(daemon);
    return;
  }
}

void ModbusDaemon_Work(ModbusDaemon* daemon)
{
  _ModbusDaemon_ReapDeferred();
  switch (daemon->state)
  {
  case MODBUSDAEMON_STATE_START:
    _ModbusDaemon_Start(daemon);
    break;
  case MODBUSDAEMON_STATE_STARTED:
    if (_ModbusDaemon_CheckProcessAlive(daemon))
      daemon->state = MODBUSDAEMON_STATE_CONNECTING;
    else
    {
      VLOG_DBG(s_Tag, "ModbusDaemon(%s): Died during startup", daemon->name);
      _ModbusDaemon_EnterDead(daemon);
    }
    break;
  case MODBUSDAEMON_STATE_CONNECTING:
    _ModbusDaemon_Connect(daemon);
    break;
  case MODBUSDAEMON_STATE_READY:
    if (!_ModbusDaemon_CheckProcessAlive(daemon))
    {
      VLOG_DBG(s_Tag, "ModbusDaemon(%s): Process died unexpectedly", daemon->name);
      _ModbusDaemon_EnterDead(daemon);
    }
    else if (daemon->socket < 0)
    {
      VLOG_DBG(s_Tag, "ModbusDaemon(%s): Socket lost", daemon->name);
      _ModbusDaemon_EnterDead(daemon);
    }
    else
      _ModbusDaemon_Read(daemon);
    break;
  case MODBUSDAEMON_STATE_DEAD:
    daemon->state = MODBUSDAEMON_STATE_START;
    break;
  default:
    break;
  }
}

static void _ModbusDaemon_TaskWork(StateMachineTask* task, uint64_t nowMS)
{
  if (task->context != nullptr)
    ModbusDaemon_Work((ModbusDaemon*)task->context);
}

int ModbusDaemon_IsReady(const ModbusDaemon* daemon)
{
  return daemon != nullptr && daemon->state == MODBUSDAEMON_STATE_READY && daemon->socket >= 0 ? 1 : 0;
}

/* ------------------------------------------------------------ construction */

static int32_t _ModbusDaemon_Setup(ModbusDaemon* daemon, int32_t kind, const char* portOrHost, int32_t port,
                                   const char* daemonPath, ModbusDaemon_MessageHandler messageHandler,
                                   ModbusDaemon_ReadyHandler readyHandler, void* context)
{
  daemon->kind = kind;
  daemon->socket = -1;
  daemon->childPid = -1;
  daemon->backoffMS = ModbusDaemon_FirstBackoffMS;
  daemon->state = MODBUSDAEMON_STATE_START;
  daemon->port = port;
  daemon->messageHandler = messageHandler;
  daemon->readyHandler = readyHandler;
  daemon->context = context;
  bool tcp = kind == MODBUSDAEMON_KIND_MASTER_TCP || kind == MODBUSDAEMON_KIND_SLAVE_TCP;
  // A cut program path or port would name another program or another line: such texts are refused.
  int32_t rc = _ModbusDaemon_Copy(daemon->daemonPath, sizeof daemon->daemonPath, daemonPath);
  if (rc == 0)
    rc = tcp ? _ModbusDaemon_Copy(daemon->host, sizeof daemon->host, portOrHost)
             : _ModbusDaemon_Copy(daemon->portPath, sizeof daemon->portPath, portOrHost);
  // The name is only a label and may be cut.
  int length;
  if (kind == MODBUSDAEMON_KIND_MASTER_TCP)
    length = snprintf(daemon->name, sizeof daemon->name, "%s:%d", daemon->host, (int)port);
  else if (kind == MODBUSDAEMON_KIND_SLAVE_TCP)
    length = snprintf(daemon->name, sizeof daemon->name, "slave:%s:%d", daemon->host, (int)port);
  else
    length = snprintf(daemon->name, sizeof daemon->name, "%s", portOrHost != nullptr ? portOrHost : "");
  if (length >= (int)sizeof daemon->name)
    VLOG_DBG(s_Tag, "ModbusDaemon(%s): Name cut to %u characters", daemon->name, ModbusDaemon_NameSize - 1);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): A path or host is too long", daemon->name);
    return -2;
  }
  if (daemonPath == nullptr || daemonPath[0] == '\0' || _ModbusDaemon_BuildSocketPath(daemon) != 0)
    return -2;
  bool slave = kind >= MODBUSDAEMON_KIND_SLAVE_RTU;
  daemon->task = StateMachineWorker_CreateTask(daemon, _ModbusDaemon_TaskWork, slave ? s_SlaveTaskName : s_MasterTaskName,
                                               daemon->name);
  if (daemon->task == nullptr)
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): Failed to create StateMachineWorker task", daemon->name);
    return -1;
  }
  return 0;
}

static void _ModbusDaemon_SetSerial(ModbusDaemon* daemon, int32_t baud, char parity, int32_t dataBits,
                                    int32_t stopBits)
{
  daemon->baud = baud;
  daemon->parity = parity != '\0' ? parity : 'N';
  daemon->dataBits = dataBits;
  daemon->stopBits = stopBits;
}

static void _ModbusDaemon_SetMap(ModbusDaemon* daemon, int32_t coils, int32_t discreteInputs,
                                 int32_t holdingRegisters, int32_t inputRegisters)
{
  daemon->coilCount = coils;
  daemon->discreteInputCount = discreteInputs;
  daemon->holdingRegisterCount = holdingRegisters;
  daemon->inputRegisterCount = inputRegisters;
}

int32_t ModbusDaemon_Initialize(ModbusDaemon* daemon, const char* serialPort, int32_t baud, char parity,
                                int32_t dataBits, int32_t stopBits, const char* daemonPath,
                                ModbusDaemon_MessageHandler messageHandler, ModbusDaemon_ReadyHandler readyHandler,
                                void* context)
{
  memset(daemon, 0, sizeof *daemon);
  _ModbusDaemon_SetSerial(daemon, baud, parity, dataBits, stopBits);
  return _ModbusDaemon_Setup(daemon, MODBUSDAEMON_KIND_MASTER_RTU, serialPort, 0, daemonPath, messageHandler,
                             readyHandler, context);
}

int32_t ModbusDaemon_InitializeTCP(ModbusDaemon* daemon, const char* host, int32_t port, const char* daemonPath,
                                   ModbusDaemon_MessageHandler messageHandler,
                                   ModbusDaemon_ReadyHandler readyHandler, void* context)
{
  memset(daemon, 0, sizeof *daemon);
  return _ModbusDaemon_Setup(daemon, MODBUSDAEMON_KIND_MASTER_TCP, host, port, daemonPath, messageHandler,
                             readyHandler, context);
}

int32_t ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* daemon, const char* serialPort, int32_t baud, char parity,
                                        int32_t dataBits, int32_t stopBits, int32_t coils, int32_t discreteInputs,
                                        int32_t holdingRegisters, int32_t inputRegisters, const char* daemonPath,
                                        ModbusDaemon_MessageHandler messageHandler,
                                        ModbusDaemon_ReadyHandler readyHandler, void* context)
{
  memset(daemon, 0, sizeof *daemon);
  _ModbusDaemon_SetSerial(daemon, baud, parity, dataBits, stopBits);
  _ModbusDaemon_SetMap(daemon, coils, discreteInputs, holdingRegisters, inputRegisters);
  return _ModbusDaemon_Setup(daemon, MODBUSDAEMON_KIND_SLAVE_RTU, serialPort, 0, daemonPath, messageHandler,
                             readyHandler, context);
}

int32_t ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* daemon, const char* bindAddress, int32_t port, int32_t coils,
                                        int32_t discreteInputs, int32_t holdingRegisters, int32_t inputRegisters,
                                        const char* daemonPath, ModbusDaemon_MessageHandler messageHandler,
                                        ModbusDaemon_ReadyHandler readyHandler, void* context)
{
  memset(daemon, 0, sizeof *daemon);
  _ModbusDaemon_SetMap(daemon, coils, discreteInputs, holdingRegisters, inputRegisters);
  return _ModbusDaemon_Setup(daemon, MODBUSDAEMON_KIND_SLAVE_TCP, bindAddress, port, daemonPath, messageHandler,
                             readyHandler, context);
}

void ModbusDaemon_Dispose(ModbusDaemon* daemon)
{
  if (daemon == nullptr)
    return;
  _ModbusDaemon_CloseSocket(daemon);
  _ModbusDaemon_KillProcess(daemon);
  if (daemon->task != nullptr)
  {
    daemon->task->context = nullptr;
    StateMachineWorker_DeleteTask(daemon->task);
  }
  daemon->task = nullptr;
  daemon->state = MODBUSDAEMON_STATE_START;
}

/* ------------------------------------------------------------ sending */

int32_t ModbusDaemon_Send(ModbusDaemon* daemon, const ModbusDaemon_Header* header, const uint8_t* payload)
{
  if (!ModbusDaemon_IsReady(daemon))
    return -1;
  // A header that announces bytes which never follow would shift every later message.
  if (header->length != 0 && payload == nullptr)
    return -4;
  uint8_t head[ModbusDaemon_HeaderSize];
  head[0] = header->type;
  _ModbusDaemon_Put16(head + 1, header->length);
  struct iovec parts[2];
  parts[0].iov_base = head;
  parts[0].iov_len = sizeof head;
  parts[1].iov_base = const_cast<uint8_t*>(payload);
  parts[1].iov_len = header->length;
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = parts;
  message.msg_iovlen = header->length != 0 ? 2 : 1;
  // One call for both: the daemon sees whole messages, and a message costs one system call.
  ssize_t sent;
  do
    sent = sendmsg(daemon->socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (sent < 0 && errno == EINTR);
  const char* reason = sent < 0 ? strerror(errno) : "short write";
  if (sent < (ssize_t)ModbusDaemon_HeaderSize)
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): send header failed: %s", daemon->name, reason);
    _ModbusDaemon_EnterDead(daemon);
    return -2;
  }
  if (sent < (ssize_t)(ModbusDaemon_HeaderSize + header->length))
  {
    VLOG_ERR(s_Tag, "ModbusDaemon(%s): send payload failed: %s", daemon->name, reason);
    _ModbusDaemon_EnterDead(daemon);
    return -3;
  }
  return 0;
}

static int32_t _ModbusDaemon_SendRange(ModbusDaemon* daemon, uint8_t type, const ModbusDaemon_Subscription* payload,
                                       bool withInterval)
{
  uint8_t bytes[10];
  bytes[0] = payload->slaveId;
  bytes[1] = payload->functionCode;
  _ModbusDaemon_Put16(bytes + 2, payload->startAddress);
  _ModbusDaemon_Put16(bytes + 4, payload->count);
  if (withInterval)
    _ModbusDaemon_Put32(bytes + 6, payload->pollIntervalMS);
  ModbusDaemon_Header header = {type, (uint16_t)(withInterval ? 10 : 6)};
  return ModbusDaemon_Send(daemon, &header, bytes);
}

int32_t ModbusDaemon_SendSubscribe(ModbusDaemon* daemon, const ModbusDaemon_Subscription* payload)
{
  return _ModbusDaemon_SendRange(daemon, MODBUSDAEMON_MSG_SUBSCRIBE, payload, true);
}

int32_t ModbusDaemon_SendUnsubscribe(ModbusDaemon* daemon, const ModbusDaemon_Subscription* payload)
{
  return _ModbusDaemon_SendRange(daemon, MODBUSDAEMON_MSG_UNSUBSCRIBE, payload, false);
}

// prefix: the bytes in front of function code (the slave id of a write; none for a set-register).
static int32_t _ModbusDaemon_SendValues(ModbusDaemon* daemon, uint8_t type, const uint8_t* prefix,
                                        uint32_t prefixLength, uint8_t functionCode, uint16_t startAddress,
                                        uint16_t count, const uint16_t* values)
{
  if (!ModbusDaemon_IsReady(daemon))
    return -1;
  if (count > ModbusDaemon_MaxValues)
    return -4;
  uint8_t bytes[6 + 2 * ModbusDaemon_MaxValues];
  uint32_t n = 0;
  for (uint32_t i = 0; i < prefixLength; i++)
    bytes[n++] = prefix[i];
  bytes[n++] = functionCode;
  _ModbusDaemon_Put16(bytes + n, startAddress);
  _ModbusDaemon_Put16(bytes + n + 2, count);
  n += 4;
  for (uint16_t i = 0; i < count; i++, n += 2)
    _ModbusDaemon_Put16(bytes + n, values[i]);
  ModbusDaemon_Header header = {type, (uint16_t)n};
  return ModbusDaemon_Send(daemon, &header, bytes);
}

int32_t ModbusDaemon_SendWrite(ModbusDaemon* daemon, const ModbusDaemon_Write* payload)
{
  return _ModbusDaemon_SendValues(daemon, MODBUSDAEMON_MSG_WRITE, &payload->slaveId, 1, payload->functionCode,
                                  payload->startAddress, payload->count, payload->values);
}

int32_t ModbusDaemon_SendSetRegister(ModbusDaemon* daemon, const ModbusDaemon_SetRegister* payload)
{
  return _ModbusDaemon_SendValues(daemon, MODBUSDAEMON_MSG_SET_REGISTER, nullptr, 0, payload->functionCode,
                                  payload->startAddress, payload->count, payload->values);
}

/* ------------------------------------------------------------ reading */

void ModbusDaemon_ReadHeader(const uint8_t* frame, ModbusDaemon_Header* out)
{
  out->type = frame[0];
  out->length = _ModbusDaemon_Get16(frame + 1);
}

int32_t ModbusDaemon_ParseValues(const uint8_t* frame, const uint8_t* payload, ModbusDaemon_Values* out)
{
  ModbusDaemon_Header header;
  ModbusDaemon_ReadHeader(frame, &header);
  uint32_t at = header.type == MODBUSDAEMON_MSG_SLAVE_WRITE ? 0 : 1;
  memset(out, 0, sizeof *out);
  if (header.length < at + 5)
    return -1;
  out->slaveId = at != 0 ? payload[0] : 0;
  out->functionCode = payload[at];
  out->startAddress = _ModbusDaemon_Get16(payload + at + 1);
  out->count = _ModbusDaemon_Get16(payload + at + 3);
  out->values = payload + at + 5;
  if (header.length < at + 5 + 2u * out->count)
  {
    out->count = 0;
    return -1;
  }
  return 0;
}

int32_t ModbusDaemon_ParseError(const uint8_t* frame, const uint8_t* payload, ModbusDaemon_Error* out)
{
  memset(out, 0, sizeof *out);
  if (_ModbusDaemon_Get16(frame + 1) < 8)
    return -1;
  out->slaveId = payload[0];
  out->functionCode = payload[1];
  out->address = _ModbusDaemon_Get16(payload + 2);
  out->code = (int32_t)(((uint32_t)_ModbusDaemon_Get16(payload + 4) << 16) | _ModbusDaemon_Get16(payload + 6));
  return 0;
}

int32_t ModbusDaemon_ParseStatus(const uint8_t* frame, const uint8_t* payload, ModbusDaemon_Status* out)
{
  memset(out, 0, sizeof *out);
  if (_ModbusDaemon_Get16(frame + 1) < 2)
    return -1;
  out->slaveId = payload[0];
  out->status = payload[1];
  return 0;
}

uint16_t ModbusDaemon_ValueAt(const ModbusDaemon_Values* values, uint16_t index)
{
  return index < values->count ? _ModbusDaemon_Get16(values->values + 2 * index) : 0;
}
