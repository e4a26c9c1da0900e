// bundle-tool: what a publisher runs to make app bundles the controller installs. "keys" makes a
// master key pair and a publisher key pair whose public record the master signs, in a keys folder
// of their own; "sign" turns a folder of sources (a manifest, logic applications, pages, fonts, an
// icon) into a signed ".bundle"; "master" prints the master key's id, which the controller is told
// as VORO_BUNDLE_MASTER. README.md gives the steps.
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/wrap_key.h"
#include "tools/bundle-tool/BundleSigning.h"

#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const char s_Usage[] =
  "Usage: bundle-tool keys KEYS           make a master key and a publisher key it signs, in the folder KEYS\n"
  "       bundle-tool master KEYS         print the master key's id (the controller's VORO_BUNDLE_MASTER)\n"
  "       bundle-tool sign KEYS SOURCE OUT.bundle\n"
  "                                       sign the folder SOURCE (manifest.json and the members) into OUT.bundle\n"
  "The master key's public file is KEYS/master.public; the controller wants it as certs/<id>.public.\n";

struct KeyPair
{
  ComPrivateKey priv;
  ComPublicKey pub;
  bool made = false;
};

std::string Join(const std::string& folder, const char* name)
{
  return (fs::path(folder) / name).string();
}

bool ReadFile(const std::string& path, std::string* out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  *out = bytes.str();
  return !in.bad();
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes.data(), (std::streamsize)bytes.size()) || !out.flush())
    {
      fprintf(stderr, "bundle-tool: cannot write %s: %s\n", temporary.c_str(), strerror(errno));
      return false;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0)
  {
    fprintf(stderr, "bundle-tool: cannot write %s: %s\n", path.c_str(), strerror(errno));
    remove(temporary.c_str());
    return false;
  }
  return true;
}

void Dispose(KeyPair* pair)
{
  if (!pair->made)
    return;
  ComPrivateKey_Dispose(&pair->priv);
  ComPublicKey_Dispose(&pair->pub);
  pair->made = false;
}

// The private keys in the folder are locked under the folder's own wrap key (owner-only), the way
// the controller locks its own keys; the wrap key is made with the folder.
bool UseWrapKey(const std::string& keys, bool create)
{
  std::string path = Join(keys, "wrap.key");
  if (wrap_key_SetGlobalPath(path.c_str()) != 0)
  {
    fprintf(stderr, "bundle-tool: the path %s is too long\n", path.c_str());
    return false;
  }
  if (!create)
    return true;
  uint8_t key[WRAP_KEY_SIZE];
  bool ok = wrap_key_generate(nullptr, key) == 1 && wrap_key_write_file(path.c_str(), key, sizeof key) == 0;
  memset(key, 0, sizeof key);
  if (!ok)
    fprintf(stderr, "bundle-tool: cannot make the wrap key %s\n", path.c_str());
  return ok;
}

bool MakePair(KeyPair* pair)
{
  uuid id;
  uuid_Generate(&id);
  pair->made = ComPrivateKey_Initialize(&pair->priv, nullptr) >= 0 && ComPublicKey_Initialize(&pair->pub, nullptr) >= 0;
  if (!pair->made || ComPrivateKey_Generate(&pair->priv, ComKey_Size_2048, id.text) != 0 ||
      ComPrivateKey_ExportPublicKey(&pair->priv, &pair->pub) != 0 || ComPrivateKey_Lock(&pair->priv) != 0)
  {
    fprintf(stderr, "bundle-tool: cannot make a key pair\n");
    return false;
  }
  return true;
}

bool LoadPrivate(const std::string& path, ComPrivateKey* record)
{
  if (ComPrivateKey_Initialize(record, nullptr) < 0)
    return false;
  int32_t rc = ComPrivateKey_LoadFromFile(record, path.c_str());
  if (rc != 0 || ComPrivateKey_SoftUnlock(record) == nullptr)
  {
    fprintf(stderr, "bundle-tool: cannot %s the key %s (%i)\n", rc != 0 ? "read" : "unlock", path.c_str(), (int)rc);
    ComPrivateKey_Dispose(record);
    return false;
  }
  return true;
}

int Keys(const std::string& keys)
{
  std::error_code error;
  fs::create_directories(keys, error);
  if (error)
  {
    fprintf(stderr, "bundle-tool: cannot make the folder %s: %s\n", keys.c_str(), error.message().c_str());
    return 1;
  }
  if (fs::exists(Join(keys, "master.private")))
  {
    fprintf(stderr, "bundle-tool: %s holds a master key already; a new one would orphan every bundle it signed\n",
            keys.c_str());
    return 1;
  }
  chmod(keys.c_str(), 0700);
  if (!UseWrapKey(keys, true))
    return 1;
  KeyPair master, publisher;
  std::string record;
  bool ok = MakePair(&master) && MakePair(&publisher) &&
            BundleSigning_PublisherRecord(&publisher.pub, &master.pub.id, ComPrivateKey_SoftUnlock(&master.priv), &record);
  if (ok)
    ok = ComPrivateKey_SaveToFile(&master.priv, Join(keys, "master.private").c_str()) == 0 &&
         ComPublicKey_SaveToFile(&master.pub, Join(keys, "master.public").c_str()) == 0 &&
         ComPrivateKey_SaveToFile(&publisher.priv, Join(keys, "publisher.private").c_str()) == 0 &&
         WriteFile(Join(keys, "publisher.cpk"), record) &&
         WriteFile(Join(keys, "master.id"), std::string(master.pub.id.text) + "\n");
  if (ok)
    printf("master %s\npublisher %s\n", master.pub.id.text, publisher.pub.id.text);
  else
    fprintf(stderr, "bundle-tool: cannot save the keys in %s\n", keys.c_str());
  Dispose(&master);
  Dispose(&publisher);
  return ok ? 0 : 1;
}

int Master(const std::string& keys)
{
  ComPublicKey record;
  if (ComPublicKey_Initialize(&record, nullptr) < 0)
    return 1;
  int32_t rc = ComPublicKey_LoadFromFile(&record, Join(keys, "master.public").c_str());
  if (rc == 0)
    printf("%s\n", record.id.text);
  else
    fprintf(stderr, "bundle-tool: no master key in %s (%i)\n", keys.c_str(), (int)rc);
  ComPublicKey_Dispose(&record);
  return rc == 0 ? 0 : 1;
}

bool IsMember(const std::string& name)
{
  auto endsWith = [&](const char* suffix) { return Bundles_EndsWithCI(name.c_str(), suffix) == 1; };
  return endsWith(".logic") || endsWith(".oled") || endsWith(".font") || name == "icon.svg";
}

// The manifest's own values from the source folder's "manifest.json"; its "files" is what the tool
// writes, so whatever the source holds there is ignored.
bool ReadManifest(const std::string& path, BundleSigning_Manifest* manifest)
{
  json_error_t error;
  json_t* document = json_load_file(path.c_str(), 0, &error);
  if (!json_is_object(document))
  {
    fprintf(stderr, "bundle-tool: %s: %s (line %i)\n", path.c_str(), document == nullptr ? error.text : "not an object",
            error.line);
    json_decref(document);
    return false;
  }
  auto text = [&](const char* key) {
    const char* value = json_string_value(json_object_get(document, key));
    return std::string(value != nullptr ? value : "");
  };
  manifest->uuid = text("uuid");
  manifest->name = text("name");
  manifest->version = text("version");
  manifest->description = text("description");
  manifest->author = text("author");
  manifest->entry = text("entry");
  manifest->autostart = json_is_true(json_object_get(document, "autostart"));
  json_decref(document);
  if (uuid_Validate(manifest->uuid.c_str()) != 1)
  {
    fprintf(stderr, "bundle-tool: %s: \"uuid\" must be a UUID, the bundle's id\n", path.c_str());
    return false;
  }
  return true;
}

// Every member under the source folder, named by its path relative to it, in name order so that a
// bundle signed twice from the same sources has the same archive.
bool ReadMembers(const std::string& source, std::vector<BundleSigning_Member>* members)
{
  std::error_code error;
  std::vector<std::string> names;
  for (fs::recursive_directory_iterator it(source, error), end; !error && it != end; it.increment(error))
  {
    if (!it->is_regular_file())
      continue;
    std::string name = fs::relative(it->path(), source).generic_string();
    if (IsMember(name))
      names.push_back(name);
  }
  if (error)
  {
    fprintf(stderr, "bundle-tool: cannot read %s: %s\n", source.c_str(), error.message().c_str());
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
  {
    BundleSigning_Member member;
    member.name = name;
    if (!ReadFile((fs::path(source) / name).string(), &member.bytes))
    {
      fprintf(stderr, "bundle-tool: cannot read %s/%s\n", source.c_str(), name.c_str());
      return false;
    }
    // Pages and applications must reach the controller as JSON; say so here, not on the panel.
    if (!Bundles_EndsWithCI(name.c_str(), ".font") && name != "icon.svg")
    {
      json_error_t parse;
      json_t* document = json_loadb(member.bytes.data(), member.bytes.size(), 0, &parse);
      const char* id = json_string_value(json_object_get(document, "id"));
      bool usable = document != nullptr && id != nullptr && id[0] != '\0';
      json_decref(document);
      if (!usable)
      {
        fprintf(stderr, "bundle-tool: %s/%s: %s\n", source.c_str(), name.c_str(),
                document == nullptr ? parse.text : "needs a non-empty \"id\"");
        return false;
      }
    }
    members->push_back(member);
  }
  return true;
}

int Sign(const std::string& keys, const std::string& source, const std::string& out)
{
  BundleSigning_Manifest manifest;
  std::vector<BundleSigning_Member> members;
  if (!ReadManifest(Join(source, "manifest.json"), &manifest) || !ReadMembers(source, &members))
    return 1;
  if (!UseWrapKey(keys, false))
    return 1;
  std::string record;
  if (!ReadFile(Join(keys, "publisher.cpk"), &record))
  {
    fprintf(stderr, "bundle-tool: no publisher key in %s (run \"bundle-tool keys %s\" first)\n", keys.c_str(),
            keys.c_str());
    return 1;
  }
  ComPrivateKey publisher;
  if (!LoadPrivate(Join(keys, "publisher.private"), &publisher))
    return 1;
  std::string text = BundleSigning_ManifestText(manifest, members);
  std::string signature, archive;
  bool ok = !text.empty() && BundleSigning_Sign(ComPrivateKey_SoftUnlock(&publisher), text, &signature) &&
            BundleSigning_Archive(record, text, signature, members, &archive);
  ComPrivateKey_Dispose(&publisher);
  if (!ok)
  {
    fprintf(stderr, "bundle-tool: cannot sign %s\n", source.c_str());
    return 1;
  }
  if (!WriteFile(out, archive))
    return 1;
  printf("%s: %s with %zu member(s)\n", out.c_str(), manifest.uuid.c_str(), members.size());
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "keys")
    return Keys(args[1]);
  if (args.size() == 2 && args[0] == "master")
    return Master(args[1]);
  if (args.size() == 4 && args[0] == "sign")
    return Sign(args[1], args[2], args[3]);
  bool help = !args.empty() && (args[0] == "--help" || args[0] == "-h");
  fputs(s_Usage, help ? stdout : stderr);
  return help ? 0 : 2;
}
