// Path getters and by-name readers over json-parser documents from outside (schedules, bookings).
// Input: the path, a line feed, then the document text.
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/json_extend.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const char* bytes = (const char*)data;
  // Only the first line feed splits the input; later ones belong to the document. "a/b\n{}" gives
  // a path of 3 bytes and a text of 2.
  const char* newline = (const char*)memchr(bytes, '\n', size);
  if (newline == nullptr)
    return 0;
  std::string path(bytes, (size_t)(newline - bytes));
  std::string text(newline + 1, size - (size_t)(newline - bytes) - 1);

  json_value* document = json_parse(text.c_str(), text.size());
  if (document == nullptr)
    return 0;
  int32_t status = 0;
  // A zero byte inside the path ends it early for the getters below, while the split at the last
  // slash still sees the whole string.
  const char* p = path.c_str();
  JSON_getObject(document, p);
  const char* s = JSON_getString(document, p, "", &status);
  // Walks the string to its terminator, so a missing one shows up as a read out of bounds.
  if (status == 0 && s != nullptr)
    (void)strlen(s);
  JSON_getUInt8(document, p, 0, &status);
  JSON_getUInt32(document, p, 0, &status);
  JSON_getUInt64(document, p, 0, &status);
  JSON_getInt(document, p, 0, &status);
  JSON_getDouble(document, p, 0, &status);
  JSON_getBool(document, p, 0, &status);
  JSON_getArray(document, p, nullptr, &status);

  // The last segment as a member name of whatever the rest of the path names.
  size_t slash = path.rfind('/');
  // "a/b/c" gives the parent at "a/b" and the name "c"; without a slash the document itself is the
  // parent. The lookup result is passed on unchecked, so the by-name readers also meet whatever a
  // path that names nothing yields.
  json_value* parent = slash == std::string::npos ? document : JSON_getObject(document, path.substr(0, slash).c_str());
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  json_value* node = nullptr;
  int32_t i = 0;
  uint32_t u = 0;
  uint64_t u64 = 0;
  double d = 0;
  float f = 0;
  uint8_t b = 0;
  // Return codes and values are ignored from here on: a missing name or a wrong type is an
  // acceptable outcome, and only a crash or a memory error counts.
  json_extend_getNodeByName(parent, name.c_str(), &node);
  json_extend_getIntValueByName(parent, name.c_str(), &i);
  json_extend_getUIntValueByName(parent, name.c_str(), &u);
  json_extend_getUInt64ValueByName(parent, name.c_str(), &u64);
  json_extend_getDblValueByName(parent, name.c_str(), &d);
  json_extend_getFloatValueByName(parent, name.c_str(), &f);
  json_extend_getBoolValueByName(parent, name.c_str(), &b);
  json_extend_getStringValueByName(parent, name.c_str(), &s);
  json_extend_getArrayByName(parent, name.c_str(), &node);
  // Freed last, since parent can be the document itself.
  json_value_free(document);
  return 0;
}
