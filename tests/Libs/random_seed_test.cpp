// A program of its own: the generator is seeded once per process, and forked children share the
// parent's state once it has drawn, so this case needs a process in which nothing has drawn yet.
#include "Libs/random.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Two processes started alike must not draw alike: each seeds from the system's random source.
TEST(Random, SeparateProcessesDrawDifferentSequences)
{
  std::string draws[2];
  for (auto& result : draws)
  {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
      close(pipeEnds[0]);
      char text[64];
      int n = snprintf(text, sizeof(text), "%u %u %u %u", getRandomUInt16(0, 60000), getRandomUInt16(0, 60000),
                       getRandomUInt16(0, 60000), getRandomUInt16(0, 60000));
      (void)!write(pipeEnds[1], text, (size_t)n);
      _exit(0);
    }
    close(pipeEnds[1]);
    char text[64];
    ssize_t n = read(pipeEnds[0], text, sizeof(text));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GT(n, 0);
    result.assign(text, (size_t)n);
  }
  EXPECT_NE(draws[0], draws[1]);
}
