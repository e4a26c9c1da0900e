// DNS message records: builds queries and responses (with name compression) into a caller's buffer,
// and walks the questions and resource records of a message received from the network, for the mDNS
// browser. It keeps no socket and no state of its own, allocates nothing and writes no log lines:
// every read is bounded by the message, so bytes from any peer give a result code, never more.
#pragma once

#include <cstdint>

constexpr int32_t DNS_Builder_MaxNames = 40;
// A name of at most 255 characters and its NUL.
constexpr uint32_t DNS_NameSize = 256;

constexpr uint16_t DNS_Type_A = 1;
constexpr uint16_t DNS_Type_PTR = 12;
constexpr uint16_t DNS_Type_TXT = 16;
constexpr uint16_t DNS_Type_AAAA = 28;
constexpr uint16_t DNS_Type_SRV = 33;
constexpr uint16_t DNS_Type_NSEC = 47;
constexpr uint16_t DNS_Class_IN = 1;

struct DNS_Builder
{
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t length;
  char names[DNS_Builder_MaxNames][DNS_NameSize]; // suffixes already written, for compression
  uint16_t offsets[DNS_Builder_MaxNames];         // message offset of each remembered suffix
  int32_t nameCount;
  uint16_t questionCount;
  uint16_t answerCount;
  uint16_t additionalCount;
  uint8_t overflow; // once set, every further write fails
};

struct DNS_Reader
{
  const uint8_t* message;
  uint32_t length;
  uint32_t position;
  uint16_t id;
  uint16_t qd;
  uint16_t an;
  uint16_t ns;
  uint16_t ar;
  uint16_t questionsRead;
  uint16_t recordsRead;
  uint8_t questionsSkipped;
};

struct DNS_Question
{
  char name[DNS_NameSize];
  uint16_t type;
  uint16_t dnsClass; // low 15 bits
  uint8_t unicastResponse;
};

struct DNS_SRVData
{
  uint16_t priority;
  uint16_t weight;
  uint16_t port;
  char target[DNS_NameSize];
};

struct DNS_TXTData
{
  const uint8_t* data; // inside the message the reader walks
  uint16_t length;
};

struct DNS_Record
{
  char name[DNS_NameSize];
  uint16_t type;
  uint16_t dnsClass; // low 15 bits
  uint8_t cacheFlush;
  uint32_t ttl; // seconds
  // Which member holds the data follows from type; other types carry none.
  union
  {
    uint8_t a[4];
    uint8_t aaaa[16];
    char ptr[DNS_NameSize];
    DNS_SRVData srv;
    DNS_TXTData txt;
  } data;
};

/* Builder. 0 success; -1 missing argument or too small a buffer; -2 the output is full (sets the
   overflow flag); -3 a label over 63 characters; -4 an empty label; -5 a field too large. A write
   that fails for -1, -3, -4 or -5 leaves the message as it was before the call. */
// Header: id, flags 0, counts 0. capacity at least 12.
int32_t DNS_Builder_BeginQuery(DNS_Builder* builder, uint8_t* buffer, uint32_t capacity, uint16_t id);
// Header: id, flags 0x8400 (response, authoritative answer), counts 0.
int32_t DNS_Builder_BeginResponse(DNS_Builder* builder, uint8_t* buffer, uint32_t capacity, uint16_t id);
int32_t DNS_AppendQuestion(DNS_Builder* builder, const char* name, uint16_t type, uint16_t dnsClass,
                           uint8_t unicastResponse);
// Each record writer counts an additional record when additional is set, else an answer.
int32_t DNS_AppendPTR(DNS_Builder* builder, const char* name, const char* target, uint32_t ttl, uint8_t additional);
int32_t DNS_AppendSRV(DNS_Builder* builder, const char* name, uint16_t priority, uint16_t weight, uint16_t port,
                      const char* target, uint32_t ttl, uint8_t additional);
// Texts of at most 255 characters each; no texts give the one empty string.
int32_t DNS_AppendTXT(DNS_Builder* builder, const char* name, const char* const* texts, int32_t count, uint32_t ttl,
                      uint8_t additional);
int32_t DNS_AppendA(DNS_Builder* builder, const char* name, const uint8_t address[4], uint32_t ttl, uint8_t additional);
int32_t DNS_AppendAAAA(DNS_Builder* builder, const char* name, const uint8_t address[16], uint32_t ttl,
                       uint8_t additional);
// Next name is the record's own name; the window-0 bitmap of types (each at most 255) when any is given.
int32_t DNS_AppendNSEC(DNS_Builder* builder, const char* name, const uint16_t* types, int32_t count, uint32_t ttl,
                       uint8_t additional);
// Writes QD, AN and AR into the header and gives the message length; -1 without a builder, -2 after
// an overflow (so a truncated message is never sent).
int32_t DNS_Builder_Finish(DNS_Builder* builder);
// A name of at most 255 characters, compressed against the suffixes written before.
int32_t DNS_Builder_WriteName(DNS_Builder* builder, const char* name);

/* Reader. 1 item read; 0 none left; -1 missing argument; -4 malformed or truncated. */
// 0 when the 12-byte header was read.
int32_t DNS_Query_Begin(DNS_Reader* reader, const uint8_t* message, uint32_t length);
int32_t DNS_Query_NextQuestion(DNS_Reader* reader, DNS_Question* question);
// Skips the questions not yet read, then gives the answer, authority and additional records in turn.
int32_t DNS_Reader_NextRecord(DNS_Reader* reader, DNS_Record* record);
// Decodes the name at position into output (NUL-terminated, at most 255 characters); the bytes the
// name occupies at position, or -4 (-1 for missing arguments).
int32_t DNS_ParseName(const uint8_t* message, uint32_t length, uint32_t position, char* output, uint32_t outputSize);

// Finds key (case-insensitive) among the length-prefixed strings of TXT data: "key=value" gives the
// value, a bare "key" an empty one. 0 found; -6 not found or a string runs past the data; -1 missing
// argument.
int32_t DNS_TXT_Find(const uint8_t* data, uint32_t length, const char* key, const uint8_t** value,
                     uint32_t* valueLength);
