// The service "Report" around the report engine. Its callbacks reach the record only while it is
// the live g_ReportService: the registry may still hold the callbacks after the dispose.
#include "Libs/Report/ReportService.h"

const char g_ReportService_ID[] = "ae9796d5-a4dd-40d0-aa40-31c2339b97f4";
ReportService* g_ReportService = nullptr;

static const DefinitionService_Kind s_Kind = {
    g_ReportService_ID,
    "Report",
    "0000000",
    "ReportService",
    &g_ReportEngine_Kind,
    {ReportService_Start, nullptr, ReportService_Received, ReportService_Work, ReportService_Stop},
};

static ReportService* _ReportService_Live(void* context)
{
  return context != nullptr && context == g_ReportService ? g_ReportService : nullptr;
}

int32_t ReportService_Initialize(void)
{
  return DefinitionService_Initialize(&s_Kind, &g_ReportService);
}

void ReportService_Dispose(void)
{
  DefinitionService_Dispose(&g_ReportService);
}

int32_t ReportService_Start(void* context)
{
  return DefinitionService_Start(_ReportService_Live(context));
}

int32_t ReportService_Stop(void* context)
{
  return DefinitionService_Stop(_ReportService_Live(context));
}

int32_t ReportService_Work(void* context, uint64_t now)
{
  ReportService* record = _ReportService_Live(context);
  if (record == nullptr)
    return 1;
  return DefinitionService_Work(record, now);
}

int32_t ReportService_Received(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  return DefinitionService_Received(_ReportService_Live(context), message, request, reply);
}
