// Bundle: one installed app bundle, and the checks and installation of a bundle file. A bundle is a
// signed ZIP archive: the publisher's key record ("publickey.cpk") must be signed by the master key
// the controller trusts, the manifest ("manifest.json") by the publisher's key ("signature.bin"),
// and each member it installs must match the SHA-256 the manifest lists. Installing registers the
// bundle's logic applications with the logic service and its pages and fonts with the front panel.
// The bundle store (Bundles) runs Bundles_ProcessFile on each bundle file at start and on each
// completed upload, and keeps the records it gives back.
#pragma once

#include "Libs/LinkedList.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct ComPublicKey;
struct fishClientFile;

extern const char g_Bundles_Tag[]; // "Bundles"

struct Bundle
{
  char* id; // the manifest's "uuid", a uuid text; every text here is owned
  char* name;
  char* version;
  char* description;
  char* author;
  char* entry;
  char* path; // the bundle file
  uint8_t autostart;
  LinkedList logicIDs; // of owned texts: the "id" of every logic application the bundle registered
  char* iconFile; // the icon extracted for sharing, or null
  fishClientFile* iconTransfer; // holders of the file-transfer client, or null
  fishClientFile* bundleTransfer;
};

// Verifying and installing. 0: verified and installed, appended to the store's list and returned
// (out may be null). Members that fail their own checks are skipped and logged; the bundle is
// installed all the same. Otherwise nothing is installed and the result says why: -1 no master key;
// -2 not a readable ZIP archive; -3/-4/-5 "publickey.cpk"/"manifest.json"/"signature.bin" missing;
// -6 the key record cannot be set up; -7 it does not parse; -8 it carries no signature; -9 the
// master key does not verify it; -10 the manifest's signature does not verify; -11 the manifest is
// no JSON; -12 it has no "files" array; -13 no memory (also: no store); -14 the "uuid" is missing,
// empty or no uuid text; -15 a bundle of that id is installed already.
int32_t Bundles_ProcessFile(const char* path, ComPublicKey* masterKey, Bundle** out);
// The same checks without installing anything and without the check against installed bundles:
// 0 and the verified manifest's "uuid" (up to idCapacity - 1 characters, when idOut is given), or
// -1 to -14 as above.
int32_t Bundles_VerifyFile(const char* path, ComPublicKey* masterKey, char* idOut, size_t idCapacity);

// Helpers.
// 0: the 64 lower-case hexadecimal digits of the bytes' SHA-256 into out (65 bytes).
int32_t Bundles_Sha256Hex(const uint8_t* bytes, size_t length, char out[65]);
// The "sha256" text of the first entry of files whose "path" equals the name; null when none or
// when files is not an array.
const char* Bundles_LookupManifestHash(const json_t* files, const char* name);
// 1 when the text ends with the suffix, ASCII case ignored; 0 otherwise or for a null argument.
int32_t Bundles_EndsWithCI(const char* text, const char* suffix);
// 1 and the member's asset name (after the last "/", cut to capacity - 1, without its last "."
// and what follows) when it is not empty; 0 otherwise or for a null argument or capacity 0.
int32_t Bundles_AssetNameFromPath(const char* path, char* out, size_t capacity);

// Closes the holder's hold on its transfer and, when nobody else holds it, takes the transfer out of
// the file-transfer client's queue and frees it: a transfer merely closed stays queued with nobody
// to free it once the client is gone. Nothing for a null holder or transfer.
void Bundles_ReleaseTransfer(fishClientFile** holder);

// Records.
// {"id", "name", "version", "description", "author", "entry"} and "autostart"; null when no memory.
json_t* Bundle_ToSummaryJSON(const Bundle* bundle);
// Releases its transfers, removes its extracted icon and frees the record (not linked anywhere).
void Bundle_Dispose(Bundle* bundle);
