// Applying a write request of the schedule session. Kept apart from the manager and the handler:
// the request is read with json-parser like the files, whose header cannot share a translation unit
// with jansson's (which the session's headers bring in).
#include "Libs/wScheduleV2/wSchedulesV2.h"

#include "Libs/VLog/VLog.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include <json-parser/json.h>

#include <cstring>

static const char* const s_Tag = g_wSchedulesV2_Tag;

int32_t wSchedulesV2_ApplyWrite(wScheduleV2* schedule, const char* requestText)
{
  json_value* document = requestText != nullptr ? json_parse(requestText, strlen(requestText)) : nullptr;
  if (document == nullptr || document->type != json_object)
  {
    json_value_free(document);
    return -1;
  }
  if (wScheduleV2_SetData(schedule, document) < 0)
  {
    json_value_free(document);
    return -3;
  }
  json_value* items = nullptr;
  for (unsigned int i = 0; i < document->u.object.length; i++)
    if (strcmp(document->u.object.values[i].name, "items") == 0)
      items = document->u.object.values[i].value;
  if (items != nullptr && items->type == json_array)
  {
    while (schedule->items.count > 0)
    {
      wScheduleV2Item* item = (wScheduleV2Item*)LinkedList_GetFirst(&schedule->items);
      wScheduleV2_RemoveItem(schedule, item, 0);
      wScheduleV2Item_Dispose(item);
    }
    for (unsigned int i = 0; i < items->u.array.length; i++)
    {
      int32_t rc = wScheduleV2_CreateItem(schedule, items->u.array.values[i], nullptr, 0);
      if (rc < 0)
        VLOG_ERR(s_Tag, "wSchedulesV2_ApplyWrite: CreateItem[%u] failed: %i", i, rc);
    }
    schedule->dirty = 1;
  }
  json_value_free(document);
  if (schedule->dirty)
    wScheduleV2_Save(schedule);
  return 0;
}
