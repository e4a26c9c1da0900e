// NotificationReport: a report snapshot as a self-contained HTML fragment for a notification's
// body: a heading with the report's name and generation time and a table with one row per closed
// period and one column per report column, each cell the number and a small bar scaled to the
// column's largest value. Every style is inline, so mail clients that strip style blocks keep it.
// The notification definitions call it with the newest snapshot of their report.
#pragma once

#include <cstdint>
#include <string>

struct json_t;
struct wString;

constexpr int32_t NotificationReport_PeriodWidth = 170; // px of the "Period" column
constexpr int32_t NotificationReport_ColumnWidth = 180; // px of every value column
constexpr int32_t NotificationReport_BarMax = 160;      // px of a bar at the column's largest value
constexpr int32_t NotificationReport_TimeMax = 31;      // characters of a time text

// Appends the fragment for the snapshot. 0; -1 no snapshot or no text; -2 no memory (text unchanged).
int32_t NotificationReport_RenderHtmlTable(const json_t* snapshot, wString* text);

// Helpers the notification bodies share.
// 1 when the row's "state" is the string "open".
int32_t NotificationReport_RowIsOpen(const json_t* row);
// Appends the text with the characters " & ' < > as HTML entities; nothing for a null text.
void NotificationReport_AppendEscaped(std::string* out, const char* text);
// The time text of a snapshot value into the buffer (at most size - 1 characters): a string as it
// is, an integer (epoch ms) as UTC "%Y-%m-%d %H:%M", anything else empty.
void NotificationReport_TimeToStr(const json_t* value, char* buffer, int32_t size);
