// The HTML table of a report snapshot for notification bodies: the whole fragment byte for byte
// for one small snapshot, then the scales, bars, colours and texts that the mail's reader sees.
#include "Libs/Report/NotificationReport.h"
#include "Libs/wString.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <regex>
#include <string>

namespace
{

// Parses the snapshot, renders it and returns a copy of the fragment. The checks are EXPECT
// because gtest's ASSERT needs a void function. With text that is no JSON the run goes on with a
// null snapshot, which the renderer refuses with -1 and json_decref ignores.
std::string Render(const std::string& snapshotText)
{
  json_error_t error;
  json_t* snapshot = json_loads(snapshotText.c_str(), 0, &error);
  EXPECT_NE(snapshot, nullptr) << snapshotText;
  wString text;
  EXPECT_EQ(wString_Initialize(&text, 64), 0);
  EXPECT_EQ(NotificationReport_RenderHtmlTable(snapshot, &text), 0);
  // Copied with its length before the dispose call releases the buffer.
  std::string out = text.data != nullptr ? std::string(text.data, text.length) : "";
  wString_Dispose(&text);
  json_decref(snapshot);
  return out;
}

// The bars of a fragment as (colour, width) in order.
std::vector<std::pair<std::string, int>> Bars(const std::string& html)
{
  std::vector<std::pair<std::string, int>> out;
  // The 9px height tells a bar from other styled elements. The width may match a minus sign, so a
  // negative width would show up as a wrong pair instead of silently dropping out of the list.
  std::regex bar("background:(#[0-9a-f]{6});height:9px;width:(-?[0-9]+)px");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), bar); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1].str(), std::stoi((*it)[2].str())});
  return out;
}

// The opening tag shared by the Period cells and the value cells of the table body, empty ones
// included.
const char kCell[] = R"(<td style="border:1px solid #eeeeee;white-space:nowrap">)";

} // namespace

TEST(NotificationReportTest, ASnapshotBecomesThisFragmentByteForByte)
{
  // The first column's scale is 10, so 2.5 is drawn as 2.5 / 10 x 160 = 40 px. The second column's
  // scale is the magnitude 5, so -5 fills 160 px in red. The open row is left out, and its 100s do
  // not count. A null and a value missing at the end of a row both become a dash. The time is
  // 10:00 UTC.
  std::string html = Render(R"({"name":"Heat <1>","generated":1709632800000,
    "columns":[{"label":"Avg","unit":"°C"},{"label":"Max & min","unit":""}],
    "rows":[{"state":"closed","period":{"start":"2024-03-04"},"values":[10,-5]},
            {"state":"open","period":{"start":"2024-03-05"},"values":[100,100]},
            {"state":"closed","period":{"start":"2024-03-06"},"values":[2.5,null]},
            {"state":"incomplete","period":{"start":"2024-03-07"},"values":[0]}]})");
  // A std::string, because two plain literals cannot be joined with +. Literals that merely follow
  // each other are joined by the compiler before any + applies.
  std::string cell = kCell;
  std::string want =
    R"(<div style="font-family:Arial,Helvetica,sans-serif;color:#222222">)"
    R"(<h2 style="margin:0 0 4px 0;font-size:18px">Heat &lt;1&gt;</h2>)"
    R"(<div style="font-size:12px;color:#666666;margin-bottom:10px">Genererad: 2024-03-05 10:00</div>)"
    R"(<table cellspacing="0" cellpadding="6" style="border-collapse:collapse;font-size:13px;table-layout:fixed;width:530px">)"
    R"(<thead><tr style="background:#f0f0f0">)"
    R"(<th style="border:1px solid #dddddd;text-align:left;width:170px">Period</th>)"
    R"(<th style="border:1px solid #dddddd;text-align:left;width:180px">Avg (°C)</th>)"
    R"(<th style="border:1px solid #dddddd;text-align:left;width:180px">Max &amp; min</th>)"
    R"(</tr></thead><tbody>)"
    R"(<tr style="background:#ffffff">)" +
    cell + "2024-03-04</td>" + cell +
    R"(<span style="display:block;margin-bottom:3px">10</span>)"
    R"(<span style="display:block;background:#2563eb;height:9px;width:160px;border-radius:2px"></span></td>)" +
    cell +
    R"(<span style="display:block;margin-bottom:3px">-5</span>)"
    R"(<span style="display:block;background:#dc2626;height:9px;width:160px;border-radius:2px"></span></td>)"
    R"(</tr><tr style="background:#ffffff">)" +
    cell + "2024-03-06</td>" + cell +
    R"(<span style="display:block;margin-bottom:3px">2.5</span>)"
    R"(<span style="display:block;background:#2563eb;height:9px;width:40px;border-radius:2px"></span></td>)" +
    cell + "&mdash;</td>" +
    R"(</tr><tr style="background:#fafafa">)" +
    cell + "2024-03-07</td>" + cell +
    R"(<span style="display:block;margin-bottom:3px">0</span>)"
    R"(<span style="display:block;background:#2563eb;height:9px;width:0px;border-radius:2px"></span></td>)" +
    cell + "&mdash;</td>" + "</tr></tbody></table></div>";
  EXPECT_EQ(html, want);
}

TEST(NotificationReportTest, ScalesBarsAndColours)
{
  // Widths are value / largest magnitude in the column x 160. A column of zeros gives 0 px instead
  // of a division by zero. 0.001 beside 1000 would round to 0 px but gets 1, so a value other than
  // zero stays visible. -50 beside 100 gives 80 px. A row without "state" is drawn; only "open" is
  // held back.
  struct
  {
    const char* name;
    const char* rows;
    // Row by row, and within a row column by column.
    std::vector<std::pair<std::string, int>> bars;
  } cases[] = {
    // An open row's value is not the scale, and is not drawn.
    {"all zero", R"([{"values":[0,0]},{"state":"open","values":[5,5]}])", {{"#2563eb", 0}, {"#0891b2", 0}}},
    {"tiny beside large", R"([{"values":[1000,1]},{"values":[0.001,1]}])",
     {{"#2563eb", 160}, {"#0891b2", 160}, {"#2563eb", 1}, {"#0891b2", 160}}},
    {"negative in red", R"([{"values":[100,0]},{"values":[-50,0]}])",
     {{"#2563eb", 160}, {"#0891b2", 0}, {"#dc2626", 80}, {"#0891b2", 0}}},
  };
  for (const auto& c : cases)
  {
    std::string html =
      Render(std::string(R"({"columns":[{"label":"a"},{"label":"b"}],"rows":)") + c.rows + "}");
    EXPECT_EQ(Bars(html), c.bars) << c.name;
  }
}

TEST(NotificationReportTest, EveryColumnIsScaledAndNoBarIsWiderThanItsCell)
{
  // Forty columns of values far beyond any pixel count: each column's own largest value is a full
  // bar, the palette goes round, and nothing wider than 160 px is drawn.
  std::string columns = "[", values = "[";
  for (int c = 0; c < 40; c++)
  {
    columns += std::string(c > 0 ? "," : "") + R"({"label":"c)" + std::to_string(c) + "\"}";
    // Even columns hold 1e300 and odd ones a large negative number. Turning such values into
    // pixels before dividing by the column's scale would overflow an integer.
    values += std::string(c > 0 ? "," : "") + (c % 2 == 0 ? "1e300" : "-123456789012");
  }
  std::string html = Render(R"({"columns":)" + columns + R"(],"rows":[{"values":)" + values +
                            R"(]},{"values":)" + values + "]}]}");
  std::vector<std::pair<std::string, int>> bars = Bars(html);
  // Two rows of 40 columns, each cell with its bar.
  ASSERT_EQ(bars.size(), 80u);
  const char* palette[] = {"#2563eb", "#0891b2", "#16a34a", "#d97706", "#7c3aed", "#db2777"};
  for (size_t i = 0; i < bars.size(); i++)
  {
    // The bars come row by row, so the remainder gives the column: bar 41 is column 1 of the
    // second row.
    size_t column = i % 40;
    EXPECT_EQ(bars[i].second, 160) << "column " << column;
    // The palette has six colours, so column 36 starts again at the first. Red for a negative
    // value takes precedence over the column's own colour.
    EXPECT_EQ(bars[i].first, column % 2 == 0 ? palette[column % 6] : "#dc2626") << "column " << column;
  }
  EXPECT_NE(html.find("width:7370px"), std::string::npos); // 170 + 40 x 180
}

TEST(NotificationReportTest, HeadingAndTimeTexts)
{
  // A missing name becomes "Report". A text time is shown as it stands, seconds included, while a
  // number is taken as milliseconds and shown to the minute, 0 being a valid time. Any other kind,
  // here true, leaves the time empty but keeps its label.
  struct
  {
    const char* snapshot;
    const char* heading;
    const char* generated;
  } cases[] = {
    {R"({"generated":"2024-03-05 10:00:00"})", ">Report</h2>", "Genererad: 2024-03-05 10:00:00</div>"},
    {R"({"name":"A'\"b","generated":0})", ">A&#39;&quot;b</h2>", "Genererad: 1970-01-01 00:00</div>"},
    {R"({"name":"x","generated":true})", ">x</h2>", "Genererad: </div>"},
    // Times come from a file: one that carries markup is shown, not obeyed.
    {R"({"name":"x","generated":"<b>now</b>"})", ">x</h2>", "Genererad: &lt;b&gt;now&lt;/b&gt;</div>"},
  };
  for (const auto& c : cases)
  {
    std::string html = Render(c.snapshot);
    EXPECT_NE(html.find(c.heading), std::string::npos) << c.snapshot << "\n" << html;
    EXPECT_NE(html.find(c.generated), std::string::npos) << c.snapshot << "\n" << html;
    // Without columns and rows: the Period column alone and an empty body.
    EXPECT_NE(html.find("width:170px\"><thead>"), std::string::npos) << html;
    // The header row and the table body are closed properly even when there is nothing to put in
    // them.
    EXPECT_NE(html.find("Period</th></tr></thead><tbody></tbody></table></div>"), std::string::npos) << html;
  }
  wString text;
  ASSERT_EQ(wString_Initialize(&text, 16), 0);
  // Both arguments are required. A refused call must leave the text untouched, which the length of
  // 0 confirms further down.
  EXPECT_EQ(NotificationReport_RenderHtmlTable(nullptr, &text), -1);
  json_t* empty = json_object();
  EXPECT_EQ(NotificationReport_RenderHtmlTable(empty, nullptr), -1);
  json_decref(empty);
  EXPECT_EQ(text.length, 0u);
  wString_Dispose(&text);
}
