// A Shelly device as its device file brings it back at start (mac, generation, credentials, the
// identity that selects its descriptor) and the status replies its state points are polled from: any
// device data builds a device or is refused, and any reply sets each state point to a value of the
// point's type or leaves it as it was; a control point's set path fills from any such value. The
// device file is written into a temporary folder; no request goes out.
// Input: the device data, a line "--", then a status reply.
#include "FuzzSupport.h"
#include "Libs/ComValue.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

static const char s_Id[] = "cccccccc-0000-4000-8000-000000000003";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static VirtualModel* s_Model = nullptr;
  if (s_Model == nullptr)
  {
    FuzzEnterTempDir("shelly-fuzz");
    ShellyDescriptor_Load();
    s_Model = FuzzModel("SHELLY", Shelly_Create, nullptr);
  }
  if (size > 1 << 16)
    return 0;
  FuzzSetClocks(1700000000000ull, 100000);
  std::string input((const char*)data, size);
  size_t cut = input.find("\n--\n");
  std::string deviceData = input.substr(0, cut);
  std::string reply = cut == std::string::npos ? std::string() : input.substr(cut + 4);

  json_error_t error;
  json_t* parsed = json_loadb(deviceData.data(), deviceData.size(), JSON_DECODE_ANY, &error);
  if (parsed == nullptr)
    return 0;
  std::error_code ignored;
  std::filesystem::remove_all("virtual", ignored);
  std::filesystem::create_directories("virtual", ignored);
  json_t* document = json_pack("{s:s, s:s, s:s, s:o}", "id", s_Id, "model", "SHELLY", "name", "relay", "data", parsed);
  VirtualDevice device;
  if (VirtualDevice_Initialize(&device, s_Model, document) == 0)
  {
    ShellyDevice* record = ShellyDevice_Get(&device);
    json_t* status = json_loadb(reply.data(), reply.size(), JSON_DECODE_ANY, &error);
    for (int32_t i = 0; record != nullptr && i < record->legCount; i++)
    {
      ShellyLeg* leg = &record->legs[i];
      ComValue value;
      ComValue_Clear(&value);
      if (leg->path != nullptr && ShellyDescriptor_ExtractValue(status, leg->path, leg->type, &value) == 0)
      {
        if (leg->point != nullptr)
          VirtualPoint_SetValue(leg->point, &value);
        for (int32_t j = 0; j < record->legCount; j++)
        {
          char url[256];
          if (record->legs[j].set != nullptr)
            ShellyDescriptor_FormatURL(url, sizeof url, record->legs[j].set, &value);
        }
      }
    }
    json_decref(status);
    json_decref(VirtualDevice_GetData(&device));
  }
  Shelly_DestroyAll();
  VirtualDevice_Dispose(&device);
  json_decref(document);
  return 0;
}
