// One notification: a title and a text that the controller sends to a list of users through the
// authentication client, optionally followed by the newest snapshot of a report as an HTML table.
// It goes out on a calendar schedule (an interval plus an offset) and whenever its trigger point
// rises from false to true. Kept in "notifications/<id>.json"; the notification engine owns every
// definition, binds its trigger, lastSent and lastStatus points and calls NotificationDefinition_Work
// on every pass of its task.
#pragma once

#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/uuid.h"

#include <cstddef>
#include <cstdint>

struct json_t;
struct Auth_Client;
struct VirtualPoint;

// The folder of the definition files (relative to the working directory).
extern const char g_NotificationDefinition_Folder[]; // "notifications"

// Two trigger edges closer than this are one.
constexpr uint64_t NotificationDefinition_TriggerDebounceMS = 1000;
// Longest point name ("notifications/<name>/lastStatus") the engine builds.
constexpr uint32_t NotificationDefinition_PointNameMax = 191;
constexpr int32_t NotificationDefinition_TitleMax = 1023;
constexpr int32_t NotificationDefinition_MessageMax = 2047;

// Last status values.
enum
{
  NotificationDefinition_Status_Delivered = 0,
  NotificationDefinition_Status_NoClient = -1,
  NotificationDefinition_Status_NoRecipients = -2,
  NotificationDefinition_Status_SendFailed = -3,
};

struct NotificationDefinition
{
  uuid id;
  char* name; // owned, never null after loading
  uint8_t enabled;
  char* report; // owned or null: the id of the report whose newest snapshot is appended
  CalendarInterval interval;
  uint64_t scheduleOffsetMs;
  char* title;   // owned
  char* message; // owned
  uuid* recipients; // owned
  int32_t recipientCount;
  uint64_t nextDue; // wall ms
  uint8_t scheduled;
  uint64_t lastSent; // wall ms; 0 never
  int32_t lastStatus;
  VirtualPoint* triggerPoint;    // bound by the engine, not owned
  VirtualPoint* lastSentPoint;   // bound by the engine, not owned
  VirtualPoint* lastStatusPoint; // bound by the engine, not owned
  uint8_t triggerLast;
  uint8_t triggerSeen;
  uint64_t lastTriggerSend; // wall ms; 0 none
  json_t* document;         // owned reference
};

// The one way out to the users: the authentication client's Auth_Client_SendNotificationEx by
// default; tests put a recorder here.
using NotificationDefinition_SendFunction = int32_t (*)(Auth_Client* client, const uint8_t id[16], const char* title,
                                                        const char* text, const char* const* strings, int32_t count);
extern NotificationDefinition_SendFunction g_NotificationDefinition_Send;

// Construction.
// 0; -1 no record or document (InitializePtr: or no memory); -2 no "id"; -3 "id" not a uuid text;
// -4 "interval" does not parse; -5 a fixed interval of 0; -6 no memory for the recipients. On
// success the record holds one reference of document; on failure the caller keeps it and nothing
// is left allocated.
int32_t NotificationDefinition_Initialize(NotificationDefinition* definition, json_t* document);
int32_t NotificationDefinition_InitializePtr(json_t* document, NotificationDefinition** out);
// Frees the texts and recipients, forgets the points (they belong to the device), drops the document.
void NotificationDefinition_Dispose(NotificationDefinition* definition);
void NotificationDefinition_DisposePtr(NotificationDefinition** definition);

// Writes "notifications/<id>.json" indented by two tabs a level. 0; -1 no definition or document;
// -3 the write failed.
int32_t NotificationDefinition_Save(const NotificationDefinition* definition);

// Views for the request methods (new objects; null for no definition).
// {"id", "name", "enabled", "interval", "recipients" (the count), "lastSent", "lastStatus"}.
json_t* NotificationDefinition_ToSummaryJSON(const NotificationDefinition* definition);
// {"definition", "lastSent", "lastStatus"}.
json_t* NotificationDefinition_ToDetailsJSON(const NotificationDefinition* definition);

// Points: "notifications/<name>/trigger", ".../lastSent" and ".../lastStatus" (the id text for an
// empty name); an empty text for no definition; nothing written without a buffer or for size <= 0.
void NotificationDefinition_TriggerPointName(const NotificationDefinition* definition, char* buffer, int32_t size);
void NotificationDefinition_LastSentPointName(const NotificationDefinition* definition, char* buffer, int32_t size);
void NotificationDefinition_LastStatusPointName(const NotificationDefinition* definition, char* buffer, int32_t size);
// Writes UI64(lastSent) (only once it is set) and I32(lastStatus) to the points that are bound.
void NotificationDefinition_PublishStatus(NotificationDefinition* definition);

// Sending.
// Builds the title and the HTML body and sends them to every recipient in turn. The new last
// status, or -1 without definition.
int32_t NotificationDefinition_Send(NotificationDefinition* definition);
// The schedule and trigger step, on every pass of the engine's task (wall time from SystemTimeMS).
void NotificationDefinition_Work(NotificationDefinition* definition);

// Copies source into destination with every occurrence of token replaced, left to right, inserted
// text not scanned again; stops at size - 1 and always terminates. An empty token copies unchanged.
void NotificationDefinition_ReplaceToken(const char* source, const char* token, const char* replacement,
                                         char* destination, size_t size);
