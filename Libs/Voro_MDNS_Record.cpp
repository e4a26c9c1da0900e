/*
 * Builds and reads DNS messages in buffers that the caller owns. A message is built by a Begin
 * call, then questions, answers and additional records in that order, since the header holds only
 * counts, and DNS_Builder_Finish, which writes those counts. Record appends share one path that
 * writes the record, patches its data length and rolls everything back on failure. Reading runs
 * one cursor forward from DNS_Query_Begin over questions and then records, with every length
 * checked against the message first. TXT data is handed out as a pointer into the message, so the
 * message must outlive the record.
 */
#include "Libs/Voro_MDNS_Record.h"

#include "Libs/memory.h"

#include <cstring>

namespace
{

constexpr uint32_t s_HeaderSize = 12;
constexpr uint32_t s_MaxNameText = DNS_NameSize - 1;
// The top two bits of a length byte mark a pointer, which leaves six bits for the length of a
// label.
constexpr uint32_t s_MaxLabel = 63;
// A pointer carries a 14-bit offset, so suffixes written later than this cannot be pointed at.
constexpr uint32_t s_MaxPointerOffset = 0x4000;
// Pointers followed within one name; the 17th fails the name, which is what ends a loop of
// pointers.
constexpr int32_t s_MaxPointers = 16;

// Unlike tolower this ignores the locale and takes negative chars, so UTF-8 bytes pass through
// unchanged.
char _DNS_AsciiLower(char c)
{
  return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// DNS compares names ASCII-case-insensitively (RFC 4343); other bytes must match exactly.
bool _DNS_EqualNoCase(const char* a, const char* b, size_t n)
{
  for (size_t i = 0; i < n; i++)
    if (_DNS_AsciiLower(a[i]) != _DNS_AsciiLower(b[i]))
      return false;
  return true;
}

// Equal lengths are required first, so the comparison never reads past the shorter string.
bool _DNS_StringEqualNoCase(const char* a, const char* b)
{
  size_t la = strlen(a);
  return la == strlen(b) && _DNS_EqualNoCase(a, b, la);
}

} // namespace

/* Builder internals. */

static int32_t _DNS_PutBytes(DNS_Builder* builder, const void* bytes, uint32_t n)
{
  if (builder->overflow)
    return -2;
  // length never exceeds capacity, so the subtraction cannot wrap, while length + n could. With
  // capacity 512 and length 510, four bytes fail because only two are left.
  if (n > builder->capacity - builder->length)
  {
    // The flag sticks: _DNS_Restore takes bytes back but leaves it set, so later appends and
    // DNS_Builder_Finish return -2 until a new Begin call.
    builder->overflow = 1;
    return -2;
  }
  if (n > 0)
    memcpy(builder->buffer + builder->length, bytes, n);
  builder->length += n;
  return 0;
}

static int32_t _DNS_PutU8(DNS_Builder* builder, uint8_t value)
{
  return _DNS_PutBytes(builder, &value, 1);
}

static int32_t _DNS_PutU16(DNS_Builder* builder, uint16_t value)
{
  uint8_t bytes[2];
  Memory_UInt16ToBuffer(&value, bytes);
  return _DNS_PutBytes(builder, bytes, 2);
}

static int32_t _DNS_PutU32(DNS_Builder* builder, uint32_t value)
{
  uint8_t bytes[4];
  Memory_UInt32ToBuffer(&value, bytes);
  return _DNS_PutBytes(builder, bytes, 4);
}

static int32_t _DNS_Begin(DNS_Builder* builder, uint8_t* buffer, uint32_t capacity, uint16_t id, uint16_t flags)
{
  if (builder == nullptr || buffer == nullptr || capacity < s_HeaderSize)
    return -1;
  builder->buffer = buffer;
  builder->capacity = capacity;
  builder->length = 0;
  builder->nameCount = 0;
  builder->questionCount = 0;
  builder->answerCount = 0;
  builder->additionalCount = 0;
  builder->overflow = 0;
  // The four counts stay zero here and are filled in by DNS_Builder_Finish. The first name
  // therefore starts at offset 12.
  uint8_t header[s_HeaderSize] = {};
  Memory_UInt16ToBuffer(&id, header);
  Memory_UInt16ToBuffer(&flags, header + 2);
  return _DNS_PutBytes(builder, header, s_HeaderSize);
}

// Checks the whole name before any byte is written, so a bad name never leaves half a record behind.
// The length without a trailing dot, or a negative result.
static int32_t _DNS_ValidateName(const char* name, uint32_t* textLength)
{
  // "a.b" and "a.b." both give length 3. An empty string passes with length 0 and is written as
  // the root name, a single zero byte.
  size_t length = strlen(name);
  if (length > 0 && name[length - 1] == '.')
    length--;
  if (length > s_MaxNameText)
    return -5;
  size_t start = 0;
  while (start < length)
  {
    size_t end = start;
    while (end < length && name[end] != '.')
      end++;
    // Catches a leading dot and doubled dots: in "a..b" the second label starts and ends at 2.
    if (end == start)
      return -4;
    if (end - start > s_MaxLabel)
      return -3;
    start = end + 1;
    // One trailing dot was cut above; a second one closes an empty label.
    if (end < length && start == length)
      return -4;
  }
  // A lone "." is the root written as an empty label.
  if (length == 0 && name[0] == '.')
    return -4;
  *textLength = (uint32_t)length;
  return 0;
}

static int32_t _DNS_WriteName(DNS_Builder* builder, const char* name)
{
  uint32_t length = 0;
  int32_t rc = _DNS_ValidateName(name, &length);
  if (rc < 0)
    return rc;
  // A copy without the trailing dot, so that each suffix is a terminated string that compares
  // equal however the caller wrote the name.
  char text[DNS_NameSize];
  memcpy(text, name, length);
  text[length] = '\0';

  uint32_t start = 0;
  while (start < length)
  {
    const char* suffix = text + start;
    // Looks for the rest of the name among suffixes already in the message. With
    // "_http._tcp.local" at offset 12, "lamp._http._tcp.local" becomes the label "lamp" and the
    // pointer 0xC00C. A pointer ends the name, so no zero byte follows it.
    for (int32_t i = 0; i < builder->nameCount; i++)
    {
      if (_DNS_StringEqualNoCase(builder->names[i], suffix))
        return _DNS_PutU16(builder, (uint16_t)(0xC000 | builder->offsets[i]));
    }
    // Remembered before the label is written, because the current length is the offset of its
    // length byte. When the table is full or the offset too large the name is still written, only
    // without being available for later pointers.
    if (builder->length < s_MaxPointerOffset && builder->nameCount < DNS_Builder_MaxNames)
    {
      memcpy(builder->names[builder->nameCount], suffix, length - start + 1);
      builder->offsets[builder->nameCount] = (uint16_t)builder->length;
      builder->nameCount++;
    }
    uint32_t end = start;
    while (end < length && text[end] != '.')
      end++;
    rc = _DNS_PutU8(builder, (uint8_t)(end - start));
    if (rc == 0)
      rc = _DNS_PutBytes(builder, suffix, end - start);
    if (rc < 0)
      return rc;
    start = end + 1;
  }
  // Reached only when no suffix matched, or for the root name; the zero byte closes the name.
  return _DNS_PutU8(builder, 0);
}

static int32_t _DNS_RRHead(DNS_Builder* builder, const char* name, uint16_t type, uint16_t dnsClass, uint32_t ttl)
{
  int32_t rc = _DNS_WriteName(builder, name);
  if (rc == 0)
    rc = _DNS_PutU16(builder, type);
  if (rc == 0)
    rc = _DNS_PutU16(builder, dnsClass);
  if (rc == 0)
    rc = _DNS_PutU32(builder, ttl);
  return rc;
}

// The data length is known only after writing, since names inside the data may shrink to pointers.
// The two placeholder bytes are not part of it: placeholder 40 and length 46 give 4, as for an A
// record.
static int32_t _DNS_PatchRDLength(DNS_Builder* builder, uint32_t placeholder)
{
  if (builder->overflow)
    return -2;
  uint32_t rdlength = builder->length - placeholder - 2;
  if (rdlength > 0xFFFF)
    return -5;
  uint16_t value = (uint16_t)rdlength;
  Memory_UInt16ToBuffer(&value, builder->buffer + placeholder);
  return 0;
}

// Runs as the last step of an append, so a failed record is never counted and _DNS_Restore has no
// counts to undo.
static int32_t _DNS_BumpCount(DNS_Builder* builder, uint8_t additional)
{
  uint16_t* count = additional ? &builder->additionalCount : &builder->answerCount;
  if (*count == 0xFFFF)
    return -5;
  (*count)++;
  return 0;
}

static int32_t _DNS_CheckBuilder(const DNS_Builder* builder)
{
  if (builder == nullptr || builder->buffer == nullptr)
    return -1;
  if (builder->overflow)
    return -2;
  return 0;
}

// A failed write takes back what it wrote, with any suffix it remembered, so the message stays whole.
struct _DNS_Mark
{
  uint32_t length;
  // Suffixes remembered by the failed write must go too, or later names would point at offsets
  // that hold other bytes by then.
  int32_t nameCount;
};

static _DNS_Mark _DNS_Save(const DNS_Builder* builder)
{
  return {builder->length, builder->nameCount};
}

static int32_t _DNS_Restore(DNS_Builder* builder, const _DNS_Mark& mark, int32_t rc)
{
  if (rc < 0)
  {
    builder->length = mark.length;
    builder->nameCount = mark.nameCount;
  }
  return rc;
}

// Writes only the data of a record and returns 0 or a negative result. The context is borrowed for
// the call; the append functions keep theirs on the stack.
typedef int32_t (*_DNS_DataWriter)(DNS_Builder* builder, const void* context);

// Head, data-length placeholder, data, patched length and count, undone as a whole on failure.
static int32_t _DNS_AppendRecord(DNS_Builder* builder, const char* name, uint16_t type, uint16_t dnsClass, uint32_t ttl,
                             uint8_t additional, _DNS_DataWriter writer, const void* context)
{
  _DNS_Mark mark = _DNS_Save(builder);
  int32_t rc = _DNS_RRHead(builder, name, type, dnsClass, ttl);
  uint32_t placeholder = builder->length;
  if (rc == 0)
    rc = _DNS_PutU16(builder, 0);
  if (rc == 0)
    rc = writer(builder, context);
  if (rc == 0)
    rc = _DNS_PatchRDLength(builder, placeholder);
  if (rc == 0)
    rc = _DNS_BumpCount(builder, additional);
  return _DNS_Restore(builder, mark, rc);
}

/* Builder. */

int32_t DNS_Builder_BeginQuery(DNS_Builder* builder, uint8_t* buffer, uint32_t capacity, uint16_t id)
{
  return _DNS_Begin(builder, buffer, capacity, id, 0);
}

int32_t DNS_Builder_BeginResponse(DNS_Builder* builder, uint8_t* buffer, uint32_t capacity, uint16_t id)
{
  // Sets the response and authoritative-answer bits, as mDNS answers carry them.
  return _DNS_Begin(builder, buffer, capacity, id, 0x8400);
}

// Writes a bare name that belongs to no question or record, so no count changes.
int32_t DNS_Builder_WriteName(DNS_Builder* builder, const char* name)
{
  int32_t rc = _DNS_CheckBuilder(builder);
  if (rc < 0)
    return rc;
  if (name == nullptr)
    return -1;
  _DNS_Mark mark = _DNS_Save(builder);
  return _DNS_Restore(builder, mark, _DNS_WriteName(builder, name));
}

int32_t DNS_AppendQuestion(DNS_Builder* builder, const char* name, uint16_t type, uint16_t dnsClass,
                           uint8_t unicastResponse)
{
  int32_t rc = _DNS_CheckBuilder(builder);
  if (rc < 0)
    return rc;
  if (name == nullptr)
    return -1;
  if (builder->questionCount == 0xFFFF)
    return -5;
  _DNS_Mark mark = _DNS_Save(builder);
  rc = _DNS_WriteName(builder, name);
  if (rc == 0)
    rc = _DNS_PutU16(builder, type);
  // In a question the top bit of the class asks for a unicast reply: class 1 becomes 0x8001.
  if (rc == 0)
    rc = _DNS_PutU16(builder, unicastResponse ? (uint16_t)(dnsClass | 0x8000) : dnsClass);
  // Counted only once all parts are in, so the rollback below never has to lower the count.
  if (rc == 0)
    builder->questionCount++;
  return _DNS_Restore(builder, mark, rc);
}

static int32_t _DNS_WriteNameData(DNS_Builder* builder, const void* context)
{
  return _DNS_WriteName(builder, (const char*)context);
}

int32_t DNS_AppendPTR(DNS_Builder* builder, const char* name, const char* target, uint32_t ttl, uint8_t additional)
{
  int32_t rc = _DNS_CheckBuilder(builder);
  if (rc < 0)
    return rc;
  if (name == nullptr || target == nullptr)
    return -1;
  // The class goes out without the cache-flush bit: many hosts answer for the same service name,
  // and the bit would make listeners drop the others' PTR records.
  return _DNS_AppendRecord(builder, name, DNS_Type_PTR, DNS_Class_IN, ttl, additional, _DNS_WriteNameData, target);
}

namespace
{
struct _DNS_SRVContext
{
  uint16_t priority;
  uint16_t weight;
  uint16_t port;
  const char* target;
};
} // namespace

static int32_t _DNS_WriteSRVData(DNS_Builder* builder, const void* context)
{
  const _DNS_SRVContext* srv = (const _DNS_SRVContext*)context;
  int32_t rc = _DNS_PutU16(builder, srv->priority);
  if (rc == 0)
    rc = _DNS_PutU16(builder, srv->weight);
  if (rc == 0)
    rc = _DNS_PutU16(builder, srv->port);
  // The target may be compressed: when it is already in the message the data takes 8 bytes, 6
  // fixed and a 2-byte pointer.
  if (rc == 0)
    rc = _DNS_WriteName(builder, srv->target);
  return rc;
}

int32_t DNS_AppendSRV(DNS_Builder* builder, const char* name, uint16_t priority, uint16_t weight, uint16_t port,
                      const char* target, uint32_t ttl, uint8_t additional)
{
  int32_t rc = _DNS_CheckBuilder(builder);
  if (rc < 0)
    return rc;
  if (name == nullptr || target == nullptr)
    return -1;
  _DNS_SRVContext srv = {priority, weight, port, target};
  // The top class bit is cache-flush: this host alone owns the name, so listeners replace what
  // they held for it.
  return _DNS_AppendRecord(builder, name, DNS_Type_SRV, 0x8000 | DNS_Class_IN, ttl, additional, _DNS_WriteSRVData, &srv);
}

namespace
{
struct _DNS_TXTContext
{
  const char* const* texts;
  int32_t count;
};
} // namespace

static int32_t _DNS_WriteTXTData(DNS_Builder* builder, const void* context)
{
  const _DNS_TXTContext* txt = (const _DNS_TXTContext*)context;
  // A TXT record must hold at least one string, so no texts become a single empty one, a lone zero
  // byte.
  if (txt->count == 0)
    return _DNS_PutU8(builder, 0);
  for (int32_t i = 0; i < txt->count; i++)
  {
    size_t length = strlen(txt->texts[i]);
    // The cast loses nothing because DNS_AppendTXT has refused texts over 255 bytes. "a=1" and "b"
    // take 6 bytes: 3, the three characters, 1, and the last one.
    int32_t rc = _DNS_PutU8(builder, (uint8_t)length);
    if (rc == 0)
      rc = _DNS_PutBytes(builder, txt->texts[i], (uint32_t)length);
    if (rc < 0)
      return rc;
  }
  return 0;
}

int32_t DNS_AppendTXT(DNS_Builder* builder, const char* name, const char* const* texts, int32_t count, uint32_t ttl,
                      uint8_t additional)
{
  int32_t rc = _DNS_CheckBuilder(builder);
  if (rc < 0)
    return rc;
  if (name == nullptr || count < 0 || (count > 0 && texts == nullptr))
    return -1;
  // Every text is checked before the first byte is written, so a bad one costs no rollback.
  for (int32_t i = 0; i < count; i++)
  {
    if (texts[i] == nullptr)
      return -1;
    if (strlen(texts[i]) > 255)
      return -5;
  }
  _DNS_TXTContext txt = {texts, count};
  return _DNS_AppendRecord(builder, name, DNS_Type_TXT, 0x8000 | DNS_Class_IN, ttl, additional, _DNS_WriteTXTData, &txt);
}

namespace
{
struct _DNS_BytesContext
{
  const uint8_t* bytes;
  uint32_t length;
};
} // namespace

static int32_t _DNS_WriteBytesData(DNS_Builder* builder, const void* context)
{
  const _DNS_BytesContext* bytes = (const _DNS_BytesContext*)context;
  return _DNS_PutBytes(builder, bytes->bytes, bytes->length);
}

int32_t DNS_AppendA(DNS_Builder* builder, const char* name, const uint8_t address[4], uint32_t ttl, uint8_t additional)
{
  int32_t rc = _DNS_CheckBuilder(builder);
  if (rc < 0)
    return rc;
  if (name == nullptr || address == nullptr)
    return -1;
  // The four bytes are copied as they stand, so the caller must pass them in network order.
  _DNS_BytesContext bytes = {address, 4};
  return _DNS_AppendRecord(builder, name, DNS_Type_A, 0x8000 | DNS_Class_IN, ttl, additional, _DNS_WriteBytesData, &bytes);
}

int32_t DNS_AppendAAAA(DNS_Builder* builder, const char* name, const uint8_t address[16], uint32_t ttl,
                       uint8_t additional)
{
  int32_t rc = _DNS_CheckBuilder(builder);
  if (rc < 0)
    return rc;
  if (name == nullptr || address == nullptr)
    return -1;
  _DNS_BytesContext bytes = {address, 16};
  return _DNS_AppendRecord(builder, name, DNS_Type_AAAA, 0x8000 | DNS_Class_IN, ttl, additional, _DNS_WriteBytesData, &bytes);
}

namespace
{
struct _DNS_NSECContext
{
  const char* name;
  const uint8_t* bitmap; // window 0: block number, length, bits
  uint32_t bitmapLength;
};
} // namespace

static int32_t _DNS_WriteNSECData(DNS_Builder* builder, const void* context)
{
  const _DNS_NSECContext* nsec = (const _DNS_NSECContext*)context;
  int32_t rc = _DNS_WriteName(builder, nsec->name);
  if (rc == 0)
    rc = _DNS_PutBytes(builder, nsec->bitmap, nsec->bitmapLength);
  return rc;
}

int32_t DNS_AppendNSEC(DNS_Builder* builder, const char* name, const uint16_t* types, int32_t count, uint32_t ttl,
                       uint8_t additional)
{
  int32_t rc = _DNS_CheckBuilder(builder);
  if (rc < 0)
    return rc;
  if (name == nullptr || count < 0 || (count > 0 && types == nullptr))
    return -1;
  // Room for the block number, which stays 0, the length byte and 32 bytes with one bit for each
  // type from 0 to 255.
  uint8_t bitmap[2 + 32] = {};
  uint32_t highest = 0;
  for (int32_t i = 0; i < count; i++)
  {
    // Higher types belong to further blocks, which this bitmap does not hold.
    if (types[i] > 255)
      return -5;
    // Bits count from the top of each byte. Types 1 and 28 set 0x40 in byte 0 and 0x08 in byte 3.
    bitmap[2 + types[i] / 8] |= (uint8_t)(0x80 >> (types[i] % 8));
    if (types[i] > highest)
      highest = types[i];
  }
  uint32_t bitmapLength = 0;
  if (count > 0)
  {
    // Ends the bitmap at the byte of the highest type: for types 1 and 28 that is 4 bytes, 6 with
    // the two in front. With no types the data is the name alone.
    bitmap[1] = (uint8_t)(highest / 8 + 1);
    bitmapLength = 2 + bitmap[1];
  }
  _DNS_NSECContext nsec = {name, bitmap, bitmapLength};
  return _DNS_AppendRecord(builder, name, DNS_Type_NSEC, 0x8000 | DNS_Class_IN, ttl, additional, _DNS_WriteNSECData, &nsec);
}

int32_t DNS_Builder_Finish(DNS_Builder* builder)
{
  if (builder == nullptr || builder->buffer == nullptr)
    return -1;
  if (builder->overflow)
    return -2;
  // No append call writes to the authority section, so its count is zero.
  uint16_t ns = 0;
  Memory_UInt16ToBuffer(&builder->questionCount, builder->buffer + 4);
  Memory_UInt16ToBuffer(&builder->answerCount, builder->buffer + 6);
  Memory_UInt16ToBuffer(&ns, builder->buffer + 8);
  Memory_UInt16ToBuffer(&builder->additionalCount, builder->buffer + 10);
  return (int32_t)builder->length;
}

/* Reader. */

static int32_t _DNS_ParseName(const uint8_t* message, uint32_t length, uint32_t position, char* output,
                          uint32_t outputSize)
{
  // One byte is kept for the NUL: an output of 10 bytes takes 9 characters. A size of 0 would wrap
  // here, which is why DNS_ParseName refuses it first.
  uint32_t limit = outputSize - 1 < s_MaxNameText ? outputSize - 1 : s_MaxNameText;
  uint32_t at = position;
  uint32_t textLength = 0;
  int32_t consumed = -1;
  int32_t pointers = 0;
  // Labels only move forward and pointers are counted, so this ends on any input.
  for (;;)
  {
    if (at >= length)
      return -4;
    uint8_t c = message[at];
    if ((c & 0xC0) == 0xC0)
    {
      if (at + 1 >= length || ++pointers > s_MaxPointers)
        return -4;
      uint32_t target = ((uint32_t)(c & 0x3F) << 8) | message[at + 1];
      if (target >= length)
        return -4;
      // Only the first pointer fixes the result, since what follows lies elsewhere in the message.
      // A name at 40 with the label "lamp" and a pointer at 45 occupies 45 + 2 - 40 = 7 bytes.
      if (consumed < 0)
        consumed = (int32_t)(at + 2 - position);
      at = target;
      continue;
    }
    // Length bytes from 64 to 191 are neither a label nor a pointer.
    if (c > s_MaxLabel)
      return -4;
    if (c == 0)
    {
      output[textLength] = '\0';
      return consumed < 0 ? (int32_t)(at + 1 - position) : consumed;
    }
    // at is below length here, so the subtraction cannot wrap.
    if (c > length - at - 1)
      return -4;
    // Counts the joining dot from the second label on, so the text and its NUL fit whenever this
    // passes.
    uint32_t needed = textLength + (textLength > 0 ? 1 : 0) + c;
    if (needed > limit)
      return -4;
    if (textLength > 0)
      output[textLength++] = '.';
    memcpy(output + textLength, message + at + 1, c);
    textLength += c;
    at += 1 + (uint32_t)c;
  }
}

int32_t DNS_ParseName(const uint8_t* message, uint32_t length, uint32_t position, char* output, uint32_t outputSize)
{
  if (message == nullptr || output == nullptr)
    return -1;
  if (outputSize == 0)
    return -4;
  int32_t rc = _DNS_ParseName(message, length, position, output, outputSize);
  // A failed parse may leave labels without a NUL in output; emptying it keeps the caller from
  // reading them as a string.
  if (rc < 0)
    output[0] = '\0';
  return rc;
}

int32_t DNS_Query_Begin(DNS_Reader* reader, const uint8_t* message, uint32_t length)
{
  if (reader == nullptr || message == nullptr)
    return -1;
  // Cleared before the length test, so after a short message the reader holds no message and the
  // Next calls return -1.
  memset(reader, 0, sizeof(*reader));
  if (length < s_HeaderSize)
    return -4;
  reader->message = message;
  reader->length = length;
  Memory_ParseUInt16(message, &reader->id);
  Memory_ParseUInt16(message + 4, &reader->qd);
  Memory_ParseUInt16(message + 6, &reader->an);
  Memory_ParseUInt16(message + 8, &reader->ns);
  Memory_ParseUInt16(message + 10, &reader->ar);
  reader->position = s_HeaderSize;
  return 0;
}

// Name and the 4 bytes of type and class; the name is left in output.
static int32_t _DNS_ReadQuestion(DNS_Reader* reader, char* output, uint16_t* type, uint16_t* dnsClass)
{
  int32_t n = DNS_ParseName(reader->message, reader->length, reader->position, output, DNS_NameSize);
  if (n < 0)
    return -4;
  // Summed in 64 bits so that a position near the 32-bit limit cannot wrap past the check.
  uint64_t end = (uint64_t)reader->position + (uint32_t)n + 4;
  if (end > reader->length)
    return -4;
  const uint8_t* fixed = reader->message + reader->position + n;
  Memory_ParseUInt16(fixed, type);
  Memory_ParseUInt16(fixed + 2, dnsClass);
  // The position moves only after success; a call repeated after a malformed question fails at the
  // same place.
  reader->position = (uint32_t)end;
  reader->questionsRead++;
  return 1;
}

int32_t DNS_Query_NextQuestion(DNS_Reader* reader, DNS_Question* question)
{
  if (reader == nullptr || question == nullptr || reader->message == nullptr)
    return -1;
  memset(question, 0, sizeof(*question));
  // DNS_Reader_NextRecord skips the questions that are left, so they have to be read before the
  // first record.
  if (reader->questionsSkipped || reader->questionsRead >= reader->qd)
    return 0;
  uint16_t dnsClass = 0;
  int32_t rc = _DNS_ReadQuestion(reader, question->name, &question->type, &dnsClass);
  if (rc < 0)
    return rc;
  question->dnsClass = dnsClass & 0x7FFF;
  question->unicastResponse = (uint8_t)(dnsClass >> 15);
  return 1;
}

// A name inside the data must end within the data, or its bytes would be read from the next record.
static int32_t _DNS_ParseDataName(const DNS_Reader* reader, uint32_t offset, uint32_t available, char* output)
{
  int32_t n = DNS_ParseName(reader->message, reader->length, offset, output, DNS_NameSize);
  // Compares the bytes the name occupies, not where it points: a pointer counts as 2 even when its
  // target lies outside the data, as compression allows.
  if (n < 0 || (uint32_t)n > available)
    return -4;
  return 0;
}

int32_t DNS_Reader_NextRecord(DNS_Reader* reader, DNS_Record* record)
{
  if (reader == nullptr || record == nullptr || reader->message == nullptr)
    return -1;
  memset(record, 0, sizeof(*record));
  // The first call steps over unread questions, using the record's name as scratch space, because
  // records start only after the last question.
  if (!reader->questionsSkipped)
  {
    while (reader->questionsRead < reader->qd)
    {
      uint16_t type = 0;
      uint16_t dnsClass = 0;
      if (_DNS_ReadQuestion(reader, record->name, &type, &dnsClass) < 0)
      {
        record->name[0] = '\0';
        return -4;
      }
    }
    record->name[0] = '\0';
    reader->questionsSkipped = 1;
  }
  // The three sections are read as one run, so a caller cannot tell an answer from an additional
  // record.
  uint32_t total = (uint32_t)reader->an + reader->ns + reader->ar;
  // The counts can add up to 196605, but reading stops after 65535 records.
  if (reader->recordsRead >= total || reader->recordsRead == 0xFFFF)
    return 0;

  int32_t n = DNS_ParseName(reader->message, reader->length, reader->position, record->name, DNS_NameSize);
  if (n < 0)
    return -4;
  // The 10 bytes after the name are type 2, class 2, TTL 4 and data length 2; all must be present
  // before they are read.
  uint64_t dataStart = (uint64_t)reader->position + (uint32_t)n + 10;
  if (dataStart > reader->length)
    return -4;
  const uint8_t* fixed = reader->message + reader->position + n;
  uint16_t dnsClass = 0;
  uint16_t rdlength = 0;
  Memory_ParseUInt16(fixed, &record->type);
  Memory_ParseUInt16(fixed + 2, &dnsClass);
  Memory_ParseUInt32(fixed + 4, &record->ttl);
  Memory_ParseUInt16(fixed + 8, &rdlength);
  record->dnsClass = dnsClass & 0x7FFF;
  record->cacheFlush = (uint8_t)(dnsClass >> 15);
  // Checked for all types before the switch, so the cases need to look only at their own minimum
  // sizes.
  if (dataStart + rdlength > reader->length)
    return -4;
  uint32_t data = (uint32_t)dataStart;
  const uint8_t* rdata = reader->message + data;

  switch (record->type)
  {
  case DNS_Type_A:
    if (rdlength < 4)
      return -4;
    memcpy(record->data.a, rdata, 4);
    break;
  case DNS_Type_AAAA:
    if (rdlength < 16)
      return -4;
    memcpy(record->data.aaaa, rdata, 16);
    break;
  case DNS_Type_PTR:
    if (_DNS_ParseDataName(reader, data, rdlength, record->data.ptr) < 0)
      return -4;
    break;
  case DNS_Type_SRV:
    // Also keeps rdlength - 6 below from wrapping. The target has to fit in what follows the three
    // 16-bit fields.
    if (rdlength < 6)
      return -4;
    Memory_ParseUInt16(rdata, &record->data.srv.priority);
    Memory_ParseUInt16(rdata + 2, &record->data.srv.weight);
    Memory_ParseUInt16(rdata + 4, &record->data.srv.port);
    if (_DNS_ParseDataName(reader, data + 6, rdlength - 6u, record->data.srv.target) < 0)
      return -4;
    break;
  case DNS_Type_TXT:
    record->data.txt.data = rdata;
    record->data.txt.length = rdlength;
    break;
  // Other types are returned with their name, type, class and TTL and no data, so callers can pass
  // over them.
  default:
    break;
  }
  // Moves by the stated data length, not by what a case used, so extra bytes in a record do not
  // shift the next one.
  reader->position = data + rdlength;
  reader->recordsRead++;
  return 1;
}

int32_t DNS_TXT_Find(const uint8_t* data, uint32_t length, const char* key, const uint8_t** value,
                     uint32_t* valueLength)
{
  if (data == nullptr || key == nullptr || value == nullptr || valueLength == nullptr)
    return -1;
  size_t keyLength = strlen(key);
  // An empty key would match every "=value" string, which DNS-SD says to ignore.
  if (keyLength == 0)
    return -1;
  uint32_t at = 0;
  while (at < length)
  {
    uint32_t stringLength = data[at];
    // A string that runs past the end gives the same -6 as a missing key, but a match ahead of it
    // has already been returned.
    if (stringLength > length - at - 1)
      return -6;
    const char* text = (const char*)data + at + 1;
    // This matches a prefix only; the byte after it decides. For key "id", "id=7" gives the value
    // "7" while "idx=7" is passed over.
    if (stringLength >= keyLength && _DNS_EqualNoCase(text, key, keyLength))
    {
      // A key without "=" counts as present with length 0, just like "id=". The value points into
      // data and has no NUL, so the length must be used.
      if (stringLength == keyLength)
      {
        *value = (const uint8_t*)text + keyLength;
        *valueLength = 0;
        return 0;
      }
      // The string is longer than the key here, so this byte still belongs to it.
      if (text[keyLength] == '=')
      {
        *value = (const uint8_t*)text + keyLength + 1;
        *valueLength = stringLength - (uint32_t)keyLength - 1;
        return 0;
      }
    }
    // Reached only without a match, so the first string with the key wins over later duplicates.
    at += 1 + stringLength;
  }
  return -6;
}
