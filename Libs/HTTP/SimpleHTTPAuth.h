// SimpleHTTPAuth: the Authorization header values the HTTP client sends when a server asks for
// credentials: Basic, and Digest with MD5 and qop=auth answering the server's challenge. Callers pass
// the credentials in; nothing here keeps or logs them.
#pragma once

#include <cstddef>
#include <cstdint>

// "Basic " and the Base64 of user ":" password (the joined text cut to 159 characters). 0; -1 when
// the text does not fit out.
int32_t SimpleHTTPAuth_BuildBasic(const char* user, const char* password, char* out, size_t size);
// Makes a fresh random client nonce and builds the Digest header with it.
int32_t SimpleHTTPAuth_BuildDigest(const char* user, const char* password, const char* method, const char* uri,
                                   const char* challenge, uint32_t nonceCount, char* out, size_t size);
// 0; -1 the challenge has no realm; -2 it has no nonce; -3 the base text does not fit out.
int32_t SimpleHTTPAuth_BuildDigestEx(const char* user, const char* password, const char* method, const char* uri,
                                     const char* challenge, uint32_t nonceCount, const char* clientNonce, char* out,
                                     size_t size);
// 0 and the value cut to size - 1; -1 when the parameter is missing or its quote is not closed.
int32_t SimpleHTTPAuth_DigestParam(const char* header, const char* name, char* out, size_t size);
// 32 lower-case hex digits and a NUL into out (33 bytes); an empty text when hashing fails.
void SimpleHTTPAuth_MD5Hex(const char* text, char* out);
