// A stand-in for the outside room-booking service: a plain HTTP/1.1 server on 127.0.0.1 (ephemeral
// port) on a thread of its own. It reads each request whole (head and a Content-Length body), records
// its target and body, and answers 200 with the canned JSON reply the test set, or on cue an error
// status, or stalls (reads the request and never answers, noting when the client closes). Serves one
// connection at a time and closes each after its answer.
#pragma once

#include "tests/Libs/TCP/LoopbackPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct BookingPeerRequest
{
  std::string method;
  std::string target;
  std::string body;
};

class BookingPeer
{
public:
  BookingPeer() = default;
  ~BookingPeer() { Stop(); }
  BookingPeer(const BookingPeer&) = delete;
  BookingPeer& operator=(const BookingPeer&) = delete;

  // Binds an ephemeral port on loopback and starts serving; false when it cannot.
  bool Start()
  {
    m_Listener = loopback::Open(&m_Port);
    if (m_Listener < 0)
      return false;
    m_Thread = std::thread([this] { Serve(); });
    return true;
  }

  void Stop()
  {
    m_Stopping = true;
    if (m_Thread.joinable())
      m_Thread.join();
    if (m_Listener >= 0)
      close(m_Listener);
    m_Listener = -1;
  }

  uint16_t Port() const { return m_Port; }

  // The body answered with 200 from now on.
  void SetReply(const std::string& body)
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Reply = body;
  }
  // 0 answers the reply; another status answers that status with an empty body.
  void SetStatus(int status) { m_Status = status; }
  // While on, requests are read and never answered.
  void SetStall(bool on) { m_Stall = on; }

  std::vector<BookingPeerRequest> Requests() const
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Requests;
  }
  size_t RequestCount() const
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Requests.size();
  }
  // Replies sent (any status).
  int Answered() const { return m_Answered.load(); }
  // Stalled connections that the client closed.
  int Abandoned() const { return m_Abandoned.load(); }

private:
  void Serve()
  {
    while (!m_Stopping)
    {
      struct pollfd p = {m_Listener, POLLIN, 0};
      if (poll(&p, 1, 20) != 1)
        continue;
      int fd = accept(m_Listener, nullptr, nullptr);
      if (fd < 0)
        continue;
      ServeOne(fd);
      close(fd);
    }
  }

  // Bytes until the head and its Content-Length body are in; false when the client went away.
  bool ReadRequest(int fd, BookingPeerRequest* request)
  {
    std::string received;
    size_t headEnd = std::string::npos;
    size_t want = 0;
    while (!m_Stopping)
    {
      if (headEnd != std::string::npos && received.size() >= headEnd + 4 + want)
        break;
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1)
        continue;
      char buffer[1024];
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0)
        return false;
      received.append(buffer, (size_t)got);
      if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos)
      {
        std::string head = received.substr(0, headEnd);
        for (char& c : head)
          c = (char)tolower((unsigned char)c);
        size_t at = head.find("\r\ncontent-length:");
        want = at != std::string::npos ? strtoul(head.c_str() + at + 17, nullptr, 10) : 0;
      }
    }
    if (headEnd == std::string::npos)
      return false;
    size_t space = received.find(' ');
    size_t second = space != std::string::npos ? received.find(' ', space + 1) : std::string::npos;
    if (second == std::string::npos || second > headEnd)
      return false;
    request->method = received.substr(0, space);
    request->target = received.substr(space + 1, second - space - 1);
    request->body = received.substr(headEnd + 4, want);
    return true;
  }

  void ServeOne(int fd)
  {
    BookingPeerRequest request;
    if (!ReadRequest(fd, &request))
      return;
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Requests.push_back(request);
      reply = m_Reply;
    }
    if (m_Stall)
    {
      while (!m_Stopping)
      {
        struct pollfd p = {fd, POLLIN, 0};
        char byte;
        if (poll(&p, 1, 20) == 1 && recv(fd, &byte, 1, 0) <= 0)
        {
          m_Abandoned++;
          return;
        }
      }
      return;
    }
    int status = m_Status.load();
    std::string body = status == 0 ? reply : "";
    std::string text = "HTTP/1.1 " + std::string(status == 0 ? "200 OK" : std::to_string(status) + " Error") +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < text.size())
    {
      ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += (size_t)n;
    }
    m_Answered++;
  }

  int m_Listener = -1;
  uint16_t m_Port = 0;
  std::thread m_Thread;
  std::atomic<bool> m_Stopping{false};
  std::atomic<bool> m_Stall{false};
  std::atomic<int> m_Status{0};
  std::atomic<int> m_Answered{0};
  std::atomic<int> m_Abandoned{0};
  mutable std::mutex m_Mutex;
  std::string m_Reply = "{\"success\":1}";
  std::vector<BookingPeerRequest> m_Requests;
};
