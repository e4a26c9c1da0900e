/*
 * Exercises a message structure with a header, a byte-buffer body and callback slots, by calling
 * its C functions and checking the return codes, the exact body bytes and the captured log lines.
 * The fixture owns one message that starts cleared and is disposed after each test. Helpers build
 * JSON bodies by hand in the plain and the compressed form, so the reader is tested apart from the
 * writer. The JSON tests then follow a body from writing through size, nesting and parse limits to
 * the parsed value, checking the read cursor on success and on refusal. The remaining tests cover
 * header copying, the callback walk, the header checksum and the printed dump.
 */
#include "Libs/Communication/ComMessage.h"

#include "Libs/ComValue.h"
#include "Libs/VLog/VLog.h"
#include "tests/Libs/FilesLogCapture.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Shares one message and the log capture among the tests. The message is a plain struct, so SetUp
// must clear it before a test or TearDown touches it; tests that build further messages with
// storage dispose them themselves.
class ComMessageTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FilesLogCapture_Install();
    ComMessage_Clear(&message);
  }
  void TearDown() override
  {
    // Disposed while the capture is still installed, in the reverse order of SetUp.
    ComMessage_Dispose(&message);
    FilesLogCapture_Uninstall();
  }

  // Copies the body from its first byte to its length, whatever the read cursor has consumed, so a
  // test can compare bytes after reading some of them.
  std::vector<uint8_t> Written() const { return std::vector<uint8_t>(message.body.data, message.body.data + message.body.length); }

  // Replaces the body with these bytes, all unread, content JSON.
  void Load(const std::vector<uint8_t>& bytes)
  {
    // Drops the previous body first, which lets table-driven tests call this once per case. A
    // failing ASSERT here returns only from Load, not from the test that called it.
    ComMessage_Dispose(&message);
    ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Request, -1), 0);
    if (!bytes.empty())
    {
      ASSERT_EQ(Buffer_AddBuffer(&message.body, bytes.data(), (uint32_t)bytes.size()), 0);
    }
    // Set by hand because the bytes bypass ComMessage_SetJSON, which otherwise marks the content;
    // without it the reader refuses the body with -2.
    message.content = ComMessage_Content_JSON;
  }

  ComMessage message;
};

// {"a":"xxx…"} with exactly length characters.
json_t* JSONOfLength(size_t length)
{
  // The 8 fixed characters are the six of {"a":" and the two of "}, so a length of 9 leaves one x.
  // The length must be at least 8, or the unsigned subtraction wraps.
  std::string filler(length - 8, 'x');
  return json_pack("{s:s}", "a", filler.c_str());
}

std::string TextOfLength(size_t length)
{
  // Spells out the text that JSONOfLength gives when dumped compactly, so expected bytes do not
  // depend on the JSON library's writer.
  return "{\"a\":\"" + std::string(length - 8, 'x') + "\"}";
}

std::vector<uint8_t> Deflated(const std::string& text)
{
  // compressBound gives the worst-case size; compress2 then overwrites size with the bytes really
  // used, and the resize below cuts the vector to that. An empty result means that compression
  // failed.
  uLongf size = compressBound((uLong)text.size());
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, (const Bytef*)text.data(), (uLong)text.size(), 6) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

// u8 0, u32 big-endian length, stream.
std::vector<uint8_t> CompressedForm(uint32_t announced, const std::vector<uint8_t>& stream)
{
  // The announced length is a separate argument so that a test can make it disagree with the
  // stream. An announced 600, which is 0x258, becomes the bytes 0, 0, 2, 88 after the leading
  // zero.
  std::vector<uint8_t> out(5 + stream.size());
  // A leading zero marks the compressed form. Plain JSON text cannot begin with a NUL, so this one
  // byte tells the two forms apart.
  out[0] = 0;
  out[1] = (uint8_t)(announced >> 24);
  out[2] = (uint8_t)(announced >> 16);
  out[3] = (uint8_t)(announced >> 8);
  out[4] = (uint8_t)announced;
  for (size_t i = 0; i < stream.size(); i++)
    out[5 + i] = stream[i];
  return out;
}

std::string Dumped(const json_t* value)
{
  // json_dumps allocates the text, or returns null on failure, which becomes an empty string here;
  // free accepts null. JSON_ENCODE_ANY lets a value other than an object or array be dumped.
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

/* ------------------------------------------------------------ construction */

TEST_F(ComMessageTest, InitializeGivesTheAskedBodyKind)
{
  // The last argument picks the storage: 0 gives none, a positive number a fixed capacity, and -1
  // a growable body that starts at 64 bytes.
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Response, 0), 0);
  EXPECT_EQ(message.type, ComMessage_Type_Response);
  EXPECT_EQ(message.body.data, nullptr);
  EXPECT_NE(Buffer_AddUInt8(&message.body, 1), 0) << "a body without storage takes nothing";
  // One byte and one 16-bit number fill the 3 bytes exactly, so the next single byte has to be
  // refused.
  ASSERT_EQ(ComMessage_Alloc(&message, 3), 0);
  EXPECT_EQ(Buffer_AddUInt8(&message.body, 1), 0);
  EXPECT_EQ(Buffer_AddUInt16(&message.body, 2), 0);
  EXPECT_NE(Buffer_AddUInt8(&message.body, 3), 0) << "Alloc gives a fixed body";
  // Alloc again replaces the storage (ASan reports the old block if it leaked).
  ASSERT_EQ(ComMessage_Alloc(&message, 8), 0);
  EXPECT_EQ(message.body.capacity, 8u);
  EXPECT_EQ(message.body.length, 0u);
  ComMessage_Dispose(&message);

  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Request, 5), 0);
  EXPECT_EQ(message.body.capacity, 5u);
  EXPECT_FALSE(message.body.growable);
  ComMessage_Dispose(&message);

  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Request, -1), 0);
  EXPECT_EQ(message.body.capacity, 64u);
  // 100 numbers of 4 bytes make 400, well past the initial 64, so the body has to grow along the
  // way.
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(Buffer_AddUInt32(&message.body, (uint32_t)i), 0);
  EXPECT_EQ(message.body.length, 400u);
}

TEST_F(ComMessageTest, InitializeClearsEveryField)
{
  // A non-zero pattern makes any field that Initialize leaves alone show up in the memcmp below,
  // which compares padding bytes too. Zeroed memory would hide such a field.
  memset(&message, 0xA5, sizeof message);
  // The pattern must not claim that the garbage body pointer is owned storage.
  message.body.owned = 0;
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Ack, 0), 0);
  ComMessage zero;
  memset(&zero, 0, sizeof zero);
  // The type is the one field expected to differ from zero when no body storage is asked for.
  zero.type = ComMessage_Type_Ack;
  EXPECT_EQ(memcmp(&message, &zero, sizeof zero), 0);
  EXPECT_EQ(message.id.type, ComValue_Type_NONE);
  EXPECT_EQ(message.callbacks[3].callback, nullptr);
}

TEST_F(ComMessageTest, PointerFormAllocatesAndFrees)
{
  ComMessage* pointer = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_UnAck, -1, &pointer), 0);
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->type, ComMessage_Type_UnAck);
  EXPECT_EQ(Buffer_AddString(&pointer->body, "payload"), 0);
  // Takes the address of the pointer so that it can null it after freeing. That makes the second
  // call a no-op, and a null address is accepted as well.
  ComMessage_DisposePtr(&pointer);
  EXPECT_EQ(pointer, nullptr);
  ComMessage_DisposePtr(&pointer);
  ComMessage_DisposePtr(nullptr);
  EXPECT_EQ(ComMessage_InitializePtr(ComMessage_Type_UnAck, 0, nullptr), -3);
}

/* ------------------------------------------------------------ copying */

TEST_F(ComMessageTest, SetCopiesTheHeaderOnly)
{
  ComMessage source;
  ASSERT_EQ(ComMessage_Initialize(&source, ComMessage_Type_Request, -1), 0);
  // The source gets non-default values both in fields that Set copies and in fields it must leave
  // alone; a field left at zero on both sides would prove nothing.
  source.proto = ComMessage_ProtoType_WCOM;
  source.content = ComMessage_Content_JSON;
  source.state = ComMessage_State_WAITING;
  source.highSpeed = 1;
  source.hops = 3;
  source.retry = 2;
  source.retries = 5;
  source.timeout = 4000;
  source.time = 77;
  source.nextRetry = 99;
  ComValue_SetUInt8(&source.id, 9);
  ComValue_SetString(&source.function, "Core", 0);
  ComMessage_SetMethodString(&source, "Read");
  source.segment.size = 1200;
  source.segment.address = 451;
  source.cryptography.RSA_Validated = 1;
  // An index well past the start shows that the array is copied beyond its first bytes.
  source.cryptography.signer[15] = 0x42;
  ComMessage_SetCallback(&source, [](void*, ComMessage_Event, ComMessage*, ComMessage*, uint64_t) { return 0; },
                         &source);
  Buffer_AddString(&source.body, "body");

  // The destination gets its own timeout and body byte, so the checks can tell a value that was
  // kept from one that was overwritten.
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_NONE, -1), 0);
  message.timeout = 100;
  Buffer_AddUInt8(&message.body, 0xEE);
  ComMessage_Set(&message, &source);

  EXPECT_EQ(message.type, ComMessage_Type_Request);
  EXPECT_EQ(message.proto, ComMessage_ProtoType_WCOM);
  EXPECT_EQ(message.content, ComMessage_Content_JSON);
  EXPECT_EQ(message.highSpeed, 1);
  EXPECT_EQ(message.hops, 3);
  EXPECT_EQ(message.retry, 2);
  EXPECT_EQ(ComValue_Compare(&message.id, &source.id), 0);
  EXPECT_EQ(ComValue_Compare(&message.function, &source.function), 0);
  EXPECT_STREQ(message.method.value.text, "Read");
  EXPECT_EQ(message.segment.size, 1200u);
  EXPECT_EQ(message.segment.address, 451u);
  EXPECT_EQ(message.cryptography.RSA_Validated, 1);
  EXPECT_EQ(message.cryptography.signer[15], 0x42);
  // What the transport owns stays the destination's.
  EXPECT_EQ(message.state, ComMessage_State_INIT);
  EXPECT_EQ(message.timeout, 100u);
  EXPECT_EQ(message.time, 0u);
  EXPECT_EQ(message.retries, 0);
  EXPECT_EQ(message.nextRetry, 0u);
  EXPECT_EQ(message.callbacks[0].callback, nullptr);
  EXPECT_EQ(Written(), std::vector<uint8_t>{0xEE});
  ComMessage_Dispose(&source);
}

TEST_F(ComMessageTest, CopyGivesTheWholeBodyUnread)
{
  ComMessage source;
  ASSERT_EQ(ComMessage_Initialize(&source, ComMessage_Type_Response, -1), 0);
  for (uint8_t b = 1; b <= 6; b++)
    Buffer_AddUInt8(&source.body, b);
  uint8_t skipped[4];
  // Consumes 4 of the 6 bytes, leaving 2 unread, so that a copy which started at the cursor would
  // yield just 5 and 6.
  ASSERT_EQ(Buffer_ReadBuffer(&source.body, skipped, 4), 4u);

  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_NONE, -1), 0);
  Buffer_AddString(&message.body, "old");
  EXPECT_EQ(ComMessage_Copy(&message, &source), 0);
  EXPECT_EQ(message.type, ComMessage_Type_Response);
  // The old text is replaced, not appended to, and the copy can be read from its beginning with
  // all 6 bytes unread.
  EXPECT_EQ(Written(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(message.body.unread, 6u);
  EXPECT_EQ(source.body.unread, 2u) << "the source's cursor is not touched";

  // A destination whose body cannot take the bytes reports the append's failure.
  ComMessage small;
  // A fixed capacity of 4 cannot hold the 6 source bytes.
  ASSERT_EQ(ComMessage_Initialize(&small, ComMessage_Type_NONE, 4), 0);
  EXPECT_EQ(ComMessage_Clone(&small, &source), -1);
  ComMessage_Dispose(&small);

  // An empty source body copies as an empty body.
  Buffer_Reset(&source.body);
  EXPECT_EQ(ComMessage_Copy(&message, &source), 0);
  EXPECT_EQ(message.body.length, 0u);
  ComMessage_Dispose(&source);
}

TEST_F(ComMessageTest, MethodStringLimits)
{
  // 128 characters is the longest method name accepted; 129 is the first length refused.
  struct
  {
    size_t length;
    int32_t want;
  } cases[] = {{1, 0}, {127, 0}, {128, 0}, {129, -1}, {300, -1}};
  for (const auto& c : cases)
  {
    // Reset in each round so that a refused name can be seen to leave the earlier one intact:
    // nothing is truncated or cleared.
    ComMessage_SetMethodString(&message, "before");
    std::string text(c.length, 'm');
    EXPECT_EQ(ComMessage_SetMethodString(&message, text.c_str()), c.want) << c.length;
    EXPECT_EQ(message.method.type, ComValue_Type_STRING);
    EXPECT_STREQ(message.method.value.text, c.want == 0 ? text.c_str() : "before") << c.length;
  }
  // An empty name is a success that unsets the method; it does not store an empty string value.
  EXPECT_EQ(ComMessage_SetMethodString(&message, ""), 0);
  EXPECT_EQ(message.method.type, ComValue_Type_NONE);
}

TEST_F(ComMessageTest, ValuesRoundTripThroughTheBody)
{
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Request, -1), 0);
  ComValue in[3];
  ComValue_SetUInt8(&in[0], 200);
  ComValue_SetString(&in[1], "Fish", 0);
  ComValue_Clear(&in[2]);
  for (const ComValue& v : in)
    ASSERT_EQ(ComMessage_WriteValue(&message, &v), 0);
  // Each value is a type byte followed by its data: 1 and 200 for the 8-bit number, 12 and the
  // NUL-terminated text for the string, and a lone 0 for the unset value, 9 bytes in all.
  EXPECT_EQ(Written(), (std::vector<uint8_t>{1, 200, 12, 'F', 'i', 's', 'h', 0, 0}));
  for (const ComValue& v : in)
  {
    ComValue out;
    ASSERT_EQ(ComMessage_ReadValue(&message, &out), 0);
    EXPECT_EQ(ComValue_Compare(&out, &v), 0);
  }
  ComValue out;
  // All three values are consumed, so a further read finds no type byte and must fail.
  EXPECT_NE(ComMessage_ReadValue(&message, &out), 0);
}

/* ------------------------------------------------------------ JSON body */

TEST_F(ComMessageTest, JSONFormSwitchesToCompressedAt500Characters)
{
  // 499 and 500 stand on the two sides of the switch. 70000 does not fit in 16 bits, so its
  // length, 0x00011170, also exercises the third byte of the header.
  struct
  {
    size_t length;
    bool compressed;
  } cases[] = {{9, false}, {499, false}, {500, true}, {501, true}, {70000, true}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.length);
    ComMessage_Dispose(&message);
    ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Request, -1), 0);
    json_t* value = JSONOfLength(c.length);
    // Confirms that the dump has the intended length; otherwise the cases around the threshold
    // would test the wrong side.
    ASSERT_EQ(Dumped(value).size(), c.length);
    ASSERT_EQ(ComMessage_SetJSON(&message, value), 0);
    EXPECT_EQ(message.content, ComMessage_Content_JSON);
    std::vector<uint8_t> body = Written();
    std::string text = TextOfLength(c.length);
    if (!c.compressed)
    {
      // The plain form is the text and one terminating NUL, with no length in front.
      ASSERT_EQ(body.size(), c.length + 1);
      EXPECT_EQ(std::string(body.begin(), body.end() - 1), text);
      EXPECT_EQ(body.back(), 0);
    }
    else
    {
      ASSERT_GT(body.size(), 5u);
      EXPECT_EQ(body[0], 0);
      // Each byte is widened before the shift, so that a high top byte would not be shifted into
      // the sign bit of an int.
      uint32_t announced = (uint32_t)body[1] << 24 | (uint32_t)body[2] << 16 | (uint32_t)body[3] << 8 | body[4];
      EXPECT_EQ(announced, c.length);
      // The stream is plain zlib: the stock inflater reads it back.
      std::vector<uint8_t> inflated(c.length);
      uLongf size = (uLongf)inflated.size();
      // Skips the flag byte and the four length bytes. uncompress sets size to the count it
      // produced, which the next check uses as the end of the text.
      ASSERT_EQ(uncompress(inflated.data(), &size, body.data() + 5, (uLong)body.size() - 5), Z_OK);
      EXPECT_EQ(std::string(inflated.begin(), inflated.begin() + size), text);
      EXPECT_LT(body.size(), c.length / 4) << "a repetitive text compresses";
    }
    json_t* back = ComMessage_ReadJSON(&message);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(json_equal(back, value));
    // The read consumes the header and the whole stream, or the text with its NUL, leaving nothing
    // behind.
    EXPECT_EQ(message.body.unread, 0u);
    // The reader hands the caller a reference of its own, released separately from the value that
    // was written.
    json_decref(back);
    json_decref(value);
  }
}

TEST_F(ComMessageTest, NoValueIsWrittenAsAnEmptyObject)
{
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Request, -1), 0);
  ASSERT_EQ(ComMessage_SetJSON(&message, nullptr), 0);
  EXPECT_EQ(Written(), (std::vector<uint8_t>{'{', '}', 0}));
}

TEST_F(ComMessageTest, JSONBodiesFollowEachOtherInOneMessage)
{
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Request, -1), 0);
  json_t* big = JSONOfLength(2000);
  json_t* small = json_pack("{s:i}", "code", 0);
  // SetJSON appends to the body, and each form marks its own end: the compressed stream is
  // self-terminating and the short plain text stops at its NUL. That lets a second JSON value and
  // then a typed value follow.
  ASSERT_EQ(ComMessage_SetJSON(&message, big), 0);
  ASSERT_EQ(ComMessage_SetJSON(&message, small), 0);
  ComValue tail;
  ComValue_SetUInt8(&tail, 7);
  ASSERT_EQ(ComMessage_WriteValue(&message, &tail), 0);

  json_t* first = ComMessage_ReadJSON(&message);
  json_t* second = ComMessage_ReadJSON(&message);
  ComValue out;
  ASSERT_EQ(ComMessage_ReadValue(&message, &out), 0);
  // Checking all three in order shows that each read stopped exactly where the next item begins;
  // one byte too many or too few would spoil the later ones.
  EXPECT_TRUE(json_equal(first, big));
  EXPECT_TRUE(json_equal(second, small));
  EXPECT_EQ(out.value.u8, 7);
  json_decref(first);
  json_decref(second);
  json_decref(big);
  json_decref(small);
}

TEST_F(ComMessageTest, JSONThatDoesNotFitLeavesTheBodyAsItWas)
{
  // With one byte already in the body, 100 characters and the NUL need 102 bytes of the 100
  // available. The 5000-character case is compressed, and after the 5 header bytes only 14 of its
  // 20 remain for the stream.
  struct
  {
    size_t length;
    int32_t capacity;
  } cases[] = {{100, 100}, {5000, 20}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.length);
    ComMessage_Dispose(&message);
    ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Request, c.capacity), 0);
    Buffer_AddUInt8(&message.body, 0x11);
    json_t* value = JSONOfLength(c.length);
    EXPECT_EQ(ComMessage_SetJSON(&message, value), -2);
    EXPECT_EQ(Written(), std::vector<uint8_t>{0x11});
    // The content kind changes only once the body is written, so a failed write does not leave a
    // message that claims to hold JSON.
    EXPECT_EQ(message.content, ComMessage_Content_RAW);
    json_decref(value);
  }
}

TEST_F(ComMessageTest, ReadingNeedsJSONContent)
{
  for (ComMessage_Content content : {ComMessage_Content_RAW, ComMessage_Content_STRING})
  {
    Load({'{', '}', 0});
    // Overrides the JSON kind set by Load. The bytes themselves are valid JSON, so the refusal can
    // come only from the content kind, and it must leave all 3 bytes unread.
    message.content = content;
    json_t* value = nullptr;
    EXPECT_EQ(ComMessage_ReadJSON_ex(&message, &value), -2);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(message.body.unread, 3u);
  }
  EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, "Message content is not JSON!"));
  ComMessage empty;
  ComMessage_Clear(&empty);
  EXPECT_EQ(ComMessage_ReadJSON(&empty), nullptr);
}

// A body to read, the result wanted and, for a refusal, a piece of the ERR line it logs.
struct BodyCase
{
  const char* name;
  std::vector<uint8_t> body;
  int32_t want;
  // Null for a case that succeeds, since those cases skip the log check.
  const char* line;
};

// The result codes tell the stages of a read apart: -3 to -5 for the flag and the plain text, -6
// and -7 for the announced length, -9 to -11 for inflating, and -12 for parsing the inflated text.
TEST_F(ComMessageTest, BadJSONBodiesAreRefusedAndLogged)
{
  std::string text = TextOfLength(600);
  std::vector<uint8_t> stream = Deflated(text);
  ASSERT_FALSE(stream.empty());
  // Cutting 6 bytes removes the 4-byte checksum that ends a zlib stream and the last 2 bytes of
  // compressed data, so the inflater runs out of input and reports -5.
  std::vector<uint8_t> truncated(stream.begin(), stream.end() - 6);
  std::vector<uint8_t> corrupt = stream;
  // Flipping the first byte spoils the zlib header, which the inflater rejects as a data error,
  // -3, before producing any output.
  corrupt[0] ^= 0xFF;
  std::vector<uint8_t> notJSON = Deflated(std::string(600, 'x'));
  // 20000 spaces announced as 20 in one of the cases: output must stop at the announced size
  // however much the stream still holds.
  std::vector<uint8_t> huge = Deflated(std::string(20000, ' '));

  BodyCase cases[] = {
    {"empty", {}, -3, "Failed to read JSON flag from message!"},
    {"plain without NUL", {'{', '}'}, -4, "no terminating NUL"},
    {"plain not JSON", {'{', 'x', 0}, -5, "Failed to parse JSON (uncompressed) data from message!"},
    {"no length", {0, 0, 0}, -6, "Failed to read original JSON size from message!"},
    {"length over the maximum", CompressedForm(ComMessage_JSONMaxLength + 1, stream), -7, "refused"},
    {"length the stream cannot hold", CompressedForm(4000000, stream), -7, "refused"},
    {"corrupt stream", CompressedForm(600, corrupt), -9, "Decompression failed! Code: -3"},
    {"truncated stream", CompressedForm(600, truncated), -9, "Decompression failed! Code: -5"},
    {"no stream", CompressedForm(600, {}), -9, "Decompression failed!"},
    {"inflates to more than announced", CompressedForm(599, stream), -10, "larger than the announced 599"},
    {"inflates to less than announced", CompressedForm(601, stream), -11, "601 announced"},
    {"longer lie", CompressedForm(20, huge), -10, "larger"},
    {"inflated text not JSON", CompressedForm(600, notJSON), -12, "Failed to parse JSON (compressed) data from message!"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    Load(c.body);
    // Drops lines from earlier cases, so a match below and the tag of the first line belong to
    // this read.
    FilesLoggedLines().clear();
    // A non-null marker that is never dereferenced; it proves that a failed read sets the output
    // to null instead of leaving it untouched.
    json_t* value = (json_t*)1;
    EXPECT_EQ(ComMessage_ReadJSON_ex(&message, &value), c.want);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(message.body.unread, (uint32_t)c.body.size()) << "a failed read leaves the cursor";
    EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, c.line));
    if (!FilesLoggedLines().empty())
    {
      EXPECT_EQ(FilesLoggedLines()[0].tag, "ComMessage");
    }
    // The failed read left the cursor at the start, so the short form meets the same bytes again
    // and must refuse them too.
    EXPECT_EQ(ComMessage_ReadJSON(&message), nullptr);
  }
}

// n zeros in an array: n + 1 values as the reader counts them.
std::string ArrayOf(size_t n)
{
  // Starts as all commas and then fills in the brackets and zeros: n = 2 gives 5 characters,
  // [0,0]. n must be at least 1, because for 0 both brackets would fall on the same character.
  std::string text(2 * n + 1, ',');
  text[0] = '[';
  for (size_t i = 0; i < n; i++)
    text[1 + 2 * i] = '0';
  text.back() = ']';
  return text;
}

// A JSON string whose text is length characters, quotes included.
std::string StringOfLength(size_t length)
{
  // The length must be at least 2 to hold both quotes.
  std::string text(length, 'x');
  text.front() = '"';
  text.back() = '"';
  return text;
}

std::vector<uint8_t> PlainForm(const std::string& text)
{
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

std::vector<uint8_t> CompressedOf(const std::string& text)
{
  // Announces the true length, so a refusal of this form comes from the limits and not from a
  // mismatch with the stream.
  return CompressedForm((uint32_t)text.size(), Deflated(text));
}

// A small body must not make one read inflate or parse without bound: the inflated text is held to
// what a segmented transfer carries, and the parse to a budget of characters and values and a depth.
TEST_F(ComMessageTest, OversizedOrOverfullJSONIsRefusedBeforeParsing)
{
  // 8388608 zeros give 2 * 8388608 + 1 = 16777217 characters, the number expected in the log line
  // below.
  std::string bomb = ArrayOf(8u * 1024 * 1024); // 16 MiB of text
  std::vector<uint8_t> bombForm = CompressedOf(bomb);
  // Checks the premise of the case: the stream is tiny compared with the text, so a limit on the
  // body's size alone would not stop it.
  ASSERT_LT(bombForm.size(), 64u * 1024) << "a few kilobytes on the wire";
  std::string tooLong = StringOfLength(ComMessage_JSONMaxLength + 2);
  std::string longest = StringOfLength(ComMessage_JSONParseBudget);
  std::string longer = StringOfLength(ComMessage_JSONParseBudget + 1);
  // ArrayOf(n) holds 2n + 1 characters and n + 1 values.
  const size_t most = (ComMessage_JSONParseBudget - 1 - ComMessage_JSONValueCost) / (2 + ComMessage_JSONValueCost);
  // With a cost per value, ArrayOf(n) uses 2n + 1 + (n + 1) * cost of the budget. Solving for n
  // gives most, and the integer division rounds down, so this array just fits and one more element
  // goes over.
  std::string full = ArrayOf(most);
  std::string overfull = ArrayOf(most + 1);
  // 128 opening brackets reach the allowed depth exactly; the extra pair around them below makes
  // 129 levels.
  std::string deep = std::string(ComMessage_JSONMaxDepth, '[') + std::string(ComMessage_JSONMaxDepth, ']');
  std::string deeper = "[" + deep + "]";
  // Each limit is tried at its last accepted value and one step beyond. Depth and value count
  // refuse with the same code in both forms, -14 and -15, while excess length gives -13 for plain
  // text and -7 for the announced size of a compressed one.
  BodyCase cases[] = {
    {"16 MiB inflated", bombForm, -7, "Original JSON size 16777217 refused"},
    {"plain text over the maximum", PlainForm(tooLong), -13, "exceeds the limit of 1048576"},
    {"characters at the budget, plain", PlainForm(longest), 0, nullptr},
    {"characters at the budget, compressed", CompressedOf(longest), 0, nullptr},
    // The budget is the longest text: one character more is over the length itself.
    {"one character more, plain", PlainForm(longer), -13, "exceeds the limit of 1048576"},
    {"one character more, compressed", CompressedOf(longer), -7, "Original JSON size 1048577 refused"},
    {"values at the budget, plain", PlainForm(full), 0, nullptr},
    {"values at the budget, compressed", CompressedOf(full), 0, nullptr},
    {"one value more, plain", PlainForm(overfull), -15, "values or more exceeds the parse budget of 1048576!"},
    {"one value more, compressed", CompressedOf(overfull), -15, "values or more exceeds the parse budget"},
    {"depth at the limit", PlainForm(deep), 0, nullptr},
    {"one level more", PlainForm(deeper), -14, "JSON nesting exceeds 128 levels!"},
    {"one level more, compressed", CompressedOf(deeper), -14, "nesting exceeds"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    Load(c.body);
    FilesLoggedLines().clear();
    json_t* value = nullptr;
    EXPECT_EQ(ComMessage_ReadJSON_ex(&message, &value), c.want);
    if (c.want == 0)
    {
      EXPECT_NE(value, nullptr);
      EXPECT_EQ(message.body.unread, 0u);
    }
    else
    {
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(message.body.unread, (uint32_t)c.body.size()) << "a refused read leaves the cursor";
      EXPECT_TRUE(FilesLogged(VLOG_LEVEL_ERR, c.line));
    }
    // Also reached with null after a refusal, which json_decref accepts.
    json_decref(value);
  }
}

TEST_F(ComMessageTest, BracketsAndCommasInsideStringsAreNotValues)
{
  // Counted as values, these commas alone would be over the budget.
  const size_t commas = ComMessage_JSONParseBudget / ComMessage_JSONValueCost + 1;
  // The first string starts with an escaped quote, which must not end it, and ends with an escaped
  // backslash, after which the quote does end it. A scan that misread either escape would count
  // the brackets and commas in between. The second string holds a lone brace that opens nothing.
  std::string inside = "[\"\\\"" + std::string(ComMessage_JSONMaxDepth + 1, '[') + std::string(commas, ',') +
                       "\\\\\",\"{\"]";
  Load(PlainForm(inside));
  json_t* value = nullptr;
  ASSERT_EQ(ComMessage_ReadJSON_ex(&message, &value), 0);
  ASSERT_TRUE(json_is_array(value));
  EXPECT_EQ(json_array_size(value), 2u);
  // Counts the unescaped text: the quote, 129 brackets, the commas and the backslash.
  EXPECT_EQ(json_string_length(json_array_get(value, 0)), 1u + ComMessage_JSONMaxDepth + 1 + commas + 1);
  json_decref(value);
}

TEST_F(ComMessageTest, PlainTextFromAPeerMayBeAnyLength)
{
  // 3000 characters is past the length at which the writer compresses. The reader chooses the form
  // by the first byte, not by length, so long plain text has to be accepted.
  std::string text = TextOfLength(3000);
  std::vector<uint8_t> body(text.begin(), text.end());
  body.push_back(0);
  // A byte after the NUL shows that the read stops at the terminator and leaves the rest for the
  // next one.
  body.push_back(0x55);
  Load(body);
  json_t* value = ComMessage_ReadJSON(&message);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(Dumped(value), text);
  EXPECT_EQ(message.body.unread, 1u);
  json_decref(value);
}

TEST_F(ComMessageTest, BytesAfterTheStreamStayUnread)
{
  std::string text = TextOfLength(800);
  std::vector<uint8_t> body = CompressedForm(800, Deflated(text));
  // The header gives the inflated length but not the stream's length, so the reader has to find
  // the end from the stream itself and leave this byte unread.
  body.push_back(0xAB);
  Load(body);
  json_t* value = ComMessage_ReadJSON(&message);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(Dumped(value), text);
  uint8_t rest = 0;
  ASSERT_EQ(message.body.unread, 1u);
  Buffer_ReadUInt8(&message.body, &rest);
  EXPECT_EQ(rest, 0xAB);
  json_decref(value);
}

/* ------------------------------------------------------------ callbacks */

struct CallLog
{
  // Slot numbers in the order in which the callbacks ran.
  std::vector<int> order;
  // What each slot's callback returns, zero unless a test changes it; the index is the Recorder's
  // Slot, so that must be 0 to 3.
  int32_t results[4] = {};
};

// Each Slot value produces a separate function, so callbacks that share one log can still be told
// apart in its order.
template <int Slot> int32_t Recorder(void* context, ComMessage_Event event, ComMessage*, ComMessage*, uint64_t now)
{
  CallLog* log = (CallLog*)context;
  log->order.push_back(Slot);
  return log->results[Slot];
}

TEST_F(ComMessageTest, CallbackSlotsFillInOrderAndHoldFour)
{
  CallLog logs[5];
  ASSERT_EQ(ComMessage_SetCallback(&message, Recorder<0>, &logs[0]), 0);
  ASSERT_EQ(ComMessage_SetCallback(&message, Recorder<1>, &logs[1]), 0);
  ASSERT_EQ(ComMessage_SetCallback(&message, Recorder<2>, &logs[2]), 0);
  ASSERT_EQ(ComMessage_SetCallback(&message, Recorder<3>, &logs[3]), 0);
  // A plain struct copy kept only to compare the slots after the refused fifth callback; it owns
  // nothing and is not disposed.
  ComMessage before = message;
  EXPECT_EQ(ComMessage_SetCallback(&message, Recorder<0>, &logs[4]), -1);
  EXPECT_EQ(memcmp(before.callbacks, message.callbacks, sizeof message.callbacks), 0);

  ComMessage_CallbackSlot* slot = nullptr;
  // Slots are looked up by context, not by function: 0 means found, with the slot's address handed
  // out, and 1 means that no slot has this context.
  EXPECT_EQ(ComMessage_GetCallback(&message, &logs[2], &slot), 0);
  EXPECT_EQ(slot, &message.callbacks[2]);
  EXPECT_EQ(ComMessage_GetCallback(&message, &logs[4], &slot), 1);

  EXPECT_EQ(ComMessage_RemoveCallback(&message, &logs[0]), 0);
  EXPECT_EQ(ComMessage_GetCallback(&message, &logs[0], &slot), 1);
  // The freed first slot is taken again, so a new callback goes into the lowest empty slot and not
  // after the last one in use.
  ASSERT_EQ(ComMessage_SetCallback(&message, Recorder<0>, &logs[4]), 0);
  EXPECT_EQ(message.callbacks[0].context, &logs[4]);
  EXPECT_EQ(ComMessage_SetCallback(&message, nullptr, &logs[4]), -1);
}

TEST_F(ComMessageTest, LastAddedCallbackIsAskedFirstAndCanStopTheWalk)
{
  CallLog log;
  // Written directly to leave slot 1 empty, which the walk has to skip. It goes from the highest
  // slot down, hence the order 2, 0.
  message.callbacks[0] = {&log, Recorder<0>};
  message.callbacks[2] = {&log, Recorder<2>};

  EXPECT_EQ(ComMessage_EventCallback(&message, ComMessage_Event_RESPONSE, nullptr, 5), 0);
  EXPECT_EQ(log.order, (std::vector<int>{2, 0}));

  log.order.clear();
  // A non-zero result ends the walk and becomes the return value, so slot 0 is not asked. Zero
  // passes the event on, as the -7 from slot 0 shows further down.
  log.results[2] = 3;
  EXPECT_EQ(ComMessage_EventCallback(&message, ComMessage_Event_RESPONSE, nullptr, 5), 3);
  EXPECT_EQ(log.order, (std::vector<int>{2}));

  log.order.clear();
  log.results[2] = 0;
  log.results[0] = -7;
  EXPECT_EQ(ComMessage_EventCallback(&message, ComMessage_Event_TIMEOUT, nullptr, 5), -7);
  EXPECT_EQ(log.order, (std::vector<int>{2, 0}));

  ComMessage none;
  ComMessage_Clear(&none);
  EXPECT_EQ(ComMessage_EventCallback(&none, ComMessage_Event_DONE, nullptr, 5), 0);
}

TEST_F(ComMessageTest, CallbackMayRemoveItselfDuringTheWalk)
{
  struct Self
  {
    int calls = 0;
  } self;
  // Removal by context empties both slots registered below while the walk is still running, so the
  // walk must look at each slot afresh when it gets there.
  auto callback = [](void* context, ComMessage_Event, ComMessage* m, ComMessage*, uint64_t) -> int32_t {
    ((Self*)context)->calls++;
    ComMessage_RemoveCallback(m, context);
    return 0;
  };
  ASSERT_EQ(ComMessage_SetCallback(&message, callback, &self), 0);
  ASSERT_EQ(ComMessage_SetCallback(&message, callback, &self), 0);
  EXPECT_EQ(ComMessage_EventCallback(&message, ComMessage_Event_REMOVED, nullptr, 0), 0);
  EXPECT_EQ(self.calls, 1) << "the other slot of the same context was emptied before its turn";
}

/* ------------------------------------------------------------ diagnostics */

TEST_F(ComMessageTest, HeaderCRCRunsOverTheTextForms)
{
  ComValue_SetUInt8(&message.id, 1);
  ComValue_SetString(&message.function, "Core", 0);
  ComMessage_SetMethodString(&message, "Read");
  message.retry = 2;
  // Reference from zlib's own CRC-32, which is the same reflected polynomial.
  std::string texts[] = {ComValue_ToString(&message.id),       ComValue_ToString(&message.src),
                         ComValue_ToString(&message.dst),      ComValue_ToString(&message.network),
                         ComValue_ToString(&message.function), ComValue_ToString(&message.channel),
                         ComValue_ToString(&message.method)};
  EXPECT_EQ(texts[0], "UI8(1)");
  // zlib inverts the value it is given and the one it returns. Passing the inverted 2 therefore
  // starts the register at the retry count itself, and the inversions between chained calls cancel
  // out.
  uLong want = ~(uint32_t)2;
  for (const std::string& t : texts)
    want = ::crc32(want, (const Bytef*)t.c_str(), (uInt)t.size() + 1);
  EXPECT_EQ(ComMessage_GetHeaderCRC(&message), (uint32_t)want);
  uint32_t first = ComMessage_GetHeaderCRC(&message);
  // The retry count is the starting value, so it alone changes the result while every text stays
  // the same.
  message.retry = 3;
  EXPECT_NE(ComMessage_GetHeaderCRC(&message), first);
}

TEST_F(ComMessageTest, PrintShowsTheFieldsAndSurvivesBadNumbers)
{
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_Request, -1), 0);
  message.proto = ComMessage_ProtoType_WCOM;
  message.content = ComMessage_Content_JSON;
  message.highSpeed = 1;
  message.hops = 2;
  ComMessage_SetMethodString(&message, "Discover");
  message.cryptography.AES_Decrypted = 1;
  Buffer_AddUInt8(&message.body, 0xAA);
  Buffer_AddUInt8(&message.body, 0xBB);
  uint8_t skip;
  // Reading one of the two bytes makes the counts differ: BODY shows the 1 unread byte and RAW
  // shows all 2.
  Buffer_ReadUInt8(&message.body, &skip);

  testing::internal::CaptureStdout();
  ComMessage_Print("Title", &message);
  std::string out = testing::internal::GetCapturedStdout();
  for (const char* part :
       {"\r\n-----------Title-------------", "type(8): Request", "state(0): INIT", "proto(1): WCOM", "content(2): JSON",
        "highSpeed: True", "hops: 2", "method: STRING(Discover)", "id: NONE()", "cryptography.AES_Decrypted: True",
        "cryptography.RSA_Signed: False", "BODY(1b): ", "\r\nRAW(2b): ", "\r\n-------------------------------"})
    EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;

  // Numbers outside the enumerations must not be used to index the name tables; a type of 200
  // prints as UNKNOWN. The null title has to be accepted too.
  message.type = (ComMessage_Type)200;
  message.state = (ComMessage_State)-1;
  testing::internal::CaptureStdout();
  ComMessage_Print(nullptr, &message);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("type(200): UNKNOWN"), std::string::npos) << out;
  EXPECT_EQ(std::string(ComMessage_Event_ToString(ComMessage_Event_DECRYPTION_ERROR)), "DECRYPTION_ERROR");
  EXPECT_EQ(std::string(ComMessage_Type_PRI[ComMessage_Type_ConfirmSegmentResponse]), "ConfirmSegmentResponse");
}

} // namespace
