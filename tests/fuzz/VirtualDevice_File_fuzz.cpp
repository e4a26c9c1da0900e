// Device files ("virtual/<uuid>.<model>") are read back at every start and may be cut by a power
// failure or written by an older version: any bytes build a device (its points, values, bindings and
// connections) or are refused with a code, and the device saves and goes away without a crash.
// The test model builds one point per entry of the data's "points", as the models loaded at start do.
#include "FuzzSupport.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "tests/Libs/VirtualDevice/TestModel.h"

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

static const char s_Id[] = "aaaaaaaa-0000-4000-8000-000000000001";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static VirtualModel* s_Model = nullptr;
  if (s_Model == nullptr)
  {
    FuzzEnterTempDir("device-fuzz");
    s_Model = FuzzModel("FUZZ", TestModel_Create, &TestModel_Instance());
  }
  if (size > 1 << 16)
    return 0;
  std::error_code ignored;
  std::filesystem::remove_all("virtual", ignored);
  std::string path = std::string("virtual/") + s_Id + "." + s_Model->name;
  FuzzWriteFile(path, data, size);
  FuzzSetClocks(1700000000000ull, 100000);

  // As the manager loads a file at start: the file is the device's document, and the device then
  // merges its own file (the same one) into it.
  json_error_t error;
  json_t* file = json_load_file(path.c_str(), 0, &error);
  if (json_is_object(file) && json_object_get(file, "data") != nullptr)
  {
    json_object_set_new(file, "id", json_string(s_Id));
    VirtualDevice device;
    if (VirtualDevice_Initialize(&device, s_Model, file) == 0)
    {
      for (LinkedListNode* node = device.points.first; node != nullptr; node = node->next)
      {
        VirtualPoint* point = (VirtualPoint*)node->value;
        ComValue value;
        ComValue_Clear(&value);
        VirtualPoint_GetValue(point, &value);
        VirtualPoint_SetValue(point, &value);
      }
      json_decref(VirtualDevice_GetData(&device));
      // What this side wrote is a device file it can load again.
      if (VirtualDevice_SaveFile(&device, VirtualDevice_NeedSaveReason_DataChanged) == 0)
      {
        json_t* saved = json_load_file(path.c_str(), 0, &error);
        FUZZ_CHECK(json_is_object(saved) && json_object_get(saved, "data") != nullptr);
        json_decref(saved);
      }
    }
    VirtualDevice_Dispose(&device);
  }
  json_decref(file);
  return 0;
}
