/*
 * Plays an I/O board at the far end of a serial line, using a pseudo-terminal whose slave side the
 * controller opens. The constructor stacks link, network and transport on the master side and puts
 * one session on top. Pump has to be called again and again with the current time: it sends
 * heartbeats, releases delayed answers and runs the layers, which hand incoming messages to
 * Received. That sorts them by function and method, records them and answers from the board's own
 * settings, peripheral records and bootloader state. Callers can also send single messages
 * themselves.
 */
#include "BoardStandin.h"

#include "Libs/Buffer.h"
#include "Libs/crc.h"
#include "Libs/md5.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace
{
// Appends the lowest bytes of value, most significant first, and drops higher ones: 10203 in 4
// bytes becomes 00 00 27 DB.
void Put(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
  for (int i = bytes - 1; i >= 0; i--)
    out.push_back((uint8_t)(value >> (8 * i)));
}

// The reverse of Put, for up to 8 bytes. It does not know the buffer's size, so callers check the
// length first.
uint64_t Get(const uint8_t* bytes, int count)
{
  uint64_t value = 0;
  for (int i = 0; i < count; i++)
    value = (value << 8) | bytes[i];
  return value;
}

// Returns a copy. Received and AnswerDevice both call this on the same message, so the read
// position must stay where it is.
std::vector<uint8_t> Unread(ComMessage* message)
{
  const uint8_t* at = Buffer_GetReadPtr(&message->body);
  return at != nullptr ? std::vector<uint8_t>(at, at + message->body.unread) : std::vector<uint8_t>();
}

// The type is tested first because value messages carry no method at all.
bool IsMethod(const ComMessage* message, const char* method)
{
  return message->method.type == ComValue_Type_STRING && strcmp(message->method.value.text, method) == 0;
}
} // namespace

/* ------------------------------------------------------------ layouts */

// 32 bytes: version 4, saveTime u64, count u16, fwTarget u32, fwRelease in 17 bytes.
std::vector<uint8_t> BoardStandin::EncodeSettings(const Settings& settings)
{
  std::vector<uint8_t> out;
  out.push_back(4);
  Put(out, settings.saveTime, 8);
  Put(out, settings.count, 2);
  Put(out, settings.fwTarget, 4);
  // At most 16 characters, so that the 17-byte field still ends in a NUL. The fixed part takes 1 +
  // 8 + 2 + 4 = 15 bytes, and 15 + 17 gives the 32 that resize fills up with zeros.
  std::string release = settings.fwRelease.substr(0, 16);
  out.insert(out.end(), release.begin(), release.end());
  out.resize(32, 0);
  return out;
}

bool BoardStandin::DecodeSettings(const uint8_t* bytes, size_t size, Settings* out)
{
  // Longer input is accepted and its tail ignored. On failure out is left untouched.
  if (size < 32 || bytes[0] != 4)
    return false;
  out->saveTime = Get(bytes + 1, 8);
  out->count = (uint16_t)Get(bytes + 9, 2);
  out->fwTarget = (uint32_t)Get(bytes + 11, 4);
  // strnlen stops at the field's end even when the sender left no NUL in it.
  out->fwRelease.assign((const char*)bytes + 15, strnlen((const char*)bytes + 15, 17));
  return true;
}

// version 3, saveTime u64, type, id, direction, flags, name and NUL, logInterval u32, settings.
std::vector<uint8_t> BoardStandin::EncodeRecord(const Record& record)
{
  std::vector<uint8_t> out;
  out.push_back(3);
  Put(out, record.saveTime, 8);
  out.push_back(record.type);
  out.push_back(record.id);
  out.push_back(record.direction);
  out.push_back(record.flags);
  out.insert(out.end(), record.name.begin(), record.name.end());
  // The name has no length byte, so it must not contain a NUL itself; the decoder would take the
  // rest for the log interval. The settings have no length either and run to the end of the
  // message.
  out.push_back(0);
  Put(out, record.logInterval, 4);
  out.insert(out.end(), record.settings.begin(), record.settings.end());
  return out;
}

bool BoardStandin::DecodeRecord(const uint8_t* bytes, size_t size, Record* out)
{
  // 13 bytes are the version, the time and the four single-byte fields. Version 2 differs from 3
  // only in having no log interval, which then keeps the default of Record.
  if (size < 13 || (bytes[0] != 2 && bytes[0] != 3))
    return false;
  // Filled locally and copied at the very end, so a record cut short never leaves out half
  // written.
  Record record;
  record.saveTime = Get(bytes + 1, 8);
  record.type = bytes[9];
  record.id = bytes[10];
  record.direction = bytes[11];
  record.flags = bytes[12];
  const uint8_t* name = bytes + 13;
  const uint8_t* end = (const uint8_t*)memchr(name, 0, size - 13);
  if (end == nullptr)
    return false;
  record.name.assign((const char*)name, (size_t)(end - name));
  size_t at = (size_t)(end - bytes) + 1;
  if (bytes[0] == 3)
  {
    if (size < at + 4)
      return false;
    record.logInterval = (uint32_t)Get(bytes + at, 4);
    at += 4;
  }
  record.settings.assign(bytes + at, bytes + size);
  *out = record;
  return true;
}

/* ------------------------------------------------------------ life */

BoardStandin::BoardStandin()
{
  // O_NONBLOCK keeps Pump from hanging when the controller has sent nothing. If opening fails,
  // m_Master is not assigned, and both Pump and the destructor do nothing while it is negative.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  const char* name = nullptr;
  if (master < 0)
    return;
  // The slave side cannot be opened before grantpt and unlockpt have succeeded.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr)
  {
    close(master);
    return;
  }
  // Raw bytes both ways: the line discipline must not turn 0x0D or 0x11 into something else.
  termios tio;
  if (tcgetattr(master, &tio) == 0)
  {
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(master, TCSANOW, &tio);
  }
  m_Master = master;
  // Copied at once, since ptsname returns a buffer that a later call may overwrite.
  m_SlavePath = name;

  // Wires the layers: FuncOut leads upwards from link to network to transport to _Received, while
  // FuncIn points down to the layer below to ask for its maximum size. The link reaches the
  // pseudo-terminal through _Read and _Write.
  wComLink_Initialize(&m_Link, this, nullptr, _Read, _Write, nullptr);
  wComNetwork_Initialize(&m_Network);
  wComTransport_Initialize(&m_Transport);
  m_Link.m_FuncOut = {&m_Network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
  m_Network.m_FuncIn = {&m_Link, wComLink_GetMaxSize};
  m_Network.m_FuncOut = {&m_Transport, wComTransport_LayerNext, wComTransport_LayerReceived};
  m_Transport.m_FuncIn = {&m_Network, wComNetwork_GetMaxSize};
  m_Transport.m_FuncOut = {this, nullptr, _Received};
  // If either step fails, m_Session stays null; Send and Respond then return false, but Pump still
  // runs the layers.
  if (wComTransport_CreateDevice(&m_Transport, nullptr, nullptr, &m_Device) == 0 &&
      wComDevice_CreateSession(m_Device, nullptr, nullptr, nullptr, nullptr, &m_Session) == 0)
  {
    m_Session->owner = this;
    m_Session->messageCallback = _Received;
  }
  else
    m_Session = nullptr;
}

BoardStandin::~BoardStandin()
{
  // A negative descriptor means the constructor left before the layers were set up, so there is
  // nothing to dispose of. Otherwise the descriptor is closed last, after the layers that read and
  // write through it.
  if (m_Master < 0)
    return;
  wComTransport_Dispose(&m_Transport);
  if (m_Session != nullptr)
    wComSession_Dispose(m_Session);
  wComNetwork_Dispose(&m_Network);
  wComLink_Dispose(&m_Link);
  close(m_Master);
}

// Forgets only what was observed. Settings, peripheral records, held requests and the bootloader
// state stay as they are.
void BoardStandin::ClearRecords()
{
  m_Heartbeats = 0;
  m_MaxOpen = 0;
  m_DeviceRequests.clear();
  m_DeviceAnswers.clear();
  m_PeripheralRequests.clear();
  m_Values.clear();
}

int32_t BoardStandin::_Read(void* context, uint8_t* buffer, uint32_t capacity)
{
  BoardStandin* board = (BoardStandin*)context;
  ssize_t n = read(board->m_Master, buffer, capacity);
  // No data and a read error both count as a quiet line, for example while nobody has the slave
  // side open.
  return n > 0 ? (int32_t)n : 0;
}

int32_t BoardStandin::_Write(void* context, const uint8_t* bytes, uint32_t count)
{
  BoardStandin* board = (BoardStandin*)context;
  if (board->m_Silent)
    return (int32_t)count; // gone quiet: what it would send is dropped
  ssize_t n = write(board->m_Master, bytes, count);
  return n > 0 ? (int32_t)n : 0;
}

// Time is in milliseconds and comes from the caller. It is kept in m_Now because Received uses it
// to date delayed answers.
void BoardStandin::Pump(uint64_t now)
{
  if (m_Master < 0)
    return;
  m_Now = now;
  if (now >= m_NextHeartbeat)
  {
    // Counted from now and not from the missed due time, so a late call sends one heartbeat and no
    // burst: due at 5000 but pumped at 5400, the next is due at 6400. The timer runs on while the
    // board is silent.
    m_NextHeartbeat = now + 1000;
    if (!m_Silent)
    {
      Send(ComMessage_Type_UnAck, "Heartbeat", {}, false);
      if (m_Btl.enabled)
        SendBootloaderHeartbeat();
    }
  }
  // i only advances when nothing was erased, because erasing moves the next entry into the same
  // slot. The entry is copied first, as the answer still needs its request and header.
  for (size_t i = 0; i < m_Held.size();)
    if (now >= m_Held[i].due)
    {
      Held held = m_Held[i];
      m_Held.erase(m_Held.begin() + (long)i);
      AnswerPeripheral(held.request, &held.header);
    }
    else
      i++;
  // A few rounds so that an answer goes out in the same pump as its request came in.
  for (int i = 0; i < 4; i++)
  {
    wComLink_Work(&m_Link, now);
    wComTransport_Work(&m_Transport, now);
  }
}

/* ------------------------------------------------------------ sending */

bool BoardStandin::Send(ComMessage_Type type, const char* method, const std::vector<uint8_t>& payload, bool answer,
                        bool bootloader)
{
  if (m_Session == nullptr)
    return false;
  ComMessage* message = nullptr;
  // An empty payload is announced as -1 and no body is added.
  if (wComSession_CreateMessage(m_Session, nullptr, type, method, payload.empty() ? -1 : (int32_t)payload.size(),
                                &message) != 0)
    return false;
  if (!payload.empty())
    Buffer_AddBuffer(&message->body, payload.data(), (uint32_t)payload.size());
  if (bootloader)
  {
    // The same function text that Received looks for when it passes messages to the bootloader
    // side.
    ComValue_SetString(&message->function, "VRT-BTL", 0);
    ComValue_SetString(&message->channel, "BTL", 0);
    message->highSpeed = 1;
  }
  // With answer set, the reply reaches _DeviceAnswer and is recorded there, whatever the method
  // was.
  int32_t rc = answer ? wComSession_SendMessage(m_Session, message, 3000, 0, _DeviceAnswer, this)
                      : wComSession_SendMessage(m_Session, message, 0, 0, nullptr, nullptr);
  // A message the session did not take still belongs to this function and must be destroyed here;
  // after success it must not be touched. Respond follows the same rule.
  if (rc != 0)
  {
    wComSession_DestroyMessage(m_Session, message);
    return false;
  }
  return true;
}

// Only the header of request is needed to address the response, which is why a held request can be
// answered from a copy without its body.
bool BoardStandin::Respond(const ComMessage* request, const std::vector<uint8_t>& payload)
{
  ComMessage* response = nullptr;
  if (m_Session == nullptr ||
      wComSession_CreateResponseMessage(m_Session, (int32_t)payload.size() + 1, request, &response) != 0)
    return false;
  Buffer_AddBuffer(&response->body, payload.data(), (uint32_t)payload.size());
  if (wComSession_SendMessage(m_Session, response, 0, 0, nullptr, nullptr) != 0)
  {
    wComSession_DestroyMessage(m_Session, response);
    return false;
  }
  return true;
}

bool BoardStandin::SendDevice()
{
  return Send(ComMessage_Type_Request, "Device", EncodeSettings(m_Settings), true);
}

bool BoardStandin::SendValue(uint16_t index, const ComValue& value)
{
  std::vector<uint8_t> payload;
  Put(payload, index, 2);
  // Wire form: the type byte, then the value big-endian (numbers and BOOL are all the board uses).
  uint8_t raw[ComValue_ValueSize];
  int32_t n = ComValue_WriteToBuffer(&value, raw, sizeof raw);
  // A value that cannot be written is not sent at all.
  if (n < 0)
    return false;
  payload.push_back(value.type);
  payload.insert(payload.end(), raw, raw + n);
  // No method and type NONE mark a value message; Received recognises the controller's values by
  // the same two signs.
  return Send(ComMessage_Type_NONE, nullptr, payload, false);
}

bool BoardStandin::SendRtc()
{
  // A negative index means that no peripheral has been named as the clock.
  if (m_RtcIndex < 0)
    return false;
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UI64;
  value.value.u64 = m_Rtc;
  return SendValue((uint16_t)m_RtcIndex, value);
}

bool BoardStandin::SendFirmware(uint8_t version, const std::string& model)
{
  // version changes only the first byte; the layout behind it stays the same for every version.
  std::vector<uint8_t> payload = {version, 2, 7};
  payload.insert(payload.end(), model.begin(), model.end());
  payload.push_back(0);
  payload.push_back(1);      // hardware version
  payload.push_back(0);      // not beta
  Put(payload, 10203, 4);    // firmware version
  return Send(ComMessage_Type_UnAck, "Firmware", payload, false);
}

// Version 1: mode, modelID, modelName, hwVersion, hwBeta, fwVersion u32, and in firmware mode
// fwTarget u32 and fwRelease.
bool BoardStandin::SendBootloaderHeartbeat()
{
  std::vector<uint8_t> payload = {1, m_Btl.mode, m_Btl.modelID};
  payload.insert(payload.end(), m_Btl.modelName.begin(), m_Btl.modelName.end());
  payload.push_back(0);
  payload.push_back(m_Btl.hwVersion);
  payload.push_back(m_Btl.hwBeta);
  Put(payload, m_Btl.fwVersion, 4);
  // Erase sets mode 1 and Reboot sets mode 2, so these two fields disappear during an update and
  // come back after the restart.
  if (m_Btl.mode == 2)
  {
    Put(payload, m_Settings.fwTarget, 4);
    payload.insert(payload.end(), m_Settings.fwRelease.begin(), m_Settings.fwRelease.end());
    payload.push_back(0);
  }
  return Send(ComMessage_Type_NONE, "Heartbeat", payload, false, true);
}

bool BoardStandin::SendBootloaderRaw(const char* method, const std::vector<uint8_t>& payload)
{
  return Send(ComMessage_Type_NONE, method, payload, false, true);
}

// MakeImage and the Verify step both use this, so an image's checksum can be compared with the one
// over the records received.
uint16_t BoardStandin::Crc16(const uint8_t* bytes, size_t count)
{
  return crc16(0xFFFF, bytes, count);
}

// The result is the 16-byte MD5, the size of the hashed part as u32, then the hashed part itself.
// The fields have to be appended in exactly this order, since the digest covers them as they
// stand.
std::string BoardStandin::MakeImage(const ImageRecipe& recipe)
{
  std::string hashed;
  auto put = [](std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; i--)
      out.push_back((char)(uint8_t)(value >> (8 * i)));
  };
  put(hashed, 1700000000u, 4);
  // The NULs are added as single characters because a string literal would end at the first one.
  hashed += recipe.release + '\0' + recipe.model + '\0' + "io-fw" + '\0';
  hashed.push_back((char)recipe.modelID);
  put(hashed, recipe.version, 4);
  hashed += recipe.build + '\0';
  put(hashed, recipe.records.size(), 4);
  std::string all;
  for (const auto& record : recipe.records)
  {
    // The length takes one byte, so a record may hold at most 255. all collects the records
    // without these length bytes, and the size and checksum below cover only that.
    hashed.push_back((char)record.size());
    hashed.append(record.begin(), record.end());
    all.append(record.begin(), record.end());
  }
  put(hashed, 0x08004000u, 4);
  put(hashed, all.size(), 4);
  put(hashed, Crc16((const uint8_t*)all.data(), all.size()), 2);
  uint8_t digest[16];
  MD5_Context md5;
  MD5_Init(&md5);
  MD5_Update(&md5, hashed.data(), hashed.size());
  MD5_Final(digest, &md5);
  // Spoils the digest alone; everything else in the image stays consistent.
  if (recipe.badMd5)
    digest[0] ^= 0xFF;
  std::string image((const char*)digest, sizeof digest);
  // The delta falsifies only the stated size, not the data: 100 hashed bytes with a delta of -1
  // are announced as 99.
  put(image, (uint32_t)((int64_t)hashed.size() + recipe.hashedSizeDelta), 4);
  return image + hashed;
}

std::vector<std::vector<uint8_t>> BoardStandin::FillerRecords(size_t bytes, uint8_t recordSize)
{
  std::vector<std::vector<uint8_t>> records;
  // A step of zero would never end the loop below.
  if (recordSize == 0)
    return records;
  for (size_t at = 0; at < bytes; at += recordSize)
  {
    // The last record takes what is left: 10 bytes in records of 4 give 4, 4 and 2.
    std::vector<uint8_t> record(std::min<size_t>(recordSize, bytes - at));
    // The pattern depends on the position in the whole data, so the joined bytes are the same for
    // any record size. Position 0 holds 7, position 1 holds 38.
    for (size_t i = 0; i < record.size(); i++)
      record[i] = (uint8_t)((at + i) * 31 + 7);
    records.push_back(record);
  }
  return records;
}

void BoardStandin::AddDemoPeripherals()
{
  // Digital settings: version 1, inverted, then min/max on and off times (u64 ms each), all 0.
  std::vector<uint8_t> digital(34, 0);
  digital[0] = 1;
  Record input;
  // An early time, so that an offered record with any later one replaces it in AnswerPeripheral.
  input.saveTime = 1;
  input.type = 2; // DigitalInput
  input.id = 1;
  input.direction = 1; // the board writes, the controller reads
  input.flags = 0xC0;  // configured, enabled
  input.name = "DI1";
  input.settings = digital;
  Record output = input;
  output.type = 3; // DigitalOutput
  output.direction = 2;
  output.name = "DO1";
  m_Records[0] = input;
  m_Records[1] = output;
  // Raised but never lowered. The count has to agree with the controller's, or AnswerDevice
  // replies with code 3.
  m_Settings.count = std::max<uint16_t>(m_Settings.count, 2);
}

void BoardStandin::AddAnalogDemoPeripherals()
{
  // Analog input settings version 1: measurement (voltage) and the board's three filter words; the
  // sensor stays "None". Analog output version 1: the filter words only, no conversion.
  std::vector<uint8_t> inputSettings(14, 0);
  inputSettings[0] = 1;
  std::vector<uint8_t> outputSettings(13, 0);
  outputSettings[0] = 1;
  Record input;
  input.saveTime = 1;
  input.type = 5; // AnalogInput
  input.id = 2;
  input.direction = 1;
  input.flags = 0xC0;
  input.name = "AI1";
  input.settings = inputSettings;
  Record output = input;
  output.type = 6; // AnalogOutput
  output.direction = 2;
  output.name = "AO1";
  output.settings = outputSettings;
  // Entries 2 and 3 follow the digital pair, and the count becomes at least 4 even if that pair
  // was not added.
  m_Records[2] = input;
  m_Records[3] = output;
  m_Settings.count = std::max<uint16_t>(m_Settings.count, 4);
}

bool BoardStandin::SendRaw(const char* method, const std::vector<uint8_t>& payload, bool request)
{
  // A request's reply is recorded in m_DeviceAnswers; otherwise the message goes out as UnAck and
  // no reply is awaited.
  return Send(request ? ComMessage_Type_Request : ComMessage_Type_UnAck, method, payload, request);
}

bool BoardStandin::SendUTC(uint64_t ms)
{
  std::vector<uint8_t> payload = {2};
  Put(payload, ms, 8);
  return Send(ComMessage_Type_UnAck, "UTC", payload, false);
}

/* ------------------------------------------------------------ receiving */

int32_t BoardStandin::_Received(void* context, ComMessage* message, uint64_t now)
{
  return ((BoardStandin*)context)->Received(message, now);
}

int32_t BoardStandin::_DeviceAnswer(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                                    uint64_t now)
{
  (void)message;
  (void)now;
  BoardStandin* board = (BoardStandin*)context;
  // Events without a response, such as a request that got none, leave no trace in the recorded
  // answers.
  if (event != ComMessage_Event_RESPONSE || reply == nullptr)
    return 0;
  std::vector<uint8_t> bytes = Unread(reply);
  if (bytes.empty())
    return 0;
  // The code is signed on the wire: 0xFE is read as -2.
  Answer answer = {(int8_t)bytes[0], std::vector<uint8_t>(bytes.begin() + 1, bytes.end())};
  board->m_DeviceAnswers.push_back(answer);
  Settings theirs;
  // Codes 2 and 3 bring the other side's settings, which replace the board's own, count included.
  // If they cannot be decoded, the board keeps what it has.
  if ((answer.code == 2 || answer.code == 3) && DecodeSettings(answer.rest.data(), answer.rest.size(), &theirs))
    board->m_Settings = theirs;
  return 0;
}

// The bootloader's side: "Erase" drops the board into its bootloader and clears what was written,
// "Program" (f32 progress, u8 length, the record) writes one record, "Verify" (u32 start, u32 length,
// u16 crc) answers only when length and CRC-16/X-25 match the records written, "Reboot" starts the
// firmware again.
int32_t BoardStandin::BootloaderReceived(ComMessage* message)
{
  std::vector<uint8_t> bytes = Unread(message);
  // Once one message arrives without high speed this stays false, so it speaks for all messages so
  // far and not just the last.
  m_Btl.lastHighSpeed = m_Btl.lastHighSpeed && message->highSpeed == 1;
  if (IsMethod(message, "Erase"))
  {
    m_Btl.erases++;
    m_Btl.mode = 1;
    // The progress list is kept, so Program also checks that written is not empty: the first
    // record after an erase is then appended even if its progress equals the last one noted
    // before.
    m_Btl.written.clear();
    if (!m_Btl.silentErase)
      SendBootloaderRaw("Erased", {});
    return 1;
  }
  if (IsMethod(message, "Program"))
  {
    m_Btl.programs++;
    // A record whose length byte does not fit the message is counted but neither stored nor
    // answered.
    if (bytes.size() < 5 || bytes.size() != 5u + bytes[4])
      return 1;
    uint32_t raw = (uint32_t)Get(bytes.data(), 4);
    float progress;
    // The big-endian bytes were first put together as an integer; memcpy then reinterprets its
    // bits as a float without breaking aliasing rules.
    memcpy(&progress, &raw, sizeof progress);
    std::vector<uint8_t> record(bytes.begin() + 5, bytes.end());
    // A resend carries the progress of the record it repeats.
    if (!m_Btl.progress.empty() && m_Btl.progress.back() == progress && !m_Btl.written.empty())
      m_Btl.written.back() = record;
    else
      m_Btl.written.push_back(record);
    // Resends are noted here too, so this list can grow longer than written.
    m_Btl.progress.push_back(progress);
    if (!m_Btl.silentProgram)
      SendBootloaderRaw("Programmed", {});
    return 1;
  }
  if (IsMethod(message, "Verify"))
  {
    m_Btl.verifies++;
    if (bytes.size() != 10)
      return 1;
    // Kept even when the check below fails, so callers can look at what was sent. verifies counts
    // every attempt, verified only the matching ones.
    m_Btl.trailers.push_back(bytes);
    std::vector<uint8_t> all;
    for (const auto& record : m_Btl.written)
      all.insert(all.end(), record.begin(), record.end());
    uint32_t length = (uint32_t)Get(bytes.data() + 4, 4);
    uint16_t crc = (uint16_t)Get(bytes.data() + 8, 2);
    if (length == all.size() && crc == Crc16(all.data(), all.size()))
    {
      m_Btl.verified++;
      if (!m_Btl.silentVerify)
        SendBootloaderRaw("Verified", {});
    }
    return 1;
  }
  return 0;
}

// Returns 1 for a message that was dealt with and 0 for one it does not know. The order matters:
// bootloader traffic is split off by its function before the methods below are compared.
int32_t BoardStandin::Received(ComMessage* message, uint64_t now)
{
  (void)now;
  // A silent board also records nothing, so its counters stand still.
  if (m_Silent)
    return 1;
  if (m_Btl.enabled && message->function.type == ComValue_Type_STRING &&
      strcmp(message->function.value.text, "VRT-BTL") == 0)
    return BootloaderReceived(message);
  if (m_Btl.enabled && IsMethod(message, "Reboot"))
  {
    m_Btl.reboots++;
    m_Btl.lastHighSpeed = m_Btl.lastHighSpeed && message->highSpeed == 1;
    m_Btl.mode = 2;
    // Zero keeps the old version; any other value makes the restart look like a finished update.
    if (m_Btl.versionAfterReboot != 0)
      m_Btl.fwVersion = m_Btl.versionAfterReboot;
    return 1;
  }
  if (message->method.type == ComValue_Type_NONE && message->type == ComMessage_Type_NONE)
  {
    std::vector<uint8_t> bytes = Unread(message);
    ComValue value;
    ComValue_Clear(&value);
    if (bytes.size() < 3)
      return 0;
    // The reverse of SendValue: index in two bytes, the type, then the value. Anything shorter
    // than 3 bytes or unreadable for its type is not recorded.
    value.type = (ComValue_Type)bytes[2];
    if (ComValue_ReadFromBuffer(&value, bytes.data() + 3, (uint32_t)bytes.size() - 3) < 0)
      return 0;
    uint16_t index = (uint16_t)Get(bytes.data(), 2);
    m_Values.push_back({index, value});
    if ((int)index == m_RtcIndex && value.type == ComValue_Type_UI64)
      m_Rtc = value.value.u64;
    return 1;
  }
  if (IsMethod(message, "Heartbeat"))
  {
    m_Heartbeats++;
    return 1;
  }
  if (IsMethod(message, "Device"))
  {
    // Recorded before the ignore switch is tested, so an unanswered request still shows up.
    m_DeviceRequests.push_back(Unread(message));
    if (!m_IgnoreDevice)
      AnswerDevice(message);
    return 1;
  }
  if (IsMethod(message, "Peripheral"))
  {
    std::vector<uint8_t> request = Unread(message);
    m_PeripheralRequests.push_back(request);
    if (m_PeripheralDelay == 0)
      AnswerPeripheral(request, message);
    else
    {
      // The header is copied because the message is gone by the time the answer is due. The copied
      // body would still point to the message's own buffer, so it is zeroed and the bytes travel
      // separately in request.
      Held held = {m_Now + m_PeripheralDelay, request, *message};
      memset(&held.header.body, 0, sizeof held.header.body);
      m_Held.push_back(held);
      // The highest number of requests ever waiting at the same time; it only grows while a delay
      // is set.
      m_MaxOpen = std::max(m_MaxOpen, (uint32_t)m_Held.size());
    }
    return 1;
  }
  return 0;
}

// The board's side of the exchange: the newer settings win; the board's own count stands.
void BoardStandin::AnswerDevice(ComMessage* message)
{
  std::vector<uint8_t> bytes = Unread(message);
  Settings theirs;
  // -2 is unreadable, 3 a different count, 0 taken over, 1 equal, 2 the board's are newer. With
  // the board at time 50, an offer of 60 gives 0, 50 gives 1 and 40 gives 2. The count is compared
  // before the times, so settings with another count are never taken over. A forced code of 1000
  // means none is forced, as it could not fit the signed byte.
  int code;
  if (m_ForcedCode != 1000)
    code = m_ForcedCode;
  else if (!DecodeSettings(bytes.data(), bytes.size(), &theirs))
    code = -2;
  else if (theirs.count != m_Settings.count)
    code = 3;
  else if (theirs.saveTime > m_Settings.saveTime)
  {
    m_Settings = theirs;
    code = 0;
  }
  else
    code = theirs.saveTime == m_Settings.saveTime ? 1 : 2;
  std::vector<uint8_t> payload = {(uint8_t)(int8_t)code};
  // Applies to a forced 2 or 3 as well, so the controller always gets settings with these codes.
  if (code == 2 || code == 3)
  {
    std::vector<uint8_t> own = EncodeSettings(m_Settings);
    payload.insert(payload.end(), own.begin(), own.end());
  }
  Respond(message, payload);
}

void BoardStandin::AnswerPeripheral(const std::vector<uint8_t>& request, const ComMessage* message)
{
  Record offered;
  std::vector<uint8_t> payload;
  // The first two bytes are the index, the rest is the record.
  if (request.size() < 2 || !DecodeRecord(request.data() + 2, request.size() - 2, &offered))
    payload.push_back((uint8_t)(int8_t)-2);
  else
  {
    uint16_t index = (uint16_t)Get(request.data(), 2);
    auto found = m_Records.find(index);
    // An index the board does not know yet is accepted whatever its time. m_Settings.count is not
    // adjusted here.
    if (found == m_Records.end() || offered.saveTime > found->second.saveTime)
    {
      m_Records[index] = offered;
      payload.push_back(0);
    }
    else if (offered.saveTime == found->second.saveTime)
      payload.push_back(1);
    else
    {
      payload.push_back(2);
      std::vector<uint8_t> own = EncodeRecord(found->second);
      payload.insert(payload.end(), own.begin(), own.end());
    }
  }
  Respond(message, payload);
}
