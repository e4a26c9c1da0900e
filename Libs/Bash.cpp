#include "Libs/Bash.h"

#include "Libs/ComValue.h"
#include "Libs/EventHooks.h"
#include "Libs/Rights.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"
#include "VoroCore/VoroCore.h"

#include <jansson.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

static const char s_Tag[] = "Bash";

const char g_Bash_SessionUUID[] = "63023745-73b3-453b-9553-de0fc3a77901";

Bash* g_Bash = nullptr;
const char* g_Bash_Shell = "/bin/sh";
uint64_t g_Bash_TimeLimitMS = 5000;
uint32_t g_Bash_OutputLimit = 64u * 1024;

// A running command is looked at every so often; each look reads a bounded amount, so one step
// stays short however fast the command writes.
static const uint64_t s_StepMS = 10;
static const uint32_t s_ReadsPerStep = 16;
static const uint32_t s_FirstCapacity = 1024;
// SIGKILL cannot be refused, but a process stuck in the kernel is reaped only once it leaves it.
static const uint64_t s_ReapGraceMS = 1000;
// Descriptors closed in the child when the highest open one cannot be learnt.
static const int s_FallbackMaxFD = 4096;

static const char s_MissingCmd[] = "Missing 'cmd' parameter";
static const char s_InvalidCmd[] = "Invalid 'cmd' parameter";
static const char s_FailedToRun[] = "Failed to run command";
static const char s_NotEncrypted[] = "Commands are taken only over an encrypted session";
static const char s_NotAllowed[] = "Sender may not run commands";
static const char s_Busy[] = "Another command is still running";

/* ------------------------------------------------------------ the child */

// The highest descriptor open now, so the child closes only what exists (the allowed maximum may
// be a million).
static int _Bash_HighestFD(void)
{
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return s_FallbackMaxFD;
  int highest = 2;
  for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir))
  {
    int fd = atoi(entry->d_name);
    if (fd > highest)
      highest = fd;
  }
  closedir(dir);
  return highest;
}

// Only async-signal-safe calls between fork and exec: the worker may have threads.
[[noreturn]] static void _Bash_Child(char* const argv[], int output, int highestFD)
{
  // Its own process group, so that a time-out ends everything the command started.
  setpgid(0, 0);
  // The controller ignores or blocks signals a command expects to get (SIGPIPE, SIGTERM, ...);
  // ignored dispositions and the mask survive exec.
  struct sigaction standard;
  memset(&standard, 0, sizeof standard);
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++)
    sigaction(sig, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Never the controller's console or its sockets.
  int input = open("/dev/null", O_RDONLY);
  if (input < 0 || dup2(input, 0) < 0)
    _exit(127);
  // dup2 onto itself would keep the pipe's close-on-exec flag.
  if (output == 1 ? fcntl(1, F_SETFD, 0) < 0 : dup2(output, 1) < 0)
    _exit(127);
  for (int fd = 3; fd <= highestFD; fd++)
    close(fd);
  execv(argv[0], argv);
  _exit(127);
}

static int32_t _Bash_Spawn(const char* command, pid_t* pid, int* fd)
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -2;
  char* argv[] = {const_cast<char*>(g_Bash_Shell), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
  int highestFD = _Bash_HighestFD();
  pid_t child = fork();
  if (child < 0)
  {
    close(fds[0]);
    close(fds[1]);
    return -3;
  }
  if (child == 0)
    _Bash_Child(argv, fds[1], highestFD);
  // Either side may come first; both set the same group.
  setpgid(child, child);
  close(fds[1]);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  *pid = child;
  *fd = fds[0];
  return 0;
}

// The shell is reaped only once its output is closed or it was killed: until then its pid, and so
// its process group id, cannot be given to another process, and killing the group hits nothing else.
static void _Bash_KillGroup(Bash_Job* job)
{
  if (job->pid <= 0)
    return;
  if (kill(-job->pid, SIGKILL) != 0)
    kill(job->pid, SIGKILL);
}

static void _Bash_Close(Bash_Job* job)
{
  if (job->fd >= 0)
    close(job->fd);
  job->fd = -1;
}

static void _Bash_Reap(Bash_Job* job)
{
  if (job->pid <= 0)
    return;
  int status = 0;
  pid_t rc = waitpid(job->pid, &status, WNOHANG);
  if (rc == job->pid || (rc < 0 && errno == ECHILD))
    job->pid = 0;
}

/* ------------------------------------------------------------ output */

// 0 kept (what is past the limit dropped); -1 no memory.
static int32_t _Bash_Keep(Bash_Job* job, const char* bytes, uint32_t count)
{
  uint32_t room = job->length < g_Bash_OutputLimit ? g_Bash_OutputLimit - job->length : 0;
  uint32_t take = count < room ? count : room;
  if (take < count)
    job->truncated = 1;
  if (take == 0)
    return 0;
  uint32_t needed = job->length + take + 1;
  if (needed > job->capacity)
  {
    uint32_t capacity = job->capacity;
    while (capacity < needed && capacity <= g_Bash_OutputLimit / 2)
      capacity *= 2;
    if (capacity < needed || capacity > g_Bash_OutputLimit + 1)
      capacity = g_Bash_OutputLimit + 1;
    if (WAllocator_Realloc(reinterpret_cast<void**>(&job->output), job->capacity, capacity) != 0)
      return -1;
    job->capacity = capacity;
  }
  memcpy(job->output + job->length, bytes, take);
  job->length += take;
  job->output[job->length] = '\0';
  return 0;
}

static void _Bash_Drain(Bash_Job* job)
{
  char chunk[4096];
  for (uint32_t reads = 0; job->fd >= 0 && reads < s_ReadsPerStep; reads++)
  {
    ssize_t n = read(job->fd, chunk, sizeof chunk);
    if (n > 0)
    {
      if (_Bash_Keep(job, chunk, (uint32_t)n) != 0)
      {
        job->failed = 1;
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    // End of output, or a pipe that cannot be read any more.
    _Bash_Close(job);
  }
}

/* ------------------------------------------------------------ commands */

int32_t Bash_Start(const char* command, uint64_t now, Bash_Job** out)
{
  if (command == nullptr || out == nullptr)
    return -1;
  Bash_Job* job = static_cast<Bash_Job*>(WAllocator_Calloc(sizeof(Bash_Job)));
  if (job == nullptr)
    return -1;
  job->fd = -1;
  job->output = static_cast<char*>(WAllocator_Alloc(s_FirstCapacity));
  if (job->output == nullptr)
  {
    WAllocator_Free(job);
    return -1;
  }
  job->output[0] = '\0';
  job->capacity = s_FirstCapacity;
  int32_t rc = _Bash_Spawn(command, &job->pid, &job->fd);
  if (rc != 0)
  {
    int error = errno;
    VLOG_ERR(s_Tag, "Cannot start the shell %s: %i %s", g_Bash_Shell, rc, strerror(error));
    WAllocator_Free(job->output);
    WAllocator_Free(job);
    return rc;
  }
  job->deadline = now + g_Bash_TimeLimitMS;
  *out = job;
  return 0;
}

int32_t Bash_Step(Bash_Job* job, uint64_t now)
{
  if (job == nullptr)
    return 0;
  if (!job->killed)
    _Bash_Drain(job);
  if (job->fd < 0 || job->killed)
    _Bash_Reap(job);
  if (job->pid == 0)
    return 0;
  if (!job->killed && (job->failed || now >= job->deadline))
  {
    job->timedOut = !job->failed;
    _Bash_KillGroup(job);
    _Bash_Close(job);
    job->killed = 1;
    job->killedAt = now;
    _Bash_Reap(job);
    return job->pid == 0 ? 0 : 1;
  }
  if (job->killed && now >= job->killedAt + s_ReapGraceMS)
  {
    VLOG_WRN(s_Tag, "The shell %i does not end after SIGKILL", (int)job->pid);
    return 0;
  }
  return 1;
}

void Bash_Free(Bash_Job* job)
{
  if (job == nullptr)
    return;
  if (job->pid > 0)
  {
    _Bash_KillGroup(job);
    _Bash_Close(job);
    // Killed processes are reaped within moments; the wait stays bounded all the same.
    for (int i = 0; i < 200 && job->pid > 0; i++)
    {
      _Bash_Reap(job);
      if (job->pid > 0)
        usleep(1000);
    }
  }
  _Bash_Close(job);
  ComMessage_Dispose(&job->request);
  WAllocator_Free(job->output);
  WAllocator_Free(job);
}

char* Bash_Run(const char* command)
{
  Bash_Job* job = nullptr;
  if (Bash_Start(command, SystemMonotonicMS(), &job) != 0)
    return nullptr;
  while (Bash_Step(job, SystemMonotonicMS()) == 1)
  {
    struct pollfd readable = {job->fd, POLLIN, 0};
    poll(&readable, job->fd >= 0 ? 1 : 0, (int)s_StepMS);
  }
  char* output = nullptr;
  if (!job->failed)
  {
    output = job->output;
    job->output = nullptr;
  }
  Bash_Free(job);
  return output;
}

/* ------------------------------------------------------------ the session */

static json_t* _Bash_Error(const char* text)
{
  return json_pack("{s:s}", "error", text);
}

// The reply to a finished command: its code, and its data in *data.
static int32_t _Bash_Result(Bash_Job* job, json_t** data)
{
  if (job->failed)
  {
    *data = _Bash_Error(s_FailedToRun);
    return 1;
  }
  // A command may write any bytes, and the output limit may cut a character in two: bad bytes
  // become "?" rather than costing the whole answer. So does NUL: valid UTF-8, but peers read
  // JSON without taking "\u0000", and the whole answer would be lost.
  VLog_Sink_WCom_SanitizeUTF8(job->output, job->length);
  for (uint32_t i = 0; i < job->length; i++)
    if (job->output[i] == '\0')
      job->output[i] = '?';
  json_t* output = json_stringn(job->output, job->length);
  if (output == nullptr)
  {
    *data = _Bash_Error(s_FailedToRun);
    return 1;
  }
  int32_t code = 0;
  if (job->timedOut)
  {
    char text[96];
    snprintf(text, sizeof text, "Command ran longer than %llu ms and was ended", (unsigned long long)g_Bash_TimeLimitMS);
    *data = _Bash_Error(text);
    code = 1;
  }
  else
    *data = json_pack("{s:s}", "status", "ok");
  if (*data == nullptr)
  {
    json_decref(output);
    return 1;
  }
  json_object_set_new(*data, "output", output);
  if (job->truncated)
    json_object_set_new(*data, "truncated", json_true());
  return code;
}

static void _Bash_Finish(Bash_Job* job)
{
  char signer[37];
  uuid_ToString(job->signer, signer);
  if (job->timedOut)
    VLOG_WRN(s_Tag, "Command of %s ran longer than %llu ms: its process group was ended", signer,
             (unsigned long long)g_Bash_TimeLimitMS);
  else if (job->truncated)
    VLOG_INF(s_Tag, "Command of %s wrote more than %u bytes: the rest was dropped", signer,
             (unsigned)g_Bash_OutputLimit);
  if (!job->answer || g_Bash == nullptr || g_Bash->session == nullptr)
    return;
  json_t* data = nullptr;
  int32_t code = _Bash_Result(job, &data);
  // The request's header carries its decrypted flag: the session locks the reply under the key it
  // came in with, or refuses to send it.
  wComSession_SendJSONReply(g_Bash->session, &job->request, code, data);
}

static void _Bash_DropJob(Bash_Job* job)
{
  if (g_Bash != nullptr && g_Bash->job == job)
    g_Bash->job = nullptr;
  Bash_Free(job);
}

static void _Bash_Task(StateMachineTask* task, uint64_t now)
{
  Bash_Job* job = static_cast<Bash_Job*>(task->context);
  if (Bash_Step(job, now) == 1)
  {
    StateMachineWorker_SuspendTask(task, s_StepMS);
    return;
  }
  _Bash_Finish(job);
  StateMachineWorker_DeleteTask(task);
  job->task = nullptr;
  _Bash_DropJob(job);
}

// The worker goes away with a command still running.
static void _Bash_TaskDispose(StateMachineTask* task, uint64_t)
{
  Bash_Job* job = static_cast<Bash_Job*>(task->context);
  job->task = nullptr;
  _Bash_DropJob(job);
}

static bool _Bash_SameRequest(const ComMessage* a, const ComMessage* b)
{
  return ComValue_Compare(&a->id, &b->id) == 0 && ComValue_Compare(&a->src, &b->src) == 0 &&
         ComValue_Compare(&a->function, &b->function) == 0;
}

// All five rights, each granted by the signer's own entry; the wildcard entry may only take one away.
static bool _Bash_SenderMayRun(const ComMessage* message)
{
  for (int32_t position = 0; position < RIGHTS_LETTERS; position++)
    if (Rights_ConfiguredSenderHasExplicitRight(message, position) != 1)
      return false;
  return true;
}

static int32_t _Bash_ServeRun(Bash* bash, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  json_t* cmd = json_object_get(request, "cmd");
  if (!json_is_string(cmd))
  {
    *reply = _Bash_Error(s_MissingCmd);
    return 1;
  }
  const char* command = json_string_value(cmd);
  // A NUL inside the text would run less than was asked.
  if (strlen(command) != json_string_length(cmd))
  {
    *reply = _Bash_Error(s_InvalidCmd);
    return 1;
  }
  // The output goes back under the request's key; a request that came without one would have it
  // answered in clear.
  if (!message->cryptography.AES_Decrypted)
  {
    VLOG_WRN(s_Tag, "run refused: the request did not come over an encrypted session");
    *reply = _Bash_Error(s_NotEncrypted);
    return 1;
  }
  uint8_t signer[16];
  if (wComSession_GetSigner(message, signer) != 1)
  {
    VLOG_WRN(s_Tag, "run refused: the request names no verified signer");
    *reply = _Bash_Error(s_NotAllowed);
    return 1;
  }
  char signerText[37];
  uuid_ToString(signer, signerText);
  if (!_Bash_SenderMayRun(message))
  {
    VLOG_WRN(s_Tag, "run refused for %s: no right of its own to run commands", signerText);
    *reply = _Bash_Error(s_NotAllowed);
    return 1;
  }
  if (bash->job != nullptr)
  {
    // The peer sent the same request again while its command runs: the one answer follows.
    if (_Bash_SameRequest(&bash->job->request, message))
      return 0;
    *reply = _Bash_Error(s_Busy);
    return 1;
  }
  VLOG_INF(s_Tag, "run for %s: %s", signerText, command);
  Bash_Job* job = nullptr;
  if (Bash_Start(command, now, &job) != 0)
  {
    *reply = _Bash_Error(s_FailedToRun);
    return 1;
  }
  ComMessage_Set(&job->request, message);
  memcpy(job->signer, signer, sizeof job->signer);
  job->answer = message->type == ComMessage_Type_Request;
  job->task = StateMachineWorker_CreateTask(job, _Bash_Task, "Bash", nullptr);
  if (job->task == nullptr)
  {
    Bash_Free(job);
    *reply = _Bash_Error(s_FailedToRun);
    return 1;
  }
  job->task->dispose = _Bash_TaskDispose;
  bash->job = job;
  // Answered once the command is done.
  return 0;
}

static int32_t _MessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  Bash* bash = static_cast<Bash*>(owner);
  if (bash == nullptr || message == nullptr || reply == nullptr)
    return -1;
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted)
  {
    VLOG_WRN(s_Tag, "Bash: Received message not decrypted!");
    ComMessage_Print("Bash: Received message not decrypted!", message);
    return -1;
  }
  if (message->method.type != ComValue_Type_STRING)
    return -1;
  const char* method = message->method.value.text;
  if (strcmp(method, "status") == 0)
  {
    *reply = json_pack("{s:s}", "status", "ok");
    return 1;
  }
  if (strcmp(method, "run") == 0)
    return _Bash_ServeRun(bash, message, request, reply, now);
  return 0;
}

static int32_t _Bash_SessionEvent(EventHooks*, int32_t eventId, EventHook*, void*)
{
  // The core closes its sessions at the end; the hook goes with the session.
  if (eventId == wComSession_Event_Disposed && g_Bash != nullptr)
  {
    g_Bash->session = nullptr;
    g_Bash->hook = nullptr;
  }
  return 0;
}

/* ------------------------------------------------------------ module */

int32_t Bash_Init(void)
{
  if (g_Bash != nullptr)
    return 1;
  g_Bash = static_cast<Bash*>(WAllocator_Calloc(sizeof(Bash)));
  if (g_Bash == nullptr)
    return -1;
  wComSession* session = nullptr;
  int32_t rc = VoroCore_SpawnSession(ComValue_QuickParse("STRING(BASH)"), g_Bash_SessionUUID, &session);
  if (rc != 0 || session == nullptr)
  {
    VLOG_DBG(s_Tag, "VoroCore_SpawnSession: %i", rc);
    return 0;
  }
  session->owner = g_Bash;
  session->jsonCallback = _MessageReceived;
  g_Bash->hook = EventHooks_HookEvent(&session->hooks, wComSession_Event_Disposed, g_Bash, _Bash_SessionEvent);
  g_Bash->session = session;
  return 0;
}

void Bash_Dispose(void)
{
  if (g_Bash == nullptr)
    return;
  Bash_Job* job = g_Bash->job;
  if (job != nullptr)
  {
    if (job->task != nullptr)
      StateMachineWorker_DeleteTask(job->task);
    g_Bash->job = nullptr;
    Bash_Free(job);
  }
  wComSession* session = g_Bash->session;
  if (session != nullptr)
  {
    if (g_Bash->hook != nullptr)
      EventHooks_Unhook(&session->hooks, g_Bash->hook);
    session->jsonCallback = nullptr;
    session->owner = nullptr;
    // A spawned session is its owner's to close: the core's own dispose only orphans it.
    VoroCore_UnSpawnSession(session);
  }
  WAllocator_Free(g_Bash);
  g_Bash = nullptr;
}
