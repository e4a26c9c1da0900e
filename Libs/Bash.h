// Bash: the remote shell. The controller application opens the session "STRING(BASH)" under the
// core session at start; an authorised cloud client sends it "run" {"cmd"} and gets back what the
// command wrote to its standard output. The command runs as a child process in its own process
// group, stepped by a task of the worker, so the controller keeps serving everything else meanwhile;
// a command that outlives the time limit is ended with its whole group.
#pragma once

#include "Libs/Communication/ComMessage.h"

#include <cstdint>
#include <sys/types.h>

struct EventHook;
struct StateMachineTask;
struct wComSession;

extern const char g_Bash_SessionUUID[]; // "63023745-73b3-453b-9553-de0fc3a77901"

// One command under way.
struct Bash_Job
{
  pid_t pid;        // the shell, leader of the command's process group; 0 once reaped
  int fd;           // read end of its standard output; -1 once closed
  char* output;     // NUL-terminated; owned
  uint32_t length;  // bytes kept
  uint32_t capacity;
  uint8_t truncated; // more was written than the output limit; the rest was read and dropped
  uint8_t timedOut;  // ended by the time limit
  uint8_t killed;    // its process group was sent SIGKILL
  uint8_t failed;    // no memory for its output: ended, and answered as a failure
  uint64_t deadline; // monotonic ms
  uint64_t killedAt; // monotonic ms
  // The request being answered, header only (who asked, on which function and channel, which id),
  // and the verified signer, for the reply once the command is done.
  ComMessage request;
  uint8_t signer[16];
  uint8_t answer; // the request wants a reply
  StateMachineTask* task;
};

struct Bash
{
  wComSession* session; // null when it could not be opened, or once the core closed it
  EventHook* hook;      // on the session: learns when it is disposed
  Bash_Job* job;        // one command at a time
};

extern Bash* g_Bash;

// Who may run commands: only a sender named by a verified signature (the key that signed the
// session's key exchange) whose own entry in the controller's rights (g_Rights_Source) grants all
// five rights L, R, W, C and D, with no entry, its own or the wildcard, denying one. The wildcard
// entry alone never lets anyone run commands, and what the message says of its own source counts
// for nothing. Only requests that arrived AES-decrypted are taken, so the output goes back under
// the same key. Every command started is logged at INF with the signer's id.

// The shell commands run through, and the bounds on a command: it is ended once it has run this
// long (well inside the supervisor's 10 s heartbeat time-out), and only this much of its output
// is kept (the answer then says "truncated"). In the answer, bytes that are no UTF-8, and NUL,
// become "?".
extern const char* g_Bash_Shell;      // "/bin/sh"
extern uint64_t g_Bash_TimeLimitMS;   // 5000
extern uint32_t g_Bash_OutputLimit;   // 64 KiB

/* ------------------------------------------------------------ module */

// 1 when the module exists already; -1 no memory; else 0, also when the session cannot be opened.
int32_t Bash_Init(void);
// Ends a command still running (its process group killed and reaped), closes the session and frees
// the module. Runs before the core's dispose, while the core session still holds the spawn.
void Bash_Dispose(void);

/* ------------------------------------------------------------ commands */

// Runs the command and waits for it, within the time limit: its output (NUL-terminated; the caller
// frees it with WAllocator_Free), or null when it cannot be started or no memory is left. The
// worker stands still meanwhile: the session runs commands through Bash_Start and Bash_Step instead.
char* Bash_Run(const char* command);
// Starts the command through the shell, its standard input /dev/null, its standard output a pipe,
// its standard error the controller's. 0; -1 no command, place or memory; -2 no pipe; -3 no fork.
int32_t Bash_Start(const char* command, uint64_t now, Bash_Job** out);
// Reads what the command wrote so far without waiting and ends it once past its deadline.
// 1 still running; 0 done (its output closed and the shell reaped, or ended by the time limit).
int32_t Bash_Step(Bash_Job* job, uint64_t now);
// Ends the command if it still runs and frees the record.
void Bash_Free(Bash_Job* job);
