// Recovery of what a damaged "config.json" still holds: the core calls it when the file no longer
// parses as a whole (cut short by a power loss, or garbled), so the members that are intact (users,
// owner, rights, the network id) survive the repair. Pure: text in, JSON out, no files.
#pragma once

#include <cstddef>

#include <jansson.h>

// The top-level members of the text that each parse on their own, in the text's order, as a new
// object (empty when nothing is left; null only without memory). Scanning stops at the first
// member whose name or extent cannot be told; a member whose value is garbled is skipped.
json_t* VoroCoreSalvage_Members(const char* text, size_t length);
