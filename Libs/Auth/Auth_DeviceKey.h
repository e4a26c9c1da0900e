// Auth_DeviceKey: the controller's own key pair at start. The core calls Auth_DeviceKey_Initialize
// once, right after the authentication client exists: it loads "certs/<device id>.private" and
// unlocks it with the wrap key or, on a first start (or after a pair that no longer unlocks), makes
// a new 1024-bit pair, stores the public record, the wrap key and the locked private record. Either
// way the identity ends up in the client's key store. The private key reaches the disk only locked.
#pragma once

#include <cstdint>

// 0 loaded or made; -1 no wrap key can be read, or the pair on disk no longer unlocks (both files
// are removed, so the next start makes a new pair); -3 the private record cannot be prepared;
// -4 generation failed; -6 the public half cannot be exported; -8 the public file cannot be saved;
// -9 the wrap key cannot be written; -10 the private key cannot be locked or saved; -11 the wrap
// key read gave an unexpected result.
int32_t Auth_DeviceKey_Initialize(const char* idText);
// Removes the identity's ".public" and ".private" files: 0 (also when they were not there);
// -1 the ".public" file cannot be removed; -2 the ".private" file cannot be removed.
int32_t Auth_DeviceKey_DeleteFiles(const char* idText);
