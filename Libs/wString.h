// wString: the controller's growable, owned, zero-terminated text. Statistics screens, time texts,
// folder copies, schedules, notifications and the logic blocks' text values are built in one; it
// also reads and writes whole files under a time budget and reads files line by line.
#pragma once

#include <cstdint>
#include <cstdio>

struct wString
{
  char* data;            // capacity + 1 bytes: the text, then zero bytes
  char* text;            // where the reading operations start; data after every growth
  char* second;          // data after every growth
  uint32_t capacity;     // text bytes the buffer holds
  uint32_t growthStep;   // the capacity given at initialisation, at least 1
  uint32_t length;
  uint32_t secondLength; // always equal to length
  FILE* file;            // the line reader's file, else null
  uint8_t encoding;      // 0 UTF-8, 1 ISO-8859-1
};

// Life. The buffer grows (in whole growth steps) whenever fewer than n + 2 bytes are free before n
// more are written, so the terminator always fits. A growth moves the text: keep no pointer into it.
int32_t wString_Initialize(wString* text, uint32_t capacity);
int32_t wString_ExtendBuffer(wString* text, uint32_t needed);
// Frees the buffer; also closes a line-reader file left open.
void wString_Dispose(wString* text);

// Writing. Growing operations return -1 with the text unchanged when there is no memory. A count of
// 0 means the source's zero-terminated length.
int32_t wString_Append(wString* text, const void* bytes, uint32_t count);
int32_t wString_Put(wString* text, const char* string);
int32_t wString_Concat(wString* text, const wString* other);
// A null string leaves the text as it is.
int32_t wString_Set(wString* text, const char* string);
int32_t wString_SetBuffer(wString* text, const void* bytes, uint32_t count);
void wString_Clear(wString* text);
// Appends printf-style text of any length; -2 when formatting fails (text unchanged), -1 no memory.
int32_t wString_sprintf(wString* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t wString_AppendAsBase64(wString* text, const void* bytes, uint32_t count);
// A negative decoder result comes back unchanged.
int32_t wString_AppendBase64(wString* text, const char* base64, uint32_t count);
void wString_TrimStart(wString* text, uint32_t count);
void wString_TrimEnd(wString* text, uint32_t count);
// which 0: replaces all, returns how many; which n > 0: only the n-th (from 1), returns its position
// or -1; which < 0: only the last, returns its position or -1.
int32_t wString_ReplaceChar(wString* text, uint8_t byte, uint8_t newByte, int32_t which);
// Replaces every non-overlapping occurrence; the number replaced, -1 no memory, -2 empty pattern.
int32_t wString_ReplaceAll(wString* text, const char* pattern, const char* replacement);
// JSON escapes for \b \t \n \f \r " / and backslash; 0, or -1 with the text unchanged when no memory.
int32_t wString_ToJSONSafe(wString* text);
// Keeps only printable ASCII except " \ ^ ` and the bytes of the UTF-8 letters ÅÄÖåäö and °.
void wString_RemoveJSONUnsafe(wString* text);
int32_t wString_toLower(wString* text);
int32_t wString_toUpper(wString* text);
// Target 0 (UTF-8) of an ISO-8859-1 text (encoding 1) converts in place; 0, -1 no memory; 1 for
// anything else (nothing to do).
int32_t wString_ConvertEncoding(wString* text, uint8_t target);
// In place within a buffer of capacity bytes: 0, or the size needed (nothing changed) when the
// converted text and its terminator would not fit.
uint32_t Internal_wString_iso8859_1_to_utf8(char* text, uint32_t capacity);

// Reading (from the text cursor).
int32_t wString_Compare(const wString* text, const char* string);
// 0 when the string's bytes equal the text's ignoring ASCII case, else the first differing position
// counted from 1.
int32_t wString_CaseCompare(const wString* text, const char* string);
int32_t wString_Contains(const wString* text, const char* string);
int32_t wString_StartsWith(const wString* text, const char* string);
int32_t wString_EndsWith(const wString* text, const char* string);
int32_t wString_FindChar(const wString* text, uint8_t byte);
// 1 + the number of (possibly overlapping) places where the separator begins.
int32_t wString_SplitCount(const wString* text, const char* separator);
// The runs between non-overlapping separators (empty runs kept, the last reaching the end) in a new
// array of texts; the number of pieces. The caller disposes each piece and frees the array with
// WAllocator_Free. -1 no memory for the array, -2 a piece could not be initialised (nothing kept).
int32_t wString_Split(const wString* text, const char* separator, wString** pieces);
// Finds ` var <name> = "<value>";` (blank, tab or line feed before "var"); 0 found, 1 not found.
int32_t wString_GetJSStringValue(const wString* text, const char* name, wString* value);
// Finds ` var <name> = <integer>;`; 0 found, 1 not found. Values beyond 32 bits saturate.
int32_t wString_GetJSIntValue(const wString* text, const char* name, int32_t* value);
// Logs the text at DBG, with a hex dump of its bytes when dump is 1.
void wString_Print(const wString* text, const char* label, uint8_t dump);

// Files, named relative to the data root; budget in whole seconds, 0 meaning 5.
// Writers: 0; -2 cannot open (also a path too long); -3 a write failed; -4 out of time.
int32_t wString_SaveToFile(const wString* text, const char* path, uint32_t budget);
int32_t wString_AppendToFile(const wString* text, const char* path, uint32_t budget);
int32_t wString_SaveToFilename(const wString* text, const char* folder, const char* name, uint32_t budget);
int32_t wString_Internal_SaveToFile(const wString* text, const char* path, uint32_t budget, const char* mode);
// Replaces the text with the whole file: 0; -1 cannot open (also a path too long); -2 empty file or
// no memory; -3 a read failed; -4 out of time.
int32_t wString_ReadFromFile(wString* text, const char* path, uint32_t budget);
int32_t wString_ReadFromFilename(wString* text, const char* folder, const char* name, uint32_t budget);
// Line reader: 0 opened, 1 one is open already, -1 cannot open.
int32_t wString_OpenFile(wString* text, const char* path);
// Appends the next line (CR, LF, CR LF or LF CR end it, and are not appended); the bytes appended,
// or -1 at the end of the file (what was read before it stays appended).
int32_t wString_ReadLine(wString* text);
// 0, or 1 when no file is open.
int32_t wString_CloseFile(wString* text);
