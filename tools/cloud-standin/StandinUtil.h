// StandinUtil: the few helpers every part of the cloud stand-in needs: loopback listeners, hex
// text and whole-file reads and replacements in the data folder. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

// A non-blocking socket bound to 127.0.0.1:port (0: any free port), listening for SOCK_STREAM.
// The descriptor and *bound, or -1.
int32_t StandinUtil_Listen(int32_t type, uint16_t port, uint16_t* bound);
// Lower-case hex.
std::string StandinUtil_Hex(const uint8_t* bytes, uint32_t count);
bool StandinUtil_ReadFile(const std::string& path, std::string* out);
// Written beside the file and renamed over it, so a reader never sees half of it.
bool StandinUtil_WriteFile(const std::string& path, const void* bytes, size_t count);
