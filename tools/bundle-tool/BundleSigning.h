// BundleSigning: how an app bundle is put together and signed, shared by the bundle tool a publisher
// runs and by the tests' bundle maker, so both make exactly what the bundle store verifies: a ZIP
// archive with the publisher's key record signed by the master key ("publickey.cpk"), the manifest
// listing the SHA-256 of each member ("manifest.json"), the publisher's signature over the manifest's
// bytes ("signature.bin"), then the content members. Each step returns false (or an empty text) when
// it fails; nothing here writes a file.
#pragma once

#include "Libs/Bundles/Bundles.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"

#include <jansson.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

struct BundleSigning_Member
{
  std::string name; // the member's full name in the archive ("apps/pump.logic")
  std::string bytes;
  bool deflate = true;
};

// The manifest's values other than "files".
struct BundleSigning_Manifest
{
  std::string uuid;
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string entry;
  bool autostart = false;
};

inline void _BundleSigning_Put16(std::string& out, uint32_t v)
{
  out.push_back((char)(v & 0xFF));
  out.push_back((char)((v >> 8) & 0xFF));
}

inline void _BundleSigning_Put32(std::string& out, uint32_t v)
{
  _BundleSigning_Put16(out, v & 0xFFFF);
  _BundleSigning_Put16(out, v >> 16);
}

// Raw deflate, as ZIP members carry it; false when zlib fails.
inline bool BundleSigning_Deflate(const std::string& bytes, std::string* out)
{
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  out->assign(deflateBound(&stream, (uLong)bytes.size()) + 16, '\0');
  stream.next_in = (Bytef*)bytes.data();
  stream.avail_in = (uInt)bytes.size();
  stream.next_out = (Bytef*)out->data();
  stream.avail_out = (uInt)out->size();
  bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
  out->resize(stream.total_out);
  deflateEnd(&stream);
  return done;
}

// A ZIP archive (little-endian, as the format is) of the members in the given order; false when a
// member does not deflate.
inline bool BundleSigning_Zip(const std::vector<BundleSigning_Member>& members, std::string* out)
{
  std::string archive, directory;
  for (const BundleSigning_Member& m : members)
  {
    std::string data = m.bytes;
    if (m.deflate && !BundleSigning_Deflate(m.bytes, &data))
      return false;
    uint32_t crc = (uint32_t)::crc32(0L, (const Bytef*)m.bytes.data(), (uInt)m.bytes.size());
    uint32_t offset = (uint32_t)archive.size();
    uint16_t method = m.deflate ? 8 : 0;
    _BundleSigning_Put32(archive, 0x04034b50);
    _BundleSigning_Put16(archive, 20);
    _BundleSigning_Put16(archive, 0);
    _BundleSigning_Put16(archive, method);
    _BundleSigning_Put32(archive, 0); // time and date
    _BundleSigning_Put32(archive, crc);
    _BundleSigning_Put32(archive, (uint32_t)data.size());
    _BundleSigning_Put32(archive, (uint32_t)m.bytes.size());
    _BundleSigning_Put16(archive, (uint32_t)m.name.size());
    _BundleSigning_Put16(archive, 0);
    archive += m.name;
    archive += data;
    _BundleSigning_Put32(directory, 0x02014b50);
    _BundleSigning_Put16(directory, 20);
    _BundleSigning_Put16(directory, 20);
    _BundleSigning_Put16(directory, 0);
    _BundleSigning_Put16(directory, method);
    _BundleSigning_Put32(directory, 0);
    _BundleSigning_Put32(directory, crc);
    _BundleSigning_Put32(directory, (uint32_t)data.size());
    _BundleSigning_Put32(directory, (uint32_t)m.bytes.size());
    _BundleSigning_Put16(directory, (uint32_t)m.name.size());
    _BundleSigning_Put32(directory, 0); // extra and comment lengths
    _BundleSigning_Put32(directory, 0); // disk, internal attributes
    _BundleSigning_Put32(directory, 0); // external attributes
    _BundleSigning_Put32(directory, offset);
    directory += m.name;
  }
  uint32_t directoryOffset = (uint32_t)archive.size();
  archive += directory;
  _BundleSigning_Put32(archive, 0x06054b50);
  _BundleSigning_Put32(archive, 0);
  _BundleSigning_Put16(archive, (uint32_t)members.size());
  _BundleSigning_Put16(archive, (uint32_t)members.size());
  _BundleSigning_Put32(archive, (uint32_t)directory.size());
  _BundleSigning_Put32(archive, directoryOffset);
  _BundleSigning_Put16(archive, 0);
  *out = archive;
  return true;
}

inline std::string BundleSigning_Sha256Hex(const std::string& bytes)
{
  char hex[65];
  Bundles_Sha256Hex((const uint8_t*)bytes.data(), bytes.size(), hex);
  return hex;
}

// The publisher's key record in its file form, signed by the signer (signerPrivate null: left
// unsigned). False when a step fails.
inline bool BundleSigning_PublisherRecord(ComPublicKey* publisher, const uuid* signerId, ComKey* signerPrivate,
                                          std::string* out)
{
  ComPublicKey record;
  if (ComPublicKey_Initialize(&record, nullptr) < 0)
    return false;
  bool ok = ComPublicKey_Copy(&record, publisher) == 0 &&
            (signerPrivate == nullptr || ComPublicKey_Sign(&record, 0, signerId, signerPrivate) == 0);
  std::string bytes(ComPublicKey_FileMax, '\0');
  uint32_t size = (uint32_t)bytes.size();
  ok = ok && ComPublicKey_ToBytes(&record, (uint8_t*)bytes.data(), &size) > 0;
  ComPublicKey_Dispose(&record);
  if (!ok)
    return false;
  bytes.resize(size);
  *out = bytes;
  return true;
}

// The key's signature over the bytes (PKCS#1 v1.5 over their SHA-256, 128 or 256 bytes by key size).
inline bool BundleSigning_Sign(ComKey* key, const std::string& bytes, std::string* out)
{
  std::string signature(256, '\0');
  uint32_t length = (uint32_t)signature.size();
  if (ComKey_CreateSignature(key, (const uint8_t*)bytes.data(), (uint32_t)bytes.size(), (uint8_t*)signature.data(),
                             &length) != 0)
    return false;
  signature.resize(length);
  *out = signature;
  return true;
}

// The manifest's text: its values and a "files" entry for every member listed, with the digest in
// lower-case hexadecimal (upper case when asked, which the store accepts as well). Empty on failure.
inline std::string BundleSigning_ManifestText(const BundleSigning_Manifest& manifest,
                                              const std::vector<BundleSigning_Member>& listed,
                                              bool upperCaseDigests = false)
{
  json_t* files = json_array();
  for (const BundleSigning_Member& m : listed)
  {
    std::string digest = BundleSigning_Sha256Hex(m.bytes);
    if (upperCaseDigests)
      for (char& c : digest)
        c = (char)toupper((unsigned char)c);
    json_array_append_new(files, json_pack("{s:s, s:s}", "path", m.name.c_str(), "sha256", digest.c_str()));
  }
  json_t* document = json_pack("{s:s, s:s, s:s, s:s, s:s, s:s, s:b, s:o}", "uuid", manifest.uuid.c_str(), "name",
                               manifest.name.c_str(), "version", manifest.version.c_str(), "description",
                               manifest.description.c_str(), "author", manifest.author.c_str(), "entry",
                               manifest.entry.c_str(), "autostart", manifest.autostart ? 1 : 0, "files", files);
  char* dumped = document != nullptr ? json_dumps(document, JSON_INDENT(2)) : nullptr;
  std::string text = dumped != nullptr ? dumped : "";
  free(dumped);
  json_decref(document);
  return text;
}

// The bundle's archive: the three fixed members first, then the content members in their order.
inline bool BundleSigning_Archive(const std::string& publisherRecord, const std::string& manifestText,
                                  const std::string& signature, const std::vector<BundleSigning_Member>& members,
                                  std::string* out)
{
  std::vector<BundleSigning_Member> all = {
    {"publickey.cpk", publisherRecord},
    {"manifest.json", manifestText},
    {"signature.bin", signature, false},
  };
  all.insert(all.end(), members.begin(), members.end());
  return BundleSigning_Zip(all, out);
}
