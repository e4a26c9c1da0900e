// NotificationEngine: every notification definition of the folder "notifications" while the
// notification service runs. It works each definition's schedule and trigger on every pass of the
// service's task, publishes each definition's trigger, lastSent and lastStatus points on the
// "notifications" device of its own model "notifications" and answers the service's requests
// "list", "get", "create", "update" and "delete". It is the definition engine with the
// notifications' names, points and operations.
#pragma once

#include "Libs/Services/DefinitionEngine.h"

#include <jansson.h>

#include <cstdint>

struct ComMessage;
struct NotificationDefinition;

using NotificationEngine = DefinitionEngine;

extern const DefinitionEngine_Kind g_NotificationEngine_Kind;

// 0; -1 no out place; -2 no memory; -3 the folder "notifications" cannot be created.
int32_t NotificationEngine_Initialize(NotificationEngine** out);
// Every definition disposed, the engine freed; the model stays registered without an engine.
void NotificationEngine_Dispose(NotificationEngine* engine);
void NotificationEngine_Work(NotificationEngine* engine);
// 0; -1 bad arguments; -2 no device; -3 a point name came out empty; -4 the trigger point, -5 the
// lastSent point, -6 the lastStatus point could not be created.
int32_t NotificationEngine_EnsurePoint(NotificationEngine* engine, NotificationDefinition* definition);
void NotificationEngine_RemovePoint(NotificationEngine* engine, NotificationDefinition* definition);
// The definition whose id text is exactly the text, or null.
NotificationDefinition* NotificationEngine_Find(NotificationEngine* engine, const char* idText);
int32_t NotificationEngine_HandleMessage(NotificationEngine* engine, ComMessage* message, json_t* request,
                                         json_t** reply);
