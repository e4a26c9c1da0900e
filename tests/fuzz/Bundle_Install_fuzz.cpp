// Bundle files come from the cloud and the bundle store reads every one at start. Past the archive
// (BundleZip_fuzz) and the signatures, what a publisher signed is still outside input: the manifest
// and each member it lists (".logic" applications, ".oled" pages, ".font" files) must install or be
// skipped with a code. The harness signs whatever the fuzzer makes with its own keys, so the input
// reaches the manifest and the members: the input is the manifest text, then members, each after a
// line "--" as "<name>\n<bytes>". Entries of "files" without a "sha256" get the listed member's true
// one, so members also pass their digest check. The archive is written into a temporary folder.
#include "FuzzSupport.h"
#include "Libs/Bundles/Bundle.h"
#include "Libs/Bundles/Bundles.h"
#include "tests/Libs/Bundles/BundleMaker.h"

#include <jansson.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace bundlemaker;

// The manifest text and the members of an input.
static std::string _Split(const std::string& input, std::vector<Member>* members)
{
  static const std::string s_Separator = "\n--\n";
  size_t at = input.find(s_Separator);
  std::string manifest = input.substr(0, at);
  while (at != std::string::npos && members->size() < 16)
  {
    size_t from = at + s_Separator.size();
    at = input.find(s_Separator, from);
    std::string part = input.substr(from, at == std::string::npos ? std::string::npos : at - from);
    size_t newline = part.find('\n');
    Member member;
    member.name = part.substr(0, newline);
    member.bytes = newline == std::string::npos ? "" : part.substr(newline + 1);
    member.deflate = member.name.size() % 2 == 0;
    members->push_back(member);
  }
  return manifest;
}

// Fills the digests the manifest leaves out; the manifest as it came when it is no object.
static std::string _List(const std::string& manifest, const std::vector<Member>& members)
{
  json_error_t error;
  json_t* document = json_loadb(manifest.data(), manifest.size(), 0, &error);
  json_t* files = json_object_get(document, "files");
  if (!json_is_array(files))
  {
    json_decref(document);
    return manifest;
  }
  size_t index;
  json_t* entry;
  json_array_foreach(files, index, entry)
  {
    const char* path = json_string_value(json_object_get(entry, "path"));
    if (!json_is_object(entry) || path == nullptr || json_object_get(entry, "sha256") != nullptr)
      continue;
    for (const Member& m : members)
      if (m.name == path)
      {
        json_object_set_new(entry, "sha256", json_string(Sha256Hex(m.bytes).c_str()));
        break;
      }
  }
  char* text = json_dumps(document, JSON_COMPACT);
  std::string listed = text != nullptr ? text : manifest;
  free(text);
  json_decref(document);
  return listed;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Keys* s_Keys = nullptr;
  if (s_Keys == nullptr)
  {
    FuzzEnterTempDir("bundle-fuzz");
    s_Keys = new Keys();
    if (!s_Keys->Make() || Bundles_Initialize() != 0)
      abort();
  }
  if (size > 1 << 16)
    return 0;
  FuzzSetClocks(1700000000000ull, 100000);
  std::vector<Member> members;
  std::string manifest = _List(_Split(std::string((const char*)data, size), &members), members);

  Recipe recipe;
  recipe.manifestOverride = manifest;
  recipe.members = members;
  WriteFile("fuzz.bundle", s_Keys->Bundle(recipe));

  char id[64];
  int32_t verified = Bundles_VerifyFile("fuzz.bundle", &s_Keys->master.pub, id, sizeof id);
  Bundle* bundle = nullptr;
  int32_t rc = Bundles_ProcessFile("fuzz.bundle", &s_Keys->master.pub, &bundle);
  if ((rc == 0) != (verified == 0) && rc != -15 && rc != -13)
    abort();
  if (rc == 0)
  {
    json_decref(Bundle_ToSummaryJSON(bundle));
    Bundles_UnregisterLogicsAndRemove(bundle);
  }
  return 0;
}
