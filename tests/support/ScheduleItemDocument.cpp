/*
 * Turns JSON text into a schedule item by way of a json-parser tree.
 */
#include "ScheduleItemDocument.h"

#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include <json-parser/json.h>

int32_t ScheduleItemDocument_Parse(const std::string& text, wScheduleV2* schedule, wScheduleV2Item** out)
{
  *out = nullptr;
  json_value* document = json_parse(text.c_str(), text.size());
  if (document == nullptr)
    return -100;
  int32_t rc = wScheduleV2Item_Initialize(schedule, document, out);
  // The tree is freed when initialization fails too.
  json_value_free(document);
  return rc;
}
