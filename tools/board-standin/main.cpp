// The stand-in I/O board as a program: it opens a pseudo-terminal, links its controller side to the
// path given with --pty-link (so the controller can be pointed at a fixed name) and plays the board
// until stdin says "quit" or closes. "silent" on stdin makes it stop sending and answering (as a
// board that hangs), "talk" brings it back; SIGUSR1 toggles the same switch.
#include "BoardStandin.h"

#include "Libs/SystemTime.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

static volatile sig_atomic_t s_Toggle = 0;
static volatile sig_atomic_t s_Stop = 0;

static void _OnToggle(int) { s_Toggle = 1; }
static void _OnStop(int) { s_Stop = 1; }

int main(int argc, char** argv)
{
  const char* linkPath = nullptr;
  int peripherals = 0;
  for (int i = 1; i < argc; i++)
  {
    if (strcmp(argv[i], "--pty-link") == 0 && i + 1 < argc)
      linkPath = argv[++i];
    else if (strcmp(argv[i], "--peripherals") == 0 && i + 1 < argc)
      peripherals = atoi(argv[++i]);
    else
    {
      fprintf(stderr, "usage: %s [--pty-link PATH] [--peripherals N]\n", argv[0]);
      return 2;
    }
  }
  BoardStandin board;
  if (!board.Ok())
  {
    fprintf(stderr, "board-standin: no pseudo-terminal\n");
    return 1;
  }
  if (peripherals > 0)
    board.BoardSettings().count = (uint16_t)peripherals;
  if (linkPath != nullptr)
  {
    unlink(linkPath);
    if (symlink(board.SlavePath().c_str(), linkPath) != 0)
    {
      perror("board-standin: symlink");
      return 1;
    }
  }
  signal(SIGUSR1, _OnToggle);
  signal(SIGTERM, _OnStop);
  signal(SIGINT, _OnStop);
  printf("pty %s\n", board.SlavePath().c_str());
  fflush(stdout);

  std::string line;
  bool stdinOpen = true;
  while (!s_Stop)
  {
    if (s_Toggle)
    {
      s_Toggle = 0;
      board.SetSilent(!board.Silent());
    }
    pollfd in = {0, POLLIN, 0};
    if (stdinOpen && poll(&in, 1, 5) > 0)
    {
      char chunk[256];
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0)
        stdinOpen = false;
      else
        line.append(chunk, (size_t)n);
      size_t end;
      while ((end = line.find('\n')) != std::string::npos)
      {
        std::string command = line.substr(0, end);
        line.erase(0, end + 1);
        if (command == "silent")
          board.SetSilent(true);
        else if (command == "talk")
          board.SetSilent(false);
        else if (command == "quit")
          s_Stop = 1;
        printf("ok %s\n", command.c_str());
        fflush(stdout);
      }
    }
    else if (!stdinOpen)
      usleep(5000);
    board.Pump(SystemMonotonicMS());
  }
  if (linkPath != nullptr)
    unlink(linkPath);
  return 0;
}
