// StandinHTTP: the stand-in's web side, on loopback. Over HTTPS (a test authority made on first
// start, its certificate in "ca.pem" of the data folder) and over plain HTTP it serves the key files
// "/certs/<id>.public" that the authentication client fetches, and the file-transfer URLs that the
// file-transfer service hands out with "req": PUT stores the bytes under the transfer's write key, GET
// gives them back under its read key. "/files/<name>" stores and serves bytes without keys, for
// downloads a test prepares. Each connection is served on a thread of its own, one request each.
#pragma once

#include <cstdint>

// Loads the authority and the server certificate from "tls/" of the current folder, or makes them
// (the server's name is hostName) and writes "ca.pem". 0; -1 on failure.
int32_t StandinHTTP_PrepareTLS(const char* hostName);
// Port 0: any free port; a port of -1 leaves that server out. 0; -1 on failure.
int32_t StandinHTTP_Start(int32_t httpsPort, int32_t httpPort, uint16_t* httpsBound, uint16_t* httpBound);
void StandinHTTP_Stop(void);
int32_t StandinHTTP_Descriptors(int32_t* out, int32_t capacity);
// Accepts waiting connections and hands each to a thread.
void StandinHTTP_Work(void);

/* The file-transfer store, shared with the "req" handler. name: the transfer's MD5 in hex. */
// Keys of the transfer (made at random for a new one, kept for a known one); 1 when its bytes are
// already stored, else 0.
int32_t StandinHTTP_OfferTransfer(const char* name, uint8_t readKey[16], uint8_t writeKey[16]);
