// The replay service over two real wCom stacks (CoreSessionStacks.h) in a temporary working
// directory: series files written byte by byte in the series file layout (52-byte big-endian header,
// blocks of eight slots with stored and synced bytes), a viewer that talks JSON to "STRING(Replay)"
// and byte-coded messages to its streaming session, and the controller's task and both transports
// stepped on one fake clock.
#pragma once

#include "Libs/Replay/Replay.h"
#include "Libs/Replay/ReplaySession.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/Client/CloudClientSession.h"

#include "FakeClock.h"
#include "TempDir.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace replaytest
{

using Bytes = std::vector<uint8_t>;
using namespace corestacks;

constexpr uint64_t WallMS = 1700000000000u;
constexpr uint64_t StartMS = 9000000u;

inline void PutBE(Bytes& out, uint64_t value, int bytes)
{
  for (int i = bytes - 1; i >= 0; i--)
    out.push_back((uint8_t)(value >> (8 * i)));
}
inline void PutFloat(Bytes& out, float value)
{
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PutBE(out, bits, 4);
}

// CRC-16/X-25, bit by bit: reflected polynomial 0x8408, start 0xFFFF, complemented.
inline uint16_t X25(const uint8_t* bytes, size_t count)
{
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < count; i++)
  {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
  }
  return (uint16_t)~crc;
}

// One series file as the series layout has it. Slots hold raw value bytes (W/8 of them) or nothing.
struct SeriesFile
{
  uuid id;
  uint64_t start = 0;
  uint64_t interval = 1000;
  uint8_t type = ComValue_Type_FLOAT;
  std::string unit;
  uint32_t bits = 32; // W, the type's bit size: a block is W + 2 bytes
  std::map<uint64_t, Bytes> slots; // slot index -> value bytes (W / 8 of them)
  uint64_t blocks = 0; // at least this many blocks (a file longer than its last value)

  Bytes Header() const
  {
    Bytes header(52, 0);
    auto put = [&](size_t at, uint64_t value, int bytes) {
      for (int i = 0; i < bytes; i++)
        header[at + i] = (uint8_t)(value >> (8 * (bytes - 1 - i)));
    };
    header[0] = 2;
    std::memcpy(header.data() + 1, id.data, 16);
    put(17, start, 8);
    put(25, start, 8); // end: informational only
    put(33, interval, 8);
    header[41] = type;
    std::memcpy(header.data() + 42, unit.data(), std::min<size_t>(unit.size(), 8));
    put(50, X25(header.data() + 1, 49), 2);
    return header;
  }

  Bytes Contents() const
  {
    Bytes file = Header();
    uint64_t count = blocks;
    for (const auto& slot : slots)
      count = std::max(count, slot.first / 8 + 1);
    const size_t blockSize = bits + 2;
    const size_t valueBytes = bits / 8;
    file.resize(52 + count * blockSize, 0);
    for (const auto& slot : slots)
    {
      size_t block = 52 + (slot.first / 8) * blockSize;
      size_t s = slot.first % 8;
      std::copy(slot.second.begin(), slot.second.end(), file.begin() + block + s * valueBytes);
      file[block + bits] |= (uint8_t)(1u << s); // stored
    }
    return file;
  }

  void SetFloat(uint64_t slot, float value)
  {
    Bytes bytes;
    PutFloat(bytes, value);
    slots[slot] = bytes;
  }

  void Write() const
  {
    std::filesystem::create_directories("TS");
    Bytes bytes = Contents();
    std::ofstream out(std::string("TS/") + id.text + ".ts", std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
  }
};

inline SeriesFile FloatSeries(uint64_t start, uint64_t interval, const char* unit)
{
  SeriesFile file;
  uuid_Generate(&file.id);
  file.start = start;
  file.interval = interval;
  file.unit = unit;
  return file;
}

// Slots 0 .. count - 1 holding first, first + step, ...
inline SeriesFile CountingSeries(uint64_t start, uint64_t interval, uint64_t count, float first = 0.0f,
                                 float step = 1.0f)
{
  SeriesFile file = FloatSeries(start, interval, "");
  for (uint64_t k = 0; k < count; k++)
    file.SetFloat(k, first + step * (float)k);
  return file;
}

inline void WriteMeta(const uuid& id, const std::string& json)
{
  std::filesystem::create_directories("TS");
  std::ofstream out(std::string("TS/") + id.text + ".json", std::ios::trunc);
  out << json;
}

// What the viewer received on its streaming session (raw messages, decrypted by its stack).
struct Received
{
  std::string method;
  ComMessage_Type type;
  bool aesDecrypted;
  Bytes body;
  uint64_t at;
};

// The answer to one byte-coded request.
struct BinaryAnswer
{
  int responses = 0;
  bool aesDecrypted = false;
  Bytes body;
};

struct Viewer
{
  wComSession* session = nullptr;
  std::vector<Received> got;
  const uint64_t* clock = nullptr;

  std::vector<const Received*> Of(const char* method) const
  {
    std::vector<const Received*> out;
    for (const Received& message : got)
      if (message.method == method)
        out.push_back(&message);
    return out;
  }
};

inline Bytes BodyOf(ComMessage* message)
{
  return Bytes(message->body.readPtr, message->body.readPtr + message->body.unread);
}

inline int32_t ViewerReceived(void* owner, ComMessage* message, uint64_t)
{
  Viewer* viewer = (Viewer*)owner;
  std::string method = message->method.type == ComValue_Type_STRING ? message->method.value.text : "";
  viewer->got.push_back({method, message->type, message->cryptography.AES_Decrypted != 0, BodyOf(message),
                         viewer->clock != nullptr ? *viewer->clock : 0});
  return 1;
}

inline int32_t BinaryAnswerCallback(void* context, ComMessage_Event event, ComMessage*, ComMessage* reply, uint64_t)
{
  if (event != ComMessage_Event_RESPONSE || reply == nullptr)
    return 0;
  BinaryAnswer* answer = (BinaryAnswer*)context;
  answer->responses++;
  answer->aesDecrypted = reply->cryptography.AES_Decrypted != 0;
  answer->body = BodyOf(reply);
  return 1;
}

// Request payloads as a viewer writes them.
inline Bytes LoadRequest(const uuid& id, uint8_t version = 1)
{
  Bytes out{version};
  out.insert(out.end(), id.data, id.data + 16);
  return out;
}
inline Bytes SetFrameRequest(const uuid& id, uint64_t start, uint64_t end, uint8_t version = 1)
{
  Bytes out = LoadRequest(id, version);
  PutBE(out, start, 8);
  PutBE(out, end, 8);
  return out;
}

class ReplayTest : public TempDirTest
{
protected:
  static void SetUpTestSuite()
  {
    ASSERT_TRUE(MakeKey(&s_ControllerKey));
    ASSERT_TRUE(MakeKey(&s_ClientKey));
  }
  static void TearDownTestSuite()
  {
    DisposeKey(&s_ControllerKey);
    DisposeKey(&s_ClientKey);
  }

  void SetUp() override
  {
    TempDirTest::SetUp();
    s_Clock = &m_Clock;
    VLog_Shutdown();
    VLog_Initialize();
    ASSERT_TRUE(m_Stacks.Start(&s_ControllerKey, &s_ClientKey));
    m_Stacks.clock = [](uint64_t now) { s_Clock->SetMonotonicMS(now); };
    ASSERT_EQ(TimeSeriesRegistry_Initialize(), 0);
    ASSERT_EQ(Replay_Initialize(), 0);
    ASSERT_EQ(Replay_Initialize(), 1);
  }

  void TearDown() override
  {
    Replay_Dispose();
    TimeSeriesRegistry_Dispose();
    m_Stacks.Stop();
    VLog_Shutdown();
    s_Clock = nullptr;
    TempDirTest::TearDown();
  }

  void Run(uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t t = 0; t < ms; t += step)
      m_Stacks.Step(m_Now += step);
  }

  // The JSON session "STRING(Replay)", through its encrypted child unless asked otherwise.
  wComSession* JSONSession(bool encrypted = true)
  {
    wComSession* session = m_Stacks.Connect(m_Now, "Replay", encrypted);
    EXPECT_NE(session, nullptr);
    return session;
  }

  Answer* Ask(wComSession* session, const char* method, json_t* body = nullptr)
  {
    m_Stacks.answers.emplace_back();
    Answer* answer = &m_Stacks.answers.back();
    json_t* json = body != nullptr ? body : json_object();
    ComMessage* message = nullptr;
    int32_t rc = wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, method, json, &message);
    json_decref(json);
    if (rc != 0)
      return answer;
    if (wComSession_SendMessage(session, message, 2000, 1, AnswerCallback, answer) != 0)
    {
      wComSession_DestroyMessage(session, message);
      return answer;
    }
    for (int i = 0; i < 300 && answer->responses == 0; i++)
      m_Stacks.Step(m_Now += 10);
    return answer;
  }

  // A new streaming session asked for on the JSON session; its id text, empty when refused.
  std::string NewSession(wComSession* json)
  {
    Answer* answer = Ask(json, "NewSession");
    if (answer->responses != 1 || answer->Code() != 0)
      return "";
    const char* id = json_string_value(json_object_get(answer->Data(), "id"));
    return id != nullptr ? id : "";
  }

  // The viewer's session to the streaming session of that id, keys exchanged unless asked otherwise.
  Viewer* Connect(const std::string& id, bool encrypted = true)
  {
    m_Viewers.emplace_back();
    Viewer* viewer = &m_Viewers.back();
    viewer->clock = &m_Now;
    uuid parsed;
    if (uuid_Parse(&parsed, id.c_str()) != 0)
      return nullptr;
    ComValue core = Str("Core"), channel = UuidValue(parsed);
    if (wComDevice_CreateSession(m_Stacks.client.device, nullptr, &core, &channel, &m_Stacks.controllerID,
                                 &viewer->session) != 0)
      return nullptr;
    viewer->session->owner = viewer;
    viewer->session->messageCallback = ViewerReceived;
    if (!encrypted)
      return viewer;
    if (wComSession_Encrypt(viewer->session) != 0)
      return nullptr;
    for (int i = 0; i < 500 && viewer->session->encryptedChild == nullptr; i++)
      m_Stacks.Step(m_Now += 10);
    return viewer->session->encryptedChild != nullptr ? viewer : nullptr;
  }

  // A new streaming session and its viewer, keys exchanged.
  Viewer* NewViewer()
  {
    wComSession* json = JSONSession();
    if (json == nullptr)
      return nullptr;
    std::string id = NewSession(json);
    EXPECT_FALSE(id.empty());
    return id.empty() ? nullptr : Connect(id);
  }

  // Sends one byte-coded message and, for a Request, runs until it is answered or 3 s have passed.
  BinaryAnswer* Send(Viewer* viewer, const char* method, const Bytes& payload,
                     ComMessage_Type type = ComMessage_Type_Request)
  {
    m_BinaryAnswers.emplace_back();
    BinaryAnswer* answer = &m_BinaryAnswers.back();
    ComMessage* message = nullptr;
    if (wComSession_CreateMessage(viewer->session, nullptr, type, method, -1, &message) != 0)
      return answer;
    if (!payload.empty())
      Buffer_AddBuffer(&message->body, payload.data(), (uint32_t)payload.size());
    if (wComSession_SendMessage(viewer->session, message, 2000, 1,
                                type == ComMessage_Type_Request ? BinaryAnswerCallback : nullptr, answer) != 0)
    {
      wComSession_DestroyMessage(viewer->session, message);
      return answer;
    }
    for (int i = 0; i < 300 && (type != ComMessage_Type_Request || answer->responses == 0); i++)
    {
      m_Stacks.Step(m_Now += 10);
      if (type != ComMessage_Type_Request && i >= 10)
        break;
    }
    return answer;
  }

  // The series written, a new viewer that loaded it and, unless told otherwise, a frame over
  // [start, end] accepted. Null (with a failure) when a step did not answer as it should.
  Viewer* Streaming(const SeriesFile& series, uint64_t start, uint64_t end, bool setFrame = true)
  {
    series.Write();
    Viewer* viewer = NewViewer();
    if (viewer == nullptr)
      return nullptr;
    BinaryAnswer* loaded = Send(viewer, "load", LoadRequest(series.id));
    EXPECT_EQ(loaded->responses, 1);
    EXPECT_GE(loaded->body.size(), 2u);
    if (loaded->body.size() < 2 || loaded->body[1] != 0)
      return nullptr;
    if (setFrame && Send(viewer, "SetFrame", SetFrameRequest(series.id, start, end))->body != Bytes{0x01, 0x00})
    {
      ADD_FAILURE() << "SetFrame refused";
      return nullptr;
    }
    return viewer;
  }

  // Runs until the viewer holds an "EndFrame" or `ms` have passed.
  void RunToEndFrame(Viewer* viewer, uint64_t ms)
  {
    for (uint64_t t = 0; t < ms && viewer->Of("EndFrame").empty(); t += 10)
      m_Stacks.Step(m_Now += 10);
  }

  static ReplaySession* OnlySession()
  {
    if (g_Replay == nullptr || g_Replay->sessions.count != 1)
      return nullptr;
    return (ReplaySession*)LinkedList_GetFirst(&g_Replay->sessions);
  }

  static TestKey s_ControllerKey, s_ClientKey;
  static FakeClock* s_Clock;
  FakeClock m_Clock{WallMS, StartMS};
  uint64_t m_Now = StartMS;
  Stacks m_Stacks;
  std::deque<Viewer> m_Viewers;
  std::deque<BinaryAnswer> m_BinaryAnswers;
};

inline TestKey ReplayTest::s_ControllerKey;
inline TestKey ReplayTest::s_ClientKey;
inline FakeClock* ReplayTest::s_Clock = nullptr;

} // namespace replaytest
