// Runs itself as a supervised daemon with a tiny work callback and reports what happens to files in
// the directory given as its first argument (see README.md).
#include "Libs/Daemon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

std::string s_Dir;
uint64_t s_Calls = 0;
// Monotonic time at which Work may write its next alive file. Zero lets the very first call write
// one, and later writes come at least 100 ms apart.
uint64_t s_NextAliveMS = 0;

// Each event is a single write to a file opened with O_APPEND, so lines from several processes
// land one after another instead of overwriting each other.
void AppendEvent(const std::string& line)
{
  std::string path = s_Dir + "/events";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  std::string text = line + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

// The text goes to a temporary file that is then renamed over the target, so a reader polling the
// path does not catch it just after truncation.
void WriteWhole(const std::string& path, const std::string& text)
{
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
  rename(temp.c_str(), path.c_str());
}

void Init(void* user)
{
  AppendEvent("init " + std::to_string(getpid()) + " " + std::to_string(getppid()));
}

// Returns the number found in the command file, or 0 when there is no file or no number in it.
int32_t Work(void* user)
{
  s_Calls++;
  uint64_t now = Daemon_MonotonicMS();
  if (now >= s_NextAliveMS)
  {
    WriteWhole(s_Dir + "/alive." + std::to_string(getpid()), std::to_string(s_Calls));
    s_NextAliveMS = now + 100;
  }
  std::string command = s_Dir + "/command";
  FILE* f = fopen(command.c_str(), "r");
  if (f != nullptr)
  {
    int value = 0;
    if (fscanf(f, "%d", &value) != 1)
      value = 0;
    fclose(f);
    // The command is removed before it is returned, so it takes effect once and is not read again
    // by the next call or process.
    unlink(command.c_str());
    return value;
  }
  struct timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
  return 0;
}

void Dispose(void* user)
{
  AppendEvent("dispose " + std::to_string(getpid()));
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 2)
  {
    fprintf(stderr, "usage: daemon_child <dir> [name=..] [timeout=ms] [log=path] ...\n");
    return 64;
  }
  s_Dir = argv[1];
  std::string start = "start " + std::to_string(getpid()) + " ";
  for (int i = 0; i < argc; i++)
  {
    // The separator is a control character, so arguments containing spaces can still be told
    // apart.
    if (i > 0)
      start += '\x1f';
    start += argv[i];
  }
  AppendEvent(start);

  Daemon_Config config;
  // Options missing from the command line stay null or zero.
  memset(&config, 0, sizeof config);
  config.init = Init;
  config.work = Work;
  config.dispose = Dispose;
  for (int i = 2; i < argc; i++)
  {
    if (strncmp(argv[i], "name=", 5) == 0)
      config.name = argv[i] + 5;
    else if (strncmp(argv[i], "timeout=", 8) == 0)
      config.timeoutMS = strtoull(argv[i] + 8, nullptr, 10);
    else if (strncmp(argv[i], "log=", 4) == 0)
      config.logPath = argv[i] + 4;
  }

  int32_t rc = Daemon_Init(&config);
  AppendEvent("result " + std::to_string(rc) + " " + std::to_string(getpid()));
  if (rc < 0)
    return 1;
  Daemon_Dispose();
  if (rc == DAEMON_RESULT_RESTART)
  {
    AppendEvent("reexec " + std::to_string(getpid()));
    // execv returns only when it fails, so the event below records a failure.
    execv(argv[0], argv);
    AppendEvent("execv-failed " + std::to_string(getpid()));
    return 1;
  }
  return 0;
}
