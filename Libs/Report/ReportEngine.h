// ReportEngine: every report definition of the folder "reports" while the report service runs. It
// works each report's period walk on every pass of the service's task, publishes each report's
// trigger and lastGenerated points on the "reports" device of its own model "reports" and answers
// the service's requests "list", "get", "create", "update" and "delete". It is the definition
// engine with the reports' names, points and operations.
#pragma once

#include "Libs/Services/DefinitionEngine.h"

#include <jansson.h>

#include <cstdint>

struct ComMessage;
struct ReportDefinition;

using ReportEngine = DefinitionEngine;

extern const DefinitionEngine_Kind g_ReportEngine_Kind;

// 0; -1 no out place; -2 no memory; -3 the folder "reports" cannot be created.
int32_t ReportEngine_Initialize(ReportEngine** out);
// Every definition disposed, the engine freed; the model stays registered without an engine.
void ReportEngine_Dispose(ReportEngine* engine);
void ReportEngine_Work(ReportEngine* engine, uint64_t now);
// 0; -1 bad arguments; -2 no device; -3 a point name came out empty; -4 the trigger point, -5 the
// lastGenerated point could not be created.
int32_t ReportEngine_EnsurePoint(ReportEngine* engine, ReportDefinition* definition);
void ReportEngine_RemovePoint(ReportEngine* engine, ReportDefinition* definition);
// The report whose id text is exactly the text, or null.
ReportDefinition* ReportEngine_Find(ReportEngine* engine, const char* idText);
int32_t ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* request, json_t** reply);
