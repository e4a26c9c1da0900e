// The service registry: every module that the controller starts and stops as a unit (the
// controller itself, the hardware, logic and automation services, and the cloud's dynamic
// services) registers a Service here. The registry keeps them in registration order, starts the
// enabled and stops the disabled ones once a second on its task "Services", keeps each one's
// settings in "apps/<id>/config.json" and answers the cloud: the registry's session "Services" lists,
// enables and disables services, and each service's own session (its channel is the service's id)
// reads and writes its settings and hands the service's own methods to it. Both kinds of session are
// children of the core session.
#pragma once

#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct StateMachineTask;
struct ComMessage;
struct wComSession;

enum
{
  SERVICE_NAME_MAX = 64,
  SERVICE_ICON_MAX = 16,
};

// The session types of the registry's session and of every service's session.
extern const char g_Services_SessionType[]; // "ad12608c-d1be-4e02-bdfc-3ba71151f3c6"
extern const char g_Service_SessionType[];  // "2e52ee94-b3e4-409e-9985-c25f4537de63"

// Every callback is optional and gets the context the owner put in the record.
// start: 0 started, anything else failed.
typedef int32_t (*Service_StartFn)(void* context);
// configure: the proposed "app" object is borrowed; returns the accepted one as a new reference,
// or null to refuse.
typedef json_t* (*Service_ConfigureFn)(void* context, json_t* proposed);
// message: a request of the service's own methods; the reply (a new reference) goes to *reply.
typedef int32_t (*Service_MessageFn)(void* context, ComMessage* message, json_t* request, json_t** reply,
                                     uint64_t nowMS);
// work: 1 idle (the task sleeps 1000 ms), anything else runs again on the next worker cycle.
typedef int32_t (*Service_WorkFn)(void* context, uint64_t nowMS);
// stop: 0 stopped, anything else failed (the service stays marked started).
typedef int32_t (*Service_StopFn)(void* context);

struct ServiceCallbacks
{
  Service_StartFn start;
  Service_ConfigureFn configure;
  Service_MessageFn message;
  Service_WorkFn work;
  Service_StopFn stop;
};

struct Service
{
  uuid id; // its text names the folder "apps/<id>"
  char name[SERVICE_NAME_MAX + 1];
  char icon[SERVICE_ICON_MAX + 1];
  json_t* config; // the whole file {"version", "enabled", "app", ...}, owned
  uint8_t enabled;
  uint8_t started;
  void* context;
  ServiceCallbacks callbacks;
  StateMachineTask* task; // "Service/<name>" while started
  wComSession* session;   // channel: the id as a UUID value; null without a core session
  uint8_t dynamic;        // registered from "apps" at start; behaviour of its own it has none
  uint8_t removed;        // unregistered while the registry was busy: inert, freed on its next pass
  uint8_t transition;     // its start or stop callback is under way: a nested start or stop does nothing
  Service* parent;        // the service whose start registered this one; it stops first and starts after
  // The "app" members that name a program, a path or a host the controller will use: a list the
  // module sets, ended by null (or none). Only a signed sender with a configure right of an entry of
  // its own may change them.
  const char* const* guardedSettings;
  int32_t startFailure;   // the code its last start failed with, 0 after a start that worked
};

struct Services
{
  StateMachineTask* task;
  wComSession* session; // "STRING(Services)"; null without a core session
  LinkedList list; // Service records in registration order
  uint8_t disposing;
  int32_t busy;      // registry passes and service callbacks under way; unregistering then defers the free
  Service* starting; // the service whose start callback runs now
};

extern Services* g_Services;

// Registry.
// 0; 1 when the registry exists; -1 no memory; -2 the task cannot be created.
int32_t Services_InitializeGlobal(void);
// 0 with the record (also in *out); -1 when the service cannot be created or its id is taken by a
// live service. A dynamic service of the same id gives way to the new one; a stopped record that
// the same service's start registered before is handed back with its callbacks cleared.
int32_t Services_Register(const char* id, const char* name, const char* icon, uint8_t enabledDefault, Service** out);
// 0 found; 1 not found.
int32_t Services_Get(const char* id, Service** out);
LinkedList* Services_GetList(void);
// Stops the service (its stop callback runs) and frees the record, with the services its start
// registered; the module is never called through it again. Works inside callbacks and during the
// registry's dispose too, where the free waits for the registry. 0; 1 when the record is not
// registered (nothing is touched).
int32_t Services_Unregister(Service* service);
int32_t Services_LoadDynamics(void);
void Services_Work(StateMachineTask* task, uint64_t nowMS);
// Stops every started service, newest first (a module's service before the service whose start
// brought the module up and whose stop frees it), then frees every record.
void Services_DisposeGlobal(void);
// The "STRING(Services)" requests: "Discover", "list", and "enable" and "disable" for a decrypted
// request whose sender Rights_ConfiguredSenderHasRight grants the configure right (else -1 without
// data; message may be null: an unsigned sender). A method that is null or unknown gives 0 and no
// reply.
int32_t Services_HandleRequest(const ComMessage* message, const char* method, json_t* request, uint8_t decrypted,
                               json_t** reply);
// The registry session's JSON handler (wComSession_JSONCallback): the method and whether the
// request arrived decrypted come from the message, then Services_HandleRequest.
int32_t Services_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now);

// One service.
// 0; -1 no memory; -2 Service_Initialize failed.
int32_t Service_InitializePtr(const char* id, const char* name, const char* icon, uint8_t enabledDefault, Service** out);
// 0; -1 the id is no UUID; -2 the folder or the file cannot be made.
int32_t Service_Initialize(Service* service, const char* id, const char* name, const char* icon, uint8_t enabledDefault);
// 0; 1 "enabled" missing or not a boolean; -1 the file cannot be loaded (set aside as
// "config.json.bad" when it exists); -2 a version other than 1 (set aside likewise); -3 no memory
// to load it (the file stays; Service_Initialize then fails rather than write a new one).
int32_t Service_LoadConfig(Service* service);
// recreate 1: {"version": 1, "enabled", "app"}, keeping an "app" object that is held. 0; -2 not written.
int32_t Service_SaveConfig(Service* service, uint8_t recreate);
// A new reference to the "app" object, or null.
json_t* Service_GetConfig(Service* service);
// 0 changed and saved; 1 unchanged (nothing written); -1 no configure callback; -2, -4 the old or
// the new text cannot be made; -3 refused; -5 not saved (the old configuration stays).
int32_t Service_SetConfig(Service* service, json_t* proposed);
// The request merged into the current "app" and applied through Service_SetConfig; -1 without an
// object.
int32_t Service_UpdateConfig(Service* service, json_t* request);
// 1 when applying proposed would change one of the service's guarded settings: proposed as the whole
// new "app" (merge 0, as Service_SetConfig takes it) or merged into the current one (merge 1, as
// Service_UpdateConfig takes it). A member proposed as it stands changes nothing. Else 0.
int32_t Service_ChangesGuardedSettings(const Service* service, const json_t* proposed, uint8_t merge);
// 0; 1 already in that state; -1 the callback failed; -2 (start) no task.
int32_t Service_Start(Service* service);
int32_t Service_Stop(Service* service);
void Service_Work(Service* service);
// 0; -1 no service; -2 the file cannot be written (nothing changes).
int32_t Service_Enable(Service* service);
int32_t Service_Disable(Service* service);
void Service_TaskFunc(StateMachineTask* task, uint64_t nowMS);
// The per-service requests: "read_config" and "write_config" for decrypted requests, every other
// method to the message callback (message may be null). Not decrypted, or a "write_config" that
// changes a guarded setting from a sender without a configure right of its own (a WRN names the
// signer): -1 without data.
int32_t Service_HandleRequest(Service* service, ComMessage* message, const char* method, json_t* request,
                              uint8_t decrypted, json_t** reply, uint64_t nowMS);
// A service session's JSON handler (wComSession_JSONCallback, owner: the Service): method and
// decryption from the message, then Service_HandleRequest.
int32_t Service_MessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
void Service_Dispose(Service* service);
void Service_DisposePtr(Service** service);
