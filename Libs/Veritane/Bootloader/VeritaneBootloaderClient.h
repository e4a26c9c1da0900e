// VeritaneBootloaderClient: updates the I/O board's firmware through the bootloader the board runs.
// The hardware module owns one: it feeds it the board's "VRT-BTL" messages, lets it fill outgoing
// messages and runs its work step every pass. The client learns the board's model from bootloader
// heartbeats, finds and downloads the newest ".ofw" image for it, checks it and programs it record by
// record: erase, program, verify, reboot.
#pragma once

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/wString.h"

#include <cstdint>

struct SimpleHTTPClient;
struct wComSession;

enum VeritaneBootloaderClient_State : int32_t
{
  VeritaneBootloaderClient_State_Idle = 0,
  VeritaneBootloaderClient_State_GetLatest = 1,
  VeritaneBootloaderClient_State_GettingLatest = 2,
  VeritaneBootloaderClient_State_Starting = 3,
  VeritaneBootloaderClient_State_DownloadFirmware = 4,
  VeritaneBootloaderClient_State_DownloadingFirmware = 5,
  VeritaneBootloaderClient_State_Parse = 6,
  VeritaneBootloaderClient_State_Erase = 7,
  VeritaneBootloaderClient_State_Erasing = 8,
  VeritaneBootloaderClient_State_InitProgram = 9,
  VeritaneBootloaderClient_State_Program = 10,
  VeritaneBootloaderClient_State_Programing = 11,
  VeritaneBootloaderClient_State_Verify = 12,
  VeritaneBootloaderClient_State_Veryfing = 13,
  VeritaneBootloaderClient_State_Restart = 14,
  VeritaneBootloaderClient_State_Restarting = 15,
  VeritaneBootloaderClient_State_ERROR = 16,
  VeritaneBootloaderClient_State_ERRORWAIT = 17,
  VeritaneBootloaderClient_State_SPRCHALT = 18,
};
constexpr int32_t VeritaneBootloaderClient_State_Count = 19;
extern const char* const VeritaneBootloaderClient_State_Str[VeritaneBootloaderClient_State_Count];

// Error codes, shown in the firmware status.
constexpr int32_t VeritaneBootloaderClient_Error_Timeout = 5;
constexpr int32_t VeritaneBootloaderClient_Error_NoList = 6;
constexpr int32_t VeritaneBootloaderClient_Error_ProgrammedNoRecord = 14;
constexpr int32_t VeritaneBootloaderClient_Error_NoRecord = 15;
constexpr int32_t VeritaneBootloaderClient_Error_RecordTooLong = 16;
constexpr int32_t VeritaneBootloaderClient_Error_NoTarget = 17;
// A freshly downloaded image failed its check VeritaneBootloaderClient_DownloadRounds times in a row:
// the server keeps handing out a bad one, and fetching it forever would only load the line.
constexpr int32_t VeritaneBootloaderClient_Error_BadImage = 18;

constexpr uint64_t VeritaneBootloaderClient_StateTimeoutMS = 15000;
constexpr uint64_t VeritaneBootloaderClient_ResendMS = 500;
constexpr uint64_t VeritaneBootloaderClient_HTTPTimeoutMS = 5000;
// The firmware listing: a folder of images, and the whole request within 30 s.
constexpr uint32_t VeritaneBootloaderClient_ListMaxBytes = 262144;
constexpr uint64_t VeritaneBootloaderClient_ListDeadlineMS = 30000;
constexpr int32_t VeritaneBootloaderClient_ProgramRuns = 4;
constexpr int32_t VeritaneBootloaderClient_DownloadRounds = 3;
// A board on the newest firmware asks for an update with every heartbeat; the list is not fetched
// more often than this unless a start command asks for it.
constexpr uint64_t VeritaneBootloaderClient_ListIntervalMS = 60000;
constexpr uint32_t VeritaneBootloaderClient_HeaderSize = 20;
constexpr uint32_t VeritaneBootloaderClient_TrailerSize = 10;

// Outstanding HTTP requests point at this instead of the client, so an answer that comes after the
// client was disposed finds nobody home instead of freed memory.
struct VeritaneBootloaderClient_Ticket
{
  struct VeritaneBootloaderClient* client; // null once the client is gone
};

struct VeritaneBootloaderClient
{
  int32_t state;
  int32_t seenState;
  ComValue destination;
  ComValue function;
  ComValue channel;
  wString folder;
  wString baseURL;
  Buffer image;
  uint32_t lineCount;
  uint32_t linesSent;
  float progress;
  int32_t programAttempts;
  VeritaneBootloader_HWInfo* info; // the hardware module's
  uint64_t resendTime;
  uint64_t stateDeadline;
  uint32_t target;
  int32_t errorCode;
  wComSession* session; // the board session, the hardware module's
  uint8_t forced;       // a start command asked: the list interval does not apply
  uint64_t lastListTime; // monotonic ms of the last list request; 0 none yet
  int32_t downloadRounds; // downloads whose image failed its check, since the last start
  uint8_t downloaded;     // the image in the folder came from this run's download
  VeritaneBootloaderClient_Ticket* ticket; // of the request in flight, else null
  uint64_t now;                            // of the last step, for the HTTP callbacks
};

/* Construction. */
// 0; -1 no memory (or no out pointer); -2 the folder cannot be created (nothing is left allocated).
int32_t VeritaneBootloaderClient_Initialize(const char* folder, const char* baseURL, wComSession* session,
                                            const ComValue* destination, VeritaneBootloader_HWInfo* info,
                                            VeritaneBootloaderClient** out);
void VeritaneBootloaderClient_Dispose(VeritaneBootloaderClient* client);

/* Working. */
void VeritaneBootloaderClient_Work(VeritaneBootloaderClient* client, uint64_t now);
int32_t VeritaneBootloaderClient_MessageReceived(VeritaneBootloaderClient* client, ComMessage* message, uint64_t now);
// 1 when the message was filled, 0 when nothing is due.
int32_t VeritaneBootloaderClient_NextMessage(VeritaneBootloaderClient* client, ComMessage* message, uint64_t now);
// 0; -1 no client.
int32_t VeritaneBootloaderClient_StartUpdate(VeritaneBootloaderClient* client, uint32_t target);
const char* VeritaneBootloaderClient_StateName(int32_t state);

/* Addresses and files. Board texts go through these only: names are cut to safe characters. */
// The local image file, in a shared buffer (valid until the next call).
const char* VeritaneBootloaderClient_GetOWFPath(VeritaneBootloaderClient* client, const VeritaneBootloader_HWInfo* info);
// 0; -1 it does not fit.
int32_t VeritaneBootloaderClient_ListURL(const VeritaneBootloaderClient* client, char* out, size_t size);
int32_t VeritaneBootloaderClient_ImageURL(const VeritaneBootloaderClient* client, char* out, size_t size);
// A path-safe copy: letters, digits, '-', '_' and '.'; anything else (and a leading '.') becomes '_'.
void VeritaneBootloaderClient_SafeName(const char* text, char* out, size_t size);
// A URL path segment: every byte but the unreserved ones percent-encoded; "." and ".." too.
void VeritaneBootloaderClient_EncodeSegment(const char* text, char* out, size_t size);

/* HTTP completion callbacks (the user data is the client's ticket). */
void VeritaneBootloaderClient_GetLatest_Callback(void* userData, int32_t event, SimpleHTTPClient* request);
void VeritaneBootloaderClient_DownloadFirmware_Callback(void* userData, int32_t event, SimpleHTTPClient* request);

/* Image check. */
// 1 valid (image in the buffer, read position at the first record); 0 invalid.
int32_t VeritaneBootloaderClient_ParseImage(VeritaneBootloaderClient* client);

/* Board information. */
void VeritaneBootloader_HWInfo_Print(const VeritaneBootloader_HWInfo* info);
void VeritaneBootloader_HWInfo_Clear(VeritaneBootloader_HWInfo* info);

// The table the hardware module drives the client through (g_Hardware_BootloaderOps).
extern const Hardware_BootloaderOps VeritaneBootloaderClient_HardwareOps;
