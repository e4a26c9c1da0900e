#include "Libs/wString.h"

#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/base64.h"
#include "Libs/strcase.h"

#include <cstdarg>
#include <cstring>

static const char s_Tag[] = "wString";

// Zero-byte writes and reads are retried this many times over one call before it gives up.
static const uint32_t s_MaxIdleRetries = 11;
static const uint32_t s_DefaultBudgetSeconds = 5;
static const uint32_t s_JoinedPathMax = 2047;

static int _wString_Owns(const wString* text, const void* bytes)
{
  const char* p = (const char*)bytes;
  return text->data != nullptr && p >= text->data && p <= text->data + text->capacity;
}

int32_t wString_Initialize(wString* text, uint32_t capacity)
{
  memset(text, 0, sizeof *text);
  if (capacity == UINT32_MAX)
    return -1;
  text->data = (char*)WAllocator_Calloc((size_t)capacity + 1);
  if (text->data == nullptr)
    return -1;
  text->text = text->data;
  text->second = text->data;
  text->capacity = capacity;
  text->growthStep = capacity > 0 ? capacity : 1;
  return 0;
}

int32_t wString_ExtendBuffer(wString* text, uint32_t needed)
{
  uint64_t room = (uint64_t)text->capacity - text->length;
  if (text->data != nullptr && room >= (uint64_t)needed + 2)
    return 0;
  uint64_t step = text->growthStep > 0 ? text->growthStep : 1;
  uint64_t increment = needed < step ? step : step * (needed / step + 1);
  uint64_t capacity = (uint64_t)text->capacity + increment;
  // The capacity is a 32-bit count and the buffer holds one byte more.
  if (capacity >= UINT32_MAX)
    return -1;
  char* grown = (char*)WAllocator_Calloc((size_t)capacity + 1);
  if (grown == nullptr)
    return -1;
  if (text->data != nullptr)
  {
    memcpy(grown, text->data, text->length);
    WAllocator_Free(text->data);
  }
  text->data = grown;
  text->text = grown;
  text->second = grown;
  text->capacity = (uint32_t)capacity;
  return 0;
}

void wString_Dispose(wString* text)
{
  if (text == nullptr)
    return;
  if (text->file != nullptr)
  {
    fclose(text->file);
    text->file = nullptr;
  }
  WAllocator_Free(text->data);
  text->data = nullptr;
  text->text = nullptr;
  text->second = nullptr;
  text->length = 0;
  text->secondLength = 0;
  text->capacity = 0;
}

// Appends exactly count bytes (0 appends nothing).
static int32_t _wString_AppendCounted(wString* text, const void* bytes, uint32_t count)
{
  // A source inside our own buffer moves with it when the buffer grows.
  size_t ownOffset = 0;
  int own = _wString_Owns(text, bytes);
  if (own)
    ownOffset = (size_t)((const char*)bytes - text->data);
  if (wString_ExtendBuffer(text, count) != 0)
    return -1;
  const char* source = own ? text->data + ownOffset : (const char*)bytes;
  if (count > 0)
    memmove(text->data + text->length, source, count);
  text->length += count;
  text->secondLength = text->length;
  text->data[text->length] = '\0';
  return 0;
}

int32_t wString_Append(wString* text, const void* bytes, uint32_t count)
{
  if (bytes == nullptr)
    return 0;
  if (count == 0)
    count = (uint32_t)strlen((const char*)bytes);
  return _wString_AppendCounted(text, bytes, count);
}

int32_t wString_Put(wString* text, const char* string)
{
  if (string == nullptr)
    return 0;
  return wString_Append(text, string, (uint32_t)strlen(string));
}

int32_t wString_Concat(wString* text, const wString* other)
{
  if (other == nullptr)
    return 0;
  return wString_Append(text, other->data, other->length);
}

static int32_t _wString_SetCounted(wString* text, const void* bytes, uint32_t count)
{
  if (!_wString_Owns(text, bytes))
  {
    wString_Clear(text);
    return _wString_AppendCounted(text, bytes, count);
  }
  // Clearing would wipe a source that lies in our own buffer: copy it out first.
  char* copy = (char*)WAllocator_Alloc((size_t)count + 1);
  if (copy == nullptr)
    return -1;
  memcpy(copy, bytes, count);
  wString_Clear(text);
  int32_t rc = _wString_AppendCounted(text, copy, count);
  WAllocator_Free(copy);
  return rc;
}

int32_t wString_Set(wString* text, const char* string)
{
  if (string == nullptr)
    return 0;
  return _wString_SetCounted(text, string, (uint32_t)strlen(string));
}

int32_t wString_SetBuffer(wString* text, const void* bytes, uint32_t count)
{
  if (bytes == nullptr)
    return 0;
  if (count == 0)
    count = (uint32_t)strlen((const char*)bytes);
  return _wString_SetCounted(text, bytes, count);
}

void wString_Clear(wString* text)
{
  if (text->data != nullptr)
    memset(text->data, 0, (size_t)text->capacity + 1);
  text->length = 0;
  text->secondLength = 0;
}

int32_t wString_sprintf(wString* text, const char* format, ...)
{
  if (format == nullptr)
    return -2;
  // A whole-file read into a text of capacity 0 can leave it exactly full; the room below must not
  // wrap round to 4 GiB.
  if ((text->data == nullptr || text->length >= text->capacity) && wString_ExtendBuffer(text, 0) != 0)
    return -1;
  uint32_t room = text->capacity - text->length - 1;
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  int formatted = vsnprintf(text->data + text->length, room, format, arguments);
  va_end(arguments);
  int32_t result = 0;
  if (formatted < 0)
    result = -2;
  else if ((uint32_t)formatted >= room)
  {
    if (wString_ExtendBuffer(text, (uint32_t)formatted) != 0)
      result = -1;
    else
    {
      room = text->capacity - text->length - 1;
      formatted = vsnprintf(text->data + text->length, room, format, again);
      if (formatted < 0 || (uint32_t)formatted >= room)
        result = -2;
    }
  }
  va_end(again);
  if (result != 0)
  {
    // Whatever the formatter left behind the text goes, so the text reads as before.
    memset(text->data + text->length, 0, (size_t)text->capacity + 1 - text->length);
    return result;
  }
  text->length += (uint32_t)formatted;
  text->secondLength = text->length;
  text->data[text->length] = '\0';
  return 0;
}

int32_t wString_AppendAsBase64(wString* text, const void* bytes, uint32_t count)
{
  if (bytes == nullptr && count > 0)
    return -1;
  size_t encodedLength = base64_length(count);
  if (encodedLength >= UINT32_MAX - 1)
    return -1;
  if (wString_ExtendBuffer(text, (uint32_t)encodedLength + 1) != 0)
    return -1;
  int32_t written = base64_encode_w((const uint8_t*)bytes, count, text->data + text->length);
  if (written < 0)
  {
    text->data[text->length] = '\0';
    return -1;
  }
  text->length += (uint32_t)written;
  text->secondLength = text->length;
  text->data[text->length] = '\0';
  return 0;
}

int32_t wString_AppendBase64(wString* text, const char* base64, uint32_t count)
{
  if (base64 == nullptr)
    return 0;
  if (count == UINT32_MAX || wString_ExtendBuffer(text, count + 1) != 0)
    return -1;
  int32_t decoded = base64_decode_w(base64, count, (uint8_t*)text->data + text->length);
  if (decoded < 0)
    return decoded;
  text->length += (uint32_t)decoded;
  text->secondLength = text->length;
  text->data[text->length] = '\0';
  return 0;
}

void wString_TrimStart(wString* text, uint32_t count)
{
  if (text->data == nullptr)
    return;
  if (count > text->length)
    count = text->length;
  memmove(text->data, text->data + count, text->length - count);
  memset(text->data + text->length - count, 0, count);
  text->length -= count;
  text->secondLength = text->length;
  text->data[text->length] = '\0';
}

void wString_TrimEnd(wString* text, uint32_t count)
{
  if (text->data == nullptr)
    return;
  if (count > text->length)
    count = text->length;
  text->length -= count;
  memset(text->data + text->length, 0, count);
  text->secondLength = text->length;
}

int32_t wString_ReplaceChar(wString* text, uint8_t byte, uint8_t newByte, int32_t which)
{
  if (text->data == nullptr)
    return which == 0 ? 0 : -1;
  uint8_t* bytes = (uint8_t*)text->data;
  if (which == 0)
  {
    int32_t replaced = 0;
    for (uint32_t i = 0; i < text->length; i++)
    {
      if (bytes[i] == byte)
      {
        bytes[i] = newByte;
        replaced++;
      }
    }
    return replaced;
  }
  if (which < 0)
  {
    for (uint32_t i = text->length; i > 0; i--)
    {
      if (bytes[i - 1] == byte)
      {
        bytes[i - 1] = newByte;
        return (int32_t)(i - 1);
      }
    }
    return -1;
  }
  int32_t seen = 0;
  for (uint32_t i = 0; i < text->length; i++)
  {
    if (bytes[i] == byte && ++seen == which)
    {
      bytes[i] = newByte;
      return (int32_t)i;
    }
  }
  return -1;
}

int32_t wString_ReplaceAll(wString* text, const char* pattern, const char* replacement)
{
  if (pattern == nullptr || pattern[0] == '\0' || text->data == nullptr)
    return -2;
  if (replacement == nullptr)
    replacement = "";
  size_t patternLength = strlen(pattern);
  size_t replacementLength = strlen(replacement);
  const char* source = text->data;
  size_t occurrences = 0;
  for (const char* at = strstr(source, pattern); at != nullptr; at = strstr(at + patternLength, pattern))
    occurrences++;
  if (occurrences == 0)
    return 0;
  uint64_t size = (uint64_t)replacementLength * occurrences + text->length + 1;
  if (size >= UINT32_MAX)
    return -1;
  char* built = (char*)WAllocator_Alloc((size_t)size);
  if (built == nullptr)
    return -1;
  char* out = built;
  const char* from = source;
  for (const char* at = strstr(from, pattern); at != nullptr; at = strstr(from, pattern))
  {
    memcpy(out, from, (size_t)(at - from));
    out += at - from;
    memcpy(out, replacement, replacementLength);
    out += replacementLength;
    from = at + patternLength;
  }
  size_t tail = strlen(from);
  memcpy(out, from, tail);
  out += tail;
  *out = '\0';
  int32_t rc = _wString_SetCounted(text, built, (uint32_t)(out - built));
  WAllocator_Free(built);
  return rc == 0 ? (int32_t)occurrences : -1;
}

static uint32_t _wString_ReadLength(const wString* text)
{
  if (text->data == nullptr || text->text == nullptr)
    return 0;
  uint32_t skipped = (uint32_t)(text->text - text->data);
  return skipped < text->length ? text->length - skipped : 0;
}

int32_t wString_ToJSONSafe(wString* text)
{
  if (text->data == nullptr)
    return 0;
  uint32_t length = _wString_ReadLength(text);
  uint64_t size = (uint64_t)length * 4 + 1;
  if (size >= UINT32_MAX)
    return -1;
  char* escaped = (char*)WAllocator_Alloc((size_t)size);
  if (escaped == nullptr)
    return -1;
  char* out = escaped;
  for (uint32_t i = 0; i < length; i++)
  {
    char c = text->text[i];
    char letter = 0;
    switch (c)
    {
    case '\b': letter = 'b'; break;
    case '\t': letter = 't'; break;
    case '\n': letter = 'n'; break;
    case '\f': letter = 'f'; break;
    case '\r': letter = 'r'; break;
    case '"':
    case '/':
    case '\\': letter = c; break;
    default: break;
    }
    if (letter != 0)
    {
      *out++ = '\\';
      *out++ = letter;
    }
    else
      *out++ = c;
  }
  int32_t rc = _wString_SetCounted(text, escaped, (uint32_t)(out - escaped));
  WAllocator_Free(escaped);
  return rc;
}

// The allowed set, taken byte by byte from its UTF-8 form.
static const char s_JSONSafeBytes[] = " !$#%&'()*+'-,./°0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZÅÄÖ[]_"
                                      "abcdefghijklmnopqrstuvwxyzåäö{|}~";

void wString_RemoveJSONUnsafe(wString* text)
{
  if (text->data == nullptr)
    return;
  bool allowed[256] = {};
  for (const char* p = s_JSONSafeBytes; *p != '\0'; p++)
    allowed[(uint8_t)*p] = true;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < text->length; i++)
  {
    uint8_t c = (uint8_t)text->data[i];
    if (allowed[c])
      text->data[kept++] = (char)c;
  }
  memset(text->data + kept, 0, text->length - kept);
  text->length = kept;
  text->secondLength = kept;
}

int32_t wString_toLower(wString* text)
{
  return text->text != nullptr ? toLowerCase(text->text) : 0;
}

int32_t wString_toUpper(wString* text)
{
  return text->text != nullptr ? toUpperCase(text->text) : 0;
}

uint32_t Internal_wString_iso8859_1_to_utf8(char* text, uint32_t capacity)
{
  size_t length = strlen(text);
  uint64_t converted = length;
  for (size_t i = 0; i < length; i++)
  {
    if ((uint8_t)text[i] >= 0x80)
      converted++;
  }
  if (converted >= capacity)
    return converted + 1 >= UINT32_MAX ? UINT32_MAX : (uint32_t)(converted + 1);
  // Backwards from the terminator: every byte is written at its final place before anything still
  // unread is overwritten, so no second buffer is needed.
  size_t out = (size_t)converted;
  text[out] = '\0';
  for (size_t i = length; i > 0; i--)
  {
    uint8_t c = (uint8_t)text[i - 1];
    if (c >= 0x80)
    {
      text[--out] = (char)(0x80 + (c & 0x3F));
      text[--out] = (char)(0xC0 + (c >> 6));
    }
    else
      text[--out] = (char)c;
  }
  return 0;
}

int32_t wString_ConvertEncoding(wString* text, uint8_t target)
{
  if (text->encoding != 1 || target != 0 || text->data == nullptr)
    return 1;
  uint32_t needed = Internal_wString_iso8859_1_to_utf8(text->data, text->capacity + 1);
  if (needed != 0)
  {
    if (needed <= text->length || wString_ExtendBuffer(text, needed - text->length) != 0)
      return -1;
    if (Internal_wString_iso8859_1_to_utf8(text->data, text->capacity + 1) != 0)
      return -1;
  }
  text->length = (uint32_t)strlen(text->data);
  text->secondLength = text->length;
  return 0;
}

int32_t wString_Compare(const wString* text, const char* string)
{
  const char* own = text->text != nullptr ? text->text : "";
  if (string == nullptr)
    return own[0] != '\0' ? 1 : 0;
  return strcmp(own, string);
}

int32_t wString_CaseCompare(const wString* text, const char* string)
{
  if (string == nullptr)
    return 0;
  const char* own = text->text != nullptr ? text->text : "";
  size_t length = strlen(string);
  for (size_t i = 0; i < length; i++)
  {
    uint8_t a = (uint8_t)own[i];
    uint8_t b = (uint8_t)string[i];
    if (a >= 'A' && a <= 'Z')
      a = (uint8_t)(a + 32);
    if (b >= 'A' && b <= 'Z')
      b = (uint8_t)(b + 32);
    if (a != b)
      return (int32_t)(i + 1);
  }
  return 0;
}

int32_t wString_Contains(const wString* text, const char* string)
{
  if (string == nullptr || text->text == nullptr)
    return 0;
  return strstr(text->text, string) != nullptr ? 1 : 0;
}

int32_t wString_StartsWith(const wString* text, const char* string)
{
  if (string == nullptr || text->text == nullptr)
    return 0;
  size_t length = strlen(string);
  return _wString_ReadLength(text) >= length && memcmp(text->text, string, length) == 0 ? 1 : 0;
}

int32_t wString_EndsWith(const wString* text, const char* string)
{
  if (string == nullptr || text->text == nullptr)
    return 0;
  size_t length = strlen(string);
  uint32_t own = _wString_ReadLength(text);
  if (own < length)
    return 0;
  return memcmp(text->text + own - length, string, length + 1) == 0 ? 1 : 0;
}

int32_t wString_FindChar(const wString* text, uint8_t byte)
{
  if (text->text == nullptr)
    return -1;
  const void* at = memchr(text->text, byte, _wString_ReadLength(text));
  return at != nullptr ? (int32_t)((const char*)at - text->text) : -1;
}

int32_t wString_SplitCount(const wString* text, const char* separator)
{
  if (separator == nullptr || separator[0] == '\0' || text->text == nullptr)
    return 1;
  int32_t count = 1;
  size_t separatorLength = strlen(separator);
  uint32_t length = _wString_ReadLength(text);
  for (uint32_t i = 0; i + separatorLength <= length; i++)
  {
    if (memcmp(text->text + i, separator, separatorLength) == 0)
      count++;
  }
  return count;
}

int32_t wString_Split(const wString* text, const char* separator, wString** pieces)
{
  int32_t slots = wString_SplitCount(text, separator);
  wString* array = (wString*)WAllocator_Calloc(sizeof(wString) * (size_t)slots);
  if (array == nullptr)
    return -1;
  const char* from = text->text != nullptr ? text->text : "";
  const char* end = from + _wString_ReadLength(text);
  size_t separatorLength = separator != nullptr ? strlen(separator) : 0;
  int32_t count = 0;
  while (count < slots)
  {
    const char* at = nullptr;
    if (separatorLength > 0)
    {
      for (const char* p = from; p + separatorLength <= end; p++)
      {
        if (memcmp(p, separator, separatorLength) == 0)
        {
          at = p;
          break;
        }
      }
    }
    const char* pieceEnd = at != nullptr ? at : end;
    if (wString_Initialize(&array[count], 64) != 0 ||
        _wString_AppendCounted(&array[count], from, (uint32_t)(pieceEnd - from)) != 0)
    {
      for (int32_t i = 0; i <= count; i++)
        wString_Dispose(&array[i]);
      WAllocator_Free(array);
      *pieces = nullptr;
      return -2;
    }
    count++;
    if (at == nullptr)
      break;
    from = at + separatorLength;
  }
  *pieces = array;
  return count;
}

// Where the value of ` var <name> = ` starts, scanning from *position; null when the scan ends.
static const char* _wString_FindDeclaration(const wString* text, const char* name, const char* assignment,
                                            uint32_t* position)
{
  if (text->text == nullptr || name == nullptr)
    return nullptr;
  const char* own = text->text;
  size_t nameLength = strlen(name);
  size_t assignmentLength = strlen(assignment);
  uint32_t length = text->secondLength;
  for (uint32_t p = *position; (uint64_t)p + nameLength + 11 < length; p++)
  {
    char c = own[p];
    if (c != ' ' && c != '\t' && c != '\n')
      continue;
    if (memcmp(own + p + 1, "var ", 4) != 0)
      continue;
    const char* at = own + p + 5;
    if ((uint64_t)(at - own) + nameLength + assignmentLength > length || memcmp(at, name, nameLength) != 0 ||
        memcmp(at + nameLength, assignment, assignmentLength) != 0)
      continue;
    *position = p + 1;
    return at + nameLength + assignmentLength;
  }
  return nullptr;
}

int32_t wString_GetJSStringValue(const wString* text, const char* name, wString* value)
{
  uint32_t position = 0;
  const char* start;
  while ((start = _wString_FindDeclaration(text, name, " = \"", &position)) != nullptr)
  {
    // The closing quote is looked for under the same bound as the declaration itself.
    const char* end = text->text + text->secondLength;
    size_t reserve = strlen(name) + 11;
    for (const char* p = start; p + 1 < end && (size_t)(end - p) > reserve; p++)
    {
      if (p[0] == '"' && p[1] == ';')
      {
        if (p == start)
          wString_Clear(value);
        else
          _wString_SetCounted(value, start, (uint32_t)(p - start));
        return 0;
      }
    }
  }
  return 1;
}

int32_t wString_GetJSIntValue(const wString* text, const char* name, int32_t* value)
{
  uint32_t position = 0;
  const char* end = text->text != nullptr ? text->text + text->secondLength : nullptr;
  const char* start;
  while ((start = _wString_FindDeclaration(text, name, " = ", &position)) != nullptr)
  {
    const char* semicolon = (const char*)memchr(start, ';', (size_t)(end - start));
    if (semicolon == nullptr)
      continue;
    const char* p = start;
    int negative = 0;
    if (p < semicolon && (*p == '-' || *p == '+'))
      negative = *p++ == '-';
    int64_t number = 0;
    for (; p < semicolon && *p >= '0' && *p <= '9'; p++)
    {
      if (number <= (int64_t)INT32_MAX + 1)
        number = number * 10 + (*p - '0');
    }
    if (negative)
      number = -number;
    if (number > INT32_MAX)
      number = INT32_MAX;
    if (number < INT32_MIN)
      number = INT32_MIN;
    *value = (int32_t)number;
    return 0;
  }
  return 1;
}

void wString_Print(const wString* text, const char* label, uint8_t dump)
{
  const char* own = text->text != nullptr ? text->text : "";
  if (label != nullptr)
    VLOG_DBG(s_Tag, "%s = \"%s\"", label, own);
  else
    VLOG_DBG(s_Tag, "%s", own);
  if (dump != 1)
    return;
  char line[1024];
  int used = snprintf(line, sizeof line, "---------------wString data(%u/%u)---------------: ", text->length,
                      text->capacity);
  for (uint32_t i = 0; i < text->length && used >= 0 && used + 4 < 1023; i++)
    used += snprintf(line + used, sizeof line - (size_t)used, "%2X:", (unsigned)(uint8_t)text->data[i]);
  VLOG_DBG(s_Tag, "%s", line);
  VLOG_DBG(s_Tag, "------------------------------------------");
}

// 64 bits: a budget near the 32-bit limit (meaning "no hurry") must not wrap into the past.
static uint64_t _wString_Deadline(uint32_t budget)
{
  return (uint64_t)SystemMonotonic() + (budget == 0 ? s_DefaultBudgetSeconds : budget);
}

int32_t wString_Internal_SaveToFile(const wString* text, const char* path, uint32_t budget, const char* mode)
{
  if (path == nullptr)
    return -2;
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return -2;
  FILE* file = fopen(full, mode);
  if (file == nullptr)
    return -2;
  uint64_t deadline = _wString_Deadline(budget);
  const char* from = text->data;
  uint32_t remaining = text->data != nullptr ? text->length : 0;
  uint32_t idle = 0;
  int32_t result = 0;
  while (remaining > 0)
  {
    if (SystemMonotonic() > deadline)
    {
      result = -4;
      break;
    }
    size_t written = fwrite(from, 1, remaining, file);
    if (ferror(file))
    {
      result = -3;
      break;
    }
    if (written == 0)
    {
      if (++idle > s_MaxIdleRetries)
      {
        result = -3;
        break;
      }
      continue;
    }
    from += written;
    remaining -= (uint32_t)written;
  }
  // Data still in the stream is not written until the flush succeeds.
  if (fflush(file) != 0 && result == 0)
    result = -3;
  if (fclose(file) != 0 && result == 0)
    result = -3;
  return result;
}

int32_t wString_SaveToFile(const wString* text, const char* path, uint32_t budget)
{
  return wString_Internal_SaveToFile(text, path, budget, "w+b");
}

int32_t wString_AppendToFile(const wString* text, const char* path, uint32_t budget)
{
  return wString_Internal_SaveToFile(text, path, budget, "a+b");
}

// Joins "folder/name"; 0, or -1 when the joined path would not fit (a cut one names another file).
static int32_t _wString_JoinPath(char* out, size_t size, const char* folder, const char* name)
{
  if (folder == nullptr || name == nullptr)
    return -1;
  int joined = snprintf(out, size, "%s/%s", folder, name);
  if (joined < 0 || (size_t)joined >= size)
  {
    VLOG_ERR(s_Tag, "Path too long: \"%.64s...\"", folder);
    return -1;
  }
  return 0;
}

int32_t wString_SaveToFilename(const wString* text, const char* folder, const char* name, uint32_t budget)
{
  char path[s_JoinedPathMax + 1];
  if (_wString_JoinPath(path, sizeof path, folder, name) != 0)
    return -2;
  return wString_SaveToFile(text, path, budget);
}

int32_t wString_ReadFromFile(wString* text, const char* path, uint32_t budget)
{
  if (path == nullptr)
    return -1;
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return -1;
  // Reading needs no write access to the file.
  FILE* file = fopen(full, "rb");
  if (file == nullptr)
    return -1;
  int32_t result = 0;
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0)
    size = ftell(file);
  if (size <= 0 || (unsigned long)size >= UINT32_MAX - 2)
    result = -2;
  else
  {
    // The bytes land at the start of the buffer: whatever the text held goes.
    wString_Clear(text);
    if (wString_ExtendBuffer(text, (uint32_t)size - 1) != 0)
      result = -2;
  }
  if (result == 0 && fseek(file, 0, SEEK_SET) != 0)
    result = -3;
  if (result == 0)
  {
    uint64_t deadline = _wString_Deadline(budget);
    uint32_t remaining = (uint32_t)size;
    uint32_t idle = 0;
    while (remaining > 0)
    {
      if (SystemMonotonic() > deadline)
      {
        result = -4;
        break;
      }
      size_t got = fread(text->data + text->length, 1, remaining, file);
      if (ferror(file))
      {
        result = -3;
        break;
      }
      if (got == 0)
      {
        if (++idle > s_MaxIdleRetries)
        {
          result = -3;
          break;
        }
        continue;
      }
      text->length += (uint32_t)got;
      text->secondLength = text->length;
      remaining -= (uint32_t)got;
    }
  }
  fclose(file);
  return result;
}

int32_t wString_ReadFromFilename(wString* text, const char* folder, const char* name, uint32_t budget)
{
  char path[s_JoinedPathMax + 1];
  if (_wString_JoinPath(path, sizeof path, folder, name) != 0)
    return -1;
  return wString_ReadFromFile(text, path, budget);
}

int32_t wString_OpenFile(wString* text, const char* path)
{
  if (text->file != nullptr)
    return 1;
  if (path == nullptr)
    return -1;
  const char* full = Folder_GetFullPath(path);
  if (full == nullptr)
    return -1;
  text->file = fopen(full, "rb");
  return text->file != nullptr ? 0 : -1;
}

int32_t wString_ReadLine(wString* text)
{
  if (text->file == nullptr)
    return -1;
  int32_t appended = 0;
  int c;
  for (;;)
  {
    c = fgetc(text->file);
    if (c == EOF)
    {
      VLOG_DBG(s_Tag, "FOUND EOF!");
      return -1;
    }
    if (c == '\r' || c == '\n')
      break;
    char byte = (char)c;
    if (_wString_AppendCounted(text, &byte, 1) != 0)
      return -1;
    appended++;
  }
  int next = fgetc(text->file);
  if (next != EOF && !((c == '\r' && next == '\n') || (c == '\n' && next == '\r')))
    ungetc(next, text->file);
  return appended;
}

int32_t wString_CloseFile(wString* text)
{
  if (text->file == nullptr)
    return 1;
  fclose(text->file);
  text->file = nullptr;
  return 0;
}
