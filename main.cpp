// Process entry: the command line, the logger and its sinks, then either the supervised daemon or
// the foreground loop with its console keys; a reboot re-executes the program file.
#include "Libs/Args.h"
#include "Libs/Console.h"
#include "Libs/Daemon.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "VoroController.h"
#include "VoroCore/VoroCore.h"
#include "VoroCore/VoroCoreSettings.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static const char s_Tag[] = "main";

// The program file as the kernel started it, resolved once at start: argv[0] names no file when the
// program was found through PATH, and /proc/self/exe itself would still name the old image after an
// update has put a new file in its place.
static char s_ProgramPath[PATH_MAX];

static void _main_ResolveProgramPath()
{
  ssize_t n = readlink("/proc/self/exe", s_ProgramPath, sizeof s_ProgramPath - 1);
  if (n > 0)
  {
    s_ProgramPath[n] = '\0';
    return;
  }
  snprintf(s_ProgramPath, sizeof s_ProgramPath, "%s", Args_Read("app_path"));
}

static void _main_DaemonInit(void* user)
{
  VoroController_Init();
}

static void _main_DaemonDispose(void* user)
{
  VoroController_Dispose();
}

[[noreturn]] static void _main_Exit(int status)
{
  Args_Dispose();
  VLog_FlushAll();
  exit(status);
}

[[noreturn]] static void _main_Reexecute(char** argv)
{
  VLog_FlushAll();
  // The argument vector is passed on exactly as this process received it.
  execv(s_ProgramPath, argv);
  VLOG_ERR(s_Tag, "execv(%s) failed, falling back to exit", s_ProgramPath);
  _main_Exit(0);
}

static void _main_PrintUsage(void)
{
  printf("Usage: VoroController [daemon]\n"
         "Runs the controller with all its data in the current folder.\n"
         "  (none)     in the foreground: q quits, c clears the screen, s shows task statistics\n"
         "  daemon     as a supervised background service: SIGRTMIN to the supervisor restarts the\n"
         "             program, SIGRTMIN+1 stops it, SIGRTMIN+2 replaces the worker\n"
         "  --help     prints this text\n"
         "  --version  prints the version and the software number\n"
         "Endpoints, ports and key files come from VORO_* environment variables (README.md).\n");
}

// Both answer without touching the current folder, which may be anyone's.
static bool _main_Informational(int argc, char** argv)
{
  for (int i = 1; i < argc; i++)
  {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
    {
      _main_PrintUsage();
      return true;
    }
    if (strcmp(argv[i], "--version") == 0)
    {
      printf("VoroController %u.%u.%u (software %u)\n", (unsigned)VOROCORE_VERSION_MAJOR,
             (unsigned)VOROCORE_VERSION_MINOR, (unsigned)VOROCORE_VERSION_PATCH,
             (unsigned)VOROCORE_SOFTWARE_NUMBER);
      return true;
    }
  }
  return false;
}

// Every module keeps its files in the working folder: without the right to write there the
// controller would only log failures, so it says why once and stops.
static bool _main_WorkingFolderWritable(void)
{
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr)
    snprintf(cwd, sizeof cwd, ".");
  if (access(".", W_OK | X_OK) == 0)
    return true;
  fprintf(stderr, "VoroController: cannot write the working folder %s: %s\n", cwd, strerror(errno));
  return false;
}

int main(int argc, char** argv)
{
  if (_main_Informational(argc, argv))
    return 0;
  if (!_main_WorkingFolderWritable())
    return 1;
  Args_Init(argc, argv);
  _main_ResolveProgramPath();
  // An update replaces the very file this process re-executes.
  VoroController_SetProgramPath(s_ProgramPath);

  VLog_Initialize();
  VLog_Sink_Stdout_Initialize(VLOG_LEVEL_TRC);
  VLog_Sink_RamRing_Initialize(VLOG_LEVEL_TRC);
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  VLog_Sink_WCom_Initialize(VLOG_LEVEL_TRC);
  VoroCoreSettings_FromEnvironment();

  if (Args_Exist("daemon"))
  {
    Daemon_Config config = {};
    config.name = "VoroCore";
    config.init = _main_DaemonInit;
    config.work = VoroController_DaemonWork;
    config.dispose = _main_DaemonDispose;
    // Only the supervisor comes back.
    int32_t rc = Daemon_Init(&config);
    if (rc < 0)
    {
      VLOG_ERR(s_Tag, "Daemon_Init: Failed to initialize daemon");
      VLog_FlushAll();
      exit(1);
    }
    Daemon_Dispose();
    if (rc == DAEMON_RESULT_RESTART)
      _main_Reexecute(argv);
    if (rc == DAEMON_RESULT_STOP)
    {
      VLOG_INF(s_Tag, "Daemon requested a clean shutdown, exiting");
      VLog_FlushAll();
      exit(0);
    }
    _main_Exit(0);
  }

  VoroController_Init();
  bool firstPass = true;
  do
  {
    VoroCore_Work();
    // How long a start takes to its first pass (the start benchmark reads this line).
    if (firstPass)
      VLOG_DBG(s_Tag, "First main-loop pass done");
    firstPass = false;
    if (g_VoroCore.reboot)
      VLOG_DBG(s_Tag, "Rebooting...");
    if (kbhit())
    {
      int c = getchar();
      if (c == 'q')
        break;
      if (c == 'c')
      {
        if (system("clear") != 0)
          VLOG_DBG(s_Tag, "clear failed");
      }
      else if (c == 's')
        StateMachineWorker_ToggleStats();
    }
  } while (!g_VoroCore.reboot);

  VoroController_Dispose();
  if (g_VoroCore.reboot)
  {
    VLOG_DBG(s_Tag, "Rebooting now...");
    _main_Reexecute(argv);
  }
  _main_Exit(0);
}
