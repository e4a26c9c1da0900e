// The replay service's JSON session "STRING(Replay)" as a viewer on a second stack sees it: the
// catalogue of the series files in "TS", the insights kept in their meta files, new streaming
// sessions, and what it refuses.
#include "tests/Libs/Replay/ReplayFixture.h"

#include "Libs/TimeSeries/TimeSeriesMeta.h"

#include <filesystem>

using namespace replaytest;

namespace
{

// Finds the catalogue entry whose "id" equals the text, case included, so callers pass the
// lower-case uuid. The pointer is borrowed from the answer's JSON and must not be released. An
// answer without "items" gives null too, because jansson reports size 0 for a missing array.
const json_t* EntryOf(const Answer* answer, const char* id)
{
  const json_t* items = json_object_get(answer->Data(), "items");
  for (size_t i = 0; i < json_array_size(items); i++)
  {
    const json_t* entry = json_array_get(items, i);
    const char* entryID = json_string_value(json_object_get(entry, "id"));
    if (entryID != nullptr && strcmp(entryID, id) == 0)
      return entry;
  }
  return nullptr;
}

} // namespace

TEST_F(ReplayTest, DiscoverNamesTheService)
{
  wComSession* json = JSONSession();
  ASSERT_NE(json, nullptr);
  Answer* answer = Ask(json, "Discover");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_TRUE(answer->aesDecrypted);
  EXPECT_EQ(answer->Code(), 0);
  // The comparison is by text, so key order and number form count: the keys are expected in
  // alphabetical order and without spaces.
  EXPECT_EQ(JSONText(answer->Data()), "{\"name\":\"Replay\",\"version\":1}");
}

TEST_F(ReplayTest, ListGivesEveryNamedSeriesWithItsHeaderAndMetadata)
{
  // Boiler: FLOAT, 60 s, 11 values (2 blocks of 34 bytes), description and insights.
  SeriesFile boiler = FloatSeries(1699999980000u, 60000, "degC");
  // Eleven values fill the first block of 8 slots and 3 slots of the second. The last one is at
  // start + 10 x 60 s, but the "end" expected below counts all 16 slots, up to the end of the
  // second block.
  for (uint64_t k = 0; k < 11; k++)
    boiler.SetFloat(k, 20.0f + (float)k);
  boiler.Write();
  WriteMeta(boiler.id, "{\"name\":\"Boiler\",\"description\":\"Supply line\",\"insights\":{\"x\":0.25,\"y\":-3.5}}");
  // Pump: a BOOL series of one block (W = 1: 3 bytes), a unit of all 8 characters, empty description.
  SeriesFile pump;
  uuid_Generate(&pump.id);
  pump.start = 1700000000000u;
  pump.interval = 1000;
  pump.type = ComValue_Type_BOOL;
  pump.unit = "onoffxyz";
  pump.bits = 1;
  // With 8 slots a block and 1 s a slot, 3 blocks last 24 s, which gives the expected end of
  // 1700000024000.
  pump.blocks = 3;
  pump.Write();
  WriteMeta(pump.id, "{\"name\":\"Pump\",\"description\":\"\"}");
  // Skipped: no name, an empty name, no series file, a damaged header.
  SeriesFile unnamed = FloatSeries(0, 1000, "");
  unnamed.Write();
  WriteMeta(unnamed.id, "{\"description\":\"only a description\"}");
  SeriesFile emptyName = FloatSeries(0, 1000, "");
  emptyName.Write();
  WriteMeta(emptyName.id, "{\"name\":\"\"}");
  uuid orphan;
  uuid_Generate(&orphan);
  WriteMeta(orphan, "{\"name\":\"No file\"}");
  SeriesFile damaged = FloatSeries(0, 1000, "");
  Bytes bytes = damaged.Contents();
  bytes[20] ^= 0xFF; // the CRC no longer matches
  {
    // Written by hand, since the bytes must differ from what the helper would produce. The inner
    // scope closes the stream, so the file is complete on disk before "List" reads it.
    std::ofstream out(std::string("TS/") + damaged.id.text + ".ts", std::ios::binary);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
  }
  WriteMeta(damaged.id, "{\"name\":\"Damaged\"}");

  wComSession* json = JSONSession();
  ASSERT_NE(json, nullptr);
  Answer* answer = Ask(json, "List");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(answer->Code(), 0);
  // Six ids were set up and four of them lack something, so exactly two remain. A skipped series
  // neither fails the request nor leaves an empty entry behind.
  ASSERT_EQ(json_array_size(json_object_get(answer->Data(), "items")), 2u) << JSONText(answer->Data());

  const json_t* entry = EntryOf(answer, boiler.id.text);
  ASSERT_NE(entry, nullptr);
  // end = start + 2 blocks x 8 slots x 60 s.
  std::string want = std::string("{\"description\":\"Supply line\",\"end\":1700000940000,\"id\":\"") + boiler.id.text +
                     "\",\"insights\":{\"x\":0.25,\"y\":-3.5},\"interval\":60000,\"name\":\"Boiler\","
                     "\"start\":1699999980000,\"type\":10,\"unit\":\"degC\"}";
  EXPECT_EQ(JSONText(entry), want);

  entry = EntryOf(answer, pump.id.text);
  ASSERT_NE(entry, nullptr);
  // The empty description and the insights that were never set are left out of the entry
  // altogether, not sent as "" or null.
  want = std::string("{\"end\":1700000024000,\"id\":\"") + pump.id.text +
         "\",\"interval\":1000,\"name\":\"Pump\",\"start\":1700000000000,\"type\":9,\"unit\":\"onoffxyz\"}";
  EXPECT_EQ(JSONText(entry), want);
}

TEST_F(ReplayTest, ListWithoutAnySeriesIsEmpty)
{
  wComSession* json = JSONSession();
  ASSERT_NE(json, nullptr);
  Answer* answer = Ask(json, "List");
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(answer->Code(), 0);
  // "items" is present even when there is nothing to list, so a viewer can walk the array without
  // testing for it.
  EXPECT_EQ(JSONText(answer->Data()), "{\"items\":[]}");
}

TEST_F(ReplayTest, InsightsAreStoredInTheMetaFileAndCleared)
{
  SeriesFile series = FloatSeries(1700000000000u, 1000, "kW");
  series.SetFloat(0, 1.0f);
  series.Write();
  WriteMeta(series.id, "{\"name\":\"Meter\"}");
  wComSession* json = JSONSession();
  ASSERT_NE(json, nullptr);

  // Upper case is the same series: the files are named by the lower-case text.
  std::string upper = series.id.text;
  for (char& c : upper)
    c = (char)toupper(c);
  // "y" goes out as an integer and comes back as -2.0 below: both JSON number kinds are accepted
  // and stored as a double.
  Answer* answer = Ask(json, "SetInsights", json_pack("{s:s,s:f,s:i}", "id", upper.c_str(), "x", 1.5, "y", -2));
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(answer->Code(), 0);
  EXPECT_EQ(JSONText(answer->Data()), "{\"ok\":true}");
  double x = 0, y = 0;
  // Reads the meta file through the library instead of asking the service, so the value is known
  // to be stored and not merely echoed. The call returns 0 when insights exist and 1 when there
  // are none.
  ASSERT_EQ(TimeSeriesMeta_GetInsights(series.id.text, &x, &y), 0);
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(y, -2.0);
  answer = Ask(json, "List");
  EXPECT_EQ(JSONText(json_object_get(EntryOf(answer, series.id.text), "insights")), "{\"x\":1.5,\"y\":-2.0}");

  // Missing numbers count as 0.
  answer = Ask(json, "SetInsights", json_pack("{s:s}", "id", series.id.text));
  // The earlier 1.5 and -2 do not survive: a request replaces the pair as a whole instead of
  // merging the numbers it carries.
  EXPECT_EQ(answer->Code(), 0);
  ASSERT_EQ(TimeSeriesMeta_GetInsights(series.id.text, &x, &y), 0);
  EXPECT_EQ(x, 0.0);
  EXPECT_EQ(y, 0.0);

  answer = Ask(json, "ClearInsights", json_pack("{s:s}", "id", series.id.text));
  EXPECT_EQ(answer->Code(), 0);
  EXPECT_EQ(JSONText(answer->Data()), "{\"ok\":true}");
  EXPECT_EQ(TimeSeriesMeta_GetInsights(series.id.text, &x, &y), 1);
  answer = Ask(json, "List");
  const json_t* entry = EntryOf(answer, series.id.text);
  ASSERT_NE(entry, nullptr);
  // Clearing removes the member instead of setting it to zeros, which would be valid insights. The
  // name must stay, because an entry without one drops out of the list.
  EXPECT_EQ(json_object_get(entry, "insights"), nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(entry, "name")), "Meter");
}

TEST_F(ReplayTest, InsightsNeedTheIdOfASeries)
{
  wComSession* json = JSONSession();
  ASSERT_NE(json, nullptr);
  // An id that is absent, empty or not a string counts as missing, while a text that is no uuid
  // counts as invalid. The two messages let a viewer tell the cases apart.
  struct
  {
    const char* method;
    json_t* body;
    const char* want;
  } cases[] = {
    {"SetInsights", json_pack("{s:f}", "x", 1.0), "Missing id"},
    {"SetInsights", json_pack("{s:s}", "id", ""), "Missing id"},
    {"SetInsights", json_pack("{s:i}", "id", 5), "Missing id"},
    {"ClearInsights", json_object(), "Missing id"},
    // Not a uuid: it would name another file than a meta file in "TS".
    {"SetInsights", json_pack("{s:s}", "id", "../config"), "Invalid id"},
    {"ClearInsights", json_pack("{s:s}", "id", "../../etc/x"), "Invalid id"},
  };
  for (auto& c : cases)
  {
    SCOPED_TRACE(c.want);
    Answer* answer = Ask(json, c.method, c.body);
    ASSERT_EQ(answer->responses, 1);
    // A refusal has code -1 and carries its reason as a plain JSON string in the data, not as an
    // object.
    EXPECT_EQ(answer->Code(), -1);
    EXPECT_STREQ(json_string_value(answer->Data()), c.want);
  }
  // Seen from "TS", the id "../config" leads to config.json in the working directory. The second
  // check covers the folder above that.
  EXPECT_FALSE(std::filesystem::exists("config.json"));
  EXPECT_FALSE(std::filesystem::exists("../config.json"));
}

TEST_F(ReplayTest, NewSessionSpawnsAStreamingSessionForTheAskingViewer)
{
  wComSession* json = JSONSession();
  ASSERT_NE(json, nullptr);
  std::string id = NewSession(json);
  ASSERT_EQ(uuid_Validate(id.c_str()), 1) << id;
  ReplaySession* session = OnlySession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(id, ReplaySession_GetID(session));
  // A child of the core session on the id's channel, for the viewer's device only.
  wComSession* spawned = session->session;
  ASSERT_NE(spawned, nullptr);
  // The new session hangs under the core session, not under the JSON session that asked for it.
  EXPECT_EQ(spawned->parent, g_VoroCore.coreSession->session);
  EXPECT_STREQ(spawned->sessionUUID.text, "fdfdfc49-ef74-4e4e-b1a9-aeee8b06c9d4");
  uuid parsed;
  ASSERT_EQ(uuid_Parse(&parsed, id.c_str()), 0);
  // The id in the answer doubles as the channel, so it is parsed back to its binary form before
  // the two are compared.
  EXPECT_TRUE(Same(spawned->channel, UuidValue(parsed)));
  EXPECT_TRUE(Same(spawned->remoteID, UuidValue(s_ClientKey.id)));
  EXPECT_TRUE(Same(session->remote, UuidValue(s_ClientKey.id)));

  // The same viewer asking again gets a further session with its own id. The first one is neither
  // reused nor closed, so the count goes to 2.
  std::string second = NewSession(json);
  EXPECT_NE(second, id);
  EXPECT_EQ(g_Replay->sessions.count, 2);
}

// JSONSession(false) gives the session without encryption. A real, named series is in place, so an
// answer to "List" would have something to give away.
TEST_F(ReplayTest, ThePlainSessionIsRefused)
{
  SeriesFile series = FloatSeries(1700000000000u, 1000, "");
  series.Write();
  WriteMeta(series.id, "{\"name\":\"Secret\"}");
  wComSession* json = JSONSession(false);
  ASSERT_NE(json, nullptr);
  for (const char* method : {"Discover", "List", "NewSession", "SetInsights"})
  {
    SCOPED_TRACE(method);
    Answer* answer = Ask(json, method, json_pack("{s:s}", "id", series.id.text));
    ASSERT_EQ(answer->responses, 1);
    EXPECT_EQ(answer->Code(), -1);
    // No data at all, not even a message: this differs from an unknown method on the encrypted
    // session, which is told the reason.
    EXPECT_EQ(answer->Data(), nullptr);
  }
  // The refusal must come before the method acts. No streaming session was created, and the
  // insights lookup below still finds none, so "NewSession" and "SetInsights" had no effect.
  EXPECT_EQ(g_Replay->sessions.count, 0);
  double x, y;
  EXPECT_EQ(TimeSeriesMeta_GetInsights(series.id.text, &x, &y), 1);
}

TEST_F(ReplayTest, AnUnknownMethodIsAnswered)
{
  wComSession* json = JSONSession();
  ASSERT_NE(json, nullptr);
  Answer* answer = Ask(json, "Play");
  // A response must arrive even when no method matches, otherwise the viewer would be left waiting
  // for one.
  ASSERT_EQ(answer->responses, 1);
  EXPECT_EQ(answer->Code(), -1);
  EXPECT_STREQ(json_string_value(answer->Data()), "Unknown method");
}
