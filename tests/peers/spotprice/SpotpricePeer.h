// A stand-in for the public day-ahead price service: an HTTPS server on loopback (certificate for
// "localhost" from the test authority) that answers the day paths "/api/v1/prices/<year>/<MM>-<DD>
// _SE<area>.json" with canned arrays of 15-minute periods, records every request target (path and
// query) in order, and on cue answers with an error status or stalls (reads the request and never
// answers, until the client gives up). Unknown paths get 404, as the real service gives for a day
// not yet published. Runs on a thread of its own and serves one connection at a time.
#pragma once

#include "TlsTestServer.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SpotpricePeer
{
public:
  explicit SpotpricePeer(const TlsTestIdentity& identity);
  ~SpotpricePeer();
  SpotpricePeer(const SpotpricePeer&) = delete;
  SpotpricePeer& operator=(const SpotpricePeer&) = delete;

  uint16_t Port() const;
  // "https://localhost:<port>": what the controller's base URL setting takes.
  std::string BaseURL() const;

  // The body served at path (any query is ignored when matching).
  void SetReply(const std::string& path, const std::string& body);
  // The next count requests get status (500 unless told) with an empty body.
  void FailNext(int count, int status = 500);
  // While on, requests are read and never answered.
  void Stall(bool on);

  // Request targets as the request lines gave them, oldest first.
  std::vector<std::string> Requests() const;
  int CountOf(const std::string& path) const;
  // Replies sent (any status).
  int Answered() const;

  // "/api/v1/prices/2025/11-03_SE4.json".
  static std::string DayPath(int year, int month, int day, int area);
  // The service's reply for a Swedish calendar day: one element per 15 minutes from local midnight
  // to the next (92 or 100 on the days the clocks change), each with "SEK_per_kWh" = price(index),
  // "EUR_per_kWh", "EXR", and "time_start"/"time_end" in Swedish local time with their UTC offset
  // ("+01:00" or "+02:00"), whatever the test process's own time zone is.
  static std::string DayReply(int year, int month, int day, const std::function<double(int index)>& price);
  // Epoch seconds of a Swedish local time (for an hour that happens twice, the first).
  static int64_t SwedishEpoch(int year, int month, int day, int hour, int minute);

private:
  bool Answer(const std::string& received, std::string* reply);

  mutable std::mutex m_Lock;
  std::map<std::string, std::string> m_Replies;
  std::vector<std::string> m_Requests;
  int m_FailCount = 0;
  int m_FailStatus = 500;
  std::atomic<bool> m_Stall{false};
  std::atomic<int> m_Answered{0};
  std::unique_ptr<TlsTestServer> m_Server;
};
