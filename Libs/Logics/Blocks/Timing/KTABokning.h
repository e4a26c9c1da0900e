// The booking block of the Scheduling family: KTABokning asks an outside room-booking service over
// plain HTTP for the next booking of one schedule and turns the answer into outputs (a booking coming
// or running, the seconds until it starts or ends, its title, a Swedish info text and the set point the
// room should be heated to). It polls on the monotonic clock (first after 2 s, then every
// UpdateInterval, pushed back 10 s while a request is still out) and times the booking on the wall
// clock; the booking lives in memory only and is fetched again after a restart.
#pragma once

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/wString.h"

#include <cstddef>
#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_KTABOKNING = 608,
};

// The booking's start and end while there is none, and the time outputs then.
inline constexpr uint32_t LOGICS_KTABOKNING_NONE = 4294967295u;
inline constexpr uint32_t LOGICS_KTABOKNING_FIRST_DELAY_S = 2;
inline constexpr uint32_t LOGICS_KTABOKNING_RETRY_S = 10;
inline constexpr uint64_t LOGICS_KTABOKNING_TIMEOUT_MS = 20000;
// A booking reply is a small object; the whole request within 30 s, and its parse within 2 MiB.
inline constexpr uint32_t LOGICS_KTABOKNING_REPLY_MAX_BYTES = 262144;
inline constexpr uint64_t LOGICS_KTABOKNING_DEADLINE_MS = 30000;
inline constexpr unsigned long LOGICS_KTABOKNING_PARSE_MAX_BYTES = 2097152;

// The set point inputs, in the order of the block's input list.
enum
{
  LOGICS_KTABOKNING_SETPHIGH = 0,
  LOGICS_KTABOKNING_SETPLOW,
  LOGICS_KTABOKNING_SETPCLEAN,
  LOGICS_KTABOKNING_SETPOINT1,
  LOGICS_KTABOKNING_SETPOINT2,
  LOGICS_KTABOKNING_SETPOINT3,
  LOGICS_KTABOKNING_SETPOINT4,
  LOGICS_KTABOKNING_SETPOINT5,
  LOGICS_KTABOKNING_SETPMAX,
  LOGICS_KTABOKNING_INPUTS,
};

struct Logics_KTABokning
{
  LogicBlock* block;
  double* inputs[LOGICS_KTABOKNING_INPUTS]; // "SetpHigh" ... "SetpMax"; null unconnected
  uint8_t hasBooking;  // "HasBooking"
  uint8_t active;      // "Active"
  double timeToStart;  // "TimeToStart"
  double timeToEnd;    // "TimeToEnd"
  double nextSetpoint; // "NextSetpoint"
  wString nextTitle;   // "NextTitle"
  wString infoText;    // "InfoText"
  // Constants; the texts belong to the application's document, which outlives the block.
  const char* address;     // "Address"
  uint32_t port;           // "Port", 80
  const char* url;         // "URL": the request path
  uint32_t updateInterval; // "UpdateInterval", 300 s
  const char* uuid;        // "UUID": the booking schedule's id
  // The booking, as the service last told it.
  uint32_t start; // epoch seconds; LOGICS_KTABOKNING_NONE for none
  uint32_t end;
  int32_t heat;   // a set point above 0, or a code (-1 to -8) for one of the inputs
  wString title;
  // The polling schedule, monotonic seconds.
  uint32_t nextRequest;
  uint8_t inFlight;
  wString scratch; // the info text is built here so a steady text costs no allocation
};

// How a request is sent; SimpleHTTPClient_POST unless a test points it elsewhere.
typedef int32_t (*Logics_KTABokning_PostFn)(SimpleHTTPClient_Config* config, const char* body, uint32_t length);
extern Logics_KTABokning_PostFn g_Logics_KTABokning_Post;

// Installs the type in the engine's type registry; 0, or the registration's failure code.
int32_t Logics_KTABokning_Register(void);
int32_t Logics_KTABokning_Initialize(LogicBlock* block, void** instance);
// The request's completion: status 0 completed, 1 failed, anything else ignored.
void Logics_KTABokning_PostStatus(void* instance, int32_t status, SimpleHTTPClient* request);

// "http://<address>:<port>/<path>" (the path's own leading "/" kept, one added when it has none) into
// out. 0; -1 it does not fit (a cut URL would name another resource).
int32_t Logics_KTABokning_BuildURL(const char* address, uint32_t port, const char* path, char* out, size_t size);
// {"method":"getNext","uuid":"<uuid>"} with the uuid escaped as JSON; 0 and a text to free with
// WAllocator_Free; -1 it cannot be built (no memory, or a uuid that is no UTF-8 text).
int32_t Logics_KTABokning_BuildBody(const char* uuid, char** out);
