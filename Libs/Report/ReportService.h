// ReportService: the registered service "Report" (g_ReportService). The controller creates it at
// start, after the metrics service and before the notification service, disabled; once its
// configuration enables it the registry starts it, which builds the report engine, and every pass
// of its task walks the reports' periods; stopping it frees the engine. The controller disposes of
// it after the notification service and before the metrics service. Requests reach the engine
// through the service's own session.
#pragma once

#include "Libs/Report/ReportEngine.h"

#include <jansson.h>

#include <cstdint>

using ReportService = DefinitionService;

extern const char g_ReportService_ID[]; // "ae9796d5-a4dd-40d0-aa40-31c2339b97f4"
extern ReportService* g_ReportService;

// 0; 1 exists already; -1 no memory; -2 Services_Register failed (the record is freed).
int32_t ReportService_Initialize(void);
// Stops the service (the engine goes), takes it out of the registry, frees the record.
void ReportService_Dispose(void);

// The service callbacks; each answers -1 (work: 1) for any context but the live g_ReportService.
int32_t ReportService_Start(void* context);
int32_t ReportService_Stop(void* context);
int32_t ReportService_Work(void* context, uint64_t now);
int32_t ReportService_Received(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
