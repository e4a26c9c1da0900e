// NotificationService: the registered service "Notification" (g_NotificationService). The
// controller creates it at start, after the report service and before the Modbus service,
// disabled; once its configuration enables it the registry starts it, which builds the notification
// engine, and every pass of its task works the notifications' schedules and triggers; stopping it
// frees the engine. The controller disposes of it first of the automation services, before the
// report service. Requests reach the engine through the service's own session.
#pragma once

#include "Libs/Notification/NotificationEngine.h"

#include <jansson.h>

#include <cstdint>

using NotificationService = DefinitionService;

extern const char g_NotificationService_ID[]; // "6eb71068-c92a-44ee-84c8-47803afdd9ab"
extern NotificationService* g_NotificationService;

// 0; 1 exists already; -1 no memory; -2 Services_Register failed (the record is freed).
int32_t NotificationService_Initialize(void);
// Stops the service (the engine goes), takes it out of the registry, frees the record.
void NotificationService_Dispose(void);

// The service callbacks; each answers -1 (work: 1) for any context but the live g_NotificationService.
int32_t NotificationService_Start(void* context);
int32_t NotificationService_Stop(void* context);
int32_t NotificationService_Work(void* context, uint64_t now);
int32_t NotificationService_Received(void* context, ComMessage* message, json_t* request, json_t** reply,
                                     uint64_t now);
