/*
 * Serves a canned forecast over HTTP or TLS on a thread of its own, one connection at a time, and
 * can fail in chosen ways. Start prepares the TLS settings and the listener, then launches Serve;
 * ServeOne does the handshake, reads one request head, records it and replies as the failure
 * setting says. The reply, failure, status and request list are shared with the test's thread
 * under m_Mutex. The accept, handshake, read and stall loops watch m_Stopping, so that Stop can
 * join the thread before it frees what the thread uses.
 */
#include "WeatherPeer.h"

#include "TlsTestServer.h"
#include "tests/Libs/TCP/LoopbackPeer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// One server configuration for all connections: certificate, key and random source.
struct WeatherPeer::Tls
{
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  // Keeps pointers to the random source, the certificate and the identity's key, not copies, so
  // all of them must outlive it.
  mbedtls_ssl_config config;
  mbedtls_x509_crt certificate;
  // The constructor cannot return a failure, so Start checks this before it opens the listener.
  bool ready = false;

  explicit Tls(const TlsTestIdentity& identity)
  {
    // Every context is initialised before the first step that can fail, so the destructor can free
    // them all even after a failed seed or parse.
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&config);
    mbedtls_x509_crt_init(&certificate);
    // The first failing step ends the chain. The extra byte in the PEM size counts the closing
    // null, which mbedTLS requires for PEM input.
    ready = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            mbedtls_x509_crt_parse(&certificate, (const unsigned char*)identity.pem.c_str(), identity.pem.size() + 1) == 0 &&
            mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ready)
    {
      mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
      ready = mbedtls_ssl_conf_own_cert(&config, &certificate, const_cast<mbedtls_pk_context*>(&identity.key)) == 0;
    }
  }
  ~Tls()
  {
    // The generator is freed before the entropy source it draws from.
    mbedtls_x509_crt_free(&certificate);
    mbedtls_ssl_config_free(&config);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

namespace
{

// The byte stream of one connection: TLS over the socket, or the socket itself.
struct Io
{
  int fd = -1;
  // Null means plain HTTP, and Read and Write then go straight to the socket.
  mbedtls_ssl_context* ssl = nullptr;

  int Read(char* buffer, size_t size)
  {
    if (ssl == nullptr)
      return (int)recv(fd, buffer, size, 0);
    return mbedtls_ssl_read(ssl, (unsigned char*)buffer, size);
  }
  bool Write(const std::string& data)
  {
    // Either call may take only part of the data, so the loop goes on from what was sent.
    // MSG_NOSIGNAL turns a vanished client into a failed write instead of a SIGPIPE that would end
    // the process.
    for (size_t sent = 0; sent < data.size();)
    {
      int n = ssl != nullptr ? mbedtls_ssl_write(ssl, (const unsigned char*)data.data() + sent, data.size() - sent)
                             : (int)send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += (size_t)n;
    }
    return true;
  }
};

int _Send(void* context, const unsigned char* data, size_t length)
{
  ssize_t rc = send(*(int*)context, data, length, MSG_NOSIGNAL);
  return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
}

int _Recv(void* context, unsigned char* data, size_t length)
{
  ssize_t rc = recv(*(int*)context, data, length, 0);
  // An expired receive limit also comes out as this internal error, which is why the handshake
  // loop in ServeOne retries on that code.
  return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
}

const char* _Reason(int status)
{
  switch (status)
  {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 404:
    return "Not Found";
  default:
    return "Error";
  }
}

std::string _Response(int status, const std::string& body)
{
  return "HTTP/1.1 " + std::to_string(status) + " " + _Reason(status) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

} // namespace

WeatherPeer::WeatherPeer(const TlsTestIdentity* identity) : m_Identity(identity)
{
  // A well-formed forecast is in place even when the test never calls SetReply.
  m_Reply = WeatherPeer_Forecast(1700000000, 900);
}

WeatherPeer::~WeatherPeer()
{
  Stop();
}

bool WeatherPeer::Start()
{
  if (m_Identity != nullptr)
  {
    // When the setup fails the object stays in m_Tls, and Stop, which the destructor also calls,
    // deletes it.
    m_Tls = new Tls(*m_Identity);
    if (!m_Tls->ready)
      return false;
  }
  m_Listener = loopback::Open(&m_Port);
  if (m_Listener < 0)
    return false;
  // The thread starts last because it reads the listener and the TLS settings without a lock.
  m_Thread = std::thread([this] { Serve(); });
  return true;
}

void WeatherPeer::Stop()
{
  // The order matters: raise the flag, join the thread, and only then close the listener and
  // delete the TLS settings it was using. A second call finds no thread, no listener and a null
  // pointer.
  m_Stopping = true;
  if (m_Thread.joinable())
    m_Thread.join();
  if (m_Listener >= 0)
    close(m_Listener);
  m_Listener = -1;
  delete m_Tls;
  m_Tls = nullptr;
}

std::string WeatherPeer::BaseURL() const
{
  return std::string(m_Identity != nullptr ? "https" : "http") + "://localhost:" + std::to_string(m_Port);
}

void WeatherPeer::SetReply(const std::string& body)
{
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Reply = body;
}

void WeatherPeer::SetFailure(WeatherPeerFailure failure)
{
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Failure = failure;
}

void WeatherPeer::SetStatus(int status)
{
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Status = status;
}

std::vector<WeatherPeerRequest> WeatherPeer::Requests() const
{
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Requests;
}

size_t WeatherPeer::RequestCount() const
{
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Requests.size();
}

void WeatherPeer::Serve()
{
  while (!m_Stopping.load())
  {
    struct pollfd p = {m_Listener, POLLIN, 0};
    // A bare accept could block for good; the 20 ms poll lets the loop look at m_Stopping again.
    if (poll(&p, 1, 20) != 1)
      continue;
    int fd = accept(m_Listener, nullptr, nullptr);
    if (fd < 0)
      continue;
    ServeOne(fd);
    close(fd);
  }
}

bool WeatherPeer::ReadRequest(void* io, std::string* head)
{
  char buffer[1024];
  // Reading ends at the blank line, at 64 KiB or on stopping, so the test after the loop decides
  // whether a whole head came in.
  while (head->find("\r\n\r\n") == std::string::npos && head->size() < 65536 && !m_Stopping.load())
  {
    int got = ((Io*)io)->Read(buffer, sizeof buffer);
    // Only TLS gives this result, when a call brought no application data yet. An expired receive
    // limit is a different negative value and ends the request below.
    if (got == MBEDTLS_ERR_SSL_WANT_READ)
      continue;
    if (got <= 0)
      return false;
    head->append(buffer, (size_t)got);
  }
  return head->find("\r\n\r\n") != std::string::npos;
}

// Holds the connection without a word until the client closes it or the stand-in stops.
void WeatherPeer::Stall(void* io, int fd)
{
  (void)io;
  while (!m_Stopping.load())
  {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1)
      continue;
    char buffer[512];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
    {
      m_Abandoned++;
      return;
    }
  }
}

void WeatherPeer::ServeOne(int fd)
{
  // The limit is 200 ms per receive, so the 25 handshake retries below give a silent client about
  // five seconds.
  struct timeval limit = {0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  Io io;
  io.fd = fd;
  mbedtls_ssl_context ssl;
  // Initialised for plain HTTP too, so the free at the end is valid on every path.
  mbedtls_ssl_init(&ssl);
  bool ok = true;
  if (m_Tls != nullptr)
  {
    ok = mbedtls_ssl_setup(&ssl, &m_Tls->config) == 0;
    if (ok)
    {
      // The callbacks get the address of io.fd, so io must stay in place as long as ssl is used.
      mbedtls_ssl_set_bio(&ssl, &io.fd, _Send, _Recv, nullptr);
      int rc;
      int tries = 0;
      // The receive limit keeps a silent client from holding the thread; a slow handshake gets a
      // few rounds of it.
      while ((rc = mbedtls_ssl_handshake(&ssl)) != 0 && tries++ < 25 && !m_Stopping.load())
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE && rc != MBEDTLS_ERR_SSL_INTERNAL_ERROR)
          break;
      ok = rc == 0;
      io.ssl = &ssl;
    }
  }
  std::string head;
  if (ok && ReadRequest(&io, &head))
  {
    m_Served++;
    std::string line = head.substr(0, head.find("\r\n"));
    // The target lies between the first and the last space. From "GET /v1/forecast?latitude=59
    // HTTP/1.1" come the path "/v1/forecast" and the query "latitude=59"; a line with fewer than
    // two spaces gives empty ones.
    size_t start = line.find(' ');
    size_t end = line.rfind(' ');
    std::string target = start != std::string::npos && end > start ? line.substr(start + 1, end - start - 1) : "";
    WeatherPeerRequest request;
    size_t mark = target.find('?');
    request.path = target.substr(0, mark);
    request.query = mark != std::string::npos ? target.substr(mark + 1) : "";
    WeatherPeerFailure failure;
    std::string reply;
    int status;
    {
      // The settings are copied so that the lock is free during the reply. A stall held under it
      // would block the test's calls to SetFailure or Requests.
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Requests.push_back(request);
      failure = m_Failure;
      reply = m_Reply;
      status = m_Status;
    }
    if (failure == WeatherPeerFailure::Stall)
      Stall(&io, fd);
    else if (failure == WeatherPeerFailure::Status)
      io.Write(_Response(status, "{\"error\":true,\"reason\":\"stand-in failure\"}"));
    else if (failure == WeatherPeerFailure::None)
      io.Write(request.path == "/v1/forecast" ? _Response(200, reply) : _Response(404, "{}"));
    // The close notice marks an orderly end of the TLS stream after a reply. Close matches no
    // branch above, so its client sees the connection drop with neither a reply nor a notice.
    if (failure != WeatherPeerFailure::Close && failure != WeatherPeerFailure::Stall && io.ssl != nullptr)
      mbedtls_ssl_close_notify(&ssl);
  }
  mbedtls_ssl_free(&ssl);
}

std::string WeatherPeer_Forecast(int64_t time, int64_t interval)
{
  // The order counts: the loop below goes by index, and index 0, the temperature, gets values of
  // its own. The 12 in that loop must match the number of names.
  static const char* const names[] = {
    "temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain", "snowfall",
    "wind_speed_10m", "wind_direction_10m", "visibility", "cloud_cover", "uv_index", "precipitation_probability",
  };
  std::string current = "\"time\":" + std::to_string(time) + ",\"interval\":" + std::to_string(interval);
  std::string hourly = "\"time\":[";
  // The hours start at midnight UTC of the day that holds time: 1700000000 is 80000 seconds into
  // its day, so the first entry is 1699920000.
  for (int h = 0; h < 24; h++)
    hourly += (h > 0 ? "," : "") + std::to_string(time - time % 86400 + h * 3600);
  hourly += "]";
  char number[32];
  for (int k = 0; k < 12; k++)
  {
    // Current values never equal an hourly one of the same name, so a mix-up shows. At index 3 the
    // current value is 30.50 and the hours run from 30.0 to 53.0; the temperature is 4.25 against
    // hours from -2.0 to 9.5 in steps of 0.5.
    snprintf(number, sizeof number, "%.2f", k == 0 ? 4.25 : 10.0 * k + 0.5);
    current += std::string(",\"") + names[k] + "\":" + number;
    hourly += std::string(",\"") + names[k] + "\":[";
    for (int h = 0; h < 24; h++)
    {
      snprintf(number, sizeof number, "%.1f", k == 0 ? -2.0 + 0.5 * h : 10.0 * k + h);
      hourly += (h > 0 ? "," : "") + std::string(number);
    }
    hourly += "]";
  }
  return "{\"latitude\":59.33,\"longitude\":18.06,\"timezone\":\"Europe/Stockholm\",\"current\":{" + current +
         "},\"hourly\":{" + hourly + "}}";
}
