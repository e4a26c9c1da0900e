// Verification and installation of one bundle file, and the bundle record.
#include "Libs/Bundles/Bundle.h"

#include "Libs/Bundles/BundleZip.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veritane/Oled/OledService.h"
#include "Libs/WAllocator.h"
#include "Libs/fish/Client/fishClient.h"
#include "Libs/fish/Client/fishClientFile.h"
#include "Libs/sha256.h"
#include "Libs/strlib.h"
#include "Libs/uuid.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

const char g_Bundles_Tag[] = "Bundles";
static const char* const s_Tag = g_Bundles_Tag;

/* ------------------------------------------------------------ helpers */

int32_t Bundles_Sha256Hex(const uint8_t* bytes, size_t length, char out[65])
{
  sha256_hash_context context;
  uint8_t digest[32];
  sha256_hash_init(&context);
  if (length > 0)
    sha256_hash_update(&context, bytes, length);
  sha256_hash_final(&context, digest);
  static const char s_Hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++)
  {
    out[2 * i] = s_Hex[digest[i] >> 4];
    out[2 * i + 1] = s_Hex[digest[i] & 0x0F];
  }
  out[64] = '\0';
  return 0;
}

const char* Bundles_LookupManifestHash(const json_t* files, const char* name)
{
  if (!json_is_array(files) || name == nullptr)
    return nullptr;
  size_t index;
  json_t* item;
  json_array_foreach(files, index, item)
  {
    const char* path = json_string_value(json_object_get(item, "path"));
    if (path != nullptr && strcmp(path, name) == 0)
      return json_string_value(json_object_get(item, "sha256"));
  }
  return nullptr;
}

int32_t Bundles_EndsWithCI(const char* text, const char* suffix)
{
  if (text == nullptr || suffix == nullptr)
    return 0;
  size_t length = strlen(text), suffixLength = strlen(suffix);
  return suffixLength <= length && strcasecmp(text + length - suffixLength, suffix) == 0 ? 1 : 0;
}

int32_t Bundles_AssetNameFromPath(const char* path, char* out, size_t capacity)
{
  if (path == nullptr || out == nullptr || capacity == 0)
    return 0;
  const char* slash = strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  size_t length = strlen(base);
  if (length > capacity - 1)
    length = capacity - 1;
  memcpy(out, base, length);
  out[length] = '\0';
  char* dot = strrchr(out, '.');
  if (dot != nullptr)
    *dot = '\0';
  return out[0] != '\0' ? 1 : 0;
}

/* ------------------------------------------------------------ records */

static char* _Bundle_Text(const json_t* manifest, const char* key)
{
  const char* text = json_string_value(json_object_get(manifest, key));
  return strdup_(text != nullptr ? text : "");
}

json_t* Bundle_ToSummaryJSON(const Bundle* bundle)
{
  if (bundle == nullptr)
    return nullptr;
  auto text = [](const char* value) { return json_string(value != nullptr ? value : ""); };
  json_t* summary = json_object();
  if (summary == nullptr)
    return nullptr;
  json_object_set_new(summary, "id", text(bundle->id));
  json_object_set_new(summary, "name", text(bundle->name));
  json_object_set_new(summary, "version", text(bundle->version));
  json_object_set_new(summary, "description", text(bundle->description));
  json_object_set_new(summary, "author", text(bundle->author));
  json_object_set_new(summary, "entry", text(bundle->entry));
  json_object_set_new(summary, "autostart", json_boolean(bundle->autostart != 0));
  return summary;
}

void Bundles_ReleaseTransfer(fishClientFile** holder)
{
  if (holder == nullptr || *holder == nullptr)
    return;
  fishClientFile* transfer = *holder;
  fishClient_CloseFile(holder);
  if (transfer->holders.count == 0)
    fishClientFile_DisposePtr(&transfer);
}

void Bundle_Dispose(Bundle* bundle)
{
  if (bundle == nullptr)
    return;
  // The files they share go with the record, so the transfers can serve nobody after it.
  Bundles_ReleaseTransfer(&bundle->iconTransfer);
  Bundles_ReleaseTransfer(&bundle->bundleTransfer);
  if (bundle->iconFile != nullptr)
    File_Remove(bundle->iconFile);
  while (bundle->logicIDs.count > 0)
    WAllocator_Free(LinkedList_RemoveFirst(&bundle->logicIDs));
  LinkedList_Dispose(&bundle->logicIDs);
  char** texts[] = {&bundle->id,    &bundle->name,  &bundle->version, &bundle->description,
                    &bundle->author, &bundle->entry, &bundle->path,    &bundle->iconFile};
  for (char** text : texts)
    WAllocator_Free(*text);
  WAllocator_Free(bundle);
}

static Bundle* _Bundle_FromManifest(const json_t* manifest, const char* path)
{
  Bundle* bundle = (Bundle*)WAllocator_Calloc(sizeof(Bundle));
  if (bundle == nullptr)
    return nullptr;
  LinkedList_Initialize(&bundle->logicIDs);
  bundle->id = _Bundle_Text(manifest, "uuid");
  bundle->name = _Bundle_Text(manifest, "name");
  bundle->version = _Bundle_Text(manifest, "version");
  bundle->description = _Bundle_Text(manifest, "description");
  bundle->author = _Bundle_Text(manifest, "author");
  bundle->entry = _Bundle_Text(manifest, "entry");
  bundle->path = strdup_(path);
  bundle->autostart = json_is_true(json_object_get(manifest, "autostart")) ? 1 : 0;
  if (bundle->id == nullptr || bundle->name == nullptr || bundle->version == nullptr ||
      bundle->description == nullptr || bundle->author == nullptr || bundle->entry == nullptr ||
      bundle->path == nullptr)
  {
    Bundle_Dispose(bundle);
    return nullptr;
  }
  return bundle;
}

/* ------------------------------------------------------------ the chain of checks */

// What the checks hold while they run; released whatever the outcome.
struct _BundleCheck
{
  BundleZip zip;
  bool zipOpen = false;
  ComPublicKey publisher;
  bool publisherInit = false;
  uint8_t* keyBytes = nullptr;
  size_t keyLength = 0;
  uint8_t* manifestBytes = nullptr;
  size_t manifestLength = 0;
  uint8_t* signature = nullptr;
  size_t signatureLength = 0;
  json_t* manifest = nullptr;
};

static void _Bundle_Release(_BundleCheck* check)
{
  if (check->zipOpen)
    BundleZip_Close(&check->zip);
  check->zipOpen = false;
  if (check->publisherInit)
    ComPublicKey_Dispose(&check->publisher);
  check->publisherInit = false;
  WAllocator_Free(check->keyBytes);
  WAllocator_Free(check->manifestBytes);
  WAllocator_Free(check->signature);
  check->keyBytes = check->manifestBytes = check->signature = nullptr;
  json_decref(check->manifest);
  check->manifest = nullptr;
}

static bool _Bundle_ExtractRoot(BundleZip* zip, const char* name, uint8_t** bytes, size_t* length)
{
  int32_t index = BundleZip_Find(zip, name, 1);
  return index >= 0 && BundleZip_Extract(zip, (uint32_t)index, bytes, length) == 0;
}

// Steps up to the manifest's uuid: the archive, the publisher key against the master key, the
// manifest's signature, its "files" and its "uuid".
static int32_t _Bundle_Check(const char* path, ComPublicKey* masterKey, _BundleCheck* check)
{
  if (masterKey == nullptr || !ComPublicKey_IsValid(masterKey))
    return -1;
  if (BundleZip_Open(&check->zip, path) != 0)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": mz_zip_reader_init_file failed", path);
    return -2;
  }
  check->zipOpen = true;
  if (!_Bundle_ExtractRoot(&check->zip, "publickey.cpk", &check->keyBytes, &check->keyLength))
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": missing publickey.cpk", path);
    return -3;
  }
  if (!_Bundle_ExtractRoot(&check->zip, "manifest.json", &check->manifestBytes, &check->manifestLength))
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": missing manifest.json", path);
    return -4;
  }
  if (!_Bundle_ExtractRoot(&check->zip, "signature.bin", &check->signature, &check->signatureLength))
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": missing signature.bin", path);
    return -5;
  }
  if (ComPublicKey_Initialize(&check->publisher, nullptr) < 0)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": ComPublicKey_Initialize failed", path);
    return -6;
  }
  check->publisherInit = true;
  uint32_t size = (uint32_t)check->keyLength;
  int32_t rc = check->keyLength > UINT32_MAX ? -3 : ComPublicKey_FromBytes(&check->publisher, check->keyBytes, &size);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": ComPublicKey_FromBytes failed: %i", path, rc);
    return -7;
  }
  if (!check->publisher.isSigned || check->publisher.signSize == 0)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": publisher key is not signed by the VoroSystem master key", path);
    return -8;
  }
  if (ComPublicKey_Verify(&check->publisher, ComPublicKey_GetKey(masterKey)) != 0 || !check->publisher.isVerified)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": publisher key failed verification against VoroSystem master key", path);
    return -9;
  }
  if (ComKey_VerifySignature(ComPublicKey_GetKey(&check->publisher), check->manifestBytes,
                             (uint32_t)check->manifestLength, check->signature,
                             (uint32_t)check->signatureLength) != 0)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": manifest.json signature verification failed", path);
    return -10;
  }
  json_error_t error;
  check->manifest = jansson_loadb((const char*)check->manifestBytes, check->manifestLength, 0, &error);
  if (check->manifest == nullptr)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": manifest.json parse failed at line %i: %s", path, error.line, error.text);
    return -11;
  }
  if (!json_is_array(json_object_get(check->manifest, "files")))
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": manifest.json missing files[]", path);
    return -12;
  }
  const char* id = json_string_value(json_object_get(check->manifest, "uuid"));
  if (id == nullptr || id[0] == '\0')
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": manifest missing required uuid", path);
    return -14;
  }
  // The id names the bundle's file, its extracted icon and its pages: only a uuid text may.
  if (uuid_Validate(id) != 1)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": manifest uuid \"%.63s\" is no uuid", path, id);
    return -14;
  }
  return 0;
}

int32_t Bundles_VerifyFile(const char* path, ComPublicKey* masterKey, char* idOut, size_t idCapacity)
{
  if (path == nullptr)
    return -2;
  _BundleCheck check;
  int32_t rc = _Bundle_Check(path, masterKey, &check);
  if (rc == 0 && idOut != nullptr && idCapacity > 0)
    snprintf(idOut, idCapacity, "%s", json_string_value(json_object_get(check.manifest, "uuid")));
  _Bundle_Release(&check);
  return rc;
}

/* ------------------------------------------------------------ installing the members */

// The member's bytes when it is listed and matches its digest; null (logged) otherwise.
static uint8_t* _Bundle_Member(_BundleCheck* check, const char* path, uint32_t index, const char* kind, size_t* length)
{
  const BundleZipEntry* entry = &check->zip.entries[index];
  const char* expected = Bundles_LookupManifestHash(json_object_get(check->manifest, "files"), entry->name);
  if (expected == nullptr)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": %s file \"%s\" not listed in manifest", path, kind, entry->name);
    return nullptr;
  }
  uint8_t* bytes = nullptr;
  if (BundleZip_Extract(&check->zip, index, &bytes, length) != 0)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": failed to extract \"%s\"", path, entry->name);
    return nullptr;
  }
  char got[65];
  Bundles_Sha256Hex(bytes, *length, got);
  if (strcasecmp(expected, got) != 0)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": sha256 mismatch for \"%s\" (expected %s, got %s)", path, entry->name, expected,
             got);
    WAllocator_Free(bytes);
    return nullptr;
  }
  return bytes;
}

static json_t* _Bundle_ParseMember(const char* path, const char* name, const uint8_t* bytes, size_t length)
{
  json_error_t error;
  json_t* document = jansson_loadb((const char*)bytes, length, 0, &error);
  if (document == nullptr)
    VLOG_ERR(s_Tag, "bundle \"%s\": failed to parse \"%s\" as JSON at line %i: %s", path, name, error.line,
             error.text);
  return document;
}

static const char* _Bundle_NonEmptyString(const json_t* document, const char* key)
{
  const char* text = json_string_value(json_object_get(document, key));
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

typedef std::map<std::string, std::string> _Bundle_LogicNames;

static void _Bundle_InstallLogic(Bundle* bundle, const char* path, const char* name, json_t* document,
                                 _Bundle_LogicNames* names)
{
  const char* id = _Bundle_NonEmptyString(document, "id");
  if (id == nullptr)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": logic \"%s\" missing required id", path, name);
    return;
  }
  char asset[256];
  int32_t hasAsset = Bundles_AssetNameFromPath(name, asset, sizeof asset);
  const char* logicName = _Bundle_NonEmptyString(document, "name");
  if (logicName == nullptr)
  {
    if (!hasAsset)
    {
      VLOG_ERR(s_Tag, "bundle \"%s\": logic \"%s\" has empty name and unusable filename", path, name);
      return;
    }
    logicName = asset;
  }
  // 1: kept while the logic service is stopped; it runs when the service starts.
  if (LogicsService_RegisterLogic(id, logicName, document) < 0)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": failed to register \"%s\"", path, name);
    return;
  }
  char* copy = strdup_(id);
  if (copy == nullptr || LinkedList_AddLast(&bundle->logicIDs, copy) != 0)
  {
    // Without its id the bundle could not remove it again.
    WAllocator_Free(copy);
    LogicsService_UnregisterLogic(id);
    VLOG_ERR(s_Tag, "bundle \"%s\": failed to register \"%s\"", path, name);
    return;
  }
  if (hasAsset && names->find(asset) == names->end())
    (*names)[asset] = id;
}

// A page names an application's point by the logic member's asset name, a dot and the point name;
// the point model knows it by the application's id instead.
static void _Bundle_ResolvePoints(const Bundle* bundle, json_t* page, const _Bundle_LogicNames& names)
{
  json_t* elements = json_object_get(page, "elements");
  size_t index;
  json_t* element;
  json_array_foreach(elements, index, element)
  {
    const char* point = _Bundle_NonEmptyString(element, "point");
    if (!json_is_object(element) || point == nullptr)
      continue;
    const char* dot = strchr(point, '.');
    size_t prefix = dot != nullptr ? (size_t)(dot - point) : strlen(point);
    if (prefix < 37 && uuid_Validate(std::string(point, prefix).c_str()) == 1)
      continue;
    const std::string* best = nullptr;
    size_t bestLength = 0;
    size_t length = strlen(point);
    for (const auto& [asset, id] : names)
    {
      size_t n = asset.size();
      if (length > n + 1 && strncmp(point, asset.c_str(), n) == 0 && point[n] == '.' &&
          (best == nullptr || n > bestLength))
      {
        best = &id;
        bestLength = n;
      }
    }
    if (best == nullptr)
    {
      VLOG_WRN(s_Tag,
               "bundle %s: .oled point '%s' — no .logic named matching its prefix in this bundle; value will "
               "render placeholder",
               bundle->id, point);
      continue;
    }
    std::string resolved = *best + "." + (point + bestLength + 1);
    json_t* text = json_string(resolved.c_str());
    if (text == nullptr || json_object_set_new(element, "point", text) != 0)
      VLOG_ERR(s_Tag, "bundle %s: OOM resolving .oled point '%s'", bundle->id, point);
  }
}

static void _Bundle_InstallMembers(_BundleCheck* check, Bundle* bundle, const char* path)
{
  _Bundle_LogicNames names;
  std::vector<json_t*> pages;
  for (uint32_t i = 0; i < check->zip.count; i++)
  {
    const BundleZipEntry* entry = &check->zip.entries[i];
    const char* name = entry->name;
    if (entry->isDirectory)
      continue;
    const char* kind = Bundles_EndsWithCI(name, ".font")    ? ".font"
                       : Bundles_EndsWithCI(name, ".oled")  ? ".oled"
                       : Bundles_EndsWithCI(name, ".logic") ? ".logic"
                                                            : nullptr;
    if (kind == nullptr)
      continue;
    size_t length = 0;
    uint8_t* bytes = _Bundle_Member(check, path, i, kind, &length);
    if (bytes == nullptr)
      continue;
    if (kind[1] == 'f')
    {
      char asset[256];
      if (!Bundles_AssetNameFromPath(name, asset, sizeof asset))
        VLOG_ERR(s_Tag, "bundle \"%s\": .font \"%s\" yields an empty name", path, name);
      else if (OledService_RegisterFont(bundle->id, asset, bytes, length) != 0)
        VLOG_ERR(s_Tag, "bundle \"%s\": failed to register font \"%s\"", path, name);
      WAllocator_Free(bytes);
      continue;
    }
    json_t* document = _Bundle_ParseMember(path, name, bytes, length);
    WAllocator_Free(bytes);
    if (document == nullptr)
      continue;
    if (kind[1] == 'o')
    {
      if (_Bundle_NonEmptyString(document, "id") == nullptr)
      {
        VLOG_ERR(s_Tag, "bundle \"%s\": page \"%s\" missing required id", path, name);
        json_decref(document);
      }
      else
        pages.push_back(document);
      continue;
    }
    _Bundle_InstallLogic(bundle, path, name, document, &names);
    json_decref(document);
  }
  // Pages go last: a page may name a logic that comes later in the archive.
  for (size_t i = 0; i < pages.size(); i++)
  {
    _Bundle_ResolvePoints(bundle, pages[i], names);
    if (OledService_RegisterPage(bundle->id, pages[i]) != 0)
      VLOG_ERR(s_Tag, "bundle \"%s\": failed to register deferred page #%zu", path, i);
    json_decref(pages[i]);
  }
}

int32_t Bundles_ProcessFile(const char* path, ComPublicKey* masterKey, Bundle** out)
{
  if (out != nullptr)
    *out = nullptr;
  if (path == nullptr)
    return -2;
  if (masterKey == nullptr)
    return -1;
  _BundleCheck check;
  int32_t rc = _Bundle_Check(path, masterKey, &check);
  Bundle* bundle = nullptr;
  if (rc == 0 && (g_Bundles == nullptr || (bundle = _Bundle_FromManifest(check.manifest, path)) == nullptr))
    rc = -13;
  if (rc == 0 && Bundles_FindByID(bundle->id) != nullptr)
  {
    VLOG_ERR(s_Tag, "bundle \"%s\": id %s already installed", path, bundle->id);
    rc = -15;
  }
  if (rc != 0)
  {
    Bundle_Dispose(bundle);
    _Bundle_Release(&check);
    return rc;
  }
  _Bundle_InstallMembers(&check, bundle, path);
  _Bundle_Release(&check);
  if (LinkedList_AddLast(&g_Bundles->bundles, bundle) != 0)
  {
    Bundles_UnregisterLogicsAndRemove(bundle);
    return -13;
  }
  VLOG_INF(s_Tag, "bundle \"%s\": installed %s \"%s\" %s (%i logic(s))", path, bundle->id, bundle->name,
           bundle->version, (int)bundle->logicIDs.count);
  if (out != nullptr)
    *out = bundle;
  return 0;
}
