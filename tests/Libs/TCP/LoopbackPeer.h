// The far end of the transport tests: a listening TCP socket on 127.0.0.1 with an ephemeral port,
// a port that refuses connections, and a deadline-bound poll for conditions.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback
{

inline const auto s_Deadline = std::chrono::seconds(10);

// A blocking listener on 127.0.0.1; -1 on failure. listening false keeps the socket bound but not listening:
// connections to its port are refused while it stays open.
inline int Open(uint16_t* port, bool listening = true)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd, (struct sockaddr*)&address, sizeof(address)) != 0 || (listening && listen(fd, 4) != 0) ||
      getsockname(fd, (struct sockaddr*)&address, &length) != 0)
  {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Accepts one connection within the deadline; -1 when none came.
inline int Accept(int listener)
{
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, (int)std::chrono::milliseconds(s_Deadline).count()) != 1)
    return -1;
  return accept(listener, nullptr, nullptr);
}

// Waits up to 10 ms for the descriptor to have input (or an error), so polling loops do not spin.
inline void Idle(int fd)
{
  struct pollfd p = {fd, POLLIN, 0};
  poll(&p, 1, 10);
}

// Calls step until it returns true or the deadline passes; true when it did.
template <typename Step>
bool Until(Step step, int idleFd = -1)
{
  auto end = std::chrono::steady_clock::now() + s_Deadline;
  while (std::chrono::steady_clock::now() < end)
  {
    if (step())
      return true;
    Idle(idleFd);
  }
  return false;
}

// Calls read (a client's read: bytes, 0 for nothing now, negative on failure) until want bytes came, it
// failed or the deadline passed; what came.
template <typename Read>
std::string ReadSome(Read read, size_t want, int idleFd)
{
  std::string got;
  Until([&] {
    char buffer[64];
    int32_t rc = read(buffer, (uint32_t)sizeof(buffer));
    if (rc > 0)
      got.append(buffer, (size_t)rc);
    return rc < 0 || got.size() >= want;
  }, idleFd);
  return got;
}

// The lowest free descriptor: unchanged across an operation means it leaked none.
inline int NextFreeDescriptor()
{
  int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0)
    close(fd);
  return fd;
}

} // namespace loopback
