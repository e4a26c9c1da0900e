#include "Libs/Console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace
{

// Puts the read end of a pipe on standard input for the test's duration.
class StdinPipe
{
public:
  StdinPipe()
  {
    EXPECT_EQ(pipe(m_Fds), 0);
    m_Saved = dup(STDIN_FILENO);
    dup2(m_Fds[0], STDIN_FILENO);
    clearerr(stdin);
  }
  ~StdinPipe()
  {
    dup2(m_Saved, STDIN_FILENO);
    close(m_Saved);
    close(m_Fds[0]);
    if (m_Fds[1] >= 0)
      close(m_Fds[1]);
    clearerr(stdin);
  }
  void Write(const char* text) { EXPECT_GT(write(m_Fds[1], text, 1), 0); }
  void CloseWriter()
  {
    close(m_Fds[1]);
    m_Fds[1] = -1;
  }

private:
  int m_Fds[2] = {-1, -1};
  int m_Saved = -1;
};

} // namespace

TEST(Console, KbhitLeavesTheCharacterUnread)
{
  StdinPipe in;
  EXPECT_EQ(kbhit(), 0);
  in.Write("q");
  EXPECT_EQ(kbhit(), 1);
  EXPECT_EQ(kbhit(), 1);
  EXPECT_EQ(getchar(), 'q');
  EXPECT_EQ(kbhit(), 0);
  in.Write("s");
  EXPECT_EQ(kbhit(), 1);
  EXPECT_EQ(getchar(), 's');
}

TEST(Console, KbhitOnClosedInputNeverBlocks)
{
  StdinPipe in;
  in.CloseWriter();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(kbhit(), 0);
}
