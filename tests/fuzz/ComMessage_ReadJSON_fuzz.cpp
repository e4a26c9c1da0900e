// Message bodies come from peers: reading the JSON body form out of any bytes must end in a result
// code with the cursor where it was, never read past the body, and never allocate more than the
// announced size allows. Whatever reads successfully must write back and read again as the same value.
#include "Libs/Communication/ComMessage.h"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Parse failures echo the bad text to standard output; that would drown the run.
  if (freopen("/dev/null", "w", stdout) == nullptr)
    return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 262144)
    return 0;
  ComMessage message;
  if (ComMessage_Initialize(&message, ComMessage_Type_Request, size > 0 ? (int32_t)size : 0) != 0)
    return 0;
  message.content = ComMessage_Content_JSON;
  // An exact-size body: any read past the written data is caught by the sanitizer.
  if (size > 0 && Buffer_AddBuffer(&message.body, data, (uint32_t)size) != 0)
    abort();

  for (int guard = 0; guard < 1000; guard++)
  {
    uint32_t before = message.body.unread;
    // The length of the text as it arrived, plain or announced.
    const uint8_t* at = Buffer_GetReadPtr(&message.body);
    size_t arrived = 0;
    if (before > 0 && at[0] != 0)
      arrived = strnlen((const char*)at, before);
    else if (before >= 5)
      arrived = ((size_t)at[1] << 24) | ((size_t)at[2] << 16) | ((size_t)at[3] << 8) | at[4];
    json_t* value = nullptr;
    int32_t rc = ComMessage_ReadJSON_ex(&message, &value);
    if (rc != 0)
    {
      if (value != nullptr || message.body.unread != before)
        abort();
      break;
    }
    if (value == nullptr || message.body.unread >= before)
      abort();

    ComMessage again;
    if (ComMessage_Initialize(&again, ComMessage_Type_Response, -1) != 0)
      abort();
    int32_t written = ComMessage_SetJSON(&again, value);
    if (written != 0)
    {
      // Compact writing may lengthen a text ("1e5" becomes "100000.0") past what is sent at all.
      char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
      bool tooLong = written == -2 && text != nullptr && strlen(text) > ComMessage_JSONMaxLength;
      free(text);
      if (!tooLong)
        abort();
      ComMessage_Dispose(&again);
      json_decref(value);
      continue;
    }
    json_t* back = nullptr;
    int32_t reread = ComMessage_ReadJSON_ex(&again, &back);
    if (reread == -15)
    {
      // The same values in a longer text may cross the parse budget that the original kept to.
      char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
      bool longer = text != nullptr && strlen(text) > arrived;
      free(text);
      if (!longer)
        abort();
      ComMessage_Dispose(&again);
      json_decref(value);
      continue;
    }
    if (reread != 0 || back == nullptr || !json_equal(back, value) || again.body.unread != 0)
      abort();
    json_decref(back);
    ComMessage_Dispose(&again);
    json_decref(value);
  }
  ComMessage_Dispose(&message);
  return 0;
}
