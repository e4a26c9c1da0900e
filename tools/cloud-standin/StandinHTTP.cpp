#include "tools/cloud-standin/StandinHTTP.h"

#include "Libs/md5.h"
#include "tools/cloud-standin/StandinRecord.h"
#include "tools/cloud-standin/StandinTls.h"
#include "tools/cloud-standin/StandinUtil.h"

#include <jansson.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// A request body above this is refused: the file-transfer client sends at most 10 MiB.
constexpr size_t s_BodyMax = 16u * 1024u * 1024u;
constexpr size_t s_HeadMax = 16u * 1024u;

std::string s_CertificatePEM; // the server's certificate, then the authority's
std::string s_KeyPEM;
int32_t s_TlsListener = -1;
int32_t s_PlainListener = -1;
std::atomic<int32_t> s_Serving{0};

struct Transfer
{
  uint8_t readKey[16];
  uint8_t writeKey[16];
};
std::mutex s_TransferLock;
std::map<std::string, Transfer> s_Transfers;

std::string _Hex(const uint8_t* bytes, uint32_t count)
{
  return StandinUtil_Hex(bytes, count);
}

bool _ReadText(const char* path, std::string* out)
{
  return StandinUtil_ReadFile(path, out);
}

bool _WriteText(const char* path, const std::string& text)
{
  return StandinUtil_WriteFile(path, text.data(), text.size());
}

/* ------------------------------------------------------------ one connection */

// The byte stream under a request: the socket itself, or TLS over it.
struct Stream
{
  int32_t descriptor;
  mbedtls_ssl_context* ssl; // null: plain
};

int _Send(void* context, const unsigned char* data, size_t length)
{
  ssize_t rc = send(*(int32_t*)context, data, length, MSG_NOSIGNAL);
  return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
}

int _Recv(void* context, unsigned char* data, size_t length)
{
  ssize_t rc = recv(*(int32_t*)context, data, length, 0);
  return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
}

int _StreamRead(Stream* stream, uint8_t* buffer, size_t capacity)
{
  if (stream->ssl == nullptr)
  {
    ssize_t rc = recv(stream->descriptor, buffer, capacity, 0);
    return rc < 0 ? -1 : (int)rc;
  }
  int rc = mbedtls_ssl_read(stream->ssl, buffer, capacity);
  if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
    return 0;
  return rc;
}

bool _StreamWrite(Stream* stream, const uint8_t* bytes, size_t count)
{
  while (count > 0)
  {
    int rc = stream->ssl == nullptr ? (int)send(stream->descriptor, bytes, count, MSG_NOSIGNAL)
                                    : mbedtls_ssl_write(stream->ssl, bytes, count);
    if (rc <= 0)
      return false;
    bytes += rc;
    count -= (size_t)rc;
  }
  return true;
}

struct Request
{
  std::string method;
  std::string path; // without the query
  std::string query;
  std::string body;
};

// false when the stream ended or broke before a whole request came.
bool _ReadRequest(Stream* stream, Request* request, int* status)
{
  std::string data;
  uint8_t chunk[4096];
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
  {
    if (data.size() > s_HeadMax)
    {
      *status = 431;
      return false;
    }
    int got = _StreamRead(stream, chunk, sizeof chunk);
    if (got <= 0)
      return false;
    data.append((const char*)chunk, (size_t)got);
  }
  std::string head = data.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t first = line.find(' ');
  size_t second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos)
  {
    *status = 400;
    return false;
  }
  request->method = line.substr(0, first);
  std::string target = line.substr(first + 1, second - first - 1);
  size_t mark = target.find('?');
  request->path = target.substr(0, mark);
  request->query = mark == std::string::npos ? "" : target.substr(mark + 1);

  size_t length = 0;
  bool chunked = false;
  for (size_t at = lineEnd; at != std::string::npos && at < head.size();)
  {
    size_t next = head.find("\r\n", at + 2);
    std::string header = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    size_t colon = header.find(':');
    if (colon != std::string::npos)
    {
      std::string name = header.substr(0, colon);
      std::string value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      for (char& c : name)
        c = (char)tolower((unsigned char)c);
      if (name == "content-length")
        length = (size_t)strtoull(value.c_str(), nullptr, 10);
      else if (name == "transfer-encoding" && value.find("chunked") != std::string::npos)
        chunked = true;
    }
    at = next;
  }
  if (chunked)
  {
    // Not spoken by the controller's HTTP client; said plainly rather than misread.
    *status = 411;
    return false;
  }
  if (length > s_BodyMax)
  {
    *status = 413;
    return false;
  }
  request->body = data.substr(headEnd + 4);
  while (request->body.size() < length)
  {
    int got = _StreamRead(stream, chunk, sizeof chunk);
    if (got <= 0)
      return false;
    request->body.append((const char*)chunk, (size_t)got);
  }
  request->body.resize(length);
  return true;
}

void _Respond(Stream* stream, int status, const std::string& body)
{
  const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 404 ? "Not Found" : "Error";
  char head[256];
  snprintf(head, sizeof head,
           "HTTP/1.1 %d %s\r\nContent-Length: %zu\r\nContent-Type: application/octet-stream\r\nConnection: "
           "close\r\n\r\n",
           status, reason, body.size());
  if (_StreamWrite(stream, (const uint8_t*)head, strlen(head)))
    _StreamWrite(stream, (const uint8_t*)body.data(), body.size());
}

bool _IsUUIDText(const std::string& text)
{
  if (text.size() != 36)
    return false;
  for (size_t i = 0; i < text.size(); ++i)
  {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isxdigit((unsigned char)text[i]))
      return false;
  }
  return true;
}

// Names that cannot leave their folder: letters, digits, '.', '_' and '-', not starting with '.'.
bool _IsPlainName(const std::string& text)
{
  if (text.empty() || text.size() > 100 || text[0] == '.')
    return false;
  for (char c : text)
    if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

std::string _QueryKey(const std::string& query)
{
  size_t at = query.find("key=");
  if (at == std::string::npos || (at > 0 && query[at - 1] != '&'))
    return "";
  size_t end = query.find('&', at);
  return query.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

// "<digits>.bin": an image's name on the download server.
bool _IsImageName(const std::string& text)
{
  const std::string suffix = ".bin";
  if (text.size() <= suffix.size() || text.size() > 14 || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  for (size_t i = 0; i < text.size() - suffix.size(); ++i)
    if (!isdigit((unsigned char)text[i]))
      return false;
  return true;
}

// The download server's software folders: "/devices/<product>/hw<n>/software/<channel>/" lists the
// images in "software/<channel>/" of the data folder as {"list": [{"name", "hash"}]}, in the order
// the folder gives them (the controller must not rely on any), and ".../<channel>/<n>.bin" is one
// image. Any product and revision are served the same files; the record's path tells them apart.
int _Software(const Request& request, std::string* reply, json_t* line)
{
  std::vector<std::string> parts;
  for (size_t at = 1; at <= request.path.size();)
  {
    size_t slash = request.path.find('/', at);
    size_t end = slash == std::string::npos ? request.path.size() : slash;
    parts.push_back(request.path.substr(at, end - at));
    at = end + 1;
  }
  // devices, product, hw<n>, software, channel, file ("" for the listing)
  if (parts.size() != 6 || !_IsUUIDText(parts[1]) || parts[2].size() < 3 || parts[2].compare(0, 2, "hw") != 0 ||
      parts[2].find_first_not_of("0123456789", 2) != std::string::npos || parts[3] != "software" ||
      !_IsPlainName(parts[4]))
    return 404;
  std::string folder = "software/" + parts[4];
  if (!parts[5].empty())
  {
    json_object_set_new(line, "software", json_string("image"));
    return _IsImageName(parts[5]) && _ReadText((folder + "/" + parts[5]).c_str(), reply) ? 200 : 404;
  }
  json_object_set_new(line, "software", json_string("listing"));
  json_t* list = json_array();
  if (DIR* directory = opendir(folder.c_str()))
  {
    while (struct dirent* entry = readdir(directory))
    {
      std::string name = entry->d_name;
      std::string bytes;
      if (!_IsImageName(name) || !_ReadText((folder + "/" + name).c_str(), &bytes))
        continue;
      uint8_t md5[16];
      MD5_Context context;
      MD5_Init(&context);
      MD5_Update(&context, bytes.data(), bytes.size());
      MD5_Final(md5, &context);
      json_array_append_new(list, json_pack("{s:s, s:s}", "name", name.c_str(), "hash", _Hex(md5, 16).c_str()));
    }
    closedir(directory);
  }
  json_t* listing = json_pack("{s:o}", "list", list);
  char* text = json_dumps(listing, JSON_COMPACT);
  json_decref(listing);
  if (text == nullptr)
    return 500;
  *reply = text;
  free(text);
  return 200;
}

int _Route(const Request& request, std::string* reply, json_t* line)
{
  if (request.path.rfind("/devices/", 0) == 0 && request.method == "GET")
    return _Software(request, reply, line);
  const std::string& path = request.path;
  if (path.rfind("/certs/", 0) == 0 && request.method == "GET")
  {
    std::string file = path.substr(7);
    const std::string suffix = ".public";
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        !_IsUUIDText(file.substr(0, file.size() - suffix.size())))
      return 404;
    return _ReadText(("certs/" + file).c_str(), reply) ? 200 : 404;
  }
  if (path.rfind("/fish/", 0) == 0)
  {
    std::string name = path.substr(6);
    Transfer transfer;
    {
      std::lock_guard<std::mutex> guard(s_TransferLock);
      auto known = s_Transfers.find(name);
      if (known == s_Transfers.end())
        return 404;
      transfer = known->second;
    }
    std::string key = _QueryKey(request.query);
    std::string file = "files/fish/" + name;
    if (request.method == "PUT")
    {
      if (key != _Hex(transfer.writeKey, 16))
        return 403;
      uint8_t md5[16];
      MD5_Context context;
      MD5_Init(&context);
      MD5_Update(&context, request.body.data(), request.body.size());
      MD5_Final(md5, &context);
      json_object_set_new(line, "md5Matches", json_boolean(_Hex(md5, 16) == name));
      return _WriteText(file.c_str(), request.body) ? 200 : 500;
    }
    if (request.method == "GET")
    {
      if (key != _Hex(transfer.readKey, 16))
        return 403;
      return _ReadText(file.c_str(), reply) ? 200 : 404;
    }
    return 405;
  }
  if (path.rfind("/files/", 0) == 0)
  {
    std::string name = path.substr(7);
    if (!_IsPlainName(name))
      return 404;
    std::string file = "files/plain/" + name;
    if (request.method == "PUT")
      return _WriteText(file.c_str(), request.body) ? 200 : 500;
    if (request.method == "GET")
      return _ReadText(file.c_str(), reply) ? 200 : 404;
    return 405;
  }
  return 404;
}

void _Serve(int32_t descriptor, bool tls)
{
  struct timeval limit = {10, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config config;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt certificate;
  mbedtls_pk_context key;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_ssl_config_init(&config);
  mbedtls_ssl_init(&ssl);
  mbedtls_x509_crt_init(&certificate);
  mbedtls_pk_init(&key);
  Stream stream = {descriptor, nullptr};
  int rc = 0;
  json_t* line = json_object();
  json_object_set_new(line, "tls", json_boolean(tls));
  if (tls)
  {
    // Each connection parses its own key: the handshakes run on threads at once, and a key's
    // precomputed tables are not safe to share between them.
    rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, (const unsigned char*)"standin", 7);
    if (rc == 0)
      rc = mbedtls_x509_crt_parse(&certificate, (const unsigned char*)s_CertificatePEM.c_str(),
                                  s_CertificatePEM.size() + 1);
    if (rc == 0)
      rc = StandinTls_ParseKey(&key, s_KeyPEM, &drbg);
    if (rc == 0)
      rc = mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc == 0)
    {
      mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
      rc = mbedtls_ssl_conf_own_cert(&config, &certificate, &key);
    }
    if (rc == 0)
      rc = mbedtls_ssl_setup(&ssl, &config);
    if (rc == 0)
    {
      mbedtls_ssl_set_bio(&ssl, &stream.descriptor, _Send, _Recv, nullptr);
      rc = mbedtls_ssl_handshake(&ssl);
      stream.ssl = &ssl;
    }
    if (rc != 0)
      json_object_set_new(line, "handshake", json_integer(rc));
  }
  if (rc == 0)
  {
    Request request;
    int status = 0;
    if (_ReadRequest(&stream, &request, &status))
    {
      std::string reply;
      status = _Route(request, &reply, line);
      json_object_set_new(line, "method", json_string(request.method.c_str()));
      json_object_set_new(line, "path", json_string(request.path.c_str()));
      json_object_set_new(line, "bytesIn", json_integer((json_int_t)request.body.size()));
      json_object_set_new(line, "bytesOut", json_integer(status == 200 ? (json_int_t)reply.size() : 0));
      _Respond(&stream, status, status == 200 ? reply : std::string());
    }
    else if (status != 0)
      _Respond(&stream, status, std::string());
    json_object_set_new(line, "status", json_integer(status));
    if (tls)
      mbedtls_ssl_close_notify(&ssl);
  }
  StandinRecord_Write("http", line);
  mbedtls_pk_free(&key);
  mbedtls_x509_crt_free(&certificate);
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&config);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  close(descriptor);
  --s_Serving;
}

int32_t _Listen(int32_t port, uint16_t* bound)
{
  return port < 0 ? -1 : StandinUtil_Listen(SOCK_STREAM, (uint16_t)port, bound);
}

void _AcceptAll(int32_t listener, bool tls)
{
  if (listener < 0)
    return;
  for (;;)
  {
    int32_t descriptor = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0)
      return;
    ++s_Serving;
    std::thread(_Serve, descriptor, tls).detach();
  }
}

} // namespace

int32_t StandinHTTP_PrepareTLS(const char* hostName)
{
  mkdir("tls", 0700);
  mkdir("files", 0700);
  mkdir("files/fish", 0700);
  mkdir("files/plain", 0700);
  mkdir("software", 0700);
  std::string certificate, authority, key;
  if (_ReadText("tls/server.pem", &certificate) && _ReadText("tls/server.key", &key) &&
      _ReadText("ca.pem", &authority))
  {
    s_CertificatePEM = certificate + authority;
    s_KeyPEM = key;
    return 0;
  }
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context caKey, serverKey;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&caKey);
  mbedtls_pk_init(&serverKey);
  std::string subject = std::string("CN=") + hostName;
  bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            StandinTls_Issue(&drbg, &caKey, "CN=Voro Cloud Standin CA", nullptr, "CN=Voro Cloud Standin CA", true, 1,
                             &authority) &&
            StandinTls_Issue(&drbg, &serverKey, subject.c_str(), &caKey, "CN=Voro Cloud Standin CA", false, 2,
                             &certificate);
  unsigned char pem[2048];
  ok = ok && mbedtls_pk_write_key_pem(&serverKey, pem, sizeof pem) == 0;
  if (ok)
  {
    key = (const char*)pem;
    ok = _WriteText("tls/server.key", key) && _WriteText("tls/server.pem", certificate) &&
         _WriteText("ca.pem", authority);
    chmod("tls/server.key", 0600);
  }
  mbedtls_pk_free(&serverKey);
  mbedtls_pk_free(&caKey);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  if (!ok)
    return -1;
  s_CertificatePEM = certificate + authority;
  s_KeyPEM = key;
  return 0;
}

int32_t StandinHTTP_Start(int32_t httpsPort, int32_t httpPort, uint16_t* httpsBound, uint16_t* httpBound)
{
  if (httpsPort >= 0 && (s_TlsListener = _Listen(httpsPort, httpsBound)) < 0)
    return -1;
  if (httpPort >= 0 && (s_PlainListener = _Listen(httpPort, httpBound)) < 0)
    return -1;
  return 0;
}

void StandinHTTP_Stop(void)
{
  if (s_TlsListener >= 0)
    close(s_TlsListener);
  if (s_PlainListener >= 0)
    close(s_PlainListener);
  s_TlsListener = s_PlainListener = -1;
  // Requests under way get a moment to finish; their threads never outlive the 10 s socket limits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (s_Serving.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int32_t StandinHTTP_Descriptors(int32_t* out, int32_t capacity)
{
  int32_t count = 0;
  for (int32_t descriptor : {s_TlsListener, s_PlainListener})
    if (descriptor >= 0 && count < capacity)
      out[count++] = descriptor;
  return count;
}

void StandinHTTP_Work(void)
{
  _AcceptAll(s_TlsListener, true);
  _AcceptAll(s_PlainListener, false);
}

int32_t StandinHTTP_OfferTransfer(const char* name, uint8_t readKey[16], uint8_t writeKey[16])
{
  std::lock_guard<std::mutex> guard(s_TransferLock);
  auto known = s_Transfers.find(name);
  if (known == s_Transfers.end())
  {
    Transfer transfer;
    FILE* random = fopen("/dev/urandom", "rb");
    bool ok = random != nullptr && fread(transfer.readKey, 1, 16, random) == 16 &&
              fread(transfer.writeKey, 1, 16, random) == 16;
    if (random != nullptr)
      fclose(random);
    if (!ok)
      return -1;
    known = s_Transfers.emplace(name, transfer).first;
  }
  memcpy(readKey, known->second.readKey, 16);
  memcpy(writeKey, known->second.writeKey, 16);
  struct stat status;
  return stat((std::string("files/fish/") + name).c_str(), &status) == 0 ? 1 : 0;
}
