/*
 * Answers price requests from a table of canned bodies and builds such bodies with Swedish clock
 * times worked out from UTC, without the process's time zone. DayPath and DayReply give the key
 * and the body for SetReply; the server hands each received request to Answer, which records the
 * target and then stalls, fails or looks up the path. Replies, requests and the failure count are
 * shared under m_Lock, while the stall flag and the answer counter are atomic.
 */
#include "SpotpricePeer.h"

#include "Libs/SystemTime.h"

#include <cstdio>
#include <ctime>

namespace
{

// The last Sunday of a month, as a day of the month.
int LastSunday(int year, int month)
{
  struct tm first = {};
  first.tm_year = year - 1900;
  first.tm_mon = month; // the first of the next month
  first.tm_mday = 1;
  if (month == 12)
  {
    // The month after December is January of the next year.
    first.tm_year++;
    first.tm_mon = 0;
  }
  int64_t next = my_timegm(&first);
  int64_t last = next - 86400;
  time_t t = (time_t)last;
  struct tm day;
  gmtime_r(&t, &day);
  // Here day is the last day of the month, and tm_wday counts from Sunday as 0, so subtracting it
  // lands on the last Sunday. March 2025 ends on Monday the 31st, weekday 1, which gives the 30th.
  return day.tm_mday - day.tm_wday;
}

int64_t UtcEpoch(int year, int month, int day, int hour, int minute)
{
  struct tm time = {};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  return my_timegm(&time);
}

// Sweden: CET, and CEST from 01:00 UTC on the last Sunday of March to 01:00 UTC on the last Sunday
// of October.
int SwedishOffset(int64_t utc)
{
  time_t t = (time_t)utc;
  struct tm day;
  gmtime_r(&t, &day);
  int year = day.tm_year + 1900;
  // Both limits are UTC instants, so no local time enters the comparison. For 2025 they are 30
  // March and 26 October at 01:00; at exactly the October instant the offset is already 3600.
  int64_t summer = UtcEpoch(year, 3, LastSunday(year, 3), 1, 0);
  int64_t winter = UtcEpoch(year, 10, LastSunday(year, 10), 1, 0);
  return utc >= summer && utc < winter ? 7200 : 3600;
}

std::string SwedishText(int64_t utc)
{
  int offset = SwedishOffset(utc);
  // Adding the offset first makes gmtime_r yield Swedish clock fields: 22:00 UTC on 1 July reads
  // as 00:00 on 2 July, written with +02:00.
  time_t t = (time_t)(utc + offset);
  struct tm local;
  gmtime_r(&t, &local);
  char text[96];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+%02d:00", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset / 3600);
  return text;
}

} // namespace

SpotpricePeer::SpotpricePeer(const TlsTestIdentity& identity)
{
  m_Server = std::make_unique<TlsTestServer>(
    identity, [this](const std::string& received, std::string* reply) { return Answer(received, reply); }, false,
    1 << 20);
}

SpotpricePeer::~SpotpricePeer()
{
  // The server's callback uses this object, so the stall is lifted and the server destroyed while
  // the lock, replies and counters still exist.
  m_Stall = false;
  m_Server.reset();
}

uint16_t SpotpricePeer::Port() const
{
  return m_Server->Port();
}

std::string SpotpricePeer::BaseURL() const
{
  return "https://localhost:" + std::to_string(Port());
}

void SpotpricePeer::SetReply(const std::string& path, const std::string& body)
{
  std::lock_guard<std::mutex> hold(m_Lock);
  m_Replies[path] = body;
}

void SpotpricePeer::FailNext(int count, int status)
{
  std::lock_guard<std::mutex> hold(m_Lock);
  // A new call replaces what is left of the earlier count rather than adding to it; a count of 0
  // cancels the pending failures.
  m_FailCount = count;
  m_FailStatus = status;
}

void SpotpricePeer::Stall(bool on)
{
  m_Stall = on;
}

std::vector<std::string> SpotpricePeer::Requests() const
{
  std::lock_guard<std::mutex> hold(m_Lock);
  return m_Requests;
}

int SpotpricePeer::CountOf(const std::string& path) const
{
  std::lock_guard<std::mutex> hold(m_Lock);
  int n = 0;
  // Without a question mark find gives npos, and substr then takes the whole target.
  for (const std::string& target : m_Requests)
    if (target.substr(0, target.find('?')) == path)
      n++;
  return n;
}

int SpotpricePeer::Answered() const
{
  return m_Answered.load();
}

bool SpotpricePeer::Answer(const std::string& received, std::string* reply)
{
  // Nothing is recorded or answered until the blank line that ends the head has arrived.
  if (received.find("\r\n\r\n") == std::string::npos)
    return false;
  std::string line = received.substr(0, received.find("\r\n"));
  // The target stands between the first two spaces of the request line. A line with fewer spaces
  // gives an empty target, which is still recorded.
  size_t first = line.find(' ');
  size_t second = line.find(' ', first + 1);
  std::string target = first != std::string::npos && second != std::string::npos
                         ? line.substr(first + 1, second - first - 1)
                         : std::string();
  std::lock_guard<std::mutex> hold(m_Lock);
  // The client sends nothing after the head, so this runs once a request.
  m_Requests.push_back(target);
  // The request is already recorded here, so a stalled one shows in Requests, but it does not
  // raise Answered or use up a pending failure.
  if (m_Stall.load())
    return false;
  int status = 200;
  std::string body;
  // Pending failures win over canned replies, and each answered request uses up one.
  if (m_FailCount > 0)
  {
    m_FailCount--;
    status = m_FailStatus;
  }
  else
  {
    auto found = m_Replies.find(target.substr(0, target.find('?')));
    if (found == m_Replies.end())
      status = 404;
    else
      body = found->second;
  }
  const char* reason = status == 200 ? "OK" : (status == 404 ? "Not Found" : "Error");
  *reply = "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  m_Answered++;
  return true;
}

std::string SpotpricePeer::DayPath(int year, int month, int day, int area)
{
  char path[64];
  snprintf(path, sizeof path, "/api/v1/prices/%04d/%02d-%02d_SE%d.json", year, month, day, area);
  return path;
}

int64_t SpotpricePeer::SwedishEpoch(int year, int month, int day, int hour, int minute)
{
  // The local time is first read as if it were UTC, then moved back by the offset. For 02:30 on 26
  // October 2025, two hours back is 00:30 UTC, still summer time, so the first of the two is
  // returned. The skipped 02:30 on 30 March 2025 falls through to 01:30 UTC, which is 03:30 on the
  // clock.
  int64_t guess = UtcEpoch(year, month, day, hour, minute);
  // Summer time first: of an hour that happens twice that gives the first.
  if (SwedishOffset(guess - 7200) == 7200)
    return guess - 7200;
  return guess - 3600;
}

std::string SpotpricePeer::DayReply(int year, int month, int day, const std::function<double(int index)>& price)
{
  int64_t start = SwedishEpoch(year, month, day, 0, 0);
  struct tm next = {};
  next.tm_year = year - 1900;
  next.tm_mon = month - 1;
  // A day past the end of the month is carried over by my_timegm, so 32 October becomes 1
  // November.
  next.tm_mday = day + 1;
  int64_t normal = my_timegm(&next);
  time_t t = (time_t)normal;
  struct tm date;
  gmtime_r(&t, &date);
  // The end is the next local midnight, not start plus 86400, which is what gives the days of a
  // clock change their 23 or 25 hours.
  int64_t end = SwedishEpoch(date.tm_year + 1900, date.tm_mon + 1, date.tm_mday, 0, 0);
  std::string out = "[";
  int index = 0;
  // The index counts quarters from local midnight and keeps rising through a repeated hour, so a
  // 25-hour day of 90000 seconds ends at index 99.
  for (int64_t at = start; at < end; at += 900, index++)
  {
    double sek = price(index);
    char element[256];
    snprintf(element, sizeof element,
             "%s{\"SEK_per_kWh\":%.5f,\"EUR_per_kWh\":%.5f,\"EXR\":11.0,\"time_start\":\"%s\",\"time_end\":\"%s\"}",
             index > 0 ? "," : "", sek, sek / 11.0, SwedishText(at).c_str(), SwedishText(at + 900).c_str());
    out += element;
  }
  out += "]";
  return out;
}
