// Logics: the logic engine's container. It holds every running top-level logic application, the
// block-storage folder "storage", the cloud's "Logics" session and the point model "LOGIC": each
// application is a device of that model, so the model's create callback builds the application and
// its destroy callback disposes of it. The logic service (LogicsService) owns one container from its
// initialisation or start to its stop.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/wString.h"

#include <jansson.h>

#include <cstdint>

struct ComMessage;
struct Logic;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct wComSession;

extern const char g_Logics_Tag[];         // "Logics"
extern const char g_Logics_ModelName[];   // "LOGIC"
extern const char g_Logics_SessionType[]; // "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff"
extern const char g_Logics_StorageFolder[]; // "storage"

struct Logics
{
  wString storageFolder; // "storage"; block storage files "<folder>/<block uuid>.json"
  wComSession* session;  // "STRING(Logics)"; null without the cloud connection's device
  StateMachineTask* task; // "Logics/Logics"
  LinkedList applications; // of Logic, top level only, in creation order
};

// Life.
// 0; -1 no memory; -2 the model cannot be registered (no point manager); -4 the storage folder cannot be
// created; -5 the session cannot be opened; -6 the task cannot be created. The model is registered
// once and handed to each new container; on failure nothing is left but the model, whose callbacks
// then refuse (create -1, destroy 1).
int32_t Logics_Initialize(Logics** out);
// Deletes the task, disposes every application, closes the session, frees the record; 0.
int32_t Logics_Dispose(Logics* logics);

// Applications.
// The application whose uuid text equals the text exactly (lower case), or null.
Logic* Logics_GetApplication(Logics* logics, const char* uuidText);
// Unlinks without disposing; 0.
int32_t Logics_RemoveApplication(Logics* logics, Logic* application);

// The "LOGIC" model's callbacks. Their user data is the container they were registered for; a
// container that is no longer the live one (after a stop) is refused: create -1, destroy 1.
int32_t LogicsModel_Create(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device);
json_t* LogicsModel_Get(void* userData);
int32_t LogicsModel_Destroy(void* userData, const char* deviceID);

// The "Logics" session's handler (owner: the container). Only decrypted requests whose method is a
// STRING are served; "Commit" also needs the sender's configure right, as the point session's
// "commit" does. Every other method answers 0 without data.
int32_t Logics_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
