// MetricsService: the registered service "Metrics" (g_MetricsService). The controller creates it at
// start, disabled; once its configuration enables it the registry starts it, which builds the metrics
// engine, and every pass of its task works the metrics; stopping it flushes every output series and
// frees the engine. Requests reach the engine through the service's own session.
#pragma once

#include "Libs/Metrics/MetricsEngine.h"

#include <jansson.h>

#include <cstdint>

using MetricsService = DefinitionService;

extern const char g_MetricsService_ID[]; // "d6e86843-9806-4f5d-8dca-a9db067be64d"
extern MetricsService* g_MetricsService;

// 0; 1 exists already; -1 no memory; -2 Services_Register failed (the record is freed).
int32_t MetricsService_Initialize(void);
// Stops the service (the engine goes), takes it out of the registry, frees the record.
void MetricsService_Dispose(void);

// The service callbacks; each answers -1 (work: 1) for any context but the live g_MetricsService.
int32_t MetricsService_Start(void* context);
int32_t MetricsService_Stop(void* context);
int32_t MetricsService_Work(void* context, uint64_t now);
int32_t MetricsService_Received(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
