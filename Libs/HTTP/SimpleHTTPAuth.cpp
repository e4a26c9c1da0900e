/*
 * Builds the values of HTTP Authorization headers from credentials the caller passes in. The Basic
 * path joins and Base64-encodes them; the Digest path takes the parameters out of the server's
 * challenge, hashes three texts in turn and writes the answer as a parameter list.
 * SimpleHTTPAuth_BuildDigest only adds a random client nonce and hands over to
 * SimpleHTTPAuth_BuildDigestEx, whose output depends on its arguments alone. Callers must go by
 * the return code, since on some failures out is not written.
 */
#include "Libs/HTTP/SimpleHTTPAuth.h"

#include "Libs/Encryption/TQX_RSA.h"
#include "Libs/VLog/VLog.h"
#include "Libs/base64.h"
#include "Libs/md5.h"
#include "Libs/sha256.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

static const char s_Tag[] = "SimpleHTTPAuth";

// Texts that held a password are cleared before their storage goes back.
static void _SimpleHTTPAuth_Wipe(void* bytes, size_t count)
{
  // volatile keeps the compiler from dropping these writes, as it may do with a plain memset on
  // storage that is about to go out of use.
  volatile uint8_t* p = (volatile uint8_t*)bytes;
  while (count-- > 0)
    *p++ = 0;
}

void SimpleHTTPAuth_MD5Hex(const char* text, char* out)
{
  // Set first, so that each early return below leaves a valid empty text, which is how a failure
  // shows.
  out[0] = '\0';
  if (text == nullptr)
    return;
  const char* hex = MD5_HashToString(text, strlen(text));
  // The copy below takes a fixed 33 bytes, 32 digits and the NUL, so the length has to be right.
  if (hex == nullptr || strlen(hex) != 32)
    return;
  memcpy(out, hex, 33);
}

// The hash of a Digest answer as lower-case hex: MD5 (32 characters), or SHA-256 (64) when the
// server's challenge names it (RFC 7616). out holds 65 bytes.
static void _SimpleHTTPAuth_DigestHex(bool sha256, const std::string& text, char* out)
{
  if (!sha256)
  {
    SimpleHTTPAuth_MD5Hex(text.c_str(), out);
    return;
  }
  sha256_hash_context context;
  uint8_t digest[32];
  sha256_hash_init(&context);
  sha256_hash_update(&context, text.data(), text.size());
  sha256_hash_final(&context, digest);
  // Each snprintf writes two digits and a NUL that the next round overwrites; the last NUL lands
  // at out[64], hence the 65 bytes.
  for (size_t i = 0; i < sizeof digest; i++)
    snprintf(out + 2 * i, 3, "%02x", digest[i]);
  _SimpleHTTPAuth_Wipe(&context, sizeof context);
}

int32_t SimpleHTTPAuth_BuildBasic(const char* user, const char* password, char* out, size_t size)
{
  // 159 characters at most become 212 of Base64, which fits encoded with room to spare. A null
  // user or password counts as empty.
  char joined[160];
  char encoded[256];
  snprintf(joined, sizeof(joined), "%s:%s", user != nullptr ? user : "", password != nullptr ? password : "");
  int32_t length = base64_encode_s((const uint8_t*)joined, strlen(joined), encoded, (int32_t)sizeof(encoded));
  _SimpleHTTPAuth_Wipe(joined, sizeof(joined));
  int32_t rc = 0;
  if (length < 0 || out == nullptr || size == 0)
    rc = -1;
  else
  {
    int written = snprintf(out, size, "Basic %s", encoded);
    // snprintf returns the length it wanted to write, so a value of size or more means the text
    // was cut. A cut header would carry wrong credentials and is emptied instead.
    if (written < 0 || (size_t)written >= size)
    {
      out[0] = '\0';
      rc = -1;
    }
  }
  _SimpleHTTPAuth_Wipe(encoded, sizeof(encoded));
  return rc;
}

// Tries each place where name occurs and takes the first that stands as a whole parameter name,
// case-sensitive: looking for nonce in cnonce="x", nonce="y" passes over the first hit, which has
// a "c" before it, and gives y.
int32_t SimpleHTTPAuth_DigestParam(const char* header, const char* name, char* out, size_t size)
{
  if (header == nullptr || name == nullptr || out == nullptr || size == 0)
    return -1;
  out[0] = '\0';
  size_t nameLength = strlen(name);
  if (nameLength == 0)
    return -1;
  for (const char* at = strstr(header, name); at != nullptr; at = strstr(at + 1, name))
  {
    if (at != header && at[-1] != ' ' && at[-1] != ',' && at[-1] != '\t')
      continue;
    const char* p = at + nameLength;
    while (*p == ' ' || *p == '\t')
      p++;
    // Without "=" the hit is a word inside some value, as in realm="my nonce store", and the
    // search goes on.
    if (*p != '=')
      continue;
    p++;
    while (*p == ' ' || *p == '\t')
      p++;
    const char* end;
    if (*p == '"')
    {
      p++;
      end = strchr(p, '"');
      if (end == nullptr)
        return -1;
    }
    else
    {
      // An unquoted value ends at a blank, comma or line end: algorithm=MD5, gives MD5.
      end = p + strcspn(p, " ,\r\n\t");
    }
    size_t length = (size_t)(end - p);
    if (length > size - 1)
      length = size - 1;
    memcpy(out, p, length);
    out[length] = '\0';
    return 0;
  }
  return -1;
}

// Hashes user:realm:password and method:uri, then joins both hashes with the nonce for the final
// one. The server repeats this, so uri must be exactly the text in the request line.
int32_t SimpleHTTPAuth_BuildDigestEx(const char* user, const char* password, const char* method, const char* uri,
                                     const char* challenge, uint32_t nonceCount, const char* clientNonce, char* out,
                                     size_t size)
{
  if (out == nullptr || size == 0 || challenge == nullptr)
    return -1;
  out[0] = '\0';
  // Eight hex digits and a NUL: a count of 1 gives 00000001, and 0 is raised to 1.
  char nc[9];
  snprintf(nc, sizeof(nc), "%08x", nonceCount == 0 ? 1u : (unsigned)nonceCount);

  const char* params = challenge;
  if (strncmp(params, "Digest", 6) == 0 || strncmp(params, "digest", 6) == 0)
  {
    const char* blank = strchr(params, ' ');
    params = blank != nullptr ? blank + 1 : params + 6;
  }
  char realm[160];
  char nonce[300];
  char qop[48];
  char opaque[300];
  char algorithm[32];
  if (SimpleHTTPAuth_DigestParam(params, "realm", realm, sizeof(realm)) != 0)
    return -1;
  if (SimpleHTTPAuth_DigestParam(params, "nonce", nonce, sizeof(nonce)) != 0)
    return -2;
  bool hasQop = SimpleHTTPAuth_DigestParam(params, "qop", qop, sizeof(qop)) == 0;
  bool hasOpaque = SimpleHTTPAuth_DigestParam(params, "opaque", opaque, sizeof(opaque)) == 0;
  bool hasAlgorithm = SimpleHTTPAuth_DigestParam(params, "algorithm", algorithm, sizeof(algorithm)) == 0;

  // Devices that challenge with SHA-256 (RFC 7616) refuse an MD5 answer; any other name keeps MD5.
  bool sha256 = hasAlgorithm && strcasecmp(algorithm, "SHA-256") == 0;
  std::string text = std::string(user != nullptr ? user : "") + ":" + realm + ":" + (password != nullptr ? password : "");
  char ha1[65];
  _SimpleHTTPAuth_DigestHex(sha256, text, ha1);
  // The text holds the password and is cleared before the next assignment, which may reuse or
  // release its storage.
  _SimpleHTTPAuth_Wipe(text.data(), text.size());
  text = std::string(method != nullptr ? method : "") + ":" + (uri != nullptr ? uri : "");
  char ha2[65];
  _SimpleHTTPAuth_DigestHex(sha256, text, ha2);
  const char* cnonce = clientNonce != nullptr ? clientNonce : "";
  if (hasQop)
    text = std::string(ha1) + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2;
  else
    text = std::string(ha1) + ":" + nonce + ":" + ha2;
  char response[65];
  _SimpleHTTPAuth_DigestHex(sha256, text, response);
  // This hash stands in for the password within the realm, so it is cleared like one.
  _SimpleHTTPAuth_Wipe(ha1, sizeof(ha1));

  int written = snprintf(out, size, "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                         user != nullptr ? user : "", realm, nonce, uri != nullptr ? uri : "", response);
  if (written < 0 || (size_t)written >= size)
  {
    out[0] = '\0';
    return -3;
  }
  size_t used = (size_t)written;
  // Adds an optional parameter only when it fits whole in both part and out; otherwise the header
  // stays as it was. The NUL is copied along, so out is a complete string after each call.
  auto append = [&](const char* format, const char* a, const char* b) {
    char part[400];
    int n = snprintf(part, sizeof(part), format, a, b);
    if (n > 0 && (size_t)n < sizeof(part) && used + (size_t)n < size)
    {
      memcpy(out + used, part, (size_t)n + 1);
      used += (size_t)n;
    }
  };
  if (hasQop)
    append(", qop=auth, nc=%s, cnonce=\"%s\"", nc, cnonce);
  if (hasOpaque)
    append(", opaque=\"%s\"%s", opaque, "");
  if (hasAlgorithm)
    append(", algorithm=%s%s", algorithm, "");
  return 0;
}

int32_t SimpleHTTPAuth_BuildDigest(const char* user, const char* password, const char* method, const char* uri,
                                   const char* challenge, uint32_t nonceCount, char* out, size_t size)
{
  // The client nonce guards against a server choosing what we hash, so it must be unpredictable.
  uint8_t random[8];
  // Without random bytes no header is built, rather than one with a nonce that can be foreseen.
  if (s_read_TQX_ChosenRandomFunc(random, sizeof(random)) != 0)
  {
    VLOG_ERR(s_Tag, "s_read_TQX_ChosenRandomFunc failed");
    return -4;
  }
  char clientNonce[17];
  for (size_t i = 0; i < sizeof(random); i++)
    snprintf(clientNonce + 2 * i, 3, "%02x", random[i]);
  return SimpleHTTPAuth_BuildDigestEx(user, password, method, uri, challenge, nonceCount, clientNonce, out, size);
}
