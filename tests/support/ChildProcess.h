// A child process with a pipe to its standard input and both its output streams in a file, with
// the small waiting and reading helpers the tests and benchmarks that start programs share. Programs
// of the build start through the emulator under a cross build, and every wait is stretched there.
#pragma once

#include "tests/support/Emulation.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline bool Standin_WaitFor(const std::function<bool()>& condition, int timeoutMS, int pollMS = 50)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Emulation_MS(timeoutMS));
  while (std::chrono::steady_clock::now() < end)
  {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMS));
  }
  return condition();
}

inline std::string Standin_ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One child process with a pipe to its standard input and its output (both streams) in a file.
struct ChildProcess
{
  pid_t pid = -1;
  int input = -1;

  // False when the pipe or the fork fails. inChild, when given, runs in the child before it enters
  // the folder (a test's own set-up of the child, a mount namespace say); when it fails the child
  // ends with status 99.
  bool Start(const std::vector<std::string>& args, const std::string& folder, const std::string& output,
             const std::vector<std::string>& environment, const std::function<bool()>& inChild = nullptr)
  {
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    pid = fork();
    if (pid < 0)
    {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid == 0)
    {
      if (inChild && !inChild())
        _exit(99);
      if (chdir(folder.c_str()) != 0)
        _exit(126);
      dup2(fds[0], STDIN_FILENO);
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      for (const std::string& entry : environment)
        putenv(strdup(entry.c_str()));
      Emulation_Exec(args);
      _exit(127);
    }
    close(fds[0]);
    input = fds[1];
    return true;
  }

  bool Send(const std::string& line) const
  {
    return input >= 0 && write(input, line.data(), line.size()) == (ssize_t)line.size();
  }

  // The exit status, or -1 when it does not end in time.
  int Wait(int timeoutMS)
  {
    int status = 0;
    bool done = Standin_WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMS);
    if (!done)
      return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Asks it to quit with a line on its standard input; killed when it has not ended in time.
  void Stop(const std::string& line, int timeoutMS)
  {
    if (pid > 0 && Send(line) && Wait(timeoutMS) >= 0)
      pid = -1;
    Kill();
  }

  void Kill()
  {
    if (input >= 0)
      close(input);
    input = -1;
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};
