// Stand-in for the public forecast service: an HTTPS server on 127.0.0.1 (plain HTTP when it is given
// no certificate) on a thread of its own. It answers every "/v1/forecast" request with the canned
// reply the test set, records each request's path and raw query string, and on cue answers an
// error status, closes the connection without an answer, or stalls (reads the request and never
// answers, noting when the client gives up and closes).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

struct TlsTestIdentity;

enum class WeatherPeerFailure
{
  None,
  Status, // answer the set status (500 unless SetStatus says otherwise) with a small JSON body
  Close,  // close the connection without an answer
  Stall,  // read the request, never answer
};

struct WeatherPeerRequest
{
  std::string path;  // before "?"
  std::string query; // after "?", as sent; empty when none
};

class WeatherPeer
{
public:
  // identity: the server certificate (for "localhost"); null serves plain HTTP.
  explicit WeatherPeer(const TlsTestIdentity* identity);
  ~WeatherPeer();
  WeatherPeer(const WeatherPeer&) = delete;
  WeatherPeer& operator=(const WeatherPeer&) = delete;

  // Binds an ephemeral port and starts serving; false when it cannot.
  bool Start();
  void Stop();
  uint16_t Port() const { return m_Port; }
  // "https://localhost:<port>" (or "http://..."), what the client's base URL is set to.
  std::string BaseURL() const;

  // The body answered with 200 from now on; a path other than "/v1/forecast" gets 404.
  void SetReply(const std::string& body);
  void SetFailure(WeatherPeerFailure failure);
  void SetStatus(int status);

  std::vector<WeatherPeerRequest> Requests() const;
  size_t RequestCount() const;
  // Stalled connections that the client closed.
  int Abandoned() const { return m_Abandoned.load(); }
  // Connections whose request was read completely.
  int Served() const { return m_Served.load(); }

private:
  struct Tls;
  void Serve();
  void ServeOne(int fd);
  bool ReadRequest(void* io, std::string* head);
  void Stall(void* io, int fd);

  const TlsTestIdentity* m_Identity;
  Tls* m_Tls = nullptr;
  int m_Listener = -1;
  uint16_t m_Port = 0;
  std::thread m_Thread;
  std::atomic<bool> m_Stopping{false};
  std::atomic<int> m_Abandoned{0};
  std::atomic<int> m_Served{0};
  mutable std::mutex m_Mutex;
  std::string m_Reply;
  WeatherPeerFailure m_Failure = WeatherPeerFailure::None;
  int m_Status = 500;
  std::vector<WeatherPeerRequest> m_Requests;
};

// A canned reply for the forecast day: "current" with "time" and "interval" and a value for every
// variable, "hourly" with 24 values each. temperature_2m runs -2.0, -1.5 ... 9.5 (min -2, max 9.5,
// mean 3.75, sum 90) and is 4.25 now; every other variable k (its index in the request's list,
// precipitation_probability 11) has hourly values 10k + h (h = 0..23) and current value 10k + 0.5.
std::string WeatherPeer_Forecast(int64_t time, int64_t interval);
