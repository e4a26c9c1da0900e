// The fastest rate in the speed table on a pseudo-terminal. qemu-user's termios translation knows no
// speed above 460800, so this runs only natively.
#include "Libs/Serial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

TEST(SerialBaud921600, OpensAtB921600)
{
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0) << strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const char* name = ptsname(master);
  ASSERT_NE(name, nullptr);

  Serial line;
  ASSERT_EQ(Serial_Initialize(&line, name, 921600, 'n', 8, 1), 0);
  ASSERT_EQ(Serial_Open(&line), 0);
  struct termios now;
  ASSERT_EQ(tcgetattr(line.descriptor, &now), 0);
  EXPECT_EQ(cfgetispeed(&now), (speed_t)B921600);
  EXPECT_EQ(cfgetospeed(&now), (speed_t)B921600);
  EXPECT_EQ(Serial_GetBaudRate(&line), 921600);
  Serial_Dispose(&line);
  close(master);
}
