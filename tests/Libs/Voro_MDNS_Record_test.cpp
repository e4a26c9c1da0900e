/*
 * Builds DNS messages and decodes them again, checking both directions against bytes assembled by
 * hand in Wire, so a mistake shared by builder and reader cannot hide. Builder tests follow one
 * order: a Begin call on a caller-owned buffer, appended questions and records, then Finish, which
 * yields the total length or a negative code. Reader tests begin on a finished message and pull
 * questions and records until 0 (end) or a negative code. Across the cases, -1 stands for a bad
 * argument, -2 for a full buffer, -3 to -5 for refused names or fields or malformed input, and -6
 * for a TXT key not found.
 */
#include "Libs/Voro_MDNS_Record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Wire bytes assembled by hand, independent of the builder under test.
struct Wire
{
  // Grows by appending only, so an offset taken earlier with Here() stays valid as a compression
  // target.
  std::vector<uint8_t> b;

  // Offset at which the next byte will land. Take it before writing a name that later pointers
  // should refer to.
  size_t Here() const { return b.size(); }
  // Keeps only the low 8 bits of the value and returns the object, so that writes chain in wire
  // order.
  Wire& U8(int v)
  {
    b.push_back((uint8_t)v);
    return *this;
  }
  // DNS numbers are big-endian: 0x8400 becomes 84 00.
  Wire& U16(int v) { return U8(v >> 8).U8(v & 0xFF); }
  Wire& U32(uint32_t v) { return U16((int)(v >> 16)).U16((int)(v & 0xFFFF)); }
  Wire& Raw(const std::string& s)
  {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // One length byte followed by the text, with no check against the 63-byte label limit, so tests
  // can also use it for TXT strings. An empty string gives a single zero byte.
  Wire& Label(const std::string& s) { return U8((int)s.size()).Raw(s); }
  // The two top bits mark a pointer and the other 14 hold the offset from the message start:
  // Ptr(12) gives C0 0C. Offsets must stay below 0x4000 or they would run into the mark bits.
  Wire& Ptr(size_t offset) { return U16(0xC000 | (int)offset); }
  // Labels of a dotted name, with the closing zero byte.
  Wire& Name(const std::string& dotted)
  {
    // Each round writes the text up to the next dot. A trailing dot moves start to the end of the
    // string and stops the loop, so it adds no empty label; an empty name leaves just the zero
    // byte.
    size_t start = 0;
    while (start < dotted.size())
    {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos)
        dot = dotted.size();
      Label(dotted.substr(start, dot - start));
      start = dot + 1;
    }
    return U8(0);
  }
  // The 12-byte message head: id, flags, then the counts of questions, answers, authority records
  // and additionals. The counts are written as given, which lets tests lie about them.
  Wire& Header(int id, int flags, int qd, int an, int ns, int ar)
  {
    return U16(id).U16(flags).U16(qd).U16(an).U16(ns).U16(ar);
  }
  // Record head up to and including the data length.
  Wire& Fixed(int type, int dnsClass, uint32_t ttl, int rdlength) { return U16(type).U16(dnsClass).U32(ttl).U16(rdlength); }
};

// make_unique value-initialises the struct. The tests reuse one builder for several messages, so a
// Begin call has to reset whatever the previous message left behind.
std::unique_ptr<DNS_Builder> NewBuilder()
{
  return std::make_unique<DNS_Builder>();
}

std::string Repeat(char c, size_t n)
{
  return std::string(n, c);
}

// Four labels of 63 joined by dots: 255 characters, the longest name there is.
const std::string s_LongestName = Repeat('a', 63) + "." + Repeat('b', 63) + "." + Repeat('c', 63) + "." + Repeat('d', 63);

// Reads a big-endian number; the caller must make sure that at + 1 is still inside the message.
uint16_t U16At(const std::vector<uint8_t>& m, size_t at)
{
  return (uint16_t)(m[at] << 8 | m[at + 1]);
}

// A Shelly device's answer to a PTR query for its service, in the shape such devices send: the PTR
// answer and its SRV, TXT, A and NSEC records as additionals, every later name compressed.
Wire ShellyAnswer()
{
  Wire w;
  w.Header(0, 0x8400, 0, 1, 0, 4);
  // This is offset 12, directly after the header. The service name is written in full here, and
  // later names point back into it.
  size_t service = w.Here();
  w.Name("_shelly._tcp.local");
  // The data length is counted by hand: a 24-character label with its length byte is 25, plus 2
  // for the pointer.
  w.Fixed(12, 1, 4500, 25 + 2);
  size_t instance = w.Here();
  w.Label("shellyplus1-a8032ab12345").Ptr(service);
  // The length covers priority, weight and port (6 bytes), then the host label (25) and its
  // pointer (2). The top bit of class 0x8001 is the mDNS cache-flush mark.
  w.Ptr(instance).Fixed(33, 0x8001, 120, 6 + 25 + 2).U16(0).U16(0).U16(80);
  size_t host = w.Here();
  // "_shelly" takes 8 bytes and "_tcp" 5, so "local" begins 13 bytes into the service name.
  w.Label("ShellyPlus1-A8032AB12345").Ptr(service + 13); // "local"
  w.Ptr(instance).Fixed(16, 0x8001, 4500, 6 + 10 + 16);
  w.Label("gen=2").Label("app=Plus1").Label("ver=1.0.0-beta2");
  w.Ptr(host).Fixed(1, 0x8001, 120, 4).U8(192).U8(168).U8(1).U8(50);
  // After the next name comes window 0 with 4 bitmap bytes. Type t sets bit 0x80 >> (t % 8) in
  // byte t / 8: 0x40 in byte 0 is type 1 (A), 0x08 in byte 3 is type 28 (AAAA).
  w.Ptr(host).Fixed(47, 0x8001, 120, 2 + 6).Ptr(host).U8(0).U8(4).U8(0x40).U8(0).U8(0).U8(0x08);
  return w;
}

} // namespace

TEST(DNSBuilder, QueryForTwoServicesCompressesTheSharedSuffix)
{
  auto builder = NewBuilder();
  uint8_t buffer[1232];
  ASSERT_EQ(DNS_Builder_BeginQuery(builder.get(), buffer, sizeof(buffer), 0), 0);
  ASSERT_EQ(DNS_AppendQuestion(builder.get(), "_shelly._tcp.local", 12, 1, 0), 0);
  // The last argument asks for a unicast reply, which appears on the wire as the top bit of the
  // class, hence 0x8001 below.
  ASSERT_EQ(DNS_AppendQuestion(builder.get(), "_http._tcp.local", 12, 1, 1), 0);
  int32_t length = DNS_Builder_Finish(builder.get());

  Wire want;
  want.Header(0, 0, 2, 0, 0, 0).Name("_shelly._tcp.local").U16(12).U16(1);
  // The first name starts at 12 and its "_shelly" label takes 8 bytes, so the shared "_tcp.local"
  // sits at 20. Only "_http" is spelled out again.
  want.Label("_http").Ptr(12 + 8).U16(12).U16(0x8001);
  ASSERT_EQ(length, (int32_t)want.b.size());
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), want.b);
}

TEST(DNSBuilder, CompressionIgnoresCaseAndATrailingDot)
{
  auto builder = NewBuilder();
  uint8_t buffer[256];
  ASSERT_EQ(DNS_Builder_BeginResponse(builder.get(), buffer, sizeof(buffer), 7), 0);
  ASSERT_EQ(DNS_Builder_WriteName(builder.get(), "Printer.local."), 0);
  ASSERT_EQ(DNS_Builder_WriteName(builder.get(), "PRINTER.LOCAL"), 0);
  ASSERT_EQ(DNS_Builder_WriteName(builder.get(), "scanner.Local"), 0);

  Wire want;
  // The second name matches as a whole and shrinks to a pointer to 12. The third shares just
  // "local", at 12 + 8. The spelling first written is the one that stays in the message.
  want.Header(7, 0x8400, 0, 0, 0, 0).Name("Printer.local").Ptr(12).Label("scanner").Ptr(12 + 8);
  ASSERT_EQ(DNS_Builder_Finish(builder.get()), (int32_t)want.b.size());
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + want.b.size()), want.b);
}

TEST(DNSBuilder, SuffixesBeyondPointerRangeOrTableAreWrittenInFull)
{
  // Past offset 0x4000 a pointer cannot reach a suffix, so it must not be remembered.
  std::vector<uint8_t> big(0x5000);
  auto builder = NewBuilder();
  ASSERT_EQ(DNS_Builder_BeginResponse(builder.get(), big.data(), (uint32_t)big.size(), 0), 0);
  std::string pad = Repeat('x', 255);
  // 64 strings of 255 characters, each with a length byte, make 64 * 256 = 0x4000 bytes of data,
  // enough to push everything after them out of pointer reach.
  std::vector<const char*> texts(64, pad.c_str());
  ASSERT_EQ(DNS_AppendTXT(builder.get(), "pad", texts.data(), (int32_t)texts.size(), 10, 0), 0);
  ASSERT_GE(builder->length, 0x4000u);
  int32_t remembered = builder->nameCount;
  uint32_t before = builder->length;
  ASSERT_EQ(DNS_Builder_WriteName(builder.get(), "far.away"), 0);
  EXPECT_EQ(builder->nameCount, remembered);
  ASSERT_EQ(DNS_Builder_WriteName(builder.get(), "far.away"), 0);
  // "far.away" takes 4 + 5 + 1 = 10 bytes. Both copies are full length because the first was not
  // remembered; a pointer would have made the second 2 bytes.
  EXPECT_EQ(builder->length - before, 2u * 10u);
  // The suffix from the start still compresses.
  before = builder->length;
  ASSERT_EQ(DNS_Builder_WriteName(builder.get(), "PAD"), 0);
  EXPECT_EQ(builder->length - before, 2u);
  // "pad" was the first name after the header, so the pointer is 0xC000 | 12. It matches although
  // the case differs.
  EXPECT_EQ(U16At(big, before), 0xC00C);

  // The 41st distinct suffix finds the table full.
  uint8_t buffer[1024];
  // Beginning again on the same builder must empty the suffix table; otherwise the names below
  // would fill it too early and "n39" would not compress.
  ASSERT_EQ(DNS_Builder_BeginQuery(builder.get(), buffer, sizeof(buffer), 0), 0);
  for (int i = 0; i < DNS_Builder_MaxNames; i++)
    ASSERT_EQ(DNS_Builder_WriteName(builder.get(), ("n" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(builder->nameCount, DNS_Builder_MaxNames);
  ASSERT_EQ(DNS_Builder_WriteName(builder.get(), "n40"), 0);
  before = builder->length;
  ASSERT_EQ(DNS_Builder_WriteName(builder.get(), "n40"), 0);
  // "n40" did not fit into the table, so its second copy is written out again: 1 + 3 + 1 bytes.
  // "n39", the last one remembered, still becomes a 2-byte pointer.
  EXPECT_EQ(builder->length - before, 5u);
  before = builder->length;
  ASSERT_EQ(DNS_Builder_WriteName(builder.get(), "n39"), 0);
  EXPECT_EQ(builder->length - before, 2u);
}

TEST(DNSBuilder, BadNamesFailAndLeaveTheMessageWhole)
{
  // The cases sit on both sides of each limit: a label of 63 or 64 characters, a name of 255 or
  // 257. One trailing dot is accepted and does not count towards the length, while a second dot or
  // a lone dot leaves an empty label.
  struct
  {
    std::string name;
    int32_t want;
  } cases[] = {
      {Repeat('a', 63) + ".local", 0},
      {Repeat('a', 64) + ".local", -3},
      {"local." + Repeat('a', 64), -3},
      {"a..local", -4},
      {".local", -4},
      {"local..", -4},
      {".", -4},
      {s_LongestName, 0},
      {s_LongestName + ".", 0},
      {s_LongestName + ".e", -5},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto builder = NewBuilder();
    uint8_t buffer[1024];
    ASSERT_EQ(DNS_Builder_BeginQuery(builder.get(), buffer, sizeof(buffer), 0), 0);
    // A good question first, so that a refusal has existing content to damage. The message is now
    // 12 + 9 + 4 = 25 bytes long.
    ASSERT_EQ(DNS_AppendQuestion(builder.get(), "x.local", 1, 1, 0), 0);
    uint32_t length = builder->length;
    int32_t names = builder->nameCount;
    const uint8_t address[4] = {10, 0, 0, 1};
    EXPECT_EQ(DNS_AppendQuestion(builder.get(), c.name.c_str(), 1, 1, 0), c.want);
    // Appended between the two uses of the name under test, to show that a refused name does not
    // block later records.
    EXPECT_EQ(DNS_AppendA(builder.get(), "x.local", address, 10, 0), 0);
    EXPECT_EQ(DNS_AppendPTR(builder.get(), "x.local", c.name.c_str(), 10, 1), c.want);
    if (c.want < 0)
    {
      EXPECT_EQ(builder->questionCount, 1);
      EXPECT_EQ(builder->additionalCount, 0);
      // Suffixes taken in before the bad label was reached must be forgotten again; a later
      // pointer to them would lead to bytes that were rolled back.
      EXPECT_EQ(builder->nameCount, names);
      // Only the A record was added: a 2-byte pointer to "x.local", 10 bytes of fixed fields and 4
      // of address. The refused question and PTR leave no bytes behind.
      EXPECT_EQ(builder->length, length + 2 + 14);
    }
    // Whatever was refused, the message that remains reads cleanly to its end.
    int32_t total = DNS_Builder_Finish(builder.get());
    ASSERT_GT(total, 0);
    DNS_Reader reader;
    ASSERT_EQ(DNS_Query_Begin(&reader, buffer, (uint32_t)total), 0);
    DNS_Question question;
    // Empty on purpose: the loop only moves the reader past the questions.
    while (DNS_Query_NextQuestion(&reader, &question) == 1)
    {
    }
    DNS_Record record;
    int32_t rc;
    int records = 0;
    std::string target;
    while ((rc = DNS_Reader_NextRecord(&reader, &record)) == 1)
    {
      records++;
      if (record.type == DNS_Type_PTR)
        target = record.data.ptr;
    }
    EXPECT_EQ(rc, 0);
    // Ending exactly at the total shows that no stray bytes of a refused entry trail the last
    // record.
    EXPECT_EQ(reader.position, (uint32_t)total);
    EXPECT_EQ(records, c.want == 0 ? 2 : 1);
    if (c.want == 0 && records == 2)
    {
      // The wire form has no trailing dot, so the decoded name lacks it even when the input had
      // one.
      std::string expected = c.name.back() == '.' ? c.name.substr(0, c.name.size() - 1) : c.name;
      EXPECT_EQ(target, expected);
    }
  }
}

TEST(DNSBuilder, FullOutputNeverWritesPastCapacityAndFinishRefuses)
{
  auto builder = NewBuilder();
  uint8_t header[12];
  ASSERT_EQ(DNS_Builder_BeginQuery(builder.get(), header, sizeof(header), 0), 0);
  // The buffer holds the bare header and nothing more, so the first question already fails.
  EXPECT_EQ(DNS_AppendQuestion(builder.get(), "_shelly._tcp.local", 12, 1, 0), -2);
  EXPECT_EQ(builder->overflow, 1);
  // A message that lost an entry must not be sent as if it were complete, so Finish reports the
  // overflow even though the header itself fits.
  EXPECT_EQ(DNS_Builder_Finish(builder.get()), -2);
  EXPECT_EQ(DNS_Builder_WriteName(builder.get(), "a"), -2);
  // 11 bytes cannot hold the header, which counts as a bad argument rather than an overflow.
  EXPECT_EQ(DNS_Builder_BeginQuery(builder.get(), header, 11, 0), -1);
  EXPECT_EQ(DNS_Builder_BeginQuery(builder.get(), nullptr, 12, 0), -1);
  EXPECT_EQ(DNS_Builder_Finish(nullptr), -1);

  // Every capacity from the bare header up: either the whole message or -2, and never a byte
  // beyond the capacity touched.
  auto build = [](DNS_Builder* b, uint8_t* out, uint32_t capacity) {
    const char* texts[] = {"gen=2", "app=Plus1"};
    const uint8_t v4[4] = {192, 168, 1, 50};
    const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint16_t types[] = {1, 28};
    // The results of the single calls are ignored on purpose. At some capacities a large record
    // fails and a smaller one after it might fit, and Finish alone has to tell that something is
    // missing.
    DNS_Builder_BeginResponse(b, out, capacity, 0);
    DNS_AppendPTR(b, "_shelly._tcp.local", "dev._shelly._tcp.local", 4500, 0);
    DNS_AppendSRV(b, "dev._shelly._tcp.local", 0, 0, 80, "dev.local", 120, 1);
    DNS_AppendTXT(b, "dev._shelly._tcp.local", texts, 2, 4500, 1);
    DNS_AppendA(b, "dev.local", v4, 120, 1);
    DNS_AppendAAAA(b, "dev.local", v6, 120, 1);
    DNS_AppendNSEC(b, "dev.local", types, 2, 120, 1);
    return DNS_Builder_Finish(b);
  };
  std::vector<uint8_t> whole(1024);
  int32_t full = build(builder.get(), whole.data(), (uint32_t)whole.size());
  ASSERT_GT(full, 12);
  // Capacity full - 1 must still give -2 and capacity full must succeed, so an error of one byte
  // in any length check shows up here.
  for (int32_t capacity = 12; capacity <= full + 2; capacity++)
  {
    // 16 guard bytes filled with 0xAA lie behind the capacity the builder is told about; a changed
    // one reveals a write past the end.
    std::vector<uint8_t> out((size_t)capacity + 16, 0xAA);
    int32_t rc = build(builder.get(), out.data(), (uint32_t)capacity);
    EXPECT_EQ(rc, capacity >= full ? full : -2) << capacity;
    for (size_t i = (size_t)capacity; i < out.size(); i++)
      ASSERT_EQ(out[i], 0xAA) << capacity;
    if (rc == full)
    {
      // The bytes must not depend on the capacity, nor on what the reused builder produced in the
      // round before.
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + full), std::vector<uint8_t>(whole.begin(), whole.begin() + full));
    }
  }
}

TEST(DNSBuilder, ResponseRecordsReadBack)
{
  auto builder = NewBuilder();
  uint8_t buffer[1232];
  const char* texts[] = {"gen=2", "app"};
  const uint8_t v4[4] = {192, 168, 1, 50};
  const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Deliberately out of order: the bitmap must come out the same however the types are listed.
  const uint16_t types[] = {1, 16, 33, 28};
  ASSERT_EQ(DNS_Builder_BeginResponse(builder.get(), buffer, sizeof(buffer), 0x1234), 0);
  ASSERT_EQ(DNS_AppendPTR(builder.get(), "_shelly._tcp.local", "dev._shelly._tcp.local", 4500, 0), 0);
  ASSERT_EQ(DNS_AppendSRV(builder.get(), "dev._shelly._tcp.local", 1, 2, 8080, "dev.local", 120, 1), 0);
  ASSERT_EQ(DNS_AppendTXT(builder.get(), "dev._shelly._tcp.local", texts, 2, 4500, 1), 0);
  // A null list is allowed when the count is 0.
  ASSERT_EQ(DNS_AppendTXT(builder.get(), "empty.local", nullptr, 0, 4500, 1), 0);
  ASSERT_EQ(DNS_AppendA(builder.get(), "dev.local", v4, 120, 1), 0);
  ASSERT_EQ(DNS_AppendAAAA(builder.get(), "dev.local", v6, 120, 0), 0);
  uint32_t before = builder->length;
  ASSERT_EQ(DNS_AppendNSEC(builder.get(), "dev.local", types, 4, 120, 1), 0);
  int32_t length = DNS_Builder_Finish(builder.get());
  ASSERT_GT(length, 0);
  std::vector<uint8_t> m(buffer, buffer + length);
  EXPECT_EQ(U16At(m, 0), 0x1234);
  EXPECT_EQ(U16At(m, 2), 0x8400);
  EXPECT_EQ(U16At(m, 4), 0);
  // The last argument of an append chooses the header count that rises: 0 was passed for PTR and
  // AAAA, 1 for the other five. The records themselves stay in the order they were appended.
  EXPECT_EQ(U16At(m, 6), 2);
  EXPECT_EQ(U16At(m, 8), 0);
  EXPECT_EQ(U16At(m, 10), 5);
  // NSEC: own name (pointer), type 47, class 0x8001, TTL, length, next name (pointer), bitmap of
  // window 0 reaching type 33.
  Wire nsec;
  // Both names are expected to be the same pointer, so its value is copied from the message. The
  // length is 2 for the next name, 2 for window and bitmap size, and 5 bitmap bytes.
  nsec.U16(U16At(m, before)).Fixed(47, 0x8001, 120, 2 + 7).U16(U16At(m, before)).U8(0).U8(5);
  // Type 1 gives 0x40 in byte 0, 16 gives 0x80 in byte 2, 28 gives 0x08 in byte 3 and 33 gives
  // 0x40 in byte 4.
  nsec.U8(0x40).U8(0).U8(0x80).U8(0x08).U8(0x40);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + before, m.end()), nsec.b);

  DNS_Reader reader;
  DNS_Record r;
  ASSERT_EQ(DNS_Query_Begin(&reader, m.data(), (uint32_t)m.size()), 0);
  EXPECT_EQ(reader.id, 0x1234);
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_STREQ(r.name, "_shelly._tcp.local");
  EXPECT_EQ(r.type, DNS_Type_PTR);
  EXPECT_EQ(r.dnsClass, 1);
  EXPECT_EQ(r.cacheFlush, 0);
  EXPECT_EQ(r.ttl, 4500u);
  EXPECT_STREQ(r.data.ptr, "dev._shelly._tcp.local");
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_SRV);
  EXPECT_EQ(r.cacheFlush, 1);
  EXPECT_EQ(r.dnsClass, 1);
  EXPECT_EQ(r.data.srv.priority, 1);
  EXPECT_EQ(r.data.srv.weight, 2);
  EXPECT_EQ(r.data.srv.port, 8080);
  EXPECT_STREQ(r.data.srv.target, "dev.local");
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_TXT);
  ASSERT_EQ(r.data.txt.length, 1 + 5 + 1 + 3);
  // The literal is split after \x03 because a hex escape takes in every hex digit that follows,
  // and the "a" of "app" is one.
  EXPECT_EQ(memcmp(r.data.txt.data, "\x05gen=2\x03" "app", 10), 0);
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_STREQ(r.name, "empty.local");
  // TXT data needs at least one string, so a record without texts carries a single empty one: one
  // zero byte.
  ASSERT_EQ(r.data.txt.length, 1);
  EXPECT_EQ(r.data.txt.data[0], 0);
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_A);
  EXPECT_EQ(0, memcmp(r.data.a, v4, 4));
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_AAAA);
  EXPECT_EQ(0, memcmp(r.data.aaaa, v6, 16));
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_NSEC);
  EXPECT_STREQ(r.name, "dev.local");
  EXPECT_EQ(DNS_Reader_NextRecord(&reader, &r), 0);
  EXPECT_EQ(reader.position, (uint32_t)length);
}

TEST(DNSBuilder, OversizedFieldsAreRefused)
{
  auto builder = NewBuilder();
  uint8_t buffer[1024];
  ASSERT_EQ(DNS_Builder_BeginResponse(builder.get(), buffer, sizeof(buffer), 0), 0);
  std::string longest = Repeat('t', 255);
  std::string tooLong = Repeat('t', 256);
  const char* fits[] = {longest.c_str()};
  // The first string is acceptable, so the refusal comes with part of the record already
  // considered, and nothing of it may remain.
  const char* over[] = {"ok", tooLong.c_str()};
  EXPECT_EQ(DNS_AppendTXT(builder.get(), "a.local", over, 2, 10, 0), -5);
  // Type 256 lies outside window 0, which covers types 0 to 255.
  const uint16_t types[] = {1, 256};
  EXPECT_EQ(DNS_AppendNSEC(builder.get(), "a.local", types, 2, 10, 0), -5);
  EXPECT_EQ(builder->length, 12u);
  EXPECT_EQ(builder->answerCount, 0);
  EXPECT_EQ(DNS_AppendTXT(builder.get(), "a.local", fits, 1, 10, 0), 0);
  // Null is refused here because the count says there is a string to read.
  EXPECT_EQ(DNS_AppendTXT(builder.get(), "a.local", nullptr, 1, 10, 0), -1);
  EXPECT_EQ(DNS_AppendPTR(builder.get(), nullptr, "a", 10, 0), -1);
  EXPECT_EQ(DNS_AppendA(builder.get(), "a", nullptr, 10, 0), -1);
  // Header 12, "a.local" 9, fixed fields 10, one string of 1 + 255. The name counts in full, so
  // the refused records above did not leave it behind as a compression target.
  EXPECT_EQ(DNS_Builder_Finish(builder.get()), 12 + 9 + 10 + 256);
}

TEST(DNSReader, ShellyAnswerFillsEveryField)
{
  Wire w = ShellyAnswer();
  DNS_Reader reader;
  ASSERT_EQ(DNS_Query_Begin(&reader, w.b.data(), (uint32_t)w.b.size()), 0);
  EXPECT_EQ(reader.an, 1);
  EXPECT_EQ(reader.ar, 4);
  DNS_Record r;
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_PTR);
  EXPECT_STREQ(r.name, "_shelly._tcp.local");
  EXPECT_STREQ(r.data.ptr, "shellyplus1-a8032ab12345._shelly._tcp.local");
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_SRV);
  EXPECT_STREQ(r.name, "shellyplus1-a8032ab12345._shelly._tcp.local");
  EXPECT_EQ(r.data.srv.port, 80);
  EXPECT_STREQ(r.data.srv.target, "ShellyPlus1-A8032AB12345.local");
  EXPECT_EQ(r.ttl, 120u);
  EXPECT_EQ(r.cacheFlush, 1);
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_TXT);
  const uint8_t* value = nullptr;
  uint32_t valueLength = 0;
  ASSERT_EQ(DNS_TXT_Find(r.data.txt.data, r.data.txt.length, "ver", &value, &valueLength), 0);
  // The value is not zero-terminated, so the string has to be built from its length.
  EXPECT_EQ(std::string((const char*)value, valueLength), "1.0.0-beta2");
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_A);
  EXPECT_STREQ(r.name, "ShellyPlus1-A8032AB12345.local");
  EXPECT_EQ(r.data.a[0], 192);
  EXPECT_EQ(r.data.a[3], 50);
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.type, DNS_Type_NSEC);
  EXPECT_EQ(DNS_Reader_NextRecord(&reader, &r), 0);
  // Asking again after the end keeps giving 0 instead of running on.
  EXPECT_EQ(DNS_Reader_NextRecord(&reader, &r), 0);
}

TEST(DNSReader, QuestionsAreReadOrSkipped)
{
  Wire w;
  w.Header(9, 0, 2, 1, 0, 0).Name("_http._tcp.local").U16(12).U16(0x8001);
  // The second question points back to the first name, giving "x._http._tcp.local".
  w.Label("x").Ptr(12).U16(16).U16(1);
  w.Name("a.local").Fixed(1, 1, 0, 4).U32(0x0A000001);

  DNS_Reader reader;
  DNS_Question q;
  DNS_Record r;
  ASSERT_EQ(DNS_Query_Begin(&reader, w.b.data(), (uint32_t)w.b.size()), 0);
  ASSERT_EQ(DNS_Query_NextQuestion(&reader, &q), 1);
  EXPECT_STREQ(q.name, "_http._tcp.local");
  EXPECT_EQ(q.type, 12);
  EXPECT_EQ(q.dnsClass, 1);
  EXPECT_EQ(q.unicastResponse, 1);
  // The record reader skips only the question still unread.
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_STREQ(r.name, "a.local");
  // Reading a record has used up the question section, so there is no way back to the second
  // question.
  EXPECT_EQ(DNS_Query_NextQuestion(&reader, &q), 0);

  ASSERT_EQ(DNS_Query_Begin(&reader, w.b.data(), (uint32_t)w.b.size()), 0);
  ASSERT_EQ(DNS_Query_NextQuestion(&reader, &q), 1);
  ASSERT_EQ(DNS_Query_NextQuestion(&reader, &q), 1);
  EXPECT_STREQ(q.name, "x._http._tcp.local");
  EXPECT_EQ(q.unicastResponse, 0);
  EXPECT_EQ(DNS_Query_NextQuestion(&reader, &q), 0);
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_EQ(r.data.a[3], 1);

  ASSERT_EQ(DNS_Query_Begin(&reader, w.b.data(), (uint32_t)w.b.size()), 0);
  // With no question read beforehand, the record reader has to skip both by itself, the compressed
  // one included.
  ASSERT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
  EXPECT_STREQ(r.name, "a.local");
}

TEST(DNSReader, MalformedNames)
{
  // Each message: the 12-byte header (content irrelevant) and the name at offset 12.
  auto chain = [](int pointers) {
    Wire w;
    w.Header(0, 0, 0, 0, 0, 0);
    w.Name("end.local"); // offset 12, 11 bytes
    // Each pointer refers to the one before it and the first to "end.local". All of them lead
    // backwards and none loops, so it is the number of jumps that decides. For 16 pointers the
    // last lies at 23 + 15 * 2 = 53.
    size_t target = 12;
    for (int i = 0; i < pointers; i++)
    {
      size_t here = w.Here();
      w.Ptr(target);
      target = here;
    }
    return std::make_pair(w, target);
  };
  struct
  {
    const char* what;
    Wire wire;
    int32_t want;
    // Where decoding starts; left at 0 it means offset 12.
    uint32_t at;
  } cases[] = {
      {"pointer to itself", Wire().Header(0, 0, 0, 0, 0, 0).Ptr(12), -4},
      {"two pointers in a loop", Wire().Header(0, 0, 0, 0, 0, 0).Ptr(14).Ptr(12), -4},
      {"label then loop back", Wire().Header(0, 0, 0, 0, 0, 0).Label("a").Ptr(12), -4},
      {"pointer past the end", Wire().Header(0, 0, 0, 0, 0, 0).Ptr(0x3FFF), -4},
      {"pointer to the end", Wire().Header(0, 0, 0, 0, 0, 0).Ptr(14), -4},
      {"pointer cut in half", Wire().Header(0, 0, 0, 0, 0, 0).U8(0xC0), -4},
      {"label type 01", Wire().Header(0, 0, 0, 0, 0, 0).U8(0x40).U8(0), -4},
      {"label type 10", Wire().Header(0, 0, 0, 0, 0, 0).U8(0x80).U8(0), -4},
      {"label past the end", Wire().Header(0, 0, 0, 0, 0, 0).U8(5).Raw("ab"), -4},
      {"no closing zero", Wire().Header(0, 0, 0, 0, 0, 0).Label("a"), -4},
      {"256 characters", Wire().Header(0, 0, 0, 0, 0, 0).Name(s_LongestName + ".e"), -4},
      {"255 characters", Wire().Header(0, 0, 0, 0, 0, 0).Name(s_LongestName), 257},
      {"root", Wire().Header(0, 0, 0, 0, 0, 0).U8(0), 1},
      {"16 pointers", chain(16).first, 2, (uint32_t)chain(16).second},
      {"17 pointers", chain(17).first, -4, (uint32_t)chain(17).second},
  };
  for (auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    // The rows without a fourth value are zero-initialised there. 0 can serve as the mark because
    // no name in this table starts inside the header.
    uint32_t at = c.at != 0 ? c.at : 12;
    char out[DNS_NameSize];
    // Filled with non-zero bytes, so the empty string expected after a failure must have been
    // written by the parser.
    memset(out, 'z', sizeof(out));
    // On success the result is the number of bytes the name occupies at its starting place: 4 * 64
    // + 1 = 257 for the longest name, but 2 for a chain of pointers, however far it leads.
    EXPECT_EQ(DNS_ParseName(c.wire.b.data(), (uint32_t)c.wire.b.size(), at, out, sizeof(out)), c.want);
    if (c.want < 0)
    {
      EXPECT_STREQ(out, "");
    }
    else
    {
      EXPECT_LE(strlen(out), 255u);
    }
  }
}

TEST(DNSReader, NameDecodingResultAndOutputSize)
{
  Wire w;
  w.Header(0, 0, 0, 0, 0, 0).Name("abc.local");
  size_t second = w.Here();
  w.Label("foo").Ptr(12);
  char out[DNS_NameSize];
  // "foo" with its length byte and the pointer take 6 bytes; the bytes of "abc.local" behind the
  // pointer are not counted.
  EXPECT_EQ(DNS_ParseName(w.b.data(), (uint32_t)w.b.size(), (uint32_t)second, out, sizeof(out)), 6);
  EXPECT_STREQ(out, "foo.abc.local");
  // "abc.local" is 9 characters and needs 10 bytes with the terminator, so 10 is just enough and 9
  // fails. The result 11 is the wire size, not the text length.
  EXPECT_EQ(DNS_ParseName(w.b.data(), (uint32_t)w.b.size(), 12, out, 10), 11);
  EXPECT_STREQ(out, "abc.local");
  EXPECT_EQ(DNS_ParseName(w.b.data(), (uint32_t)w.b.size(), 12, out, 9), -4);
  EXPECT_EQ(DNS_ParseName(w.b.data(), (uint32_t)w.b.size(), 12, out, 0), -4);
  EXPECT_EQ(DNS_ParseName(w.b.data(), (uint32_t)w.b.size(), (uint32_t)w.b.size(), out, sizeof(out)), -4);
  EXPECT_EQ(DNS_ParseName(nullptr, 12, 0, out, sizeof(out)), -1);
  EXPECT_EQ(DNS_ParseName(w.b.data(), 12, 0, nullptr, sizeof(out)), -1);
}

TEST(DNSReader, LyingCountsAndLengthsStopTheReader)
{
  struct
  {
    const char* what;
    Wire wire;
    int good; // records read before the failure
  } cases[] = {
      {"a question that is not there", Wire().Header(0, 0x8400, 1, 0, 0, 0), 0},
      {"question without type and class", Wire().Header(0, 0x8400, 1, 0, 0, 0).Name("a.local").U16(1), 0},
      {"more answers than sent", Wire().Header(0, 0x8400, 0, 2, 0, 0).Name("a").Fixed(1, 1, 1, 4).U32(1), 1},
      {"every count at its largest", Wire().Header(0, 0x8400, 0, 0xFFFF, 0xFFFF, 0xFFFF).Name("a").Fixed(1, 1, 1, 4).U32(1), 1},
      {"record head cut", Wire().Header(0, 0x8400, 0, 1, 0, 0).Name("a").U16(1).U16(1).U16(0), 0},
      {"data length past the end", Wire().Header(0, 0x8400, 0, 1, 0, 0).Name("a").Fixed(16, 1, 1, 200).Label("x=1"), 0},
      {"A of 3 bytes", Wire().Header(0, 0x8400, 0, 1, 0, 0).Name("a").Fixed(1, 1, 1, 3).U16(0).U8(0), 0},
      {"AAAA of 15 bytes", Wire().Header(0, 0x8400, 0, 1, 0, 0).Name("a").Fixed(28, 1, 1, 15).Raw(Repeat('\1', 15)), 0},
      {"SRV of 5 bytes", Wire().Header(0, 0x8400, 0, 1, 0, 0).Name("a").Fixed(33, 1, 1, 5).U16(0).U16(0).U8(0), 0},
      {"PTR name longer than its data", Wire().Header(0, 0x8400, 0, 1, 0, 0).Name("a").Fixed(12, 1, 1, 2).Name("host.local"), 0},
      {"SRV target longer than its data",
       Wire().Header(0, 0x8400, 0, 1, 0, 0).Name("a").Fixed(33, 1, 1, 6).U16(0).U16(0).U16(80).Name("h.local"), 0},
      {"PTR loop in its data", Wire().Header(0, 0x8400, 0, 1, 0, 0).Name("a").Fixed(12, 1, 1, 2).Ptr(12 + 3 + 10), 0},
  };
  for (auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    DNS_Reader reader;
    DNS_Record r;
    // Begin accepts all of these messages; a false count or length comes to light when a record is
    // requested.
    ASSERT_EQ(DNS_Query_Begin(&reader, c.wire.b.data(), (uint32_t)c.wire.b.size()), 0);
    for (int i = 0; i < c.good; i++)
      EXPECT_EQ(DNS_Reader_NextRecord(&reader, &r), 1);
    // Taken after the good records, so the check below covers a failure in the middle of a message
    // as well as at its start.
    uint32_t position = reader.position;
    EXPECT_EQ(DNS_Reader_NextRecord(&reader, &r), -4);
    // The reader stays where it failed and keeps failing there.
    EXPECT_EQ(reader.position, position);
    EXPECT_EQ(DNS_Reader_NextRecord(&reader, &r), -4);
  }

  DNS_Reader reader;
  const uint8_t header[11] = {};
  // One byte short of a header.
  EXPECT_EQ(DNS_Query_Begin(&reader, header, sizeof(header)), -4);
  EXPECT_EQ(DNS_Query_Begin(nullptr, header, sizeof(header)), -1);
  DNS_Record r;
  // The reader was never initialised by the test, so the failed Begin must itself have left it in
  // a state that NextRecord recognises and refuses.
  EXPECT_EQ(DNS_Reader_NextRecord(&reader, &r), -1);
  Wire empty;
  empty.Header(0, 0x8400, 0, 0, 0, 0);
  ASSERT_EQ(DNS_Query_Begin(&reader, empty.b.data(), (uint32_t)empty.b.size()), 0);
  // A message without questions or records is valid and ends at once.
  EXPECT_EQ(DNS_Reader_NextRecord(&reader, &r), 0);
}

TEST(DNSTXT, FindKeys)
{
  Wire w;
  // TXT strings have the same layout as labels, a length byte and text. The last three are the odd
  // ones: a key without "=", an empty string, and a value without a key.
  w.Label("gen=2").Label("app").Label("ver=1.0.0").Label("").Label("=x");
  struct
  {
    const char* key;
    int32_t want;
    const char* value;
  } cases[] = {
      {"GEN", 0, "2"}, {"app", 0, ""}, {"ver", 0, "1.0.0"}, {"ve", -6, nullptr},
      {"version", -6, nullptr}, {"missing", -6, nullptr}, {"", -1, nullptr},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.key);
    const uint8_t* value = nullptr;
    // Starts at a value no case expects, so a length left unset would not pass for a result.
    uint32_t valueLength = 99;
    EXPECT_EQ(DNS_TXT_Find(w.b.data(), (uint32_t)w.b.size(), c.key, &value, &valueLength), c.want);
    if (c.want == 0 && value != nullptr)
    {
      EXPECT_EQ(std::string((const char*)value, valueLength), c.value);
      // The value points into the TXT data itself and must end within it.
      EXPECT_LE(value + valueLength, w.b.data() + w.b.size());
    }
  }

  // A string that claims more bytes than the data holds ends the search.
  Wire cut;
  // The second string claims 40 bytes while 3 follow. "a" stands before the damage and is still
  // found; "b" counts as missing.
  cut.Label("a=1").U8(40).Raw("b=2");
  const uint8_t* value = nullptr;
  uint32_t valueLength = 0;
  EXPECT_EQ(DNS_TXT_Find(cut.b.data(), (uint32_t)cut.b.size(), "a", &value, &valueLength), 0);
  EXPECT_EQ(DNS_TXT_Find(cut.b.data(), (uint32_t)cut.b.size(), "b", &value, &valueLength), -6);
  EXPECT_EQ(DNS_TXT_Find(nullptr, 0, "b", &value, &valueLength), -1);
  // Empty data is not an error, the key is simply not there; a null pointer is refused even with
  // length 0.
  EXPECT_EQ(DNS_TXT_Find(cut.b.data(), 0, "a", &value, &valueLength), -6);
}
