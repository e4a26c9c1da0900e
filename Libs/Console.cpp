#include "Libs/Console.h"

#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int kbhit(void)
{
  struct termios saved;
  int isTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (isTerminal)
  {
    struct termios raw = saved;
    raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  if (flags >= 0)
    fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);

  int c = getchar();

  if (isTerminal)
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (flags >= 0)
    fcntl(STDIN_FILENO, F_SETFL, flags);

  if (c == EOF)
  {
    // Nothing now (or the stream has ended): the next poll must try again, not see a sticky EOF.
    clearerr(stdin);
    return 0;
  }
  ungetc(c, stdin);
  return 1;
}
