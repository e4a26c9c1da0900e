// Signed app bundles made by the tests with their own keys, through the same signing code as the
// bundle tool a publisher runs: a ZIP archive (stored or deflated members) with the publisher's key
// record signed by a master key, the manifest with the SHA-256 of each listed member, and the
// publisher's signature over the manifest. Options spoil one link of the chain at a time. The master key's public record
// goes into "certs" of the working directory, where the bundle store looks for it.
#pragma once

#include "Libs/Bundles/Bundle.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Folder.h"
#include "tests/Libs/wCom/CoreSessionStacks.h"
#include "tools/bundle-tool/BundleSigning.h"

#include <jansson.h>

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

using Member = BundleSigning_Member;

// A ZIP archive of the members in the given order.
inline std::string Zip(const std::vector<Member>& members)
{
  std::string out;
  BUNDLEMAKER_CHECK(BundleSigning_Zip(members, &out));
  return out;
}

inline std::string Sha256Hex(const std::string& bytes)
{
  return BundleSigning_Sha256Hex(bytes);
}

// The publisher's key record, signed by the signer (null: unsigned).
inline std::string PublisherRecord(TestKey* publisher, TestKey* signer)
{
  std::string bytes;
  BUNDLEMAKER_CHECK(BundleSigning_PublisherRecord(&publisher->pub, signer != nullptr ? &signer->id : nullptr,
                                                  signer != nullptr ? signer->priv.key : nullptr, &bytes));
  return bytes;
}

inline std::string Sign(TestKey* key, const std::string& bytes)
{
  std::string signature;
  BUNDLEMAKER_CHECK(BundleSigning_Sign(key->priv.key, bytes, &signature));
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
    std::vector<Member> members = recipe.members;
    std::vector<Member> listed;
    for (const Member& m : members)
      if (recipe.unlisted.count(m.name) == 0)
        listed.push_back(m);
    BundleSigning_Manifest manifest;
    manifest.uuid = recipe.uuid;
    manifest.name = recipe.name;
    manifest.version = recipe.version;
    manifest.description = "Runs the pumps";
    manifest.author = "Tests";
    manifest.autostart = true;
    std::string text = recipe.manifestOverride.empty()
                         ? BundleSigning_ManifestText(manifest, listed, recipe.upperCaseDigests)
                         : recipe.manifestOverride;
    BUNDLEMAKER_CHECK(!text.empty());
    std::string signature = Sign(&publisher, text);
    if (recipe.afterSigning)
      recipe.afterSigning(text);
    if (recipe.afterListing)
      recipe.afterListing(members);
    TestKey* signer = recipe.unsignedPublisher ? nullptr : recipe.keySigner != nullptr ? recipe.keySigner : &master;
    std::string archive;
    BUNDLEMAKER_CHECK(BundleSigning_Archive(PublisherRecord(&publisher, signer), text, signature, members, &archive));
    return archive;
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
