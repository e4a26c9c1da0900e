// Shared by the schedule item tests: the controller's CET rule for the test's duration, local times
// as epoch seconds, and items built from document texts the way a schedule file delivers them.
#pragma once

#include "Libs/wScheduleV2/DateTime.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include "support/ScheduleItemDocument.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// The controller's default zone: CET with the EU summer time rule.
static const char s_CET[] = "CET-1CEST,M3.5.0,M10.5.0/3";

class ScopedTZ
{
public:
  explicit ScopedTZ(const char* tz)
  {
    const char* old = getenv("TZ");
    m_Had = old != nullptr;
    if (m_Had)
      m_Old = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ()
  {
    if (m_Had)
      setenv("TZ", m_Old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

private:
  bool m_Had = false;
  std::string m_Old;
};

// Epoch seconds of a local time text in any form DateTime_Parse takes; fails the test otherwise.
inline int64_t LocalEpoch(const char* text)
{
  DateTime record;
  EXPECT_EQ(DateTime_Parse(&record, text), 0) << text;
  return record.epoch;
}

inline std::string LocalText(int64_t epoch)
{
  DateTime record;
  DateTime_SetEpoch(&record, epoch);
  return record.localText;
}

// An item read from a document text: the Initialize result in rc, null when refused or unparsable.
struct ParsedItem
{
  wScheduleV2Item* item = nullptr;
  int32_t rc = -100;

  explicit ParsedItem(const std::string& text, wScheduleV2* schedule = nullptr)
  {
    rc = ScheduleItemDocument_Parse(text, schedule, &item);
  }
  ~ParsedItem() { wScheduleV2Item_Dispose(item); }
  ParsedItem(const ParsedItem&) = delete;
  ParsedItem& operator=(const ParsedItem&) = delete;
};
