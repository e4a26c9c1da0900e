// A stand-in for the I/O board on the far end of a pseudo-terminal: it speaks wCom frames as the
// board does (heartbeats, the "Device" settings exchange, "Peripheral" records, value updates, the
// real-time clock) so that the controller's board link can be run and tested without the board.
// Single-threaded: the owner pumps it. Its byte layouts are written out here by hand, on purpose
// without the controller's own encoders, so that it checks them rather than repeats them.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct wComDevice;
struct wComSession;

class BoardStandin
{
public:
  struct Settings
  {
    uint64_t saveTime = 0;
    uint16_t count = 0;
    uint32_t fwTarget = 0xFFFFFFFFu;
    std::string fwRelease = "stable";
  };
  struct Record // one peripheral as the board keeps it
  {
    uint64_t saveTime = 0;
    uint8_t type = 0, id = 0, direction = 0, flags = 0;
    std::string name;
    uint32_t logInterval = 0;
    std::vector<uint8_t> settings; // the per-type bytes as they came
  };
  // The bootloader side ("VRT-BTL"): what the board says of itself and what it was sent.
  struct Bootloader
  {
    bool enabled = false; // sends version-1 bootloader heartbeats and answers erase/program/verify
    uint8_t mode = 2;     // 1 bootloader, 2 firmware; Erase drops it into 1, Reboot back to 2
    uint8_t modelID = 7;
    std::string modelName = "VIO-8";
    uint8_t hwVersion = 1;
    uint8_t hwBeta = 0;
    uint32_t fwVersion = 10203;
    uint32_t versionAfterReboot = 0; // 0: the running version stays
    bool silentErase = false, silentProgram = false, silentVerify = false; // leave that answer out
    // What came in.
    uint32_t erases = 0, programs = 0, verifies = 0, reboots = 0, verified = 0;
    std::vector<float> progress;               // of each "Program", resends included
    std::vector<std::vector<uint8_t>> written; // the records kept, a resend replacing its record
    std::vector<std::vector<uint8_t>> trailers; // the 10 bytes of each "Verify"
    bool lastHighSpeed = true;                  // every bootloader message carried the flag
  };
  // A firmware image (".ofw") as the download server keeps it: the MD5 digest and length of the
  // hashed part, then compile time, release, model name, software name, model id, version, build,
  // record count, the records (u8 length and bytes) and the verify trailer over the records.
  struct ImageRecipe
  {
    uint32_t version = 12;
    std::string release = "stable";
    std::string model = "VIO-8";
    uint8_t modelID = 7;
    std::string build = "production";
    std::vector<std::vector<uint8_t>> records = {{1, 2, 3, 4}, {5, 6, 7}, {8, 9, 10, 11, 12}};
    bool badMd5 = false;
    int32_t hashedSizeDelta = 0; // added to the hashed size the header claims
  };
  struct Answer
  {
    int8_t code;
    std::vector<uint8_t> rest;
  };

  // Opens a pseudo-terminal (Ok() tells whether it worked).
  BoardStandin();
  ~BoardStandin();
  BoardStandin(const BoardStandin&) = delete;
  BoardStandin& operator=(const BoardStandin&) = delete;

  bool Ok() const { return m_Master >= 0; }
  const std::string& SlavePath() const { return m_SlavePath; }

  // One round: reads the line, answers, sends what is due. now: monotonic ms.
  void Pump(uint64_t now);

  /* Cues. */
  void SetSilent(bool silent) { m_Silent = silent; }
  bool Silent() const { return m_Silent; }
  // Answer every "Device" with this code (and the board's settings for 2 and 3); unset: by save time.
  void ForceDeviceCode(int code) { m_ForcedCode = code; }
  void ClearForcedCode() { m_ForcedCode = 1000; }
  // No answer at all to "Device" (the controller's time-out).
  void IgnoreDevice(bool ignore) { m_IgnoreDevice = ignore; }
  // Answer "Peripheral" requests only after this many ms (0: at once).
  void DelayPeripheralAnswers(uint64_t ms) { m_PeripheralDelay = ms; }
  Settings& BoardSettings() { return m_Settings; }
  std::map<uint16_t, Record>& Records() { return m_Records; }
  // Marks which index is the board's clock; its value is the board's time (UI64 wall ms).
  void SetRtcIndex(int index) { m_RtcIndex = index; }
  uint64_t RtcTime() const { return m_Rtc; }
  void SetRtcTime(uint64_t ms) { m_Rtc = ms; }

  /* Messages the board starts. */
  bool SendDevice();
  bool SendValue(uint16_t index, const ComValue& value);
  bool SendRtc(); // the RTC's time as a value update
  bool SendFirmware(uint8_t version, const std::string& model);
  Bootloader& Btl() { return m_Btl; }
  // The bootloader heartbeat from the fields above (fwTarget and fwRelease from the settings).
  bool SendBootloaderHeartbeat();
  // A "VRT-BTL" message with any payload (a malformed heartbeat, a stray "Programmed").
  bool SendBootloaderRaw(const char* method, const std::vector<uint8_t>& payload);
  // CRC-16/X-25 over the written records, as the board checks a "Verify".
  static uint16_t Crc16(const uint8_t* bytes, size_t count);
  static std::string MakeImage(const ImageRecipe& recipe);
  // Records of recordSize bytes (the last one shorter) that add up to bytes.
  static std::vector<std::vector<uint8_t>> FillerRecords(size_t bytes, uint8_t recordSize);
  // A factory-fresh board's points: the digital input "DI1" at index 0 and the digital output "DO1"
  // at index 1 (save time 1, so whatever the controller has saved for them wins). Raises the
  // peripheral count to at least 2.
  void AddDemoPeripherals();
  // Index 2 the analog input "AI1", index 3 the analog output "AO1", both with the peripheral id 2
  // and no conversion, so values pass unchanged.
  void AddAnalogDemoPeripherals();
  // A method message with any payload (malformed ones too); type Request when request is set.
  bool SendRaw(const char* method, const std::vector<uint8_t>& payload, bool request = false);
  // The cloud's time message, which the board link must not take.
  bool SendUTC(uint64_t ms);

  /* What the controller sent. */
  uint32_t Heartbeats() const { return m_Heartbeats; }
  const std::vector<std::vector<uint8_t>>& DeviceRequests() const { return m_DeviceRequests; }
  const std::vector<Answer>& DeviceAnswers() const { return m_DeviceAnswers; }
  // Index and record bytes of every "Peripheral" request.
  const std::vector<std::vector<uint8_t>>& PeripheralRequests() const { return m_PeripheralRequests; }
  uint32_t MaxPeripheralsOpen() const { return m_MaxOpen; }
  const std::vector<std::pair<uint16_t, ComValue>>& Values() const { return m_Values; }
  void ClearValues() { m_Values.clear(); }
  void ClearRecords();

  /* Byte layouts, written from the link's tables. */
  static std::vector<uint8_t> EncodeSettings(const Settings& settings);
  static bool DecodeSettings(const uint8_t* bytes, size_t size, Settings* out);
  static std::vector<uint8_t> EncodeRecord(const Record& record);
  static bool DecodeRecord(const uint8_t* bytes, size_t size, Record* out);

private:
  static int32_t _Read(void* context, uint8_t* buffer, uint32_t capacity);
  static int32_t _Write(void* context, const uint8_t* bytes, uint32_t count);
  static int32_t _Received(void* context, ComMessage* message, uint64_t now);
  static int32_t _DeviceAnswer(void* context, ComMessage_Event event, ComMessage* message, ComMessage* reply,
                               uint64_t now);
  int32_t Received(ComMessage* message, uint64_t now);
  void AnswerDevice(ComMessage* message);
  void AnswerPeripheral(const std::vector<uint8_t>& request, const ComMessage* message);
  bool Respond(const ComMessage* request, const std::vector<uint8_t>& payload);
  bool Send(ComMessage_Type type, const char* method, const std::vector<uint8_t>& payload, bool answer,
            bool bootloader = false);
  int32_t BootloaderReceived(ComMessage* message);

  int m_Master = -1;
  std::string m_SlavePath;
  wComLink m_Link;
  wComNetwork m_Network;
  wComTransport m_Transport;
  wComDevice* m_Device = nullptr;
  wComSession* m_Session = nullptr;

  bool m_Silent = false;
  int m_ForcedCode = 1000;
  bool m_IgnoreDevice = false;
  uint64_t m_PeripheralDelay = 0;
  uint64_t m_NextHeartbeat = 0;
  Bootloader m_Btl;
  uint64_t m_Now = 0;
  Settings m_Settings;
  std::map<uint16_t, Record> m_Records;
  int m_RtcIndex = -1;
  uint64_t m_Rtc = 0;

  struct Held
  {
    uint64_t due;
    std::vector<uint8_t> request;
    ComMessage header; // the request's addressing, body not kept
  };
  std::vector<Held> m_Held;

  uint32_t m_Heartbeats = 0;
  uint32_t m_MaxOpen = 0;
  std::vector<std::vector<uint8_t>> m_DeviceRequests;
  std::vector<Answer> m_DeviceAnswers;
  std::vector<std::vector<uint8_t>> m_PeripheralRequests;
  std::vector<std::pair<uint16_t, ComValue>> m_Values;
};
