// One viewer's streaming session of the replay service: a child of the core session on its own
// channel (the session id as a UUID), bound to the viewer that asked for it. The viewer loads series
// by their 16-byte uuid, asks for a time frame, and the task then streams the frame's samples coarse
// to fine, one "Frame" message at most every 100 ms, ending with "EndFrame". Every payload is
// big-endian and starts with the format version byte 1. Only decrypted requests are served, and a
// frame asked for under a viewer's key leaves under that key. The session ends 60 s after the
// viewer's last "Heartbeat".
#pragma once

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

#include <cstdint>

struct ComMessage;
struct TimeSeries;
struct wComSession;

extern const char g_ReplaySession_Tag[];         // "ReplaySession"
extern const char g_ReplaySession_SessionType[]; // "fdfdfc49-ef74-4e4e-b1a9-aeee8b06c9d4"

constexpr uint8_t ReplaySession_Version = 1;
constexpr uint64_t ReplaySession_HeartbeatMS = 60000;
constexpr uint64_t ReplaySession_FrameIntervalMS = 100;
constexpr uint64_t ReplaySession_SendTimeoutMS = 1000;
constexpr uint32_t ReplaySession_MaxPositions = 255;
// Room a frame leaves below the transport's limit: the device keeps 12 bytes for itself, and the
// frame's margin of 32 bytes is checked before every position.
constexpr int32_t ReplaySession_DeviceReserve = 12;
constexpr int32_t ReplaySession_PositionMargin = 32;
// What the AES layer adds to a body (IV and up to one block of padding) and to the header (the
// crypto flags): a frame sent under a key is measured with it, so it never turns into a segmented
// transfer.
constexpr int32_t ReplaySession_AESOverhead = 32 + 2;
constexpr uint32_t ReplaySession_UnitMax = 8;

// SetFrame answers.
enum : int8_t
{
  ReplaySession_Frame_Accepted = 0,
  ReplaySession_Frame_BadRequest = -1,   // version not 1, or end before start
  ReplaySession_Frame_Unknown = -2,      // unreadable fields, or the series is not loaded here
  ReplaySession_Frame_NoInterval = -3,
  ReplaySession_Frame_Empty = -4,
  ReplaySession_Frame_TooFewPoints = -5, // fewer than 2 points
};

struct ReplaySession_Loaded
{
  char* id; // owned copy of the series uuid text (lower case)
  TimeSeries* series; // a reader reference from the registry
};

struct ReplaySession_Frame
{
  TimeSeries* series; // null: no frame
  uint64_t start;     // F0, ms
  uint64_t end;       // F1, ms
  uint64_t nextFrameTime; // monotonic ms
  uint32_t totalPoints;   // T
  // The coarse-to-fine order (see ReplaySession_NextPosition): the step of the level being walked
  // and the odd multiple of it that comes next; stage 0 takes position 0, stage 1 position T - 1,
  // stage 2 walks the levels.
  uint32_t step;    // S
  uint32_t counter; // k
  uint8_t stage;
  uint8_t streaming;
  uint8_t exhausted;
  // The frame was asked for under the viewer's key: it leaves only through the encrypted spawn of
  // that function. NONE: asked for RSA-decrypted, it leaves like the answers to such requests.
  ComValue keyFunction;
};

struct ReplaySession
{
  uuid id; // random; its text is the id the viewer is given
  ComValue remote;
  wComSession* session;
  uint64_t heartbeatDeadline; // monotonic ms; 0 until the first work step
  LinkedList loaded; // of ReplaySession_Loaded
  ReplaySession_Frame frame;
};

// 0; -1 no place given; -2 no memory; -3 the spawn failed (logged).
int32_t ReplaySession_Initialize(const ComValue* remote, ReplaySession** out);
// Releases every loaded series, unspawns the session, frees the record and clears the place.
void ReplaySession_Dispose(ReplaySession** place);

// The session's raw message callback: 1 handled Heartbeat, load and SetFrame; -1 a load without a
// uuid or a request that did not arrive decrypted; 0 anything else.
int32_t ReplaySession_BinaryReceived(void* owner, ComMessage* message, uint64_t now);
// 1 once the session has expired, else 0; sends the next frame when one is due.
int32_t ReplaySession_Work(ReplaySession* session, uint64_t now);
// The series (now held by the session), or null (not loaded: none such, or no memory).
TimeSeries* ReplaySession_Load(ReplaySession* session, const char* uuidText);
// The series' unit as a terminated text of at most 8 characters (the header's field need not end in
// a NUL when it is full).
void ReplaySession_UnitText(const TimeSeries* series, char out[ReplaySession_UnitMax + 1]);
// The session id text, or null.
const char* ReplaySession_GetID(const ReplaySession* session);
// The SetFrame step on its own: a frame over [start, end] of the loaded series. Its status.
int8_t ReplaySession_SetFrame(ReplaySession* session, const char* uuidText, uint64_t start, uint64_t end);

// The frame's order of positions 0 .. T - 1: 0, T - 1, then level by level the odd multiples of
// halving steps (for T = 9: 0, 8, 4, 2, 6, 1, 3, 5, 7), each position exactly once whatever T is.
// 1 and the next position without taking it; 0 when the order is exhausted.
int32_t ReplaySession_PeekPosition(const ReplaySession_Frame* frame, uint32_t* position);
// Takes the position that ReplaySession_PeekPosition gave; sets the exhausted flag after the last.
void ReplaySession_TakePosition(ReplaySession_Frame* frame);
