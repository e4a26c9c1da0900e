// Bundles: the store of installed app bundles and its cloud session "STRING(Bundles)". At start it
// verifies and installs every bundle file in the folder "bundles" against the master key; at run
// time the cloud uploads new bundles and updates through the file-transfer client, lists, reads and
// deletes them, sets their display order ("bundles/_order.json") and fetches a bundle's icon or
// file as a share link. The controller creates the store once, after the front-panel service.
#pragma once

#include "Libs/Bundles/Bundle.h"
#include "Libs/LinkedList.h"

#include <jansson.h>

#include <cstdint>

struct ComMessage;
struct ComPublicKey;
struct StateMachineTask;
struct fishClientFile;
struct uuid;
struct wComSession;

extern const char g_Bundles_Folder[];        // "bundles"
extern const char g_Bundles_OrderPath[];     // "bundles/_order.json"
extern const char g_Bundles_StagingFolder[]; // "bundles/.staging"
extern const char g_Bundles_Channel[];       // "Bundles"
extern const char g_Bundles_SessionType[];   // the nil uuid

enum
{
  BundleUpload_State_Working = 0,
  BundleUpload_State_Ready = 1,
  BundleUpload_State_Failed = 2,
};

// One upload that "create" or "update" started; it answers for its URL for as long as the process runs.
struct BundleUpload
{
  char* url; // owned texts
  uint64_t size; // the request's "size", kept
  char* stagingPath; // "bundles/.staging/upload-<FNV-1a of the URL, 16 hex digits>.bundle"
  fishClientFile* transfer; // holder of the download, or null
  uint8_t update; // 1 "update", 0 "create"
  char* targetID; // "update": the bundle to replace
  int32_t state; // BundleUpload_State_*
  int32_t code; // in state Failed
  char* id; // in state Ready: the installed bundle's texts
  char* name;
  char* version;
};

struct Bundles
{
  wComSession* session; // null when it could not be opened
  LinkedList bundles; // of Bundle, in installation order
  LinkedList uploads; // of BundleUpload
};

extern Bundles* g_Bundles;
extern StateMachineTask* g_Bundles_UploadTask; // "Bundles/uploads"

// The master key's identity. The key module names none yet, so by default nothing is installed;
// a test, or an installation that holds the master key's file in "certs", points this elsewhere.
typedef int32_t (*Bundles_MasterUUIDFn)(uuid* out);
extern Bundles_MasterUUIDFn g_Bundles_MasterUUID; // ComPublicKey_GetMasterUUID

// Life. Initialize: 0 (also when nothing could be installed or the session not opened, which is
// logged); 1 the store exists already; -1 no memory. Dispose releases every record, transfer and
// staged upload file, but unregisters nothing and deletes no bundle file.
int32_t Bundles_Initialize(void);
void Bundles_Dispose(void);

// Records.
Bundle* Bundles_FindByID(const char* id);
BundleUpload* BundleUpload_FindByURL(const char* url);
// Unregisters the bundle's pages, fonts and logic applications, unlinks and frees the record; its
// file stays.
void Bundles_UnregisterLogicsAndRemove(Bundle* bundle);

// The master key from its key file: 0 and the key (the caller disposes it with
// ComPublicKey_DisposePtr); otherwise the failure is logged with the load result (0 when no
// identity is named or its file holds no key) and the result is that result when negative, else -1.
int32_t Bundles_LoadMasterKey(ComPublicKey** out);

// Uploads. Starts (or finds) the upload of the URL and gives its status; -1 with an error text
// when it cannot be started. targetID: the bundle an "update" replaces, null for "create".
int32_t BundleUpload_Start(const char* url, uint64_t size, const char* targetID, json_t** reply);
json_t* BundleUpload_BuildResponse(const BundleUpload* upload);
// The upload task's step: follows every working upload and installs those that are complete.
void Bundles_UploadWork(StateMachineTask* task, uint64_t now);

// The session's handler (owner: the store). Only decrypted requests whose method is a STRING are
// served; "create", "update", "delete" and "setOrder" also need the sender's right C, W, D and W.
int32_t Bundles_JSONMessageReceived(void* owner, ComMessage* message, json_t* request, json_t** reply,
                                    uint64_t now);
