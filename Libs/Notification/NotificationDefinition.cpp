// Notification definitions: reading the document, its file, the views, the points' names, the
// schedule and trigger step and the sending with its HTML body.
#include "Libs/Notification/NotificationDefinition.h"

#include "Libs/Auth/Auth_Client.h"
#include "Libs/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Report/NotificationReport.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/Services/DefinitionEngine.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/wString.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>

const char g_NotificationDefinition_Folder[] = "notifications";
NotificationDefinition_SendFunction g_NotificationDefinition_Send = Auth_Client_SendNotificationEx;

static const char s_Tag[] = "NotificationDefinition";

// ---------------------------------------------------------------------------------------------
// Reading the document

static char* _NotificationDefinition_Text(const json_t* document, const char* key, const char* fallback)
{
  const char* text = json_string_value(json_object_get(document, key));
  if (text == nullptr)
    text = fallback;
  return text != nullptr ? strdup_(text) : nullptr;
}

static void _NotificationDefinition_Free(NotificationDefinition* definition)
{
  WAllocator_Free(definition->name);
  WAllocator_Free(definition->report);
  WAllocator_Free(definition->title);
  WAllocator_Free(definition->message);
  WAllocator_Free(definition->recipients);
  memset(definition, 0, sizeof *definition);
}

static int32_t _NotificationDefinition_Fail(NotificationDefinition* definition, int32_t code)
{
  _NotificationDefinition_Free(definition);
  return code;
}

static int32_t _NotificationDefinition_ReadInterval(NotificationDefinition* definition, json_t* document)
{
  definition->interval = CalendarInterval{CalendarInterval_Kind_Monthly, 0};
  json_t* value = json_object_get(document, "interval");
  if (value == nullptr)
    return 0;
  int32_t kind = 0;
  uint64_t length = 0;
  if (CalendarInterval_Parse(value, &kind, &length) != 0)
  {
    VLOG_ERR(s_Tag, "NotificationDefinition '%s': Failed to parse interval", definition->name);
    return -4;
  }
  if (kind == CalendarInterval_Kind_Fixed && length == 0)
  {
    VLOG_DBG(s_Tag, "NotificationDefinition '%s': Fixed interval must be > 0", definition->name);
    return -5;
  }
  definition->interval = CalendarInterval{kind, kind == CalendarInterval_Kind_Fixed ? length : 0};
  return 0;
}

static int32_t _NotificationDefinition_ReadRecipients(NotificationDefinition* definition, json_t* document)
{
  json_t* list = json_object_get(document, "recipients");
  size_t count = json_array_size(list);
  if (count > 0)
  {
    definition->recipients = (uuid*)WAllocator_Calloc(sizeof(uuid) * count);
    if (definition->recipients == nullptr)
      return -6;
  }
  size_t index;
  json_t* entry;
  json_array_foreach(list, index, entry)
  {
    const char* text = json_string_value(entry);
    if (text == nullptr || text[0] == '\0')
      continue;
    uuid* recipient = &definition->recipients[definition->recipientCount];
    if (strlen(text) != 36 || uuid_Parse(recipient, text) != 0)
    {
      VLOG_WRN(s_Tag, "NotificationDefinition '%s': skipping invalid recipient '%s'", definition->name, text);
      continue;
    }
    definition->recipientCount++;
  }
  if (definition->recipientCount == 0)
    VLOG_WRN(s_Tag, "NotificationDefinition '%s': no valid recipients", definition->name);
  return 0;
}

int32_t NotificationDefinition_Initialize(NotificationDefinition* definition, json_t* document)
{
  if (definition == nullptr || document == nullptr)
    return -1;
  memset(definition, 0, sizeof *definition);
  json_t* id = json_object_get(document, "id");
  if (!json_is_string(id))
  {
    VLOG_ERR(s_Tag, "NotificationDefinition: Missing 'id' field");
    return -2;
  }
  const char* idText = json_string_value(id);
  if (strlen(idText) != 36 || uuid_Parse(&definition->id, idText) != 0)
  {
    VLOG_ERR(s_Tag, "NotificationDefinition: Invalid id '%s'", idText);
    return _NotificationDefinition_Fail(definition, -3);
  }
  definition->name = _NotificationDefinition_Text(document, "name", "(unnamed)");
  json_t* enabled = json_object_get(document, "enabled");
  definition->enabled = json_is_boolean(enabled) ? (json_is_true(enabled) ? 1 : 0) : 1;
  definition->report = _NotificationDefinition_Text(document, "report", nullptr);
  definition->title = _NotificationDefinition_Text(document, "title", "Notification");
  definition->message = _NotificationDefinition_Text(document, "message", "");
  if (definition->name == nullptr || definition->title == nullptr || definition->message == nullptr)
    return _NotificationDefinition_Fail(definition, -1);
  int32_t rc = _NotificationDefinition_ReadInterval(definition, document);
  if (rc != 0)
    return _NotificationDefinition_Fail(definition, rc);
  json_t* offset = json_object_get(document, "scheduleOffsetMs");
  if (json_is_integer(offset) && json_integer_value(offset) > 0)
    definition->scheduleOffsetMs = (uint64_t)json_integer_value(offset);
  rc = _NotificationDefinition_ReadRecipients(definition, document);
  if (rc != 0)
    return _NotificationDefinition_Fail(definition, rc);

  definition->document = json_incref(document);
  if (definition->interval.kind == CalendarInterval_Kind_Fixed)
    VLOG_INF(s_Tag, "Loaded \"%s\" (id=%s, interval=%llums, offset=%llums, recipients=%i)", definition->name,
             definition->id.text, (unsigned long long)definition->interval.interval,
             (unsigned long long)definition->scheduleOffsetMs, (int)definition->recipientCount);
  else
    VLOG_INF(s_Tag, "Loaded \"%s\" (id=%s, interval=%s, offset=%llums, recipients=%i)", definition->name,
             definition->id.text, CalendarInterval_TypeName(definition->interval.kind),
             (unsigned long long)definition->scheduleOffsetMs, (int)definition->recipientCount);
  return 0;
}

int32_t NotificationDefinition_InitializePtr(json_t* document, NotificationDefinition** out)
{
  if (out == nullptr)
    return -1;
  NotificationDefinition* definition = (NotificationDefinition*)WAllocator_Calloc(sizeof(NotificationDefinition));
  if (definition == nullptr)
    return -1;
  int32_t rc = NotificationDefinition_Initialize(definition, document);
  if (rc != 0)
  {
    WAllocator_Free(definition);
    return rc;
  }
  *out = definition;
  return 0;
}

void NotificationDefinition_Dispose(NotificationDefinition* definition)
{
  if (definition == nullptr)
    return;
  json_decref(definition->document);
  _NotificationDefinition_Free(definition);
}

void NotificationDefinition_DisposePtr(NotificationDefinition** definition)
{
  if (definition == nullptr || *definition == nullptr)
    return;
  NotificationDefinition_Dispose(*definition);
  WAllocator_Free(*definition);
  *definition = nullptr;
}

int32_t NotificationDefinition_Save(const NotificationDefinition* definition)
{
  if (definition == nullptr || definition->document == nullptr)
    return -1;
  std::string path = std::string(g_NotificationDefinition_Folder) + "/" + definition->id.text + ".json";
  Folder_CreateRecursive(g_NotificationDefinition_Folder);
  if (DefinitionEngine_WriteDocument(path.c_str(), definition->document, 2) != 0)
  {
    VLOG_ERR(s_Tag, "NotificationDefinition_Save: Failed to write %s", path.c_str());
    return -3;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Views and points

json_t* NotificationDefinition_ToSummaryJSON(const NotificationDefinition* definition)
{
  if (definition == nullptr)
    return nullptr;
  json_t* view = json_object();
  json_object_set_new(view, "id", json_string(definition->id.text));
  json_object_set_new(view, "name", json_string(definition->name != nullptr ? definition->name : ""));
  json_object_set_new(view, "enabled", json_boolean(definition->enabled));
  json_object_set_new(view, "interval", definition->interval.kind == CalendarInterval_Kind_Fixed
                                          ? json_integer((json_int_t)definition->interval.interval)
                                          : json_string(CalendarInterval_TypeName(definition->interval.kind)));
  json_object_set_new(view, "recipients", json_integer(definition->recipientCount));
  json_object_set_new(view, "lastSent", json_integer((json_int_t)definition->lastSent));
  json_object_set_new(view, "lastStatus", json_integer(definition->lastStatus));
  return view;
}

json_t* NotificationDefinition_ToDetailsJSON(const NotificationDefinition* definition)
{
  if (definition == nullptr)
    return nullptr;
  json_t* view = json_object();
  json_object_set(view, "definition", definition->document != nullptr ? definition->document : json_null());
  json_object_set_new(view, "lastSent", json_integer((json_int_t)definition->lastSent));
  json_object_set_new(view, "lastStatus", json_integer(definition->lastStatus));
  return view;
}

static void _NotificationDefinition_PointName(const NotificationDefinition* definition, const char* point,
                                              char* buffer, int32_t size)
{
  if (buffer == nullptr || size <= 0)
    return;
  buffer[0] = '\0';
  if (definition == nullptr)
    return;
  const char* name = definition->name != nullptr && definition->name[0] != '\0' ? definition->name : definition->id.text;
  snprintf(buffer, (size_t)size, "notifications/%s/%s", name, point);
}

void NotificationDefinition_TriggerPointName(const NotificationDefinition* definition, char* buffer, int32_t size)
{
  _NotificationDefinition_PointName(definition, "trigger", buffer, size);
}

void NotificationDefinition_LastSentPointName(const NotificationDefinition* definition, char* buffer, int32_t size)
{
  _NotificationDefinition_PointName(definition, "lastSent", buffer, size);
}

void NotificationDefinition_LastStatusPointName(const NotificationDefinition* definition, char* buffer, int32_t size)
{
  _NotificationDefinition_PointName(definition, "lastStatus", buffer, size);
}

void NotificationDefinition_PublishStatus(NotificationDefinition* definition)
{
  if (definition == nullptr)
    return;
  ComValue value;
  if (definition->lastSentPoint != nullptr && definition->lastSent != 0)
  {
    ComValue_Clear(&value);
    value.type = ComValue_Type_UI64;
    value.value.u64 = definition->lastSent;
    ComValue_GetSize(&value);
    VirtualPoint_SetValue(definition->lastSentPoint, &value);
  }
  if (definition->lastStatusPoint != nullptr)
  {
    ComValue_Clear(&value);
    value.type = ComValue_Type_I32;
    value.value.s32 = definition->lastStatus;
    ComValue_GetSize(&value);
    VirtualPoint_SetValue(definition->lastStatusPoint, &value);
  }
}

// ---------------------------------------------------------------------------------------------
// Sending

void NotificationDefinition_ReplaceToken(const char* source, const char* token, const char* replacement,
                                         char* destination, size_t size)
{
  if (destination == nullptr || size == 0)
    return;
  destination[0] = '\0';
  if (source == nullptr)
    return;
  size_t tokenLength = token != nullptr ? strlen(token) : 0;
  size_t replacementLength = replacement != nullptr ? strlen(replacement) : 0;
  size_t written = 0;
  for (const char* c = source; *c != '\0' && written < size - 1;)
  {
    if (tokenLength > 0 && strncmp(c, token, tokenLength) == 0)
    {
      size_t take = replacementLength < size - 1 - written ? replacementLength : size - 1 - written;
      memcpy(destination + written, replacement, take);
      written += take;
      c += tokenLength;
    }
    else
      destination[written++] = *c++;
  }
  destination[written] = '\0';
}

// The newest snapshot of the report (a new reference), or null with the warning logged.
static json_t* _NotificationDefinition_Snapshot(const NotificationDefinition* definition)
{
  if (definition->report == nullptr || definition->report[0] == '\0')
    return nullptr;
  // Only a uuid text names a snapshot folder: the id is outside input and is never a path here.
  char path[512];
  int32_t rc = ReportDefinition_LatestOutputPathForId(definition->report, path, sizeof path);
  json_t* snapshot = nullptr;
  if (rc == 0)
  {
    json_error_t error;
    snapshot = jansson_loadFile(Folder_GetFullPath(path), 0, &error);
    if (!json_is_object(snapshot))
    {
      json_decref(snapshot);
      snapshot = nullptr;
      rc = -5;
    }
  }
  if (snapshot == nullptr)
    VLOG_WRN(s_Tag, "NotificationDefinition '%s': no generated output for report '%s' (rc=%d)", definition->name,
             definition->report, (int)rc);
  return snapshot;
}

static std::string _NotificationDefinition_Escaped(const char* text)
{
  std::string out;
  NotificationReport_AppendEscaped(&out, text);
  return out;
}

int32_t NotificationDefinition_Send(NotificationDefinition* definition)
{
  if (definition == nullptr)
    return -1;
  char reportName[160] = "";
  char generated[NotificationReport_TimeMax + 1] = "";
  json_t* snapshot = _NotificationDefinition_Snapshot(definition);
  if (snapshot != nullptr)
  {
    const char* name = json_string_value(json_object_get(snapshot, "name"));
    snprintf(reportName, sizeof reportName, "%s", name != nullptr ? name : "");
    json_t* when = json_object_get(snapshot, "generated");
    if (json_is_string(when))
      snprintf(generated, sizeof generated, "%s", json_string_value(when));
    else if (json_is_integer(when))
      snprintf(generated, sizeof generated, "%llu", (unsigned long long)json_integer_value(when));
  }

  // The title is plain text; the message is the author's HTML, so only what the tokens put into it
  // is escaped: a report's name cannot add markup to the mail.
  char step[NotificationDefinition_MessageMax + 1];
  char title[NotificationDefinition_TitleMax + 1];
  NotificationDefinition_ReplaceToken(definition->title != nullptr ? definition->title : "Notification", "{report}",
                                      reportName, step, NotificationDefinition_TitleMax + 1);
  NotificationDefinition_ReplaceToken(step, "{generated}", generated, title, sizeof title);
  char message[NotificationDefinition_MessageMax + 1];
  NotificationDefinition_ReplaceToken(definition->message != nullptr ? definition->message : "", "{report}",
                                      _NotificationDefinition_Escaped(reportName).c_str(), step, sizeof step);
  NotificationDefinition_ReplaceToken(step, "{generated}", _NotificationDefinition_Escaped(generated).c_str(), message,
                                      sizeof message);

  wString body;
  memset(&body, 0, sizeof body);
  wString_Initialize(&body, 1024);
  if (message[0] != '\0')
    wString_sprintf(&body, "<p style=\"font-family:Arial,Helvetica,sans-serif\">%s</p>", message);
  if (snapshot != nullptr)
    NotificationReport_RenderHtmlTable(snapshot, &body);
  json_decref(snapshot);

  uint64_t now = SystemTimeMS();
  int32_t status = NotificationDefinition_Status_Delivered;
  int32_t delivered = 0;
  if (g_AuthClient == nullptr)
  {
    VLOG_WRN(s_Tag, "NotificationDefinition '%s': no Auth client — cannot send", definition->name);
    status = NotificationDefinition_Status_NoClient;
  }
  else if (definition->recipientCount == 0)
  {
    VLOG_WRN(s_Tag, "NotificationDefinition '%s': no recipients — nothing to send", definition->name);
    status = NotificationDefinition_Status_NoRecipients;
  }
  else
    for (int32_t i = 0; i < definition->recipientCount; i++)
    {
      const uuid& recipient = definition->recipients[i];
      int32_t rc = g_NotificationDefinition_Send(g_AuthClient, recipient.data, title,
                                                 body.data != nullptr ? body.data : "", nullptr, 0);
      if (rc == 0)
        delivered++;
      else
      {
        VLOG_ERR(s_Tag, "NotificationDefinition '%s': send to '%s' failed (%i)", definition->name, recipient.text,
                 (int)rc);
        status = NotificationDefinition_Status_SendFailed;
      }
    }
  wString_Dispose(&body);

  definition->lastSent = now;
  definition->lastStatus = status;
  NotificationDefinition_PublishStatus(definition);
  VLOG_INF(s_Tag, "NotificationDefinition '%s': delivered to %i/%i recipient(s) (status=%i)", definition->name,
           (int)delivered, (int)definition->recipientCount, (int)status);
  return status;
}

// ---------------------------------------------------------------------------------------------
// The work step

static uint64_t _NotificationDefinition_Plus(uint64_t time, uint64_t offset)
{
  return time > UINT64_MAX - offset ? UINT64_MAX : time + offset;
}

static void _NotificationDefinition_Trigger(NotificationDefinition* definition, uint64_t now)
{
  VirtualPoint* point = definition->triggerPoint;
  // The received value: what the cloud or a connection wrote reaches the current value only at the
  // owner's read, and the reset below must take the edge where it arrived.
  uint8_t value = ComValue_ToBool(&point->received) ? 1 : 0;
  if (value == 1 && (!definition->triggerSeen || definition->triggerLast == 0))
  {
    if (definition->lastTriggerSend == 0 || now < definition->lastTriggerSend ||
        now - definition->lastTriggerSend >= NotificationDefinition_TriggerDebounceMS)
    {
      definition->lastTriggerSend = now;
      DefinitionEngine_ResetTrigger(point);
      VLOG_INF(s_Tag, "NotificationDefinition '%s': trigger rising edge — send now (off-cycle)", definition->name);
      NotificationDefinition_Send(definition);
      // The point holds false now: a true written before the next step is the next edge, not the
      // one just taken.
      value = 0;
    }
    else
      VLOG_DBG(s_Tag, "NotificationDefinition '%s': trigger edge ignored (within debounce window)", definition->name);
  }
  definition->triggerLast = value;
  definition->triggerSeen = 1;
}

void NotificationDefinition_Work(NotificationDefinition* definition)
{
  if (definition == nullptr || !definition->enabled || !g_SystemTimeMS_IsSet)
    return;
  uint64_t now = SystemTimeMS();
  uint64_t offset = definition->scheduleOffsetMs;
  if (!definition->scheduled)
  {
    uint64_t start = CalendarInterval_AlignStart(definition->interval, now);
    definition->nextDue = _NotificationDefinition_Plus(start, offset);
    if (now >= definition->nextDue)
      definition->nextDue =
        _NotificationDefinition_Plus(CalendarInterval_NextBoundary(definition->interval, start), offset);
    definition->scheduled = 1;
    return;
  }
  if (definition->triggerPoint != nullptr)
    _NotificationDefinition_Trigger(definition, now);
  if (now < definition->nextDue)
    return;
  NotificationDefinition_Send(definition);
  uint64_t base = definition->nextDue >= offset ? definition->nextDue - offset : definition->nextDue;
  definition->nextDue = _NotificationDefinition_Plus(CalendarInterval_NextBoundary(definition->interval, base), offset);
  // After a clock jump (or a long stop) the due time one period on is still behind: the next one
  // comes after now, so the missed periods cost one mail, not one mail per pass until caught up.
  if (definition->nextDue <= now)
  {
    uint64_t shifted = now >= offset ? now - offset : 0;
    definition->nextDue = _NotificationDefinition_Plus(
      CalendarInterval_NextBoundary(definition->interval, CalendarInterval_AlignStart(definition->interval, shifted)),
      offset);
  }
}
