// MetricsEngine: every metric definition of the folder "metrics" while the metrics service runs. It
// works each metric on every pass of the service's task, publishes each metric's live and trigger
// points on the "metrics" device of its own model "metrics" and answers the service's requests
// "list", "get", "create", "update" and "delete". It is the definition engine with the metrics'
// names, points and operations.
#pragma once

#include "Libs/Services/DefinitionEngine.h"

#include <jansson.h>

#include <cstdint>

struct ComMessage;
struct MetricsDefinition;

using MetricsEngine = DefinitionEngine;

// What "get" lists of a metric's stored slots unless "history" says otherwise, and at most.
constexpr int32_t MetricsEngine_DefaultHistory = 100;
constexpr int32_t MetricsEngine_MaxHistory = 10000;

extern const DefinitionEngine_Kind g_MetricsEngine_Kind;

// 0; -1 no out place; -2 no memory; -3 the folder "metrics" cannot be created.
int32_t MetricsEngine_Initialize(MetricsEngine** out);
// SyncAll, then every definition disposed, the engine freed.
void MetricsEngine_Dispose(MetricsEngine* engine);
void MetricsEngine_Work(MetricsEngine* engine, uint64_t now);
void MetricsEngine_SyncAll(MetricsEngine* engine);
// 0; -1 bad arguments; -2 no device; -3 a point name came out empty; -4 the live point, -5 the
// trigger point could not be created.
int32_t MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* definition);
void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* definition);
int32_t MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* request, json_t** reply);
