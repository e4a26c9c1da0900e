// The cloud stand-in as a child process, spoken to by a client built here byte by byte: frames,
// network headers, the "Encrypt" exchange and AES bodies are put together from their layouts, not
// through the controller's own stack, so the stand-in is checked against the wire forms and not
// against the code it shares with the controller.
#include "ChildProcess.h"
#include "TempDir.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Encryption/TQX_AESEncryption.h"
#include "Libs/crc.h"
#include "Libs/md5.h"
#include "Libs/wrap_key.h"
#include "tools/cloud-standin/StandinTls.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <deque>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef VORO_CLOUD_STANDIN_PATH
// Fallback for a build that names no program path. The bare name goes unchanged to Emulation_Exec
// as the first argument, so the build normally has to define the macro for the test to start the
// right program.
#define VORO_CLOUD_STANDIN_PATH "cloud-standin"
#endif

namespace
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const char* const s_CloudID = "5c1a0d00-0c10-4d0e-8a5e-000000008080";
const char* const s_CloudNetwork = "5c1a0d00-0c10-4d0e-8a5e-00000000de7a";
const char* const s_AuthID = "53455256-0000-0000-0000-000000000001";
const char* const s_AuthNetwork = "5c1a0d00-0c10-4d0e-8a5e-00000000a075";
const char* const s_FishID = "5c1a0d00-0c10-4d0e-8a5e-00000000f150";
const char* const s_Host = "cloud.standin.test";
// The client's own identity.
const char* const s_OwnID = "0a0b0c0d-1111-4222-8333-444455556666";

// Turns UUID text into its 16 bytes, two hex digits at a time and in text order, so "5c1a0d00-..."
// begins 5C 1A 0D 00. Dashes may stand only between pairs. Text that is not hex makes std::stoi
// throw, so this is for the fixed ids of the tests and not for received input.
Bytes _UUID(const char* text)
{
  Bytes out;
  for (size_t i = 0; text[i] != 0; ++i)
  {
    if (text[i] == '-')
      continue;
    out.push_back((uint8_t)std::stoi(std::string(text + i, 2), nullptr, 16));
    // Steps over the pair's first digit; the loop's own increment then steps over the second.
    ++i;
  }
  return out;
}

// Lower case and two digits per byte, so 0x0A becomes "0a". The tests compare the result directly
// with the "md5" text in the record and with the hex digits in the transfer URL.
std::string _Hex(const Bytes& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes)
  {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// A file that cannot be opened yields an empty result and no error. Tests that compare against a
// record therefore assert that it is not empty first, or two empty values would pass as equal.
Bytes _ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* ------------------------------------------------------------ wire forms, by hand */

// ComValue wire forms: the type byte, then the value.
Bytes _UUIDValue(const char* text)
{
  // The type byte stays in front, giving 17 bytes in all. Header fields are kept in this same form
  // by _ReadValue, so a test can compare a received field with this result directly.
  Bytes out = {14};
  Bytes id = _UUID(text);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

Bytes _StringValue(const char* text)
{
  // The terminating NUL is part of the value, because the wire form has no length: "CF" becomes
  // 12, 'C', 'F', 0, and a reader finds the end by the NUL.
  Bytes out = {12};
  out.insert(out.end(), text, text + strlen(text) + 1);
  return out;
}

void _Append(Bytes* out, const Bytes& more)
{
  out->insert(out->end(), more.begin(), more.end());
}

// High byte first, as the 16-bit numbers of the frames, the message headers and the DNS packets
// need it: 0x1234 goes out as 12 34.
void _Put16(Bytes* out, uint16_t value)
{
  out->push_back((uint8_t)(value >> 8));
  out->push_back((uint8_t)value);
}

// A link frame: kind, length, header CRC, body, body CRC (CRC-16/X-25, big-endian).
Bytes _Frame(uint8_t kind, const Bytes& body)
{
  Bytes frame = {kind};
  // The length counts the body alone, without the CRCs, and has 16 bits, so a body may have at
  // most 65535 bytes.
  _Put16(&frame, (uint16_t)body.size());
  // Covers just the three bytes written so far, so it has to be computed before the body is
  // appended.
  _Put16(&frame, crc16(0xFFFF, frame.data(), 3));
  if (!body.empty())
  {
    // An empty body gets no CRC of its own. A frame is therefore 5 bytes long when empty and body
    // length plus 7 otherwise, which is the arithmetic NextFrame uses to cut frames apart.
    _Append(&frame, body);
    _Put16(&frame, crc16(0xFFFF, body.data(), body.size()));
  }
  return frame;
}

// The addressing of one message; an empty field is absent.
struct Header
{
  uint8_t type = 0;
  uint16_t id = 0;
  // Each field includes its type byte, so _Message appends it as it stands and a test compares it
  // whole. Emptiness is what clears the field's flag bit; a value of zero, such as UI8(0) in {1,
  // 0}, still counts as present.
  Bytes network, src, dst, function, channel, method; // wire-form values
  uint8_t content = 0; // 0 RAW, 2 JSON
  uint8_t crypto = 0; // bit 0 RSA_Signed, 1 RSA_Encrypted, 2 AES_Encrypted
  Bytes segmentID;     // wire-form value; empty: no segment block
  // These two go on the wire only together with a segmentID; without one _Message leaves them out
  // and _Parse leaves them at zero.
  uint32_t segmentAddress = 0, segmentSize = 0;
  Bytes payload;
};

// Big-endian like _Put16: 300 becomes 00 00 01 2C. The shift has to be a signed type, since the
// loop ends when it drops below zero.
void _Put32(Bytes* out, uint32_t value)
{
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back((uint8_t)(value >> shift));
}

// Version 1, flags, hops 0, type, proto WCOM, content RAW, the values, crypto block, payload.
Bytes _Message(const Header& header)
{
  // The order here is both the order on the wire and the order of the flag bits: network is 0x04,
  // src 0x08, and so on up to method at 0x80. Reordering the list changes both at once, and _Parse
  // has to list its fields in the same order.
  const Bytes* values[] = {&header.network, &header.src, &header.dst, &header.function, &header.channel,
                           &header.method};
  // Both bits are set without a condition, so the id and the sequence further down have to be
  // written for every message, even when the id is 0.
  uint8_t flagsA = 0x01 | 0x02; // id and sequence
  for (int i = 0; i < 6; ++i)
    if (!values[i]->empty())
      flagsA |= (uint8_t)(0x04 << i);
  // 0x01 announces the segment block and 0x04 the crypto block. A reader has no other sign of
  // them, so each bit has to agree with the condition under which its block is written below.
  uint8_t flagsB = (uint8_t)((header.segmentID.empty() ? 0 : 0x01) | (header.crypto != 0 ? 0x04 : 0));
  Bytes body = {1, flagsA, flagsB, 0, header.type, 1, header.content};
  body.push_back(2); // id: UI16
  _Put16(&body, header.id);
  body.push_back(4); // sequence: UI64 0
  body.insert(body.end(), 8, 0);
  for (const Bytes* value : values)
    _Append(&body, *value);
  // The segment block stands behind the addressing values and in front of the crypto block. None
  // of the parts carries an overall length, so a reader can find them only in this fixed order.
  if (!header.segmentID.empty())
  {
    _Append(&body, header.segmentID);
    _Put32(&body, header.segmentAddress);
    _Put32(&body, header.segmentSize);
  }
  if (header.crypto != 0)
  {
    // The block is a leading 1 and then the crypto bits; _Parse refuses a block that starts with
    // anything else.
    body.push_back(1);
    body.push_back(header.crypto);
  }
  _Append(&body, header.payload);
  return body;
}

// Reads one ComValue in wire form from a header; false when the bytes end inside it. Only the types
// a header of this system carries.
bool _ReadValue(const Bytes& body, size_t* at, Bytes* value)
{
  // The value is copied together with its type byte, and the position moves on only after success,
  // so a failed read leaves both the position and the value as they were.
  if (*at >= body.size())
    return false;
  uint8_t type = body[*at];
  size_t size;
  switch (type)
  {
  // A value of type 0 is the type byte alone, so one byte is still consumed.
  case 0: size = 0; break;
  case 1: size = 1; break;
  case 2: size = 2; break;
  case 3: size = 4; break;
  case 4: size = 8; break;
  case 14: size = 16; break;
  case 12:
  {
    // Searches for the NUL and counts it into the size. For 12, 'C', 'F', 0 at position 0 the
    // search ends at 3, the size is 3, and with the type byte 4 bytes are consumed.
    size_t end = *at + 1;
    while (end < body.size() && body[end] != 0)
      ++end;
    if (end >= body.size())
      return false;
    size = end - *at;
    break;
  }
  // The length of an unknown type cannot be known, so nothing behind it could be located either
  // and the whole header is given up.
  default: return false;
  }
  // Keeps a fixed-size value from reaching beyond the body, for instance a UUID of which only ten
  // bytes have arrived.
  if (*at + 1 + size > body.size())
    return false;
  value->assign(body.begin() + (long)*at, body.begin() + (long)(*at + 1 + size));
  *at += 1 + size;
  return true;
}

// The counterpart of _Message. On false the header may already be partly filled, and fields whose
// flag is clear are not touched, so callers pass a fresh Header. The byte at index 5 is not looked
// at.
bool _Parse(const Bytes& body, Header* header, uint8_t* hops)
{
  if (body.size() < 7 || body[0] != 1)
    return false;
  uint8_t flagsA = body[1], flagsB = body[2];
  *hops = body[3];
  header->type = body[4];
  header->content = body[6];
  size_t at = 7;
  Bytes id, sequence;
  // Entry i belongs to bit i of the first flag byte. The id and the sequence are read as ordinary
  // values to move past them; the sequence is then dropped.
  Bytes* values[] = {&id, &sequence, &header->network, &header->src, &header->dst, &header->function,
                     &header->channel, &header->method};
  for (int i = 0; i < 8; ++i)
    if ((flagsA & (1 << i)) != 0 && !_ReadValue(body, &at, values[i]))
      return false;
  // A UI16 value is three bytes: the type 2, then the number high byte first, so 02 01 F5 is 501.
  // An id of another type is skipped correctly but leaves header->id as it was.
  if (id.size() == 3 && id[0] == 2)
    header->id = (uint16_t)(id[1] << 8 | id[2]);
  if ((flagsB & 0x01) != 0)
  {
    // The address and the size need eight bytes behind the segment id. They are checked here once,
    // because the u32 helper below indexes without a check of its own.
    if (!_ReadValue(body, &at, &header->segmentID) || at + 8 > body.size())
      return false;
    auto u32 = [&](size_t from) {
      return (uint32_t)body[from] << 24 | (uint32_t)body[from + 1] << 16 | (uint32_t)body[from + 2] << 8 |
             body[from + 3];
    };
    header->segmentAddress = u32(at);
    header->segmentSize = u32(at + 4);
    at += 8;
  }
  if ((flagsB & 0x04) != 0)
  {
    if (at + 2 > body.size() || body[at] != 1)
      return false;
    header->crypto = body[at + 1];
    at += 2;
  }
  // Whatever follows the last block is payload. It has no length of its own and may be empty, as
  // in a ConfirmAck.
  header->payload.assign(body.begin() + (long)at, body.end());
  return true;
}

/* ------------------------------------------------------------ the child process */

class Standin
{
public:
  // Starts the program with its standard input and output on pipes and then blocks until its
  // "ready" line arrives or Line() gives up. If the pipes cannot be made or the first line is
  // something else, the ports stay 0 and Ready() is false, so callers have to check that before
  // anything else.
  explicit Standin(const std::string& data, std::vector<std::string> extra = {})
  {
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0)
      return;
    std::vector<std::string> arguments = {VORO_CLOUD_STANDIN_PATH, "--data=" + data, "--port=0", "--dns-port=0",
                                          "--https-port=0", "--http-port=0", std::string("--host=") + s_Host};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // STANDIN_DEBUG=1 in the environment shows the stand-in's own log on standard error.
    if (getenv("STANDIN_DEBUG") != nullptr)
      arguments.push_back("--log-level=1");
    m_Pid = fork();
    if (m_Pid == 0)
    {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      // The child gives up the ends that belong to the test. If it kept the write end of its own
      // input, it could never see end of file there.
      close(input[1]);
      close(output[0]);
      Emulation_Exec(arguments);
      // Reached only when Emulation_Exec returns. _exit rather than exit keeps the forked copy of
      // the test program from running exit handlers and flushing the parent's buffered output a
      // second time.
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    m_In = input[1];
    m_Out = output[0];
    std::string ready = Line();
    std::istringstream words(ready);
    std::string word;
    words >> word;
    if (word != "ready")
      return;
    while (words >> word)
    {
      // Every word after "ready" has the form name=value; "dns=5353", for instance, splits into
      // "dns" and "5353".
      size_t equals = word.find('=');
      std::string name = word.substr(0, equals), value = word.substr(equals + 1);
      // "record" and "ca" are file paths and are kept as text, and "data" is ignored. Every other
      // value is read as a port number, and a name not listed ends up in control, so a further
      // text word in the line would need a case of its own here.
      if (name == "record" || name == "ca")
        (name == "record" ? record : ca) = value;
      else if (name != "data")
        (name == "cloud" ? cloud : name == "dns" ? dns : name == "https" ? https : name == "http" ? http : control) =
            (uint16_t)std::stoi(value);
    }
  }

  ~Standin()
  {
    if (m_Pid <= 0)
      return;
    Command("quit");
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (waitpid(m_Pid, &status, WNOHANG) == 0)
    {
      if (Clock::now() > deadline)
      {
        kill(m_Pid, SIGKILL);
        // Without WNOHANG this time: after SIGKILL the end is certain, and the wait collects the
        // process.
        waitpid(m_Pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(m_In);
    close(m_Out);
  }

  bool Ready() const { return cloud != 0; }

  // One line of standard output within 10 s; empty when none came.
  std::string Line()
  {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;)
    {
      // One read may bring several lines or half a line. What lies behind the first newline stays
      // in m_Pending for the next call, so no reply is lost.
      size_t end = m_Pending.find('\n');
      if (end != std::string::npos)
      {
        std::string line = m_Pending.substr(0, end);
        m_Pending.erase(0, end + 1);
        return line;
      }
      // Waits in slices of 100 ms, so the ten-second limit is looked at again even when the child
      // prints nothing.
      pollfd p = {m_Out, POLLIN, 0};
      if (Clock::now() > deadline || poll(&p, 1, 100) < 0)
        return "";
      if ((p.revents & POLLIN) == 0)
        continue;
      char bytes[512];
      ssize_t got = read(m_Out, bytes, sizeof bytes);
      if (got <= 0)
        return "";
      m_Pending.append(bytes, (size_t)got);
    }
  }

  std::string Command(const std::string& line)
  {
    std::string text = line + "\n";
    if (write(m_In, text.data(), text.size()) != (ssize_t)text.size())
      return "";
    return Line();
  }

  // The record's lines of one event, parsed.
  std::vector<json_t*> Events(const char* event)
  {
    // Reads the record file from the beginning on every call, so the result holds all events of
    // that name so far, oldest first. The caller owns the objects and gives them back with
    // _Release.
    std::vector<json_t*> found;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
    {
      // A line that does not parse, such as one still being written, is skipped; polling callers
      // see it on a later call.
      json_t* object = json_loads(line.c_str(), 0, nullptr);
      if (object == nullptr)
        continue;
      const char* name = json_string_value(json_object_get(object, "event"));
      if (name != nullptr && strcmp(name, event) == 0)
        found.push_back(object);
      else
        json_decref(object);
    }
    return found;
  }

  // Zero means that the "ready" line has not named the port; Ready() tests cloud for exactly that.
  uint16_t cloud = 0, dns = 0, https = 0, http = 0, control = 0;
  std::string record, ca;

private:
  pid_t m_Pid = -1;
  int m_In = -1, m_Out = -1;
  std::string m_Pending;
};

// Drops the one reference that Events handed out per object and empties the list, so the same
// variable can take the next result. Strings borrowed from the objects are invalid afterwards.
void _Release(std::vector<json_t*>* events)
{
  for (json_t* object : *events)
    json_decref(object);
  events->clear();
}

/* ------------------------------------------------------------ a hand-built client */

int _Connect(uint16_t port, int type = SOCK_STREAM)
{
  // Always goes to loopback, and returns -1 on failure. For SOCK_DGRAM connect exchanges no
  // packets; it only fixes the peer, so that plain send and recv work on the DNS socket.
  int fd = socket(AF_INET, type, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && connect(fd, (sockaddr*)&address, sizeof address) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

// Bytes pass through three stages: NextFrame cuts frames out of m_Pending, Next parses them and
// passes segment messages to Rebuild, and messages nobody has asked for yet wait in m_Seen. Only
// one incoming transfer is held at a time, in m_Rebuilt. Nothing is read in the background, so
// frames are taken from the socket only while a test is inside one of these calls.
class Client
{
public:
  explicit Client(uint16_t port) : m_Fd(_Connect(port)) {}
  ~Client()
  {
    if (m_Fd >= 0)
      close(m_Fd);
  }

  // 0xFF is the frame kind of data messages, the only kind Next looks into.
  bool Send(const Header& header) { return SendRaw(_Frame(0xFF, _Message(header))); }
  bool SendRaw(const Bytes& bytes)
  {
    return m_Fd >= 0 && send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
  }

  // The next complete frame within the time; false on time-out or end of stream (*closed set).
  bool NextFrame(uint8_t* kind, Bytes* body, int timeoutMS, bool* closed = nullptr)
  {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    for (;;)
    {
      // Frames begin with one of the four kinds; anything else in front is not the stand-in's.
      while (!m_Pending.empty() && m_Pending[0] != 0xFF && m_Pending[0] != 0xAA && m_Pending[0] != 0xAB &&
             m_Pending[0] != 0xAC)
        m_Pending.erase(m_Pending.begin());
      // Five bytes are the kind, the length and the header CRC, the least that tells how long the
      // frame is.
      if (m_Pending.size() >= 5)
      {
        uint16_t length = (uint16_t)(m_Pending[1] << 8 | m_Pending[2]);
        // A body of 20 bytes makes a frame of 27: five in front, 20, and two for the body CRC. An
        // empty body has no second CRC.
        size_t total = length == 0 ? 5 : (size_t)length + 7;
        if (m_Pending.size() >= total)
        {
          *kind = m_Pending[0];
          body->assign(m_Pending.begin() + 5, m_Pending.begin() + 5 + length);
          // The raw frame is kept because kind and body leave out the CRCs, and neither is
          // verified here. A test that cares about them compares lastFrame.
          lastFrame.assign(m_Pending.begin(), m_Pending.begin() + (long)total);
          m_Pending.erase(m_Pending.begin(), m_Pending.begin() + (long)total);
          return true;
        }
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Checked only after the buffer has been searched, so a complete frame that has already
      // arrived is returned even when no time is left.
      if (left <= 0)
        return false;
      pollfd p = {m_Fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0)
        continue;
      uint8_t bytes[1024];
      ssize_t got = recv(m_Fd, bytes, sizeof bytes, 0);
      if (got <= 0)
      {
        // Is only ever set to true here. A caller that reuses the variable has to reset it, and
        // can then tell an ended stream from a time-out, since both return false.
        if (closed != nullptr)
          *closed = true;
        return false;
      }
      // The stream has no frame borders of its own: this may be a piece of a frame or several
      // frames, which is why the loop starts over with the whole buffer.
      m_Pending.insert(m_Pending.end(), bytes, bytes + got);
    }
  }

  // The next data message that satisfies want, within the time. Others are kept for later calls,
  // for answers may come in any order.
  bool Next(Header* out, std::function<bool(const Header&)> want, int timeoutMS = 5000)
  {
    // Messages put aside by earlier calls come first, in their order of arrival. An old message
    // that matches is therefore returned before a newer one still in the socket.
    for (auto seen = m_Seen.begin(); seen != m_Seen.end(); ++seen)
      if (want(*seen))
      {
        *out = *seen;
        // The copy has to be made before this, as erase destroys the element; returning at once
        // also avoids using the iterator it invalidates.
        m_Seen.erase(seen);
        return true;
      }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    for (;;)
    {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      uint8_t kind;
      Bytes body;
      if (left <= 0 || !NextFrame(&kind, &body, left))
        return false;
      Header header;
      uint8_t hops;
      // Link heartbeats and bodies that do not parse are passed over without ending the wait.
      if (kind != 0xFF || !_Parse(body, &header, &hops))
        continue;
      // A segment message is answered inside Rebuild and is not shown to the caller. Only the
      // confirmation returns true, and header then holds the whole rebuilt message, which is
      // matched like any other. Input and output may be the same object because Rebuild writes the
      // output last.
      if (header.type == 11 && !Rebuild(header, &header))
        continue;
      if (want(header))
      {
        *out = header;
        // Set only for a message taken from the socket in this call; one found in m_Seen leaves
        // the value of an earlier message in place.
        lastHops = hops;
        return true;
      }
      // Keep-alives are never asked for; everything else may be.
      if (header.method != _StringValue("CF") && m_Seen.size() < 64)
        m_Seen.push_back(header);
    }
  }

  // The answer to a request of ours: of that type and id.
  bool Answer(Header* out, uint8_t type, uint16_t id, int timeoutMS = 5000)
  {
    // The type belongs in the match because an answer carries its request's id with another type:
    // 3 answers 2, 7 answers 6 and 9 answers 8.
    return Next(out, [&](const Header& h) { return h.type == type && h.id == id; }, timeoutMS);
  }

  // Takes one segment message of a transfer to us and answers it; true with the rebuilt message once
  // the confirmation came.
  bool Rebuild(const Header& segment, Header* rebuilt)
  {
    // The answer starts as a copy, so it keeps the id, the segment id and the addressing by which
    // the sender matches it; just the type, the direction and the payload change.
    Header answer = segment;
    answer.type = 12;
    std::swap(answer.src, answer.dst);
    const Bytes& body = segment.payload;
    bool done = false;
    if (segment.segmentAddress == 0 && body.size() >= 5 && body[0] == 1)
    {
      // The request: the transferred message's type and id (a UI16 value here).
      m_Rebuilt = segment;
      // A request body of 01 09 02 01 F5 announces a message of type 9 with id 501: body[2] is the
      // type byte of the id value, and the number follows it.
      m_Rebuilt.type = body[1];
      m_Rebuilt.id = (uint16_t)(body[3] << 8 | body[4]);
      // The request's size field is the total length, so the buffer gets its final size here and
      // every chunk can be checked against it.
      m_Rebuilt.payload.assign(segment.segmentSize, 0);
      answer.payload = {0, 0};
    }
    else if (segment.segmentSize == 0 && !body.empty() && segment.segmentAddress >= 1 &&
             segment.segmentAddress - 1 + body.size() - 1 <= m_Rebuilt.payload.size())
    {
      // The address is the offset plus one, and the body has one byte in front of the data. A
      // chunk at address 301 with 301 body bytes thus fills positions 300 to 599 and needs a
      // buffer of at least 600 bytes.
      std::copy(body.begin() + 1, body.end(), m_Rebuilt.payload.begin() + (segment.segmentAddress - 1));
      answer.payload = {0};
      // The byte count answered is that of the data alone, without the chunk's leading byte.
      _Put32(&answer.payload, (uint32_t)body.size() - 1);
    }
    else
    {
      // Whatever is neither a request nor a chunk that fits is taken as the confirmation and ends
      // the transfer.
      answer.payload = {0};
      done = true;
    }
    Send(answer);
    if (done)
    {
      *rebuilt = m_Rebuilt;
      // Without its segment id the message looks as if it had arrived in one frame. Its type and
      // id were already replaced when the request came.
      rebuilt->segmentID.clear();
    }
    return done;
  }

  int m_Fd;
  Bytes lastFrame;
  uint8_t lastHops = 0;

private:
  Bytes m_Pending;
  std::deque<Header> m_Seen;
  Header m_Rebuilt;
};

// Sends a message too large for one frame as a segmented transfer: the request (L, the message's
// type and id, a time-out), the chunks at address offset + 1, the confirmation; each answered with
// status 0 (the request also with "allowed", a chunk with its byte count). false at the first
// answer that is missing or says otherwise.
bool _SendSegmented(Client* client, const Header& message, uint16_t firstID)
{
  const uint32_t total = (uint32_t)message.payload.size();
  Header segment = message;
  segment.type = 11;
  // A UI16 value that stays the same in every message of the transfer, while the message ids count
  // up from firstID.
  segment.segmentID = {2, 0x77, 0x01};
  uint16_t id = firstID;
  // Sends one step and waits for the type 12 answer with that step's id before the next one may go
  // out, so there is never more than one step under way. The EXPECTs name the failing step, and
  // the result lets the caller stop there.
  auto exchange = [&](uint32_t address, uint32_t size, const Bytes& body, const Bytes& want) {
    segment.id = id++;
    segment.segmentAddress = address;
    segment.segmentSize = size;
    segment.payload = body;
    Header answer;
    bool ok = client->Send(segment) &&
              client->Next(&answer, [&](const Header& h) { return h.type == 12 && h.id == segment.id; });
    EXPECT_TRUE(ok) << "no answer to segment message " << segment.id;
    EXPECT_EQ(answer.payload, want) << "segment message " << segment.id;
    return ok && answer.payload == want;
  };
  // The layout that Client::Rebuild reads on the other side: 1, the type of the message, its id as
  // a UI16 value, then a 32-bit time-out. The id inside belongs to the whole message and is the
  // one its later confirmation carries.
  Bytes request = {1, message.type, 2};
  _Put16(&request, message.id);
  _Put32(&request, 2 * (4000 + 1000));
  if (!exchange(0, total, request, {0, 0}))
    return false;
  // With 650 bytes the offsets are 0, 300 and 600 and the counts 300, 300 and 50, sent to
  // addresses 1, 301 and 601.
  for (uint32_t offset = 0; offset < total; offset += 300)
  {
    uint32_t count = std::min<uint32_t>(300, total - offset);
    Bytes chunk = {1};
    chunk.insert(chunk.end(), message.payload.begin() + offset, message.payload.begin() + offset + count);
    Bytes want = {0};
    _Put32(&want, count);
    if (!exchange(offset + 1, 0, chunk, want))
      return false;
  }
  // The confirmation shares address 1 with the first chunk. What sets them apart is the size
  // field, which is 0 in a chunk and the total here.
  return exchange(1, total, {1}, {0});
}

// Builds an unencrypted message from the client to the cloud's central service. Type 8 is a
// request answered by type 9, and type 6 an Ack confirmed by type 7; the id is the caller's to
// choose and has to be unique among answers still awaited.
Header _ToCloud(uint8_t type, uint16_t id, const char* method, const Bytes& payload)
{
  Header header;
  header.type = type;
  header.id = id;
  header.network = _UUIDValue(s_CloudNetwork);
  header.src = _UUIDValue(s_OwnID);
  header.dst = _UUIDValue(s_CloudID);
  header.function = _StringValue("Central");
  header.channel = {1, 0}; // UI8(0)
  header.method = _StringValue(method);
  header.payload = payload;
  return header;
}

// A 1 and then the 16 bytes of the MD5. Sixteen zero bytes stand for data that has never been
// reported.
Bytes _Heartbeat(const Bytes& md5)
{
  Bytes payload = {1};
  _Append(&payload, md5);
  return payload;
}

// A "Data" body: version 1, the MD5 of the JSON text, the text with its NUL.
Bytes _Data(const char* json, Bytes* md5)
{
  // MD5_Final writes through a plain pointer, so the buffer needs its 16 bytes beforehand.
  md5->assign(16, 0);
  MD5_Context context;
  MD5_Init(&context);
  // The hash covers the text without its NUL, although the NUL is sent along. The record's
  // "md5Matches" depends on both sides leaving it out.
  MD5_Update(&context, json, strlen(json));
  MD5_Final(md5->data(), &context);
  Bytes data = {1};
  _Append(&data, *md5);
  data.insert(data.end(), json, json + strlen(json) + 1);
  return data;
}

// The fields the stand-in must have put on an answer to one of our requests.
void _ExpectAddressedToUs(const Header& answer, const char* from)
{
  // Source and destination have to be swapped against the request: the answer comes from the
  // service that was asked and goes to the client's own id.
  EXPECT_EQ(answer.src, _UUIDValue(from));
  EXPECT_EQ(answer.dst, _UUIDValue(s_OwnID));
}

class CloudStandinTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    m_Standin = std::make_unique<Standin>(PathOf("standin"));
    ASSERT_TRUE(m_Standin->Ready()) << "the stand-in did not start";
  }
  void TearDown() override
  {
    // The process works inside the temporary directory, so it is stopped before the base class
    // takes its part down.
    m_Standin.reset();
    TempDirTest::TearDown();
  }

  std::unique_ptr<Standin> m_Standin;
};

/* ------------------------------------------------------------ link, central server and time */

TEST_F(CloudStandinTest, LinkHeartbeatAndUTCAreSentInTheirWireForms)
{
  Client client(m_Standin->cloud);
  ASSERT_GE(client.m_Fd, 0);
  // Right after the connection: "UTC" as a Service message without network, source or destination,
  // form 2 and the wall time as u64 ms.
  Header utc;
  ASSERT_TRUE(client.Next(&utc, [](const Header& h) { return h.method == _StringValue("UTC"); }));
  EXPECT_EQ(utc.type, 1);
  EXPECT_TRUE(utc.network.empty() && utc.src.empty() && utc.dst.empty());
  ASSERT_EQ(utc.payload.size(), 9u);
  EXPECT_EQ(utc.payload[0], 2);
  uint64_t ms = 0;
  for (int i = 1; i < 9; ++i)
    ms = ms << 8 | utc.payload[(size_t)i];
  uint64_t wall = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  EXPECT_LT(wall - ms, 10000u);
  EXPECT_EQ(client.lastHops, 1) << "a network layer that sends writes one hop more";

  // On cue: form 1, the time as a big-endian double.
  EXPECT_EQ(m_Standin->Command("utc form=1 ms=1700000000123"), "ok sent=1");
  ASSERT_TRUE(client.Next(&utc, [](const Header& h) { return h.method == _StringValue("UTC"); }));
  // 1700000000123 is 0x18BCFE5687B. As a double its leading 1 is implied and the exponent is 1023
  // + 40 = 0x427, followed by the remaining digits 8BCFE5687B and zeros, which gives the eight
  // bytes behind the form byte 1.
  EXPECT_EQ(utc.payload, (Bytes{1, 0x42, 0x78, 0xBC, 0xFE, 0x56, 0x87, 0xB0, 0x00}));

  // With nothing else to send, the link's heartbeat frame within its 2 s period.
  uint8_t kind = 0;
  Bytes body;
  do
    ASSERT_TRUE(client.NextFrame(&kind, &body, 3000));
  while (kind != 0xAA);
  // Kind AA, length 0 and the header CRC BA 61, with no body CRC. Checking the raw bytes is what
  // pins down the CRC's start value and byte order.
  EXPECT_EQ(client.lastFrame, (Bytes{0xAA, 0x00, 0x00, 0xBA, 0x61}));
}

TEST_F(CloudStandinTest, HeartbeatAsksForTheDataUntilItsMD5IsKnown)
{
  Client client(m_Standin->cloud);
  Bytes zeros(16, 0);
  ASSERT_TRUE(client.Send(_ToCloud(8, 7, "Heartbeat", _Heartbeat(zeros))));
  Header answer;
  ASSERT_TRUE(client.Answer(&answer, 9, 7));
  _ExpectAddressedToUs(answer, s_CloudID);
  EXPECT_EQ(answer.function, _StringValue("Central"));
  EXPECT_EQ(answer.channel, (Bytes{1, 0}));
  // The last byte is the question: 1 asks for the data, 0 does not. The record repeats it as
  // "reply".
  EXPECT_EQ(answer.payload, (Bytes{1, 0, 1})) << "an MD5 never seen asks for the data";

  // "Data" is an Ack: the transport confirms it with a ConfirmAck of the same id.
  Bytes md5;
  ASSERT_TRUE(client.Send(_ToCloud(6, 8, "Data", _Data("{\"name\":\"Gateway\",\"network\":\"n\"}", &md5))));
  ASSERT_TRUE(client.Answer(&answer, 7, 8));
  EXPECT_TRUE(answer.payload.empty());

  ASSERT_TRUE(client.Send(_ToCloud(8, 9, "Heartbeat", _Heartbeat(md5))));
  ASSERT_TRUE(client.Answer(&answer, 9, 9));
  EXPECT_EQ(answer.payload, (Bytes{1, 0, 0})) << "the MD5 of the data last sent asks for nothing";

  EXPECT_EQ(m_Standin->Command("data"), "ok");
  ASSERT_TRUE(client.Send(_ToCloud(8, 10, "Heartbeat", _Heartbeat(md5))));
  ASSERT_TRUE(client.Answer(&answer, 9, 10));
  EXPECT_EQ(answer.payload, (Bytes{1, 0, 1})) << "on cue it asks again, once";

  std::vector<json_t*> events = m_Standin->Events("data");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json_string_value(json_object_get(events[0], "md5")), _Hex(md5));
  EXPECT_TRUE(json_is_true(json_object_get(events[0], "md5Matches")));
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(events[0], "json"), "name")), "Gateway");
  _Release(&events);
  events = m_Standin->Events("heartbeat");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(json_integer_value(json_object_get(events[0], "reply")), 1);
  EXPECT_EQ(json_integer_value(json_object_get(events[1], "reply")), 0);
  _Release(&events);
}

TEST_F(CloudStandinTest, SilenceDropAndRefusalOnCue)
{
  auto client = std::make_unique<Client>(m_Standin->cloud);
  uint8_t kind;
  Bytes body;
  // A first frame shows that the connection is accepted and served, so the silence that follows
  // cannot be mistaken for a slow start.
  ASSERT_TRUE(client->NextFrame(&kind, &body, 3000));

  // Silent: not even the link's heartbeat for longer than its period, though the request was read.
  EXPECT_EQ(m_Standin->Command("silent on"), "ok");
  // Takes out whatever was sent before the command took effect, until nothing has come for 200 ms.
  // Otherwise such a leftover would break the expectation below.
  while (client->NextFrame(&kind, &body, 200))
    ;
  ASSERT_TRUE(client->Send(_ToCloud(8, 1, "Heartbeat", _Heartbeat(Bytes(16, 0)))));
  EXPECT_FALSE(client->NextFrame(&kind, &body, 2500));
  EXPECT_EQ(m_Standin->Command("silent off"), "ok");
  EXPECT_TRUE(client->NextFrame(&kind, &body, 3000));

  // Dropped: the stream ends.
  EXPECT_EQ(m_Standin->Command("drop"), "ok dropped=1");
  bool closed = false;
  // Reads past frames that were still under way; the loop ends on a time-out too, so only the flag
  // proves that the stream ended.
  while (client->NextFrame(&kind, &body, 3000, &closed))
    ;
  EXPECT_TRUE(closed);

  // Refused: a new connection is closed at once.
  EXPECT_EQ(m_Standin->Command("refuse on"), "ok");
  client = std::make_unique<Client>(m_Standin->cloud);
  closed = false;
  while (client->NextFrame(&kind, &body, 3000, &closed))
    ;
  EXPECT_TRUE(closed);
  EXPECT_EQ(m_Standin->Command("status"), "ok connections=0 silent=0 refuse=1 mute=0");
  EXPECT_EQ(m_Standin->Command("bogus"), "error unknown command: bogus");

  // Only the dropped connection counts as a disconnect. The one turned away is recorded under
  // "refused", so each list has one entry.
  std::vector<json_t*> events = m_Standin->Events("disconnect");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(json_string_value(json_object_get(events[0], "reason")), "dropped");
  _Release(&events);
  events = m_Standin->Events("refused");
  EXPECT_EQ(events.size(), 1u);
  _Release(&events);
}

/* ------------------------------------------------------------ encrypted services */

// An "Encrypt" exchange with a service, then AES requests through the spawn it returns.
class EncryptedClient
{
public:
  EncryptedClient(Client* client, const std::string& data, const char* serviceID, const char* network,
                  const char* channel, ComKey* signer = nullptr)
      : m_Client(client), m_Data(data), m_ServiceID(serviceID), m_Network(network), m_Channel(channel)
  {
    // A fixed pattern (1, 8, 15 and so on up to 218) gives the same key in each run and 32
    // different bytes, so a shifted or shortened key would not go unnoticed.
    for (int i = 0; i < 32; ++i)
      m_Key.key[i] = (uint8_t)(i * 7 + 1);
    m_Key.keyLength = 32;
    // The code is dropped here. Callers look at Ready(), or call Exchange again when they want to
    // know the code.
    Exchange(signer);
  }

  // One "Encrypt" request, signed by signer (with s_OwnID as the signer's id) when given: the
  // reply's code (-100 for no reply at all); on 0 the spawn's function is kept.
  int Exchange(ComKey* signer)
  {
    Bytes record = _ReadFile(m_Data + "/certs/" + m_ServiceID + ".public");
    ComPublicKey publicKey;
    ComPublicKey_Initialize(&publicKey, nullptr);
    uint32_t size = (uint32_t)record.size();
    if (ComPublicKey_FromBytes(&publicKey, record.data(), &size) < 0)
      return -100;
    // The key-exchange record: 1, 1, key length 32, the key, token length 16, the token.
    Bytes exchange = {1, 1, 32};
    exchange.insert(exchange.end(), m_Key.key, m_Key.key + 32);
    exchange.push_back(16);
    exchange.insert(exchange.end(), 16, 0x5A);
    uint8_t cipher[512];
    uint32_t cipherLength = sizeof cipher;
    // The record is 3 + 32 + 1 + 16 = 52 bytes long and goes through RSA in one piece.
    int rc = ComKey_Encrypt(ComPublicKey_GetKey(&publicKey), exchange.data(), (uint32_t)exchange.size(), cipher,
                            &cipherLength);
    ComPublicKey_Dispose(&publicKey);
    if (rc != 0)
      return -100;
    Header request;
    request.type = 2; // ServiceRequest
    // Each attempt takes a new id, counting from 100, so a late answer to an earlier exchange
    // cannot be taken for this one's.
    request.id = m_NextID++;
    request.network = _UUIDValue(m_Network);
    request.src = _UUIDValue(s_OwnID);
    request.dst = _UUIDValue(m_ServiceID);
    request.function = _StringValue("Core");
    request.channel = _StringValue(m_Channel);
    request.method = _StringValue("Encrypt");
    request.crypto = 0x02; // RSA_Encrypted
    if (signer != nullptr)
    {
      // The signature block in front: signer id, length, signature over the ciphertext behind it.
      uint8_t signature[256];
      uint32_t signatureLength = sizeof signature;
      // The signature is made over the ciphertext and not the plain record, so encryption has to
      // come first.
      if (ComKey_CreateSignature(signer, cipher, cipherLength, signature, &signatureLength) != 0)
        return -100;
      // The id goes in as 16 bare bytes without a type byte, unlike the header fields. The length
      // after it is a single byte, so a signature may have at most 255 bytes; a 1024-bit key gives
      // 128.
      request.payload = _UUID(s_OwnID);
      request.payload.push_back((uint8_t)signatureLength);
      request.payload.insert(request.payload.end(), signature, signature + signatureLength);
      request.crypto |= 0x01; // RSA_Signed
    }
    request.payload.insert(request.payload.end(), cipher, cipher + cipherLength);
    Header answer;
    if (!m_Client->Send(request) || !m_Client->Answer(&answer, 3, request.id))
      return -100;
    if (answer.payload.empty())
      return -100;
    // The code is a signed byte, so 0xFF is -1. The -100 used for local failures is meant to stand
    // apart from the codes the tests expect.
    int code = (int8_t)answer.payload[0];
    // i8 0, then the spawn's function: a UUID value.
    if (code == 0 && answer.payload.size() == 18 && answer.payload[1] == 14)
      m_Function.assign(answer.payload.begin() + 1, answer.payload.end());
    // A code of 0 whose payload is not 1 + 17 bytes with a UUID value leaves m_Function empty. The
    // caller then sees success here but Ready() stays false.
    return code;
  }

  bool Ready() const { return !m_Function.empty(); }

  // Sends a Request AES-encrypted to the spawn; the decrypted payload of its Response.
  bool Request(uint16_t id, const char* method, const Bytes& plain, Bytes* reply)
  {
    Header request;
    request.type = 8;
    request.id = id;
    request.network = _UUIDValue(m_Network);
    request.src = _UUIDValue(s_OwnID);
    request.dst = _UUIDValue(m_ServiceID);
    // The spawn is addressed by the UUID it returned and not by a function name, so Exchange has
    // to have succeeded before. No channel is set, and _Message then leaves that field out
    // altogether.
    request.function = m_Function;
    request.method = _StringValue(method);
    request.crypto = 0x04; // AES_Encrypted
    if (!Encrypt(plain, &request.payload) || !m_Client->Send(request))
      return false;
    Header answer;
    if (!m_Client->Answer(&answer, 9, id))
      return false;
    _ExpectAddressedToUs(answer, m_ServiceID);
    EXPECT_EQ(answer.function, m_Function);
    // A reply without the AES bit is handed on as it came; only one that says it is encrypted is
    // decrypted.
    if ((answer.crypto & 0x04) == 0)
    {
      *reply = answer.payload;
      return true;
    }
    return Decrypt(answer.payload, reply);
  }

  // IV, then the AES-256-CBC ciphertext.
  bool Encrypt(const Bytes& plain, Bytes* out)
  {
    // Works on a copy, so the IV set for this message does not end up in the key that later calls
    // use.
    TQX_AESKey key = m_Key;
    for (int i = 0; i < 16; ++i)
      key.IV[i] = (uint8_t)(0xC0 + i);
    uint8_t cipher[2048];
    uint32_t length = sizeof cipher;
    if (TQX_AESEncryption_QuickEncrypt(&key, plain.data(), (uint32_t)plain.size(), cipher, &length) != 0)
      return false;
    // The IV travels in clear in front of the ciphertext, since the receiver needs it to decrypt
    // the first block; Decrypt cuts it off again.
    out->assign(key.IV, key.IV + 16);
    out->insert(out->end(), cipher, cipher + length);
    return true;
  }

  bool Decrypt(const Bytes& body, Bytes* out)
  {
    // The least possible body is the 16-byte IV and one 16-byte cipher block. Anything shorter
    // would also make the subtraction below wrap around.
    if (body.size() < 32)
      return false;
    TQX_AESKey key = m_Key;
    memcpy(key.IV, body.data(), 16);
    uint8_t plain[2048];
    // Holds the room in the buffer before the call and the length of the plain text after it.
    uint32_t length = sizeof plain;
    if (TQX_AESEncryption_QuickDecrypt(&key, body.data() + 16, (uint32_t)body.size() - 16, plain, &length) != 0)
      return false;
    out->assign(plain, plain + length);
    return true;
  }

private:
  Client* m_Client;
  std::string m_Data;
  const char* m_ServiceID;
  const char* m_Network;
  const char* m_Channel;
  uint16_t m_NextID = 100;
  TQX_AESKey m_Key = {};
  Bytes m_Function;
};

// The shortest form of the request: 2, the bare 16 bytes of the id and a 0. A 1 in the last place
// would announce hashes of the records the asker already has, as the test for the controller's own
// key does.
Bytes _GetKey(const char* idText)
{
  Bytes body = {2};
  _Append(&body, _UUID(idText));
  body.push_back(0); // no local records
  return body;
}

TEST_F(CloudStandinTest, AuthGetKeyAnswersThroughTheEncryptedSpawn)
{
  Client client(m_Standin->cloud);
  EncryptedClient auth(&client, PathOf("standin"), s_AuthID, s_AuthNetwork, "Auth");
  ASSERT_TRUE(auth.Ready()) << "no encrypted spawn";

  // Version 2, code 0, no private record (it is not ours), the public record exactly as its file.
  Bytes fishRecord = _ReadFile(PathOf("standin/certs/") + s_FishID + ".public");
  ASSERT_FALSE(fishRecord.empty());
  Bytes reply;
  ASSERT_TRUE(auth.Request(200, "GetKey", _GetKey(s_FishID), &reply));
  // The two bytes after the code say whether a private and a public record follow; here only the
  // public one does.
  Bytes want = {2, 0, 0, 1};
  _Append(&want, fishRecord);
  EXPECT_EQ(reply, want);

  // Each row gives a cue, the id to ask for, the start of the reply and its whole length. The
  // version 1 reply is its two leading bytes and then the record, without the presence bytes of
  // version 2. The code -5 appears as its byte 0xFB.
  struct
  {
    const char* cue;
    const char* id;
    Bytes want; // the reply's first bytes
    size_t size; // its whole length
  } cases[] = {
      {"getkey code=auto", "77777777-0c10-4d0e-8a5e-000000000001", {2, 2}, 2}, // unknown: any code but 0 and 1
      {"getkey code=1", s_FishID, {2, 1}, 2},
      {"getkey code=-5", s_FishID, {2, 0xFB}, 2},
      {"getkey code=0 version=1", s_FishID, {1, 0}, 2 + fishRecord.size()},
      {"getkey version=2 private=0 public=0", s_FishID, {2, 0, 0, 0}, 4},
  };
  uint16_t id = 201;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.cue);
    ASSERT_EQ(m_Standin->Command(c.cue), "ok");
    ASSERT_TRUE(auth.Request(id++, "GetKey", _GetKey(c.id), &reply));
    ASSERT_GE(reply.size(), c.want.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + (long)c.want.size()), c.want);
    EXPECT_EQ(reply.size(), c.size);
  }

  std::vector<json_t*> events = m_Standin->Events("encrypted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(json_string_value(json_object_get(events[0], "service")), "auth");
  EXPECT_FALSE(json_is_true(json_object_get(events[0], "validated"))) << "the request was not signed";
  _Release(&events);
  events = m_Standin->Events("getkey");
  // One request before the table and one for each of its five rows.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_STREQ(json_string_value(json_object_get(events[0], "id")), s_FishID);
  EXPECT_TRUE(json_is_true(json_object_get(events[0], "aes")));
  _Release(&events);
}

TEST_F(CloudStandinTest, AuthRecordsNotificationsAndMails)
{
  Client client(m_Standin->cloud);
  EncryptedClient auth(&client, PathOf("standin"), s_AuthID, s_AuthNetwork, "Auth");
  ASSERT_TRUE(auth.Ready());
  Bytes notification = {2};
  _Append(&notification, _UUID(s_OwnID));
  // Writes title, text, a count and then that many strings, each with its NUL. The 2 goes in right
  // after "Boiler low" and counts the empty string and "two"; the empty one shows that a bare NUL
  // is still an entry.
  for (const char* text : {"Alarm", "Boiler low", "", "two"})
  {
    notification.insert(notification.end(), text, text + strlen(text) + 1);
    if (strcmp(text, "Boiler low") == 0)
      notification.push_back(2);
  }
  Bytes reply;
  ASSERT_TRUE(auth.Request(300, "SendNotification", notification, &reply));
  EXPECT_EQ(reply, (Bytes{1, 0}));
  ASSERT_EQ(m_Standin->Command("notification code=3"), "ok");
  ASSERT_TRUE(auth.Request(301, "SendNotification", notification, &reply));
  EXPECT_EQ(reply, (Bytes{1, 3}));

  Bytes mail = {1};
  for (const char* text : {"a@b.test", "Hello", "Body text"})
    mail.insert(mail.end(), text, text + strlen(text) + 1);
  ASSERT_TRUE(auth.Request(302, "SendMail", mail, &reply));

  std::vector<json_t*> events = m_Standin->Events("notification");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_STREQ(json_string_value(json_object_get(events[0], "title")), "Alarm");
  EXPECT_STREQ(json_string_value(json_object_get(events[0], "text")), "Boiler low");
  json_t* strings = json_object_get(events[0], "strings");
  // Index 0 is the empty string, so finding "two" at index 1 shows that it was not dropped.
  ASSERT_EQ(json_array_size(strings), 2u);
  EXPECT_STREQ(json_string_value(json_array_get(strings, 1)), "two");
  _Release(&events);
  events = m_Standin->Events("mail");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(json_string_value(json_object_get(events[0], "to")), "a@b.test");
  EXPECT_STREQ(json_string_value(json_object_get(events[0], "body")), "Body text");
  _Release(&events);
}

// The first start of a controller: its signed "Encrypt" names a key the service does not know (code
// 1), "SetPublicKey" brings the pair in plain, and the next signed "Encrypt" is verified; "GetKey"
// for the controller's own id then gives back what it uploaded.
TEST_F(CloudStandinTest, AuthLearnsTheControllerKeyFromSetPublicKey)
{
  // Moves the wrap key into the test's own folder. The setting outlasts this test's objects, so
  // the last statement takes it back for whatever runs later in the same process.
  ASSERT_EQ(wrap_key_SetGlobalPath(PathOf("test-wrap.key").c_str()), 0);
  uint8_t wrapKey[32];
  ASSERT_EQ(wrap_key_generate(s_OwnID, wrapKey), 1);
  ASSERT_EQ(wrap_key_write(s_OwnID, wrapKey), 0);
  ComPrivateKey privateKey;
  ComPublicKey publicKey;
  ASSERT_GE(ComPrivateKey_Initialize(&privateKey, nullptr), 0);
  ASSERT_GE(ComPublicKey_Initialize(&publicKey, nullptr), 0);
  ASSERT_EQ(ComPrivateKey_Generate(&privateKey, ComKey_Size_1024, s_OwnID), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(&privateKey, &publicKey), 0);
  ASSERT_EQ(ComPrivateKey_Lock(&privateKey), 0);
  ComKey* signer = ComPrivateKey_SoftUnlock(&privateKey);
  ASSERT_NE(signer, nullptr);
  uint8_t bytes[2048];
  uint32_t size = sizeof bytes;
  ASSERT_GT(ComPrivateKey_ToBytes(&privateKey, bytes, &size), 0);
  Bytes privateRecord(bytes, bytes + size);
  size = sizeof bytes;
  ASSERT_GT(ComPublicKey_ToBytes(&publicKey, bytes, &size), 0);
  Bytes publicRecord(bytes, bytes + size);

  Client client(m_Standin->cloud);
  EncryptedClient auth(&client, PathOf("standin"), s_AuthID, s_AuthNetwork, "Auth", signer);
  EXPECT_FALSE(auth.Ready());
  // This is the second refusal: the constructor already made one exchange with the same signer,
  // which left Ready() false.
  EXPECT_EQ(auth.Exchange(signer), 1) << "a signer the service does not know";

  // "SetPublicKey": an Ack on the session itself, unencrypted, too large for a frame; once rebuilt
  // the transport confirms it.
  Header ack;
  ack.type = 6;
  ack.id = 500;
  ack.network = _UUIDValue(s_AuthNetwork);
  ack.src = _UUIDValue(s_OwnID);
  ack.dst = _UUIDValue(s_AuthID);
  ack.function = _StringValue("Core");
  ack.channel = _StringValue("Auth");
  ack.method = _StringValue("SetPublicKey");
  ack.payload = {2};
  _Append(&ack.payload, privateRecord);
  _Append(&ack.payload, publicRecord);
  // Makes sure that the message really is long enough to be worth the segmented path.
  ASSERT_GT(ack.payload.size(), 500u);
  // The transfer's own messages count up from 600, while the message inside keeps id 500. The
  // ConfirmAck awaited next therefore carries 500.
  ASSERT_TRUE(_SendSegmented(&client, ack, 600));
  Header confirm;
  ASSERT_TRUE(client.Answer(&confirm, 7, 500));

  EXPECT_EQ(auth.Exchange(signer), 0) << "the signature now verifies";
  ASSERT_TRUE(auth.Ready());
  std::vector<json_t*> events = m_Standin->Events("encrypted");
  // One entry, although three exchanges were made: the two refused ones are not recorded as
  // encrypted sessions.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(json_is_true(json_object_get(events[0], "validated")));
  _Release(&events);
  events = m_Standin->Events("setpublickey");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(json_string_value(json_object_get(events[0], "id")), s_OwnID);
  EXPECT_TRUE(json_is_true(json_object_get(events[0], "locked")));
  _Release(&events);

  // Its own id: both records, private first; with matching hashes, nothing to do (code 1).
  Bytes reply;
  ASSERT_TRUE(auth.Request(501, "GetKey", _GetKey(s_OwnID), &reply));
  // Each record has its presence byte directly in front, so the second 1 stands behind the private
  // record and not beside the first.
  Bytes want = {2, 0, 1};
  _Append(&want, privateRecord);
  want.push_back(1);
  _Append(&want, publicRecord);
  EXPECT_EQ(reply, want);
  Bytes withHashes = {2};
  _Append(&withHashes, _UUID(s_OwnID));
  // The leading 1 says that hashes of the held records follow. The MD5s are appended in the same
  // order as the records in a reply, private first.
  withHashes.insert(withHashes.end(), {1, 0, 0});
  for (const Bytes* record : {&privateRecord, &publicRecord})
  {
    Bytes md5(16);
    MD5_Context context;
    MD5_Init(&context);
    MD5_Update(&context, record->data(), record->size());
    MD5_Final(md5.data(), &context);
    _Append(&withHashes, md5);
  }
  ASSERT_TRUE(auth.Request(502, "GetKey", withHashes, &reply));
  EXPECT_EQ(reply, (Bytes{2, 1}));

  ComPublicKey_Dispose(&publicKey);
  ComPrivateKey_Dispose(&privateKey);
  // Takes back the path set at the start of the test.
  wrap_key_SetGlobalPath(nullptr);
}

/* ------------------------------------------------------------ file transfer, HTTPS and DNS */

// One HTTP request over a plain socket: status and body.
bool _HttpPlain(uint16_t port, const std::string& request, int* status, std::string* body)
{
  int fd = _Connect(port);
  if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size())
    return false;
  std::string response;
  char bytes[4096];
  ssize_t got;
  // Reads until the server closes the connection and ignores any Content-Length, so it depends on
  // a server that closes after each answer.
  while ((got = recv(fd, bytes, sizeof bytes, 0)) > 0)
    response.append(bytes, (size_t)got);
  close(fd);
  size_t end = response.find("\r\n\r\n");
  // "HTTP/1.1 " has nine characters, so after this check the status is known to begin at position
  // 9.
  if (response.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
    return false;
  *status = std::stoi(response.substr(9, 3));
  *body = response.substr(end + 4);
  return true;
}

TEST_F(CloudStandinTest, FishReqHandsOutAURLThatStoresAndServesTheBytes)
{
  Client client(m_Standin->cloud);
  EncryptedClient fish(&client, PathOf("standin"), s_FishID, "5c1a0d00-0c10-4d0e-8a5e-00000000f15e", "Fish");
  ASSERT_TRUE(fish.Ready());
  const std::string content = "bundle bytes\n";
  Bytes md5(16);
  MD5_Context context;
  MD5_Init(&context);
  MD5_Update(&context, content.data(), content.size());
  MD5_Final(md5.data(), &context);
  // u8 1, u32 size, u8 1, the MD5, the path.
  Bytes request = {1, 0, 0, 0, (uint8_t)content.size(), 1};
  _Append(&request, md5);
  const char* path = "bundles/b.zip";
  request.insert(request.end(), path, path + strlen(path) + 1);
  Bytes reply;
  ASSERT_TRUE(fish.Request(400, "req", request, &reply));
  // u8 1, i8 0, the URL, the read key, the write key.
  ASSERT_GE(reply.size(), 2u + 1 + 32);
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(reply[1], 0);
  // Reads up to the NUL, which leaves url with the URL alone and its length as the key to where
  // the rest of the reply begins.
  std::string url((const char*)reply.data() + 2);
  std::string base = std::string("http://") + s_Host + ":" + std::to_string(m_Standin->http) + "/fish/";
  EXPECT_EQ(url, base + _Hex(md5));
  ASSERT_EQ(reply.size(), 2 + url.size() + 1 + 32);
  // Two bytes, the URL and its NUL come first, so the read key takes positions 3 + length up to 19
  // + length and the write key the last 16 bytes.
  Bytes readKey(reply.begin() + (long)(3 + url.size()), reply.begin() + (long)(19 + url.size()));
  Bytes writeKey(reply.end() - 16, reply.end());
  std::string target = url.substr(url.find("/fish/"));

  int status = 0;
  std::string body;
  std::string put = "PUT " + target + "?key=" + _Hex(readKey) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                    std::to_string(content.size()) + "\r\n\r\n" + content;
  ASSERT_TRUE(_HttpPlain(m_Standin->http, put, &status, &body));
  EXPECT_EQ(status, 403) << "the read key does not write";
  // Swaps only the 32 hex digits of the 16-byte key, so the two PUT requests differ in nothing
  // else and the key alone decides between 403 and 200.
  put.replace(put.find("?key=") + 5, 32, _Hex(writeKey));
  ASSERT_TRUE(_HttpPlain(m_Standin->http, put, &status, &body));
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(_HttpPlain(m_Standin->http, "GET " + target + "?key=" + _Hex(readKey) + " HTTP/1.1\r\n\r\n", &status,
                         &body));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, content);

  // Asked again for the same file: already held (code 1), the same read key, no write key.
  ASSERT_TRUE(fish.Request(401, "req", request, &reply));
  // Sixteen bytes follow the URL this time instead of 32, so there is no room for a write key.
  ASSERT_EQ(reply.size(), 2 + url.size() + 1 + 16);
  EXPECT_EQ(reply[1], 1);
  EXPECT_EQ(Bytes(reply.end() - 16, reply.end()), readKey);

  std::vector<json_t*> events = m_Standin->Events("req");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_STREQ(json_string_value(json_object_get(events[0], "path")), path);
  EXPECT_EQ(json_integer_value(json_object_get(events[0], "size")), (json_int_t)content.size());
  _Release(&events);
}

int _TlsSend(void* context, const unsigned char* data, size_t length)
{
  // The context is the address of the socket descriptor handed over with mbedtls_ssl_set_bio, so
  // that variable has to live as long as the TLS session.
  ssize_t rc = send(*(int*)context, data, length, MSG_NOSIGNAL);
  return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
}

int _TlsRecv(void* context, unsigned char* data, size_t length)
{
  ssize_t rc = recv(*(int*)context, data, length, 0);
  // A result of 0 is passed on unchanged; it tells the TLS layer that the peer has closed the
  // stream.
  return rc < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)rc;
}

// A GET over TLS that checks the server against the CA file and the host name: the body, or a note
// starting with "!" on failure.
std::string _HttpsGet(uint16_t port, const std::string& caFile, const char* hostName, const std::string& path)
{
  int fd = _Connect(port);
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config config;
  mbedtls_ssl_context ssl;
  mbedtls_x509_crt ca;
  // All contexts are initialised before the first step that can fail, so the frees at the end are
  // valid however far the setup came.
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_ssl_config_init(&config);
  mbedtls_ssl_init(&ssl);
  mbedtls_x509_crt_init(&ca);
  // Stays the result when a step before the handshake fails, so such a failure differs from a
  // refused certificate ("!handshake") and from an HTTP error.
  std::string result = "!setup";
  if (fd >= 0 && mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
      mbedtls_x509_crt_parse_file(&ca, caFile.c_str()) == 0 &&
      mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) == 0)
  {
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
    // With this mode the handshake itself fails when the certificate does not lead to the given CA
    // or does not carry the host name, so no request is sent to such a server.
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&config, &ca, nullptr);
    if (mbedtls_ssl_setup(&ssl, &config) == 0 && mbedtls_ssl_set_hostname(&ssl, hostName) == 0)
    {
      mbedtls_ssl_set_bio(&ssl, &fd, _TlsSend, _TlsRecv, nullptr);
      int rc = mbedtls_ssl_handshake(&ssl);
      if (rc != 0)
        result = "!handshake " + std::to_string(rc);
      else
      {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostName + "\r\n\r\n";
        mbedtls_ssl_write(&ssl, (const unsigned char*)request.data(), request.size());
        std::string response;
        unsigned char bytes[4096];
        int got;
        while ((got = mbedtls_ssl_read(&ssl, bytes, sizeof bytes)) > 0)
          response.append((const char*)bytes, (size_t)got);
        size_t end = response.find("\r\n\r\n");
        // A status other than 200 gives "!" and the first 12 characters of the answer, which is
        // just the status line up to the code: "!HTTP/1.1 404".
        result = response.rfind("HTTP/1.1 200", 0) == 0 && end != std::string::npos ? response.substr(end + 4)
                                                                                      : "!" + response.substr(0, 12);
      }
    }
  }
  mbedtls_x509_crt_free(&ca);
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&config);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  if (fd >= 0)
    close(fd);
  return result;
}

TEST_F(CloudStandinTest, HttpsServesTheServiceKeyUnderTheTestAuthority)
{
  Bytes record = _ReadFile(PathOf("standin/certs/") + s_AuthID + ".public");
  ASSERT_FALSE(record.empty());
  std::string path = std::string("/certs/") + s_AuthID + ".public";
  EXPECT_EQ(_HttpsGet(m_Standin->https, m_Standin->ca, s_Host, path), std::string(record.begin(), record.end()));
  EXPECT_EQ(_HttpsGet(m_Standin->https, m_Standin->ca, "other.test", path).rfind("!handshake", 0), 0u)
      << "the certificate names the cloud host only";
  // The client sends the path as it stands, so the ".." reaches the server unresolved.
  EXPECT_EQ(_HttpsGet(m_Standin->https, m_Standin->ca, s_Host, "/certs/../wrap.key"), "!HTTP/1.1 404");
  EXPECT_EQ(_HttpsGet(m_Standin->https, m_Standin->ca, s_Host,
                      "/certs/" + std::string(s_AuthID) + ".private"),
            "!HTTP/1.1 404");
}

TEST_F(CloudStandinTest, DnsAnswersTheCloudHostWithLoopback)
{
  int fd = _Connect(m_Standin->dns, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  // Sends one question and returns the packet together with the answer, since the answer has to
  // repeat the question. After five seconds without a reply the answer is empty, which the size
  // checks then catch.
  auto query = [&](const char* name, uint16_t id, uint16_t qtype) {
    Bytes packet;
    _Put16(&packet, id);
    _Put16(&packet, 0x0100); // standard query, recursion desired
    _Put16(&packet, 1);
    // Three 16-bit counts of zero: no answer, authority or additional records.
    packet.insert(packet.end(), 6, 0);
    // Writes the name as labels, each with its length in front, and a 0 at the end: "nowhere.test"
    // becomes 7 "nowhere" 4 "test" 0.
    for (const char* label = name; *label != 0;)
    {
      const char* dot = strchr(label, '.');
      size_t length = dot != nullptr ? (size_t)(dot - label) : strlen(label);
      packet.push_back((uint8_t)length);
      packet.insert(packet.end(), label, label + length);
      label += length + (dot != nullptr ? 1 : 0);
    }
    packet.push_back(0);
    _Put16(&packet, qtype);
    _Put16(&packet, 1);
    send(fd, packet.data(), packet.size(), 0);
    Bytes answer(512);
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
      return std::make_pair(packet, Bytes());
    answer.resize((size_t)recv(fd, answer.data(), answer.size(), 0));
    return std::make_pair(packet, answer);
  };
  // The mixed case is on purpose part of the check: the name has to match regardless of case, and
  // the question has to come back with the letters as they were asked.
  auto [asked, answer] = query("CLOUD.standin.test", 0x1234, 1);
  // Header: same id, response + AA + RD + RA, 1 question, 1 answer; the question; the answer by
  // pointer to the question's name, A, IN, TTL 60, 127.0.0.1.
  Bytes want = {0x12, 0x34, 0x85, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
  // The question starts right after the 12-byte header, which is also the offset that the pointer
  // C0 0C in the answer refers to.
  want.insert(want.end(), asked.begin() + 12, asked.end());
  _Append(&want, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
  EXPECT_EQ(answer, want);

  std::tie(asked, answer) = query("nowhere.test", 0x4321, 1);
  ASSERT_GE(answer.size(), 12u);
  // The low four bits of this byte are the response code, where 3 means that the name does not
  // exist. Byte 7 is the low half of the answer count.
  EXPECT_EQ(answer[3] & 0x0F, 3) << "an unknown name does not exist";
  EXPECT_EQ(answer[7], 0);
  std::tie(asked, answer) = query(s_Host, 0x5555, 28);
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(answer[3] & 0x0F, 0) << "the host has no IPv6 address, but exists";
  EXPECT_EQ(answer[7], 0);
  close(fd);
}

/* ------------------------------------------------------------ the apps' side */

// The client plays the controller here: its heartbeat names its id, its "Data" its network.
const char* const s_ControllerNetwork = "6e6e6e6e-0000-4000-8000-00000000c0de";

Bytes _JSONBody(const char* text)
{
  // The terminating NUL is sent as part of the body.
  return Bytes(text, text + strlen(text) + 1);
}

json_t* _BodyJSON(const Header& header)
{
  // The body carries a NUL behind the text, which jansson would report as garbage after the value
  // without this flag. The caller owns the returned object.
  return json_loadb((const char*)header.payload.data(), header.payload.size(), JSON_DISABLE_EOF_CHECK, nullptr);
}

void _ReportData(Client* client, const char* json)
{
  Bytes md5;
  // The id is fixed at 2, so a caller that wants to know the data has arrived waits for the
  // confirmation of type 7 with id 2.
  client->Send(_ToCloud(6, 2, "Data", _Data(json, &md5)));
}

// The newest record line of the event whose "tag" is the text, within the time (null: none came).
json_t* _Tagged(Standin* standin, const char* event, const std::string& tag, int timeoutMS = 8000)
{
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
  do
  {
    std::vector<json_t*> events = standin->Events(event);
    json_t* found = nullptr;
    for (json_t* line : events)
      if (json_string_value(json_object_get(line, "tag")) != nullptr &&
          tag == json_string_value(json_object_get(line, "tag")))
        found = line;
    // _Release drops the references that Events handed out, so the chosen line needs one more to
    // survive it. The caller gives that one back with json_decref.
    if (found != nullptr)
      json_incref(found);
    _Release(&events);
    if (found != nullptr)
      return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return nullptr;
}

TEST_F(CloudStandinTest, AppRequestsGoToTheLearntControllerAndTheirAnswersAreRecorded)
{
  EXPECT_EQ(m_Standin->Command("request channel=STRING(Core) method=Discover"), "error no connection");
  // The usage is checked before the connection: with no client connected either way, the call
  // without a channel gets the usage text.
  EXPECT_EQ(m_Standin->Command("request method=Discover").rfind("error usage: request", 0), 0u);

  Client client(m_Standin->cloud);
  ASSERT_TRUE(client.Send(_ToCloud(8, 1, "Heartbeat", _Heartbeat(Bytes(16, 0)))));
  Header answer;
  ASSERT_TRUE(client.Answer(&answer, 9, 1));
  // Only the start is compared, as the rest of the message is meant for a person to read.
  EXPECT_EQ(m_Standin->Command("request channel=STRING(Core) method=Discover").rfind("error the controller's network", 0),
            0u)
      << "the heartbeat gave the id, but not the network yet";
  _ReportData(&client, (std::string("{\"network\":\"UUID(") + s_ControllerNetwork + ")\"}").c_str());
  ASSERT_TRUE(client.Answer(&answer, 7, 2));
  std::vector<json_t*> learnt = m_Standin->Events("controller");
  ASSERT_EQ(learnt.size(), 1u);
  EXPECT_EQ(std::string(json_string_value(json_object_get(learnt[0], "id"))), std::string("UUID(") + s_OwnID + ")");
  EXPECT_EQ(std::string(json_string_value(json_object_get(learnt[0], "network"))),
            std::string("UUID(") + s_ControllerNetwork + ")");
  _Release(&learnt);

  // A plain request: from the apps' identity (the cloud's by default) to the controller on its
  // network, the JSON body as text; the answer's code and data land in a "reply" line.
  ASSERT_EQ(m_Standin->Command("request tag=q1 channel=STRING(Core) method=Read body={\"a\": [1, 2]}"), "ok tag=q1");
  Header request;
  ASSERT_TRUE(client.Next(&request, [](const Header& h) { return h.type == 8 && h.method == _StringValue("Read"); }));
  EXPECT_EQ(request.network, _UUIDValue(s_ControllerNetwork));
  EXPECT_EQ(request.src, _UUIDValue(s_CloudID));
  EXPECT_EQ(request.dst, _UUIDValue(s_OwnID));
  EXPECT_EQ(request.channel, _StringValue("Core"));
  EXPECT_EQ(request.content, 2);
  EXPECT_EQ(request.crypto, 0);
  json_t* body = _BodyJSON(request);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(json_integer_value(json_array_get(json_object_get(body, "a"), 1)), 2);
  json_decref(body);
  Header response = request;
  response.type = 9;
  std::swap(response.src, response.dst);
  response.payload = _JSONBody("{\"code\":-1,\"data\":{\"x\":\"y\"}}");
  ASSERT_TRUE(client.Send(response));
  json_t* reply = _Tagged(m_Standin.get(), "reply", "q1");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(reply, "code")), -1);
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(reply, "data"), "x")), "y");
  EXPECT_STREQ(json_string_value(json_object_get(reply, "method")), "Read");
  EXPECT_STREQ(json_string_value(json_object_get(reply, "as")), s_CloudID);
  EXPECT_FALSE(json_is_true(json_object_get(reply, "encrypted")));
  EXPECT_FALSE(json_is_true(json_object_get(reply, "aes")));
  json_decref(reply);

  // What the controller sends on that session unasked (a log line) is recorded as a message.
  Header line = response;
  line.type = 5;
  line.id = 77;
  line.method = _StringValue("line");
  line.payload = _JSONBody("{\"seq\":4,\"line\":\"hello\"}");
  ASSERT_TRUE(client.Send(line));
  ASSERT_TRUE(Standin_WaitFor(
      [&] {
        std::vector<json_t*> messages = m_Standin->Events("message");
        bool seen = messages.size() == 1 &&
                    json_integer_value(json_object_get(json_object_get(messages[0], "json"), "seq")) == 4;
        _Release(&messages);
        return seen;
      },
      5000));

  // An UnAck is done once sent; a request nobody answers ends as a time-out.
  ASSERT_EQ(m_Standin->Command("request tag=q2 type=unack channel=STRING(VLog) method=stop"), "ok tag=q2");
  ASSERT_TRUE(client.Next(&request, [](const Header& h) { return h.type == 5 && h.method == _StringValue("stop"); }));
  EXPECT_EQ(request.channel, _StringValue("VLog"));
  reply = _Tagged(m_Standin.get(), "reply", "q2");
  ASSERT_NE(reply, nullptr);
  EXPECT_TRUE(json_is_true(json_object_get(reply, "sent")));
  json_decref(reply);
  ASSERT_EQ(m_Standin->Command("request tag=q3 channel=STRING(Core) method=Hardware timeout=1000"), "ok tag=q3");
  reply = _Tagged(m_Standin.get(), "reply", "q3", 10000);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(reply, "error")), "timeout");
  json_decref(reply);

  EXPECT_EQ(m_Standin->Command("request channel=STRING(Core) method=Read body={nope").rfind("error the body is no JSON", 0),
            0u);
  EXPECT_EQ(m_Standin->Command("request channel=STRING(Core) method=Read as=not-a-uuid"), "error not a UUID: not-a-uuid");
  EXPECT_EQ(m_Standin->Command("close channel=STRING(VLog)"), "ok closed=1");
  // Without a channel the command closes whatever sessions are left. Only one is, so the requests
  // on the Core channel shared a single session.
  EXPECT_EQ(m_Standin->Command("close"), "ok closed=1");
}

TEST_F(CloudStandinTest, AppUsersSignWithKeysWhosePublicRecordsTheKeyStoreServes)
{
  const char* user = "b0b0b0b0-1111-4222-8333-444455556666";
  ASSERT_EQ(m_Standin->Command(std::string("user new id=") + user), std::string("ok id=") + user);
  EXPECT_EQ(m_Standin->Command("user new id=nope"), "error not a UUID: nope");
  std::string made = m_Standin->Command("user new");
  ASSERT_EQ(made.rfind("ok id=", 0), 0u);
  std::string list = m_Standin->Command("user list");
  EXPECT_NE(list.find(user), std::string::npos);
  EXPECT_NE(list.find(made.substr(6)), std::string::npos);
  // They outlive a restart of the stand-in (kept locked in "users/" of its data folder), so a user
  // given rights on a controller signs on; the signed request below is made after the restart.
  m_Standin.reset();
  // Runs on the same data folder as before, so what it knows of the users can only come from
  // there. Its ports are new, which is why the client connects only after this.
  m_Standin = std::make_unique<Standin>(PathOf("standin"));
  ASSERT_TRUE(m_Standin->Ready());
  list = m_Standin->Command("user list");
  EXPECT_NE(list.find(user), std::string::npos) << list;
  EXPECT_NE(list.find(made.substr(6)), std::string::npos) << list;

  // The controller fetches the user's public record from the key store: it names the user.
  Bytes record = _ReadFile(PathOf("standin/certs/") + user + ".public");
  ASSERT_FALSE(record.empty());
  ComPublicKey publicKey;
  ASSERT_GE(ComPublicKey_Initialize(&publicKey, nullptr), 0);
  // Holds the number of bytes available on entry, and it is set anew before the second parse
  // further down.
  uint32_t size = (uint32_t)record.size();
  ASSERT_GT(ComPublicKey_FromBytes(&publicKey, record.data(), &size), 0);
  EXPECT_EQ(Bytes(publicKey.id.data, publicKey.id.data + 16), _UUID(user));
  ComPublicKey_Dispose(&publicKey);

  Client client(m_Standin->cloud);
  ASSERT_TRUE(client.Send(_ToCloud(8, 1, "Heartbeat", _Heartbeat(Bytes(16, 0)))));
  _ReportData(&client, (std::string("{\"network\":\"UUID(") + s_ControllerNetwork + ")\"}").c_str());
  ASSERT_TRUE(Standin_WaitFor([&] { return m_Standin->Command("status").find("connections=1") != std::string::npos; },
                              3000));
  Header answer;
  ASSERT_TRUE(client.Answer(&answer, 7, 2));
  EXPECT_EQ(m_Standin->Command("request channel=STRING(Core) method=enroll sign=1 as=c0c0c0c0-1111-4222-8333-444455556666"),
            "error no key for c0c0c0c0-1111-4222-8333-444455556666");

  // Signed: the crypto block says so; the body is the signer's id, the signature's length and the
  // signature over the JSON text that follows, which the user's public record verifies.
  ASSERT_EQ(m_Standin->Command(std::string("request tag=s1 channel=STRING(Core) method=enroll sign=1 as=") + user +
                               " body={\"uid\":\"x\"}"),
            "ok tag=s1");
  Header request;
  ASSERT_TRUE(client.Next(&request, [](const Header& h) { return h.type == 8 && h.method == _StringValue("enroll"); }));
  EXPECT_EQ(request.src, _UUIDValue(user));
  EXPECT_EQ(request.crypto & 1, 1);
  const std::string json = "{\"uid\":\"x\"}";
  // Sixteen bytes of id, one for the length, 128 for the signature of a 1024-bit key, then 11
  // characters of JSON and their NUL: 157 in all.
  ASSERT_EQ(request.payload.size(), 16u + 1u + 128u + json.size() + 1);
  EXPECT_EQ(Bytes(request.payload.begin(), request.payload.begin() + 16), _UUID(user));
  EXPECT_EQ(request.payload[16], 128);
  const uint8_t* signed_ = request.payload.data() + 17 + 128;
  EXPECT_EQ(std::string((const char*)signed_), json);
  size = (uint32_t)record.size();
  ASSERT_GE(ComPublicKey_Initialize(&publicKey, nullptr), 0);
  ASSERT_GT(ComPublicKey_FromBytes(&publicKey, record.data(), &size), 0);
  // The signed part includes the NUL behind the JSON text, hence the + 1; leaving it out would
  // make a good signature fail.
  EXPECT_EQ(ComKey_VerifySignature(ComPublicKey_GetKey(&publicKey), signed_, (uint32_t)json.size() + 1,
                                   request.payload.data() + 17, 128),
            0);
  ComPublicKey_Dispose(&publicKey);

  // No mail, no link: nothing to enrol from; a link that is no enrolment link is refused.
  EXPECT_EQ(m_Standin->Command("enroll"), "error no mail with an enrolment link");
  EXPECT_EQ(m_Standin->Command("enroll link=https://enrol.test/?enroll=bm9uc2Vuc2U_"),
            "error the link names no user and passphrase");
}

} // namespace

// On a control connection a request's answer follows its "ok" line when it comes, with its code and
// data, so a person needs no record file to see it; a request that runs out of time says so.
TEST_F(CloudStandinTest, AControlConnectionIsToldTheRepliesOfItsRequests)
{
  m_Standin.reset();
  m_Standin = std::make_unique<Standin>(PathOf("standin"), std::vector<std::string>{"--control-port=0"});
  ASSERT_TRUE(m_Standin->Ready());
  ASSERT_GT(m_Standin->control, 0);
  Client client(m_Standin->cloud);
  ASSERT_TRUE(client.Send(_ToCloud(8, 1, "Heartbeat", _Heartbeat(Bytes(16, 0)))));
  Header answer;
  ASSERT_TRUE(client.Answer(&answer, 9, 1));
  _ReportData(&client, (std::string("{\"network\":\"UUID(") + s_ControllerNetwork + ")\"}").c_str());
  ASSERT_TRUE(client.Answer(&answer, 7, 2));

  int control = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(control, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_Standin->control);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(control, (sockaddr*)&address, sizeof address), 0);
  std::string received;
  // Counts newlines in everything received so far and returns all of it, so the count asked for
  // includes earlier lines: lines(4) means the two "ok" lines and two more.
  auto lines = [&](size_t count) {
    Standin_WaitFor([&] {
      char bytes[512];
      pollfd p = {control, POLLIN, 0};
      if (poll(&p, 1, 50) > 0)
      {
        ssize_t got = recv(control, bytes, sizeof bytes, 0);
        if (got > 0)
          received.append(bytes, (size_t)got);
      }
      return (size_t)std::count(received.begin(), received.end(), '\n') >= count;
    }, 10000);
    return received;
  };
  std::string ask = "request tag=c1 channel=STRING(Core) method=Read\nrequest tag=c2 channel=STRING(Core) "
                    "method=Hardware timeout=500\n";
  ASSERT_EQ(send(control, ask.data(), ask.size(), 0), (ssize_t)ask.size());
  // The exact comparison holds because no reply can come yet: the first request has not been
  // answered and the second still has its time to run.
  EXPECT_EQ(lines(2), "ok tag=c1\nok tag=c2\n");
  Header request;
  ASSERT_TRUE(client.Next(&request, [](const Header& h) { return h.type == 8 && h.method == _StringValue("Read"); }));
  Header response = request;
  response.type = 9;
  std::swap(response.src, response.dst);
  response.payload = _JSONBody("{\"code\":0,\"data\":{\"name\":\"QVX22\"}}");
  ASSERT_TRUE(client.Send(response));
  std::string all = lines(4);
  // The two replies may come in either order, so each is searched for and the text is not compared
  // as a whole.
  EXPECT_NE(all.find("reply tag=c1 code=0 data={\"name\":\"QVX22\"}\n"), std::string::npos) << all;
  EXPECT_NE(all.find("reply tag=c2 error=timeout\n"), std::string::npos) << all;
  close(control);
}
