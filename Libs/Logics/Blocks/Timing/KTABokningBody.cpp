// The booking request's body. Apart from KTABokning.cpp because jansson, which writes it, and
// json-parser, which reads the service's reply there, cannot share a translation unit.
#include "Libs/Logics/Blocks/Timing/KTABokning.h"

#include "Libs/WAllocator.h"

#include <jansson.h>

int32_t Logics_KTABokning_BuildBody(const char* uuid, char** out)
{
  *out = nullptr;
  if (uuid == nullptr)
    return -1;
  // Built as a document rather than printed into a format, so a quote or backslash in the uuid
  // constant stays inside its string.
  json_t* document = json_object();
  if (document == nullptr)
    return -1;
  // json_object_set_new takes the value's reference whether or not it succeeds.
  if (json_object_set_new(document, "method", json_string("getNext")) != 0 ||
      json_object_set_new(document, "uuid", json_string(uuid)) != 0)
  {
    json_decref(document);
    return -1;
  }
  *out = json_dumps(document, JSON_COMPACT | JSON_PRESERVE_ORDER);
  json_decref(document);
  return *out != nullptr ? 0 : -1;
}
