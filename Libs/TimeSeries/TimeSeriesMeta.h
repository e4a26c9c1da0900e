// The optional meta file beside a series, "TS/<uuid>.json": a human-readable name and description
// that replay's catalogue lists, and the replay view's "insights" point. Points set the name of
// their log; replay reads and sets the rest. A file is replaced whole through a temporary file, so a
// reader never sees half of one; members this module does not know stay when it rewrites a file.
#pragma once

#include <cstdint>

// -1 no or empty uuid text (or not a uuid); -3 no object; else the write's result: 0; -2 the folder
// cannot be made; -4 the file cannot be written; -5 the rename failed.
// name and description: set when non-empty, removed when missing or empty.
int32_t TimeSeriesMeta_Set(const char* uuidText, const char* name, const char* description);
// The outputs are cleared first; 0 with copies of "name" and "description" when present (free them
// with WAllocator_Free); 1 no meta file; -1 no or empty uuid text; -2 the file cannot be read.
int32_t TimeSeriesMeta_Get(const char* uuidText, char** name, char** description);
// 0 removed; 1 no meta file; -1 no or empty uuid text; -2 removal failed.
int32_t TimeSeriesMeta_Delete(const char* uuidText);

int32_t TimeSeriesMeta_SetInsights(const char* uuidText, double x, double y);
// x and y start at 0.0; 0 with them; 1 no readable file or no "insights" object; -1 bad uuid text.
int32_t TimeSeriesMeta_GetInsights(const char* uuidText, double* x, double* y);
// 1 nothing to clear; else the rewrite's result, or the delete's when nothing else remains.
int32_t TimeSeriesMeta_ClearInsights(const char* uuidText);

// Called with the uuid text, the name or none, the description or none and the user data.
typedef void (*TimeSeriesMeta_EnumerateFn)(const char* uuidText, const char* name, const char* description, void* user);
// Every readable meta file in "TS" whose series file exists. 0; -1 no callback; -2 no folder "TS".
int32_t TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateFn callback, void* user);
