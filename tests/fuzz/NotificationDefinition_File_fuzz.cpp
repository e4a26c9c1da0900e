// Notification definitions are written by the cloud's requests into "notifications/<id>.json", and
// a notification that names a report mails that report's newest snapshot as a table: any bytes in
// either load or are refused with a code, a loaded notification answers its views and sends (to a
// recorder) whatever the snapshot holds, and what it saved loads again to the same notification.
// The input is the definition, then a NUL byte and the snapshot.
#include "DefinitionFuzz.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Report/ReportDefinition.h"

#include <cstdlib>

static const size_t s_MessageRoom = 1 << 20;

static int32_t CatchSend(Auth_Client*, const uint8_t*, const char* title, const char* text, const char* const*,
                         int32_t)
{
  FUZZ_CHECK(title != nullptr && text != nullptr);
  FUZZ_CHECK(strlen(text) < s_MessageRoom);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool s_Ready = false;
  if (!s_Ready)
  {
    FuzzEnterTempDir("notification-definition-fuzz");
    g_NotificationDefinition_Send = CatchSend;
    s_Ready = true;
  }
  if (size > 1 << 16)
    return 0;
  std::error_code ignored;
  std::filesystem::remove_all(g_ReportDefinition_OutputFolder, ignored);
  FuzzSetClocks(1700000000000ull, 100000);
  FuzzDefinitionInput input = FuzzSplitDefinition(data, size);
  json_t* document = FuzzLoadDefinition(g_NotificationDefinition_Folder, input);
  if (document == nullptr)
    return 0;
  NotificationDefinition* definition = nullptr;
  int32_t rc = NotificationDefinition_InitializePtr(document, &definition);
  json_decref(document);
  if (rc != 0)
    return 0;
  if (input.work != nullptr && definition->report != nullptr && strlen(definition->report) == 36)
    FuzzWriteFile(std::string(g_ReportDefinition_OutputFolder) + "/" + definition->report + "/2023-11-14_00-00-00.json",
                  input.work, input.workSize);
  json_decref(NotificationDefinition_ToSummaryJSON(definition));
  json_decref(NotificationDefinition_ToDetailsJSON(definition));
  NotificationDefinition_Send(definition);
  NotificationDefinition_Work(definition);
  std::string id = definition->id.text;
  int32_t saved = NotificationDefinition_Save(definition);
  NotificationDefinition_DisposePtr(&definition);
  if (saved == 0)
  {
    json_t* again = FuzzReadSaved(g_NotificationDefinition_Folder, id.c_str());
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(NotificationDefinition_InitializePtr(again, &definition) == 0);
    FUZZ_CHECK(id == definition->id.text);
    json_decref(again);
    NotificationDefinition_DisposePtr(&definition);
  }
  FuzzReapTasks();
  return 0;
}
