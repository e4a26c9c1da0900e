// The service "Metrics" around the metrics engine. Its callbacks reach the record only while it is
// the live g_MetricsService: the registry may still hold the callbacks after the dispose.
#include "Libs/Metrics/MetricsService.h"

const char g_MetricsService_ID[] = "d6e86843-9806-4f5d-8dca-a9db067be64d";
MetricsService* g_MetricsService = nullptr;

static const DefinitionService_Kind s_Kind = {
    g_MetricsService_ID,
    "Metrics",
    "0000000",
    "MetricsService",
    &g_MetricsEngine_Kind,
    {MetricsService_Start, nullptr, MetricsService_Received, MetricsService_Work, MetricsService_Stop},
};

static MetricsService* _MetricsService_Live(void* context)
{
  return context != nullptr && context == g_MetricsService ? g_MetricsService : nullptr;
}

int32_t MetricsService_Initialize(void)
{
  return DefinitionService_Initialize(&s_Kind, &g_MetricsService);
}

void MetricsService_Dispose(void)
{
  DefinitionService_Dispose(&g_MetricsService);
}

int32_t MetricsService_Start(void* context)
{
  return DefinitionService_Start(_MetricsService_Live(context));
}

int32_t MetricsService_Stop(void* context)
{
  return DefinitionService_Stop(_MetricsService_Live(context));
}

int32_t MetricsService_Work(void* context, uint64_t now)
{
  MetricsService* record = _MetricsService_Live(context);
  if (record == nullptr)
    return 1;
  return DefinitionService_Work(record, now);
}

int32_t MetricsService_Received(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  return DefinitionService_Received(_MetricsService_Live(context), message, request, reply);
}
