// The HTML table of a report snapshot for notification bodies.
#include "Libs/Report/NotificationReport.h"

#include "Libs/wString.h"

#include <jansson.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

// Renders a snapshot in two passes over its rows: the first finds each column's scale, the second
// writes the cells whose bars are measured against it. Both passes skip open rows through the same
// test, so a bar is not measured against a value the reader cannot see. The markup gathers in one
// local string and reaches the caller's text in a single append at the end. Texts from the
// snapshot go through the escaping helper, while the printf helper gets just numbers and
// constants.
static const char* const s_Palette[] = {"#2563eb", "#0891b2", "#16a34a", "#d97706", "#7c3aed", "#db2777"};
static const char s_Negative[] = "#dc2626";
static const char s_Cell[] = "<td style=\"border:1px solid #eeeeee;white-space:nowrap\">";

int32_t NotificationReport_RowIsOpen(const json_t* row)
{
  // Jansson's getters return null for a null or wrongly typed value, so a row without a string
  // "state" counts as not open and is shown.
  const char* state = json_string_value(json_object_get(row, "state"));
  return state != nullptr && strcmp(state, "open") == 0 ? 1 : 0;
}

void NotificationReport_AppendEscaped(std::string* out, const char* text)
{
  if (out == nullptr || text == nullptr)
    return;
  for (const char* c = text; *c != '\0'; c++)
  {
    switch (*c)
    {
    case '"':
      out->append("&quot;");
      break;
    case '&':
      out->append("&amp;");
      break;
    case '\'':
      out->append("&#39;");
      break;
    case '<':
      out->append("&lt;");
      break;
    case '>':
      out->append("&gt;");
      break;
    default:
      out->push_back(*c);
    }
  }
}

void NotificationReport_TimeToStr(const json_t* value, char* buffer, int32_t size)
{
  if (buffer == nullptr || size <= 0)
    return;
  // Emptied first, so a value that is neither a string nor an integer leaves a terminated empty
  // text.
  buffer[0] = '\0';
  if (json_is_string(value))
    snprintf(buffer, (size_t)size, "%s", json_string_value(value));
  else if (json_is_integer(value))
  {
    uint64_t ms = (uint64_t)json_integer_value(value);
    time_t seconds = (time_t)(ms / 1000);
    struct tm broken;
    // The plain digits stand in when the seconds do not fit time_t, gmtime_r fails or the text is
    // too long for the buffer. In that last case strftime returns 0 and leaves the content
    // undefined, so the buffer must be written again. On the normal path 90061000 ms gives
    // "1970-01-02 01:01", the odd second dropped.
    if ((uint64_t)seconds != ms / 1000 || gmtime_r(&seconds, &broken) == nullptr ||
        strftime(buffer, (size_t)size, "%Y-%m-%d %H:%M", &broken) == 0)
      snprintf(buffer, (size_t)size, "%llu", (unsigned long long)ms);
  }
}

// Every column's largest absolute value over the rows shown; 1 where that is not above 0. All
// columns get one, however many there are: an unscaled column draws bars as wide as its numbers.
static std::vector<double> _NotificationReport_Scales(const json_t* rows, size_t columns)
{
  std::vector<double> scales(columns, 0.0);
  size_t index;
  json_t* row;
  json_array_foreach(rows, index, row)
  {
    if (NotificationReport_RowIsOpen(row))
      continue;
    json_t* values = json_object_get(row, "values");
    for (size_t c = 0; c < columns; c++)
    {
      json_t* value = json_array_get(values, c);
      // A missing or null value fails the number test and leaves the scale alone. A column holding
      // -200, 50 and null ends with the scale 200.
      if (json_is_number(value) && std::fabs(json_number_value(value)) > scales[c])
        scales[c] = std::fabs(json_number_value(value));
    }
  }
  // The scale is a divisor later on: a column of zeros, or one without a number, would otherwise
  // divide by 0.
  for (double& scale : scales)
    if (!(scale > 0.0))
      scale = 1.0;
  return scales;
}

// The bar's width in px: in 0..160 whatever the value, at least 1 for a value that is not 0.
static int _NotificationReport_BarWidth(double value, double scale)
{
  double width = std::fabs(value) / scale * NotificationReport_BarMax;
  // The limit is compared as a double before the cast, since converting a double outside int's
  // range is undefined. With scale 200, the value 50 gives 40 px, while 0.5 gives 0.4, cut to 0
  // and then raised to 1 so that it stays visible.
  int px = width >= NotificationReport_BarMax ? NotificationReport_BarMax : width > 0.0 ? (int)width : 0;
  return px <= 0 && value != 0.0 ? 1 : px;
}

static void _NotificationReport_Printf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void _NotificationReport_Printf(std::string* out, const char* format, ...)
{
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  int written = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the whole text needs, not what it stored. The clamp keeps the
  // append inside the buffer, and a piece longer than 255 characters is cut, so texts of unknown
  // length must not be sent through here.
  if (written > 0)
    out->append(text, (size_t)written < sizeof text ? (size_t)written : sizeof text - 1);
}

static void _NotificationReport_Time(std::string* out, const json_t* value)
{
  char text[NotificationReport_TimeMax + 1];
  NotificationReport_TimeToStr(value, text, sizeof text);
  // A time text comes from a file; escaped, a stray character cannot open markup in the mail.
  NotificationReport_AppendEscaped(out, text);
}

static void _NotificationReport_Cell(std::string* out, const json_t* value, size_t column, double scale)
{
  out->append(s_Cell);
  // Also taken when the row has fewer values than there are columns: json_array_get then returns
  // null and the cell is still written, which keeps the row aligned with the header.
  if (!json_is_number(value))
    out->append("&mdash;");
  else
  {
    double v = json_number_value(value);
    char number[48];
    // Six significant digits: 1234567 shows as 1.23457e+06. The bar is measured from the full
    // value, not from this text.
    snprintf(number, sizeof number, "%g", v);
    _NotificationReport_Printf(out, "<span style=\"display:block;margin-bottom:3px\">%s</span>", number);
    // The sign shows by colour alone, as the width comes from the absolute value. The palette
    // repeats after six columns, so column 6 has the colour of column 0.
    _NotificationReport_Printf(
      out, "<span style=\"display:block;background:%s;height:9px;width:%ipx;border-radius:2px\"></span>",
      v < 0 ? s_Negative : s_Palette[column % 6], _NotificationReport_BarWidth(v, scale));
  }
  out->append("</td>");
}

int32_t NotificationReport_RenderHtmlTable(const json_t* snapshot, wString* text)
{
  if (snapshot == nullptr || text == nullptr)
    return -1;
  const json_t* columns = json_object_get(snapshot, "columns");
  const json_t* rows = json_object_get(snapshot, "rows");
  // 0 when "columns" is missing or not an array; the table then has the Period column alone.
  size_t columnCount = json_array_size(columns);
  std::vector<double> scales = _NotificationReport_Scales(rows, columnCount);

  // Built whole first: the text grows in steps of its initial capacity, and a month of rows would
  // move it thousands of times.
  std::string out;
  out.append("<div style=\"font-family:Arial,Helvetica,sans-serif;color:#222222\">");
  out.append("<h2 style=\"margin:0 0 4px 0;font-size:18px\">");
  const char* name = json_string_value(json_object_get(snapshot, "name"));
  NotificationReport_AppendEscaped(&out, name != nullptr ? name : "Report");
  out.append("</h2>");
  out.append("<div style=\"font-size:12px;color:#666666;margin-bottom:10px\">Genererad: ");
  _NotificationReport_Time(&out, json_object_get(snapshot, "generated"));
  out.append("</div>");
  // The fixed layout needs the total width: three value columns give 170 + 3 * 180 = 710 px. The
  // sum is taken in long long so that a large column count does not overflow 32 bits.
  _NotificationReport_Printf(&out,
                             "<table cellspacing=\"0\" cellpadding=\"6\" style=\"border-collapse:collapse;font-size:13px;"
                             "table-layout:fixed;width:%lldpx\">",
                             (long long)NotificationReport_PeriodWidth +
                               (long long)NotificationReport_ColumnWidth * (long long)columnCount);
  out.append("<thead><tr style=\"background:#f0f0f0\">");
  _NotificationReport_Printf(&out, "<th style=\"border:1px solid #dddddd;text-align:left;width:%dpx\">Period</th>",
                             NotificationReport_PeriodWidth);
  size_t index;
  json_t* item;
  json_array_foreach(columns, index, item)
  {
    _NotificationReport_Printf(&out, "<th style=\"border:1px solid #dddddd;text-align:left;width:%dpx\">",
                               NotificationReport_ColumnWidth);
    NotificationReport_AppendEscaped(&out, json_string_value(json_object_get(item, "label")));
    const char* unit = json_string_value(json_object_get(item, "unit"));
    if (unit != nullptr && unit[0] != '\0')
    {
      out.append(" (");
      NotificationReport_AppendEscaped(&out, unit);
      out.append(")");
    }
    out.append("</th>");
  }
  out.append("</tr></thead><tbody>");
  json_array_foreach(rows, index, item)
  {
    // Open rows are left out, but still count for the alternating background.
    if (NotificationReport_RowIsOpen(item))
      continue;
    _NotificationReport_Printf(&out, "<tr style=\"background:%s\">", index % 2 == 0 ? "#ffffff" : "#fafafa");
    out.append(s_Cell);
    _NotificationReport_Time(&out, json_object_get(json_object_get(item, "period"), "start"));
    out.append("</td>");
    json_t* values = json_object_get(item, "values");
    for (size_t c = 0; c < columnCount; c++)
      _NotificationReport_Cell(&out, json_array_get(values, c), c, scales[c]);
    out.append("</tr>");
  }
  out.append("</tbody></table></div>");
  // The append takes a 32-bit length, so a larger fragment is refused before the cast could
  // shorten it. This is the one place that writes to the caller's text.
  if (out.size() > UINT32_MAX - 2 || wString_Append(text, out.data(), (uint32_t)out.size()) != 0)
    return -2;
  return 0;
}
