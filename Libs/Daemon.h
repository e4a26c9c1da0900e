// Daemon mode: turns the process into a supervised background service of three processes. A
// starter forks and exits; the supervisor ("<name>Health") detaches, forks the worker and replaces
// it when the worker's SIGUSR1 heartbeat stays away; the worker runs the caller's init, work and
// dispose callbacks. main uses it for the argument "daemon" and re-executes or exits on its result.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>

// Results of the work callback.
enum
{
  DAEMON_WORK_CONTINUE = 0,
  DAEMON_WORK_STOP = 1,
  DAEMON_WORK_RESTART = 2,
};

// Results of Daemon_Init in the supervisor.
enum
{
  DAEMON_RESULT_RESTART = 1,
  DAEMON_RESULT_STOP = 2,
};

typedef void (*Daemon_InitFn)(void* user);
typedef int32_t (*Daemon_WorkFn)(void* user);
typedef void (*Daemon_DisposeFn)(void* user);

struct Daemon_Config
{
  const char* name;      // null means "Daemon"
  void* user;            // handed to every callback
  const char* logPath;   // the daemon's own log; null means none at all
  uint64_t timeoutMS;    // heartbeat time-out; 0 means 10000
  Daemon_InitFn init;    // once in each worker, before its loop
  Daemon_WorkFn work;    // on every turn of the worker's loop
  Daemon_DisposeFn dispose; // when the worker ends
};

struct Daemon
{
  uint8_t workerStopRequested; // worker side
  uint8_t workerRunning;       // supervisor side: a worker is meant to run
  uint8_t hasForkedWorker;     // supervisor side; never cleared once set
  uint8_t stopRequested;       // supervisor side
  uint8_t restartRequested;    // supervisor side
  uint64_t heartbeatDeadlineMS;
  Daemon_Config config;
  pid_t workerPid;     // supervisor side: the worker not yet reaped, 0 when none
  pid_t supervisorPid; // worker side
};

extern Daemon g_Daemon;

// Returns only in the supervisor: DAEMON_RESULT_RESTART or DAEMON_RESULT_STOP; -1 when the starter
// cannot fork (in the starter) or the supervisor cannot detach (in the supervisor). The starter and
// the worker end the process with status 0.
int32_t Daemon_Init(const Daemon_Config* config);
// Runs dispose(user) unless this process has forked a worker.
void Daemon_Dispose(void);

const char* Daemon_Name(void);
// Process name (as ps and /proc/<pid>/comm show it) = name + suffix, cut to 15 characters.
void Daemon_SetProcessName(const char* suffix);
// handler may be SIG_IGN or SIG_DFL; installed with an empty mask and SA_RESTART.
int32_t Daemon_InstallHandler(int signal, void (*handler)(int));
void Daemon_Signal(int signal);
uint64_t Daemon_MonotonicMS(void);
// One line "<UTC time> - <message>\r\n" appended to the configured log; nothing without one.
void Daemon_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
