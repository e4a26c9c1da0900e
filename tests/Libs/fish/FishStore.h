// The file-transfer service's storage as the fish client's tests see it: HTTPS on 127.0.0.1 with the
// test authority's certificate for localhost, one connection per server. An upload server takes one
// PUT, keeps its request line and body and answers 201; a download server answers one GET with the
// bytes it was given (or with another status). Nothing of the service's own checks is emulated: the
// key in the query is kept for the test to look at, not verified.
#pragma once

#include "TlsTestServer.h"

#include <cstdlib>
#include <string>

namespace fishstore
{

// The body behind a complete head with a Content-Length, once all of it arrived.
inline bool CompleteRequest(const std::string& received, std::string* head, std::string* body)
{
  size_t end = received.find("\r\n\r\n");
  if (end == std::string::npos)
    return false;
  *head = received.substr(0, end + 4);
  size_t at = head->find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : (size_t)strtoul(head->c_str() + at + 16, nullptr, 10);
  if (received.size() < end + 4 + length)
    return false;
  *body = received.substr(end + 4, length);
  return true;
}

// What an upload server took; read it after the server's Join.
struct Stored
{
  std::string head;
  std::string body;
};

class UploadServer : public TlsTestServer
{
public:
  // The server's thread starts in the base's constructor, so what it fills lives outside the server.
  UploadServer(const TlsTestIdentity& identity, Stored* into, bool held = false)
      : TlsTestServer(
            identity,
            [into](const std::string& received, std::string* reply) {
              if (!CompleteRequest(received, &into->head, &into->body))
                return false;
              *reply = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
              return true;
            },
            held)
  {
  }
};

class DownloadServer : public TlsTestServer
{
public:
  DownloadServer(const TlsTestIdentity& identity, std::string body, const char* status = "200 OK", bool held = false)
      : TlsTestServer(
            identity,
            [body = std::move(body), status](const std::string& received, std::string* reply) {
              if (received.find("\r\n\r\n") == std::string::npos)
                return false;
              *reply = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
              return true;
            },
            held)
  {
  }
};

} // namespace fishstore
