#include "Libs/Daemon.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

Daemon g_Daemon;

static volatile sig_atomic_t s_health_kick = 0;
static volatile sig_atomic_t s_restart = 0;
static volatile sig_atomic_t s_stop_health = 0;
static volatile sig_atomic_t s_stop_thread = 0;

static const uint64_t s_DefaultTimeoutMS = 10000;
static const uint64_t s_HeartbeatPeriodMS = 1000;
static const uint64_t s_TurnMS = 1000;
static const int s_GraceSeconds = 5;

// Signals a daemon has no use for; a stray one must not end or stop it.
static const int s_IgnoredSignals[] = {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2};

const char* Daemon_Name(void)
{
  return g_Daemon.config.name != nullptr ? g_Daemon.config.name : "Daemon";
}

void Daemon_SetProcessName(const char* suffix)
{
  char name[16];
  snprintf(name, sizeof name, "%s%s", Daemon_Name(), suffix != nullptr ? suffix : "");
  prctl(PR_SET_NAME, name, 0, 0, 0);
}

int32_t Daemon_InstallHandler(int signal, void (*handler)(int))
{
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signal, &action, nullptr) == 0 ? 0 : -1;
}

void Daemon_Signal(int signal)
{
  if (signal == SIGUSR1)
    s_health_kick = 1;
  else if (signal == SIGRTMIN)
    s_restart = 1;
  else if (signal == SIGRTMIN + 1)
    s_stop_health = 1;
  else if (signal == SIGRTMIN + 2)
    s_stop_thread = 1;
}

uint64_t Daemon_MonotonicMS(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void Daemon_Log(const char* format, ...)
{
  if (g_Daemon.config.logPath == nullptr || format == nullptr)
    return;
  char message[4001];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  char stamp[32];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);

  char line[4096];
  int length = snprintf(line, sizeof line, "%s - %s\r\n", stamp, message);
  if (length < 0)
    return;
  if ((size_t)length >= sizeof line)
    length = (int)sizeof line - 1;
  // Opened and closed per line so that the supervisor and the worker can share one file.
  int fd = open(g_Daemon.config.logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  ssize_t written = write(fd, line, (size_t)length);
  (void)written;
  close(fd);
}

// Sleeps the whole time even when signals arrive (the heartbeat comes every second).
static void _Daemon_SleepMS(uint64_t ms)
{
  uint64_t end = Daemon_MonotonicMS() + ms;
  for (;;)
  {
    uint64_t now = Daemon_MonotonicMS();
    if (now >= end)
      return;
    uint64_t left = end - now;
    struct timespec ts;
    ts.tv_sec = (time_t)(left / 1000u);
    ts.tv_nsec = (long)((left % 1000u) * 1000000u);
    nanosleep(&ts, nullptr);
  }
}

static void _Daemon_IgnoreSignals(void)
{
  for (int signal : s_IgnoredSignals)
    Daemon_InstallHandler(signal, SIG_IGN);
}

// Standard streams go to /dev/null at the descriptor level, so the stdio streams stay usable and
// no later open can be handed descriptor 0, 1 or 2.
static void _Daemon_DetachStreams(void)
{
  fflush(nullptr);
  int in = open("/dev/null", O_RDONLY);
  if (in >= 0)
  {
    dup2(in, STDIN_FILENO);
    if (in != STDIN_FILENO)
      close(in);
  }
  int out = open("/dev/null", O_WRONLY | O_APPEND);
  if (out >= 0)
  {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (out != STDOUT_FILENO && out != STDERR_FILENO)
      close(out);
  }
  clearerr(stdin);
}

static pid_t _Daemon_WaitFor(pid_t pid, int options)
{
  for (;;)
  {
    int status = 0;
    pid_t rc = waitpid(pid, &status, options);
    if (rc < 0 && errno == EINTR)
      continue;
    return rc;
  }
}

[[noreturn]] static void _Daemon_RunWorker(void)
{
  // This process is a copy of the supervisor: nothing of the supervisor's side is ours.
  g_Daemon.hasForkedWorker = 0;
  g_Daemon.workerPid = 0;
  g_Daemon.workerRunning = 0;
  g_Daemon.stopRequested = 0;
  g_Daemon.restartRequested = 0;
  g_Daemon.workerStopRequested = 0;
  s_health_kick = 0;
  s_restart = 0;
  s_stop_health = 0;
  // A stop meant for the previous worker may have reached the supervisor just before the fork.
  s_stop_thread = 0;

  Daemon_SetProcessName("");
  Daemon_Log("%s(%d): Started. ppid %d", Daemon_Name(), (int)getpid(), (int)getppid());
  _Daemon_DetachStreams();

  _Daemon_IgnoreSignals();
  Daemon_InstallHandler(SIGRTMIN, SIG_IGN);
  Daemon_InstallHandler(SIGRTMIN + 1, SIG_IGN);
  Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);

  Daemon_Config* config = &g_Daemon.config;
  if (config->init != nullptr)
    config->init(config->user);
  g_Daemon.workerRunning = 1;
  pid_t supervisor = g_Daemon.supervisorPid;

  uint64_t nextHeartbeat = 0;
  for (;;)
  {
    if (g_Daemon.workerStopRequested || s_stop_thread)
    {
      Daemon_Log("%s(%d): Stop signal received", Daemon_Name(), (int)getpid());
      break;
    }
    uint64_t now = Daemon_MonotonicMS();
    if (now >= nextHeartbeat)
    {
      // Once the supervisor is gone its process id may belong to a stranger: stay silent then.
      if (getppid() == supervisor)
        kill(supervisor, SIGUSR1);
      nextHeartbeat = now + s_HeartbeatPeriodMS;
    }
    if (config->work == nullptr)
    {
      _Daemon_SleepMS(100);
      continue;
    }
    int32_t rc = config->work(config->user);
    if (rc == DAEMON_WORK_STOP)
    {
      Daemon_Log("%s(%d): Work requested stop", Daemon_Name(), (int)getpid());
      break;
    }
    if (rc == DAEMON_WORK_RESTART)
    {
      Daemon_Log("%s(%d): Work requested restart", Daemon_Name(), (int)getpid());
      if (getppid() == supervisor)
        kill(supervisor, SIGRTMIN);
      _Daemon_SleepMS(1000);
      break;
    }
  }

  g_Daemon.workerRunning = 0;
  if (config->dispose != nullptr)
    config->dispose(config->user);
  Daemon_Log("%s(%d): Exiting", Daemon_Name(), (int)getpid());
  fflush(nullptr);
  exit(0);
}

static void _Daemon_StartWorker(uint64_t now)
{
  g_Daemon.heartbeatDeadlineMS = now + g_Daemon.config.timeoutMS;
  g_Daemon.supervisorPid = getpid();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
  {
    Daemon_Log("%sHealth(%d): Failed to fork a new daemon!", Daemon_Name(), (int)getpid());
    return;
  }
  if (pid == 0)
    _Daemon_RunWorker();
  g_Daemon.workerPid = pid;
  g_Daemon.workerRunning = 1;
  g_Daemon.hasForkedWorker = 1;
  Daemon_Log("%sHealth(%d): Started a new child process %d", Daemon_Name(), (int)getpid(), (int)pid);
}

static int32_t _Daemon_Finish(void)
{
  if (g_Daemon.restartRequested)
  {
    g_Daemon.restartRequested = 0;
    Daemon_Log("%sHealth(%d): Restarting health process", Daemon_Name(), (int)getpid());
    return DAEMON_RESULT_RESTART;
  }
  Daemon_Log("%sHealth(%d): Kill/shutdown detected! Exiting application", Daemon_Name(), (int)getpid());
  return DAEMON_RESULT_STOP;
}

static int32_t _Daemon_EndWorkerGracefully(void)
{
  pid_t pid = g_Daemon.workerPid;
  Daemon_Log("%sHealth(%d): shutting down pid %i", Daemon_Name(), (int)getpid(), (int)pid);
  kill(pid, SIGRTMIN + 2);
  int exited = 0;
  for (int second = 0; second < s_GraceSeconds && !exited; second++)
  {
    _Daemon_SleepMS(1000);
    pid_t rc = _Daemon_WaitFor(pid, WNOHANG);
    exited = rc == pid || (rc < 0 && errno == ECHILD);
  }
  if (!exited)
  {
    Daemon_Log("%sHealth(%d): child %d did not exit gracefully, sending SIGKILL", Daemon_Name(), (int)getpid(),
               (int)pid);
    kill(pid, SIGKILL);
    _Daemon_WaitFor(pid, 0);
  }
  g_Daemon.workerPid = 0;
  g_Daemon.workerRunning = 0;
  return _Daemon_Finish();
}

// 0 when a new worker was started (or its fork is retried next turn); the supervisor's result when a
// stop is pending.
static int32_t _Daemon_KillWorker(void)
{
  pid_t pid = g_Daemon.workerPid;
  Daemon_Log("%sHealth(%d): killing pid %i", Daemon_Name(), (int)getpid(), (int)pid);
  kill(pid, SIGKILL);
  _Daemon_WaitFor(pid, 0);
  g_Daemon.workerPid = 0;
  g_Daemon.workerRunning = 0;
  if (g_Daemon.stopRequested)
    return _Daemon_Finish();
  _Daemon_StartWorker(Daemon_MonotonicMS());
  return 0;
}

static int32_t _Daemon_Supervise(void)
{
  const uint64_t timeout = g_Daemon.config.timeoutMS;
  for (;;)
  {
    uint64_t now = Daemon_MonotonicMS();
    if (s_health_kick)
    {
      s_health_kick = 0;
      g_Daemon.heartbeatDeadlineMS = now + timeout;
    }
    if (s_stop_health)
    {
      s_stop_health = 0;
      g_Daemon.stopRequested = 1;
      Daemon_Log("Stop health requested");
    }
    if (s_stop_thread)
    {
      s_stop_thread = 0;
      g_Daemon.workerRunning = 0;
      Daemon_Log("Stop thread requested");
    }
    if (s_restart)
    {
      s_restart = 0;
      g_Daemon.restartRequested = 1;
      Daemon_Log("Restart health requested");
    }

    int passed = now >= g_Daemon.heartbeatDeadlineMS;
    int hasWorker = g_Daemon.workerPid > 0;
    if ((g_Daemon.restartRequested || g_Daemon.stopRequested) && hasWorker)
    {
      if (passed)
        Daemon_Log("%sHealth(%d): Child signal timeout!", Daemon_Name(), (int)getpid());
      return _Daemon_EndWorkerGracefully();
    }
    if (g_Daemon.restartRequested || g_Daemon.stopRequested)
      return _Daemon_Finish();
    if (passed && hasWorker)
    {
      Daemon_Log("%sHealth(%d): Child signal timeout!", Daemon_Name(), (int)getpid());
      int32_t rc = _Daemon_KillWorker();
      if (rc != 0)
        return rc;
    }
    else if (!passed && g_Daemon.workerRunning)
    {
    }
    else if (hasWorker)
    {
      int32_t rc = _Daemon_KillWorker();
      if (rc != 0)
        return rc;
    }
    else
    {
      _Daemon_StartWorker(now);
    }
    _Daemon_SleepMS(s_TurnMS);
  }
}

int32_t Daemon_Init(const Daemon_Config* config)
{
  memset(&g_Daemon, 0, sizeof g_Daemon);
  if (config != nullptr)
    g_Daemon.config = *config;
  if (g_Daemon.config.timeoutMS == 0)
    g_Daemon.config.timeoutMS = s_DefaultTimeoutMS;

  // Inherited dispositions must not defeat the supervisor: an ignored SIGCHLD would reap workers
  // behind its back, and blocked heartbeats would never arrive.
  Daemon_InstallHandler(SIGCHLD, SIG_DFL);
  sigset_t ours;
  sigemptyset(&ours);
  sigaddset(&ours, SIGUSR1);
  sigaddset(&ours, SIGRTMIN);
  sigaddset(&ours, SIGRTMIN + 1);
  sigaddset(&ours, SIGRTMIN + 2);
  sigaddset(&ours, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &ours, nullptr);

  _Daemon_IgnoreSignals();
  Daemon_InstallHandler(SIGUSR1, Daemon_Signal);
  Daemon_InstallHandler(SIGRTMIN, Daemon_Signal);
  Daemon_InstallHandler(SIGRTMIN + 1, Daemon_Signal);
  Daemon_InstallHandler(SIGRTMIN + 2, Daemon_Signal);

  s_health_kick = 0;
  s_restart = 0;
  s_stop_health = 0;
  s_stop_thread = 0;
  Daemon_Log("Starting %s in daemon mode...", Daemon_Name());

  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
  {
    Daemon_Log("%s starter process: Failed to fork!", Daemon_Name());
    return -1;
  }
  if (pid > 0)
  {
    Daemon_Log("%s starter process: A child pid is forked, shutting down", Daemon_Name());
    exit(0);
  }

  if (setsid() < 0)
  {
    Daemon_Log("%sHealth(%d): setsid() failed!", Daemon_Name(), (int)getpid());
    return -1;
  }
  _Daemon_DetachStreams();
  Daemon_SetProcessName("Health");
  Daemon_Log("%sHealth(%d): Started", Daemon_Name(), (int)getpid());
  return _Daemon_Supervise();
}

void Daemon_Dispose(void)
{
  if (g_Daemon.hasForkedWorker)
    return;
  if (g_Daemon.config.dispose != nullptr)
    g_Daemon.config.dispose(g_Daemon.config.user);
}
