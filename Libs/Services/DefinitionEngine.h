// DefinitionEngine: the one shape of the services that keep a folder of JSON definitions and work
// them on their task (metrics, reports, notifications). An engine loads every "<folder>/<id>.json",
// works each definition on every pass, publishes each definition's points on one device of its own
// model and answers "list", "get", "create", "update" and "delete"; a DefinitionService registers
// the engine's service, builds the engine when the registry starts it and frees it when it stops.
// What differs between the kinds (names, texts, the points and the definition's own operations) is
// a constant table of the owning module; the module's own service callbacks check its global before
// they hand the record in here, so a disposed record is never reached.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/Services/Services.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct ComMessage;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

enum
{
  DEFINITIONENGINE_POINTS_MAX = 3,
};

// One point of a definition on the engine's device.
struct DefinitionEngine_PointShape
{
  uint32_t direction;     // 0 input, 1 output
  uint8_t type;           // ComValue type code
  const char* value;      // initial value text, e.g. "BOOL(0)"
  uint8_t definitionUnit; // 1: the unit comes from the definition's unit callback
};

// A definition kind's operations; the definition is the kind's own record, passed untyped.
struct DefinitionEngine_Ops
{
  // 0 with a new record in *out that holds its own reference of the document; else the kind's code.
  int32_t (*initialize)(json_t* document, void** out);
  // Disposes, frees and clears the record.
  void (*dispose)(void** definition);
  // 0 written.
  int32_t (*save)(void* definition);
  void (*work)(void* definition, uint64_t now);
  const char* (*idText)(void* definition); // the lower-case uuid text
  const char* (*name)(void* definition);   // null when it has none
  json_t* (*document)(void* definition);   // borrowed; null when it has none
  // The index's point name into the buffer (empty for none).
  void (*pointName)(void* definition, int32_t index, char* buffer, int32_t size);
  VirtualPoint** (*pointSlot)(void* definition, int32_t index); // where the binding is kept
  const char* (*unit)(void* definition);                        // may be null: no unit
  void (*publish)(void* definition);                            // after its points were bound
  json_t* (*summary)(void* definition);
  json_t* (*details)(void* definition, json_t* request);
  // Optional (null: nothing to do).
  void (*sync)(void* definition);
  int32_t (*deleteOutput)(void* definition);
  void (*created)(void* definition); // a new definition, before its first save
};

struct DefinitionEngine_Kind
{
  const char* tag;          // "MetricsEngine": log tag and the prefix of its lines
  const char* folder;       // "metrics"
  const char* extraFolder;  // made beside it (a failure only logged), or null
  const char* loadedNoun;   // "definition(s)" in "Loaded %i definition(s)"
  const char* noun;         // "metric": "Bound metric ...", "Failed to initialize metric"
  const char* title;        // "Metric": "Metric not found"
  const char* modelName;    // "metrics"
  const char* modelDisplayName;
  const char* deviceSeed;   // uuid_GenerateHash text of the device id
  const char* deviceName;
  const char* description;  // the model's get answer
  int32_t pointNameMax;     // longer names are cut
  int32_t pointCount;
  DefinitionEngine_PointShape points[DEFINITIONENGINE_POINTS_MAX];
  DefinitionEngine_Ops ops;
};

struct DefinitionEngine
{
  const DefinitionEngine_Kind* kind;
  LinkedList definitions; // of the kind's records, in load order; created and updated ones appended
  VirtualModel* model;    // not owned: it stays registered across stops
  VirtualDevice* device;  // not owned; null until known
};

// Construction.
// 0; -1 no out place or kind; -2 no memory; -3 the folder cannot be created. The point model and
// device are set up when the point manager exists; their failures are logged only.
int32_t DefinitionEngine_Initialize(const DefinitionEngine_Kind* kind, DefinitionEngine** out);
// Syncs and disposes every definition, lets go of the model (its callbacks then find no engine) and
// frees the engine.
void DefinitionEngine_Dispose(DefinitionEngine* engine);

// The pass: binds missing points while the device is known, then works every definition in order.
void DefinitionEngine_Work(DefinitionEngine* engine, uint64_t now);
void DefinitionEngine_SyncAll(DefinitionEngine* engine);

// Points.
// 0; -1 bad arguments; -2 no device; -3 a point name came out empty; -4 - index: the index's point
// could not be created. Existing points of the name are bound, not made again.
int32_t DefinitionEngine_EnsurePoint(DefinitionEngine* engine, void* definition);
// Unbinds the definition's points and destroys those that no other definition of the engine holds
// (two definitions of one name share their points).
void DefinitionEngine_RemovePoint(DefinitionEngine* engine, void* definition);
// The definition whose id text is exactly the text, or null.
void* DefinitionEngine_Find(DefinitionEngine* engine, const char* idText);

// Requests. -1 (nothing replied) without engine, message or reply place; -2 no method; -3 unknown
// method; else 0 with the reply (also an error reply) in *reply.
int32_t DefinitionEngine_HandleMessage(DefinitionEngine* engine, ComMessage* message, json_t* request, json_t** reply);

// The model's callbacks (user data: the engine, or null while the service is stopped).
int32_t DefinitionEngine_ModelCreate(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device);
json_t* DefinitionEngine_ModelGet(void* userData);
int32_t DefinitionEngine_ModelDestroy(void* userData, const char* deviceID);

// Shared by the kinds' own records.
// Writes the document to the root-relative path, replacing the file whole, with tabs tab characters
// per level (the definition files and report snapshots use 2). 0; -1 no path or document; -2 the
// text could not be built; -3 the write failed.
int32_t DefinitionEngine_WriteDocument(const char* path, const json_t* document, int32_t tabs);
// Sets a trigger point's received value back to BOOL false in place, once its rising edge is taken:
// its current value, flags and cloud state stay with the point's own cadences.
void DefinitionEngine_ResetTrigger(VirtualPoint* point);

// The service around an engine.
struct DefinitionService_Kind
{
  const char* id;   // the service's type uuid
  const char* name; // "Metrics"
  const char* icon; // "0000000"
  const char* tag;  // "MetricsService"
  const DefinitionEngine_Kind* engine;
  ServiceCallbacks callbacks; // the module's own, which check its global first
};

struct DefinitionService
{
  const DefinitionService_Kind* kind;
  Service* service;         // registered disabled
  DefinitionEngine* engine; // null while stopped
};

// 0 with the record in *global; 1 it exists already; -1 no memory; -2 the registry refused (the
// record is freed).
int32_t DefinitionService_Initialize(const DefinitionService_Kind* kind, DefinitionService** global);
// Stops the service (its engine goes), takes it out of the registry so that nothing calls the
// record again, frees the record and clears *global.
void DefinitionService_Dispose(DefinitionService** global);
// The service callbacks on a live record. Start: 0; -1 no record; -2 the engine failed.
int32_t DefinitionService_Start(DefinitionService* record);
int32_t DefinitionService_Stop(DefinitionService* record);
int32_t DefinitionService_Work(DefinitionService* record, uint64_t now);
int32_t DefinitionService_Received(DefinitionService* record, ComMessage* message, json_t* request, json_t** reply);
