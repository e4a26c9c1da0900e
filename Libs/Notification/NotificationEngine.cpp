// The notifications' table for the definition engine: their names, their three points and the
// operations of a notification definition.
#include "Libs/Notification/NotificationEngine.h"

#include "Libs/ComValue.h"
#include "Libs/Notification/NotificationDefinition.h"

// Adapts notification definitions to the generic definition engine. Small static functions take
// the untyped definition pointers the engine deals in, cast them to NotificationDefinition and
// forward to its functions; g_NotificationEngine_Kind gathers them in one constant table together
// with the names and the point types. NotificationEngine_Initialize hands that table over, and the
// other public functions pass their arguments straight through. No state is kept here: it lives in
// the engine and in the definitions.
static const char s_Tag[] = "NotificationEngine";

// The cast is unchecked. It relies on the pointer being one that _NotificationEngine_Initialize
// handed out through its out place.
static NotificationDefinition* _NotificationEngine_Of(void* definition)
{
  return (NotificationDefinition*)definition;
}

// Writes *out only on success, so after a failure the caller's place keeps its old value; the code
// of NotificationDefinition_InitializePtr is passed on unchanged.
static int32_t _NotificationEngine_Initialize(json_t* document, void** out)
{
  NotificationDefinition* definition = nullptr;
  int32_t rc = NotificationDefinition_InitializePtr(document, &definition);
  if (rc == 0)
    *out = definition;
  return rc;
}

static void _NotificationEngine_Dispose(void** definition)
{
  NotificationDefinition_DisposePtr((NotificationDefinition**)definition);
}

static int32_t _NotificationEngine_Save(void* definition)
{
  return NotificationDefinition_Save(_NotificationEngine_Of(definition));
}

// The time is ignored because NotificationDefinition_Work takes none, which is why
// NotificationEngine_Work can pass 0.
static void _NotificationEngine_Work(void* definition, uint64_t)
{
  NotificationDefinition_Work(_NotificationEngine_Of(definition));
}

static const char* _NotificationEngine_IdText(void* definition)
{
  return _NotificationEngine_Of(definition)->id.text;
}

static const char* _NotificationEngine_Name(void* definition)
{
  return _NotificationEngine_Of(definition)->name;
}

// Hands out the definition's own reference without json_incref: a caller must not json_decref it,
// and needs a reference of its own to keep the document beyond the definition.
static json_t* _NotificationEngine_Document(void* definition)
{
  return _NotificationEngine_Of(definition)->document;
}

// Index 0 is the trigger, 1 the lastSent and any other value the lastStatus point.
// _NotificationEngine_PointSlot must keep the same mapping, or a point would be stored under
// another one's name.
static void _NotificationEngine_PointName(void* definition, int32_t index, char* buffer, int32_t size)
{
  NotificationDefinition* notification = _NotificationEngine_Of(definition);
  if (index == 0)
    NotificationDefinition_TriggerPointName(notification, buffer, size);
  else if (index == 1)
    NotificationDefinition_LastSentPointName(notification, buffer, size);
  else
    NotificationDefinition_LastStatusPointName(notification, buffer, size);
}

// Returns the address of the field, not the point, so the caller can fill or clear the
// definition's pointer in place.
static VirtualPoint** _NotificationEngine_PointSlot(void* definition, int32_t index)
{
  NotificationDefinition* notification = _NotificationEngine_Of(definition);
  return index == 0 ? &notification->triggerPoint
         : index == 1 ? &notification->lastSentPoint
                      : &notification->lastStatusPoint;
}

static void _NotificationEngine_Publish(void* definition)
{
  NotificationDefinition_PublishStatus(_NotificationEngine_Of(definition));
}

static json_t* _NotificationEngine_Summary(void* definition)
{
  return NotificationDefinition_ToSummaryJSON(_NotificationEngine_Of(definition));
}

static json_t* _NotificationEngine_Details(void* definition, json_t*)
{
  return NotificationDefinition_ToDetailsJSON(_NotificationEngine_Of(definition));
}

// The three point rows follow the indexes of _NotificationEngine_PointName and
// _NotificationEngine_PointSlot: 0 trigger as BOOL, 1 lastSent as UI64, 2 lastStatus as I32. The
// operations are matched by position, so a null entry must keep its place.
const DefinitionEngine_Kind g_NotificationEngine_Kind = {
    s_Tag,
    "notifications",
    nullptr,
    "notification(s)",
    "notification",
    "Notification",
    "notifications",
    "Notifications",
    "notifications-device",
    "Notifications",
    "Auto-generated Notifications device",
    (int32_t)NotificationDefinition_PointNameMax,
    3,
    {{0, ComValue_Type_BOOL, "BOOL(0)", 0}, {1, ComValue_Type_UI64, "UI64(0)", 0}, {1, ComValue_Type_I32, "I32(0)", 0}},
    {_NotificationEngine_Initialize, _NotificationEngine_Dispose, _NotificationEngine_Save, _NotificationEngine_Work,
     _NotificationEngine_IdText, _NotificationEngine_Name, _NotificationEngine_Document, _NotificationEngine_PointName,
     _NotificationEngine_PointSlot, nullptr, _NotificationEngine_Publish, _NotificationEngine_Summary,
     _NotificationEngine_Details, nullptr, nullptr, nullptr},
};

int32_t NotificationEngine_Initialize(NotificationEngine** out)
{
  return DefinitionEngine_Initialize(&g_NotificationEngine_Kind, out);
}

void NotificationEngine_Dispose(NotificationEngine* engine)
{
  DefinitionEngine_Dispose(engine);
}

void NotificationEngine_Work(NotificationEngine* engine)
{
  DefinitionEngine_Work(engine, 0);
}

int32_t NotificationEngine_EnsurePoint(NotificationEngine* engine, NotificationDefinition* definition)
{
  return DefinitionEngine_EnsurePoint(engine, definition);
}

void NotificationEngine_RemovePoint(NotificationEngine* engine, NotificationDefinition* definition)
{
  DefinitionEngine_RemovePoint(engine, definition);
}

NotificationDefinition* NotificationEngine_Find(NotificationEngine* engine, const char* idText)
{
  return (NotificationDefinition*)DefinitionEngine_Find(engine, idText);
}

int32_t NotificationEngine_HandleMessage(NotificationEngine* engine, ComMessage* message, json_t* request,
                                         json_t** reply)
{
  return DefinitionEngine_HandleMessage(engine, message, request, reply);
}
