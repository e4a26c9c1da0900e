// ShellyDescriptor: the built-in catalogue that says, per Shelly model, which points a SHELLY device
// has, which HTTP path reads each one and where its value sits in the reply, and which path sets it.
// The scan service identifies a device from its "/shelly" answer and names it through the matching
// descriptor; a SHELLY device builds its points from it, fills set paths from point values and takes
// polled values out of status replies with the helpers here. The module owns the parsed catalogue.
#pragma once

#include <jansson.h>

#include <cstdint>

struct ComValue;

// What a device's "/shelly" answer tells about it. Texts are cut to their width, empty when the
// member is missing or not a string.
struct ShellyIdentity
{
  int32_t gen;       // "gen"; 1 when missing
  char type[32];     // generation 1 model code ("SHSW-1")
  char app[32];      // generation 2+ application name ("Plus1PM")
  char model[40];    // generation 2+ model code ("SNSW-001P16EU")
  char profile[24];  // "cover", ...
  char mac[13];      // upper case
  uint8_t auth;      // "auth", else "auth_en", else 0
};

// The catalogue text built into the program: {"version": 1, "devices": [...]} with 147 descriptors.
extern const char SHELLY_DESCRIPTORS_DEFAULT[];
// The descriptors of devices that match nothing, one per generation family.
extern const char SHELLY_GENERIC_GEN1[];
extern const char SHELLY_GENERIC_GEN2[];

constexpr uint32_t ShellyDescriptor_CatalogueCount = 147;

// Identification.
// Clears the identity and fills it from a "/shelly" reply; 0, -1 not JSON (or null arguments).
int32_t ShellyIdentity_Parse(const char* text, ShellyIdentity* identity);

// The catalogue.
// ShellyDescriptor_LoadString with SHELLY_DESCRIPTORS_DEFAULT.
int32_t ShellyDescriptor_Load(void);
// Drops any loaded catalogue first. 0; -1 text does not parse; -2 no "devices" array.
int32_t ShellyDescriptor_LoadString(const char* text);
void ShellyDescriptor_Dispose(void);
// The loaded "devices" array (borrowed), null while nothing is loaded.
json_t* ShellyDescriptor_GetDevices(void);

// Matching.
// The best descriptor for the identity (borrowed: valid while the catalogue stays loaded), else the
// generic one of its generation; null when nothing is loaded.
json_t* ShellyDescriptor_Match(const ShellyIdentity* identity);
// A descriptor's "name" and "image"; "Shelly" and "shelly_generic" for a null descriptor or a
// missing member.
const char* ShellyDescriptor_Name(json_t* descriptor);
const char* ShellyDescriptor_Image(json_t* descriptor);

// Request paths.
// Fills a set path template ("{value}", "{on:off}") from value into out (size bytes with the NUL).
// A value's text is percent-encoded where it lands; a value that names the command of the path
// ("/rpc/Cover.{value}?id=0") must be one of that component's commands. Nothing partial is ever
// handed out: on failure out is the empty text.
// 0; -1 null argument or size 0; -2 the value's text holds a control character; -3 a command that
// the path's component does not take; -4 a substitution over 159 characters or a path that does
// not fit in size.
int32_t ShellyDescriptor_FormatURL(char* out, uint32_t size, const char* urlTemplate, const ComValue* value);

// Replies.
// The value at path ("relays/0/ison": array steps are decimal indexes) of a parsed status reply, as
// a ComValue of type. 0; -1 missing reply or path (or path over 255 characters); -2 the path leads
// to nothing; else the negative result of ComValue_Parse when the value does not convert.
int32_t ShellyDescriptor_ExtractValue(json_t* reply, const char* path, int32_t type, ComValue* out);
