// The reports' table for the definition engine: their names, their two points and the operations
// of a report definition.
#include "Libs/Report/ReportEngine.h"

#include "Libs/ComValue.h"
#include "Libs/Report/ReportDefinition.h"

static const char s_Tag[] = "ReportEngine";

static ReportDefinition* _ReportEngine_Of(void* definition)
{
  return (ReportDefinition*)definition;
}

static int32_t _ReportEngine_Initialize(json_t* document, void** out)
{
  ReportDefinition* definition = nullptr;
  int32_t rc = ReportDefinition_InitializePtr(document, &definition);
  if (rc == 0)
    *out = definition;
  return rc;
}

static void _ReportEngine_Dispose(void** definition)
{
  ReportDefinition_DisposePtr((ReportDefinition**)definition);
}

static int32_t _ReportEngine_Save(void* definition)
{
  return ReportDefinition_Save(_ReportEngine_Of(definition));
}

static void _ReportEngine_Work(void* definition, uint64_t now)
{
  ReportDefinition_Work(_ReportEngine_Of(definition), now);
}

static const char* _ReportEngine_IdText(void* definition)
{
  return _ReportEngine_Of(definition)->id.text;
}

static const char* _ReportEngine_Name(void* definition)
{
  return _ReportEngine_Of(definition)->name;
}

static json_t* _ReportEngine_Document(void* definition)
{
  return _ReportEngine_Of(definition)->document;
}

static void _ReportEngine_PointName(void* definition, int32_t index, char* buffer, int32_t size)
{
  if (index == 0)
    ReportDefinition_TriggerPointName(_ReportEngine_Of(definition), buffer, size);
  else
    ReportDefinition_LastGeneratedPointName(_ReportEngine_Of(definition), buffer, size);
}

static VirtualPoint** _ReportEngine_PointSlot(void* definition, int32_t index)
{
  ReportDefinition* report = _ReportEngine_Of(definition);
  return index == 0 ? &report->triggerPoint : &report->lastGeneratedPoint;
}

static void _ReportEngine_Publish(void* definition)
{
  ReportDefinition_PublishLastGenerated(_ReportEngine_Of(definition));
}

static json_t* _ReportEngine_Summary(void* definition)
{
  return ReportDefinition_ToSummaryJSON(_ReportEngine_Of(definition));
}

static json_t* _ReportEngine_Details(void* definition, json_t*)
{
  return ReportDefinition_ToDetailsJSON(_ReportEngine_Of(definition));
}

static int32_t _ReportEngine_DeleteOutput(void* definition)
{
  return ReportDefinition_DeleteOutput(_ReportEngine_Of(definition));
}

const DefinitionEngine_Kind g_ReportEngine_Kind = {
    s_Tag,
    "reports",
    "reports/output",
    "report(s)",
    "report",
    "Report",
    "reports",
    "Reports",
    "reports-device",
    "Reports",
    "Auto-generated Reports device",
    (int32_t)ReportDefinition_PointNameMax,
    2,
    {{0, ComValue_Type_BOOL, "BOOL(0)", 0}, {1, ComValue_Type_UI64, "UI64(0)", 0}, {}},
    {_ReportEngine_Initialize, _ReportEngine_Dispose, _ReportEngine_Save, _ReportEngine_Work, _ReportEngine_IdText,
     _ReportEngine_Name, _ReportEngine_Document, _ReportEngine_PointName, _ReportEngine_PointSlot, nullptr,
     _ReportEngine_Publish, _ReportEngine_Summary, _ReportEngine_Details, nullptr, _ReportEngine_DeleteOutput,
     nullptr},
};

int32_t ReportEngine_Initialize(ReportEngine** out)
{
  return DefinitionEngine_Initialize(&g_ReportEngine_Kind, out);
}

void ReportEngine_Dispose(ReportEngine* engine)
{
  DefinitionEngine_Dispose(engine);
}

void ReportEngine_Work(ReportEngine* engine, uint64_t now)
{
  DefinitionEngine_Work(engine, now);
}

int32_t ReportEngine_EnsurePoint(ReportEngine* engine, ReportDefinition* definition)
{
  return DefinitionEngine_EnsurePoint(engine, definition);
}

void ReportEngine_RemovePoint(ReportEngine* engine, ReportDefinition* definition)
{
  DefinitionEngine_RemovePoint(engine, definition);
}

ReportDefinition* ReportEngine_Find(ReportEngine* engine, const char* idText)
{
  return (ReportDefinition*)DefinitionEngine_Find(engine, idText);
}

int32_t ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* request, json_t** reply)
{
  return DefinitionEngine_HandleMessage(engine, message, request, reply);
}
