// The cloud log stream: the fourth VLog sink keeps the most recent formatted lines in a 64 KiB ring
// of its own, numbered by sequence, and once a client asks for them on the session "STRING(VLog)"
// its task "VLogWCom" sends them, one "line" message each and at most 8 every 50 ms, to that client
// for as long as the client keeps sending requests. Lines go out only through the encrypted spawn
// the client's request came in on, under that spawn's key; a client learns of lost lines from the
// gaps in "seq" and from "dropped".
#pragma once

#include "Libs/VLog/VLog.h"

#include <cstdint>

struct json_t;
struct ComMessage;
struct StateMachineTask;
struct wComSession;

extern const char g_VLog_Sink_WCom_Tag[];         // "VLogWCom"
extern const char g_VLog_Sink_WCom_SessionType[]; // "f0196c43-bb3f-4b05-a97b-02aed41fe0d8"

constexpr uint32_t VLog_Sink_WCom_RingSize = 65536;
constexpr uint64_t VLog_Sink_WCom_ClientTimeoutMS = 30000;
constexpr uint64_t VLog_Sink_WCom_PumpIntervalMS = 50;
constexpr uint32_t VLog_Sink_WCom_LinesPerPump = 8;
constexpr uint64_t VLog_Sink_WCom_SendTimeoutMS = 1000;
// Consecutive failed sends of one line after which it is skipped and counted as dropped.
constexpr uint32_t VLog_Sink_WCom_SendTries = 10;

// Empties the ring, every counter and cursor and the stream, sets the level and adds the sink.
void VLog_Sink_WCom_Initialize(int32_t minimumLevel);
// Opens "STRING(VLog)" as a child of the core session and the task. 0; 1 already open; -1 the
// session or the task cannot be made (logged).
int32_t VLog_Sink_WCom_Start(void);
// Deletes the task, closes the session and ends the stream; the ring keeps its lines.
void VLog_Sink_WCom_Dispose(void);
// Drops every line held; their sequence numbers are not given out again.
void VLog_Sink_WCom_Clear(void);
uint32_t VLog_Sink_WCom_Count(void);
// Lines evicted, refused, or given up after failing to send.
uint32_t VLog_Sink_WCom_DroppedCount(void);

// The sink's write operation (reached through g_VLog_Sink_WCom). It formats and stores the line and
// never logs itself.
void VLog_Sink_WCom_Write(VLog_Sink* sink, const VLog_Record* record);
void VLog_Sink_WCom_TaskFunc(StateMachineTask* task, uint64_t now);
// The session's handler: "read"/"load", "clear", "stop" and "status", each answered with the
// status object {"count", "dropped", "first", "next", "streaming"}. Serves only decrypted requests.
int32_t VLog_Sink_WCom_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply,
                                           uint64_t now);

// Test access: the session while open (null otherwise) and whether lines are being sent.
wComSession* VLog_Sink_WCom_Session(void);
int32_t VLog_Sink_WCom_IsStreaming(void);

// Replaces every byte of text[0..length) that does not begin a complete, valid UTF-8 sequence
// (overlong forms, surrogates and values past U+10FFFF included) by '?'; valid sequences stay.
// Returns how many bytes were replaced.
uint32_t VLog_Sink_WCom_SanitizeUTF8(char* text, uint32_t length);
