// Schedule items built from document texts the way a schedule file delivers them, for tests that
// also use jansson (the json-parser header cannot share their translation unit).
#pragma once

#include <cstdint>
#include <string>

struct wScheduleV2;
struct wScheduleV2Item;

// wScheduleV2Item_Initialize over the parsed text; -100 when the text is no JSON.
int32_t ScheduleItemDocument_Parse(const std::string& text, wScheduleV2* schedule, wScheduleV2Item** out);
