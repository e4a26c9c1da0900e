// StandinRecord: what the cloud stand-in saw and did, one JSON object a line, in the record file a
// test (or a person) reads. Every line carries "t" (monotonic ms of the stand-in) and "event"; the
// other members depend on the event (README.md lists them). Lines are written whole and flushed at
// once, so a reader polling the file never sees half a line. The HTTP threads write here too.
#pragma once

#include <cstdint>

struct json_t;

// Opens (truncates) the file; a null or empty path records nothing. 0; -1 the file cannot be opened.
int32_t StandinRecord_Open(const char* path);
void StandinRecord_Close(void);
// Takes ownership of the object: adds "t" and "event" in front and writes the line.
void StandinRecord_Write(const char* event, json_t* object);
// Lower-case hex of the bytes as a JSON string (owned by the caller until added to an object).
json_t* StandinRecord_Hex(const uint8_t* bytes, uint32_t count);
