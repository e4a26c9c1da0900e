// Signed app bundles made by the tests with their own keys, the way a publisher's tool makes them:
// a ZIP archive (written here, stored or deflated members) with the publisher's key record signed by
// a master key, the manifest with the SHA-256 of each listed member, and the publisher's signature
// over the manifest. Options spoil one link of the chain at a time. The master key's public record
// goes into "certs" of the working directory, where the bundle store looks for it.
#pragma once

#include "Libs/Bundles/Bundle.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Folder.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"

#include <jansson.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

// Shared by the tests and the benchmark, so without GoogleTest: a step of the maker that fails
// (a key that does not sign, a stream that does not deflate) ends the program at once.
#define BUNDLEMAKER_CHECK(condition)                                                                    \
  do                                                                                                   \
  {                                                                                                    \
    if (!(condition))                                                                                  \
    {                                                                                                  \
      fprintf(stderr, "%s:%d: bundle maker: %s failed\n", __FILE__, __LINE__, #condition);            \
      abort();                                                                                         \
    }                                                                                                  \
  } while (0)

namespace bundlemaker
{

using corestacks::TestKey;

struct Member
{
  std::string name;
  std::string bytes;
  bool deflate = true;
};

inline void Put16(std::string& out, uint32_t v)
{
  out.push_back((char)(v & 0xFF));
  out.push_back((char)((v >> 8) & 0xFF));
}
inline void Put32(std::string& out, uint32_t v)
{
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

inline std::string Deflate(const std::string& bytes)
{
  z_stream stream{};
  BUNDLEMAKER_CHECK(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) ==
                    Z_OK);
  std::string out(deflateBound(&stream, (uLong)bytes.size()) + 16, '\0');
  stream.next_in = (Bytef*)bytes.data();
  stream.avail_in = (uInt)bytes.size();
  stream.next_out = (Bytef*)out.data();
  stream.avail_out = (uInt)out.size();
  BUNDLEMAKER_CHECK((deflate(&stream, Z_FINISH)) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A ZIP archive of the members in the given order.
inline std::string Zip(const std::vector<Member>& members)
{
  std::string out, directory;
  for (const Member& m : members)
  {
    std::string data = m.deflate ? Deflate(m.bytes) : m.bytes;
    uint32_t crc = (uint32_t)::crc32(0L, (const Bytef*)m.bytes.data(), (uInt)m.bytes.size());
    uint32_t offset = (uint32_t)out.size();
    uint16_t method = m.deflate ? 8 : 0;
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, method);
    Put32(out, 0); // time and date
    Put32(out, crc);
    Put32(out, (uint32_t)data.size());
    Put32(out, (uint32_t)m.bytes.size());
    Put16(out, (uint32_t)m.name.size());
    Put16(out, 0);
    out += m.name;
    out += data;
    Put32(directory, 0x02014b50);
    Put16(directory, 20);
    Put16(directory, 20);
    Put16(directory, 0);
    Put16(directory, method);
    Put32(directory, 0);
    Put32(directory, crc);
    Put32(directory, (uint32_t)data.size());
    Put32(directory, (uint32_t)m.bytes.size());
    Put16(directory, (uint32_t)m.name.size());
    Put32(directory, 0); // extra and comment lengths
    Put32(directory, 0); // disk, internal attributes
    Put32(directory, 0); // external attributes
    Put32(directory, offset);
    directory += m.name;
  }
  uint32_t directoryOffset = (uint32_t)out.size();
  out += directory;
  Put32(out, 0x06054b50);
  Put32(out, 0);
  Put16(out, (uint32_t)members.size());
  Put16(out, (uint32_t)members.size());
  Put32(out, (uint32_t)directory.size());
  Put32(out, directoryOffset);
  Put16(out, 0);
  return out;
}

inline std::string Sha256Hex(const std::string& bytes)
{
  char hex[65];
  Bundles_Sha256Hex((const uint8_t*)bytes.data(), bytes.size(), hex);
  return hex;
}

// The publisher's key record, signed by the signer (null: unsigned).
inline std::string PublisherRecord(TestKey* publisher, TestKey* signer)
{
  ComPublicKey record;
  BUNDLEMAKER_CHECK((ComPublicKey_Initialize(&record, nullptr)) >= 0);
  BUNDLEMAKER_CHECK((ComPublicKey_Copy(&record, &publisher->pub)) == 0);
  if (signer != nullptr)
  {
    BUNDLEMAKER_CHECK((ComPublicKey_Sign(&record, 0, &signer->id, signer->priv.key)) == 0);
  }
  std::string bytes(ComPublicKey_FileMax, '\0');
  uint32_t size = (uint32_t)bytes.size();
  BUNDLEMAKER_CHECK((ComPublicKey_ToBytes(&record, (uint8_t*)bytes.data(), &size)) > 0);
  bytes.resize(size);
  ComPublicKey_Dispose(&record);
  return bytes;
}

inline std::string Sign(TestKey* key, const std::string& bytes)
{
  std::string signature(256, '\0');
  uint32_t length = (uint32_t)signature.size();
  BUNDLEMAKER_CHECK(ComKey_CreateSignature(key->priv.key, (const uint8_t*)bytes.data(), (uint32_t)bytes.size(),
                                           (uint8_t*)signature.data(), &length) == 0);
  signature.resize(length);
  return signature;
}

struct Recipe
{
  std::string uuid;
  std::string name = "Pump room";
  std::string version = "1.2.0";
  std::vector<Member> members; // content members, in archive order after the three fixed ones
  std::set<std::string> unlisted; // members left out of "files"
  bool upperCaseDigests = false;
  bool unsignedPublisher = false;
  TestKey* keySigner = nullptr; // who signs the publisher's record; null: the master key
  // Last-moment changes to the manifest text (after signing) or to the members (after listing).
  std::function<void(std::string&)> afterSigning;
  std::function<void(std::vector<Member>&)> afterListing;
  std::string manifestOverride; // when set, the manifest's whole text (signed as it is)
};

struct Keys
{
  TestKey master;
  TestKey publisher;
  TestKey stranger;
  bool Make()
  {
    return corestacks::MakeKey(&master) && corestacks::MakeKey(&publisher) && corestacks::MakeKey(&stranger);
  }
  void Dispose()
  {
    corestacks::DisposeKey(&master);
    corestacks::DisposeKey(&publisher);
    corestacks::DisposeKey(&stranger);
  }
  // The master key's public record into "certs/<id>.public" of the working directory.
  bool InstallMaster() { return Folder_CreateRecursive("certs") >= 0 && ComPublicKey_Save(&master.pub) == 0; }

  std::string Bundle(const Recipe& recipe)
  {
    json_t* files = json_array();
    std::vector<Member> members = recipe.members;
    for (const Member& m : members)
    {
      if (recipe.unlisted.count(m.name) != 0)
        continue;
      std::string digest = Sha256Hex(m.bytes);
      if (recipe.upperCaseDigests)
        for (char& c : digest)
          c = (char)toupper((unsigned char)c);
      json_array_append_new(files, json_pack("{s:s, s:s}", "path", m.name.c_str(), "sha256", digest.c_str()));
    }
    json_t* manifest = json_pack("{s:s, s:s, s:s, s:s, s:s, s:b, s:o}", "uuid", recipe.uuid.c_str(), "name",
                                 recipe.name.c_str(), "version", recipe.version.c_str(), "description", "Runs the pumps",
                                 "author", "Tests", "autostart", 1, "files", files);
    char* dumped = json_dumps(manifest, JSON_INDENT(2));
    std::string text = recipe.manifestOverride.empty() ? dumped : recipe.manifestOverride;
    free(dumped);
    json_decref(manifest);
    std::string signature = Sign(&publisher, text);
    if (recipe.afterSigning)
      recipe.afterSigning(text);
    if (recipe.afterListing)
      recipe.afterListing(members);
    std::vector<Member> all = {
      {"publickey.cpk", PublisherRecord(&publisher, recipe.unsignedPublisher ? nullptr
                                                    : recipe.keySigner != nullptr ? recipe.keySigner
                                                                                : &master)},
      {"manifest.json", text},
      {"signature.bin", signature, false},
    };
    all.insert(all.end(), members.begin(), members.end());
    return Zip(all);
  }
};

inline void WriteFile(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A logic application with no blocks.
inline std::string LogicText(const std::string& id, const std::string& name = "")
{
  std::string text = "{\"version\":3,\"id\":\"" + id + "\",\"enabled\":true";
  if (!name.empty())
    text += ",\"name\":\"" + name + "\"";
  return text + ",\"block\":[]}";
}

} // namespace bundlemaker
