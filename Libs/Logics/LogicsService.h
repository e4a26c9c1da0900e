// LogicsService: the registered service "Logics" (g_LogicsService) that runs the logic engine. The
// controller initialises it at start, which registers the service and creates the engine's container
// (Logics); the registry's stop disposes of the container with every application, and a later start
// builds a new one. Bundles install and remove logic applications through RegisterLogic and
// UnregisterLogic; the service keeps each registered document, so that applications come back when
// the service is enabled again after a disable.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/Logics/Logics.h"

#include <jansson.h>

#include <cstdint>

struct Service;

extern const char g_LogicsService_ID[]; // "b999e320-d113-4907-9ba5-3da944334b15"
extern const char g_LogicsService_Name[]; // "Logics"
extern const char g_LogicsService_Icon[]; // "3132438"

// One logic a bundle registered: what RegisterLogic was given, kept for a later start.
struct LogicsService_Entry
{
  char* id;   // owned, the lower-case uuid text; also the LOGIC device's id
  char* name; // owned
  json_t* document; // one reference held; a stop takes the device's committed data along
  uint8_t running;  // its device was made: when that device disappears, someone deleted the logic
};

struct LogicsService
{
  Service* service; // in the registry; start and stop set
  Logics* logics;   // null after a stop until the next start
  LinkedList registered; // of LogicsService_Entry, in registration order
};

extern LogicsService* g_LogicsService;

// The block families install their types in the engine's type registry before the first logic
// loads: LogicsService_Initialize calls this seam, whose default registers every family built.
// Tests that bring their own block types clear it.
typedef void (*LogicsService_BlockTypesFn)(void);
extern LogicsService_BlockTypesFn g_LogicsService_RegisterBlockTypes;
void LogicsService_RegisterBlockTypes(void);

// Service life.
// 0; 1 exists already; -1 no memory; -2 Services_Register failed; -3 the container failed (the
// service stays registered, and its start tries the container again).
int32_t LogicsService_Initialize(void);
// 0 (a container a stop removed is built again and the registered logics come back); -1 no service
// record (or another context); -2 the container cannot be created.
int32_t LogicsService_Start(void* context);
// 0 with the container and every application gone (their LOGIC devices leave the point model, their
// files stay); -1 no service record (or another context).
int32_t LogicsService_Stop(void* context);
// Stops the service, takes it out of the registry, forgets the registered logics and frees the
// record; the service's callbacks answer -1 from then on.
void LogicsService_Dispose(void);

// Applications for bundles. The id must be a uuid text (upper case is taken as its lower-case form).
// 0 registered; 1 kept but not running while the service is stopped (it starts with the service);
// -1 a null argument or an id that is no uuid; -2 the device description cannot be created; -3 one
// of its members cannot be set; -4 the point model did not create the device (also when a device of
// that id exists already).
int32_t LogicsService_RegisterLogic(const char* id, const char* name, json_t* document);
// 0; -1 null id; -2 no LOGIC device of that id (a kept document is forgotten all the same; devices
// of other models are never touched); -3 the point model failed to remove the device.
int32_t LogicsService_UnregisterLogic(const char* id);
