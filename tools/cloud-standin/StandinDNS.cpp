#include "tools/cloud-standin/StandinDNS.h"

#include "tools/cloud-standin/StandinRecord.h"
#include "tools/cloud-standin/StandinUtil.h"

#include <jansson.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Name
{
  std::string name; // lower case, without a final dot
  uint32_t address;
};

std::vector<Name> s_Names;
int32_t s_Socket = -1;

std::string _Lower(std::string text)
{
  for (char& c : text)
    c = (char)tolower((unsigned char)c);
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

// The question's name as dotted text and the offset behind it; false when it runs out of the
// packet, uses compression (a query has nothing to point back to) or is too long.
bool _ReadName(const uint8_t* packet, uint32_t length, uint32_t* offset, std::string* name)
{
  name->clear();
  uint32_t at = *offset;
  while (at < length)
  {
    uint8_t label = packet[at++];
    if (label == 0)
    {
      *offset = at;
      return name->size() <= 253;
    }
    if ((label & 0xC0) != 0 || at + label > length)
      return false;
    if (!name->empty())
      name->push_back('.');
    name->append((const char*)packet + at, label);
    at += label;
  }
  return false;
}

void _Put16(std::vector<uint8_t>* out, uint16_t value)
{
  out->push_back((uint8_t)(value >> 8));
  out->push_back((uint8_t)value);
}

} // namespace

void StandinDNS_AddName(const char* name, uint32_t address)
{
  s_Names.push_back({_Lower(name), address});
}

uint32_t StandinDNS_Answer(const uint8_t* query, uint32_t length, uint8_t* answer, uint32_t capacity)
{
  if (length < 12)
    return 0;
  uint16_t flags = (uint16_t)(query[2] << 8 | query[3]);
  uint16_t questions = (uint16_t)(query[4] << 8 | query[5]);
  // Only queries (QR 0) with the standard opcode and at least one question are answered.
  if ((flags & 0x8000) != 0 || (flags & 0x7800) != 0 || questions == 0)
    return 0;
  uint32_t offset = 12;
  std::string name;
  std::vector<uint8_t> out(query, query + 12);
  uint16_t rcode = 0;
  bool haveQuestion = _ReadName(query, length, &offset, &name) && offset + 4 <= length;
  uint16_t qtype = 0;
  const Name* known = nullptr;
  if (!haveQuestion)
    rcode = 1; // format error
  else
  {
    qtype = (uint16_t)(query[offset] << 8 | query[offset + 1]);
    std::string lower = _Lower(name);
    for (const Name& entry : s_Names)
      if (entry.name == lower)
        known = &entry;
    if (known == nullptr)
      rcode = 3; // no such name
  }
  bool answerA = known != nullptr && qtype == 1;
  // Response, the query's opcode and RD, authoritative, recursion available.
  uint16_t outFlags = (uint16_t)(0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode);
  out[2] = (uint8_t)(outFlags >> 8);
  out[3] = (uint8_t)outFlags;
  out[4] = 0;
  out[5] = haveQuestion ? 1 : 0;
  out[6] = 0;
  out[7] = answerA ? 1 : 0;
  memset(&out[8], 0, 4);
  if (haveQuestion)
  {
    out.insert(out.end(), query + 12, query + offset + 4);
    if (answerA)
    {
      _Put16(&out, 0xC00C); // the question's name
      _Put16(&out, 1);      // A
      _Put16(&out, 1);      // IN
      _Put16(&out, 0);
      _Put16(&out, 60); // TTL 60 s
      _Put16(&out, 4);
      uint32_t address = known->address;
      for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((uint8_t)(address >> shift));
    }
  }
  if (out.size() > capacity)
    return 0;
  memcpy(answer, out.data(), out.size());
  return (uint32_t)out.size();
}

int32_t StandinDNS_Start(uint16_t port, uint16_t* bound)
{
  s_Socket = StandinUtil_Listen(SOCK_DGRAM, port, bound);
  return s_Socket >= 0 ? 0 : -1;
}

void StandinDNS_Stop(void)
{
  if (s_Socket >= 0)
    close(s_Socket);
  s_Socket = -1;
}

int32_t StandinDNS_Descriptor(void)
{
  return s_Socket;
}

void StandinDNS_Work(void)
{
  if (s_Socket < 0)
    return;
  uint8_t query[512];
  uint8_t answer[512];
  for (;;)
  {
    sockaddr_in peer = {};
    socklen_t peerLength = sizeof peer;
    ssize_t got = recvfrom(s_Socket, query, sizeof query, 0, (sockaddr*)&peer, &peerLength);
    if (got < 0)
      return;
    uint32_t length = StandinDNS_Answer(query, (uint32_t)got, answer, sizeof answer);
    json_t* line = json_object();
    uint32_t offset = 12;
    std::string name;
    if (got >= 12 && _ReadName(query, (uint32_t)got, &offset, &name))
      json_object_set_new(line, "name", json_string(name.c_str()));
    if (offset + 2 <= (uint32_t)got)
      json_object_set_new(line, "qtype", json_integer(query[offset] << 8 | query[offset + 1]));
    json_object_set_new(line, "rcode", length >= 4 ? json_integer(answer[3] & 0x0F) : json_null());
    json_object_set_new(line, "answers", json_integer(length >= 8 ? answer[7] : 0));
    StandinRecord_Write("dns", line);
    if (length > 0)
      sendto(s_Socket, answer, length, 0, (sockaddr*)&peer, peerLength);
  }
}
