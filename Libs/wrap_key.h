// wrap_key: the installation's 32-byte secret that the private-key files are locked under. One
// global file serves the whole installation; a controller that cannot create it keeps one file per
// identity beside its data instead. The value is made at random on first need and is never part of
// the program; the files holding it are readable by their owner only.
#pragma once

#include <cstdint>

enum
{
  WRAP_KEY_SIZE = 32,
};

// Where the global key lives ("/etc/wrap.key" unless a test moves it); null restores the default.
// A path longer than 255 characters is refused (-1) and the setting stays.
int32_t wrap_key_SetGlobalPath(const char* path);
const char* wrap_key_GetGlobalPath(void);

// 0 with the key; 1 when neither the global file nor the id's ".key" file exists (an id text that
// is not a UUID has no file of its own); -2 the file found is not exactly 32 bytes; -3 it cannot be
// opened; -4 it cannot be read whole. On failure the output is zeroed.
int32_t wrap_key_read(const char* idText, uint8_t out[WRAP_KEY_SIZE]);
// 0 written; 1 a global file already exists (nothing written); -1 neither the global nor the id's
// file could be created; -2 a short write.
int32_t wrap_key_write(const char* idText, const uint8_t key[WRAP_KEY_SIZE]);
// 0 with the stored key when one can be read; else 1 with 32 fresh random bytes that the caller
// stores with wrap_key_write; -1 the random source failed.
int32_t wrap_key_generate(const char* idText, uint8_t out[WRAP_KEY_SIZE]);

// Replaces a secret file as one step, created with mode 0600 (never readable by others, not even
// for a moment): "<path>.tmp" is written, synced and renamed over the path, and the folder synced.
// 0; -1 cannot create; -2 a write failed; -3 the sync failed; -4 the rename failed. On failure the
// old file is untouched and the ".tmp" removed.
int32_t wrap_key_write_file(const char* path, const void* bytes, uint32_t count);
