// A small point model for tests and for trying the controller end to end: the model "TEST"
// ("Test model") builds one point per entry of its data's "points" array (each entry is point JSON:
// name, direction, type, value, unit, pulse, default, logInterval) and runs a task "TestModel" that
// owns them the way a module does: it reads the input points of its devices and makes every output
// point follow the device's first input point, so a value written to that input comes out of the
// outputs and travels along their connections. A data object with "fail": true makes create fail
// (the roll-back path of a commit). Header-only, so that a test or a test build of the program can
// register it with one call.
#pragma once

#include "Libs/StateMachineWorker.h"
#include "Libs/VirtualDevice/VirtualManager.h"

#include <jansson.h>

#include <cstring>

struct TestModel
{
  VirtualModel* model = nullptr;
  StateMachineTask* task = nullptr;
  int creates = 0;
  int destroys = 0;
  int resets = 0;
  int destroyResult = 0;
};

inline TestModel& TestModel_Instance()
{
  static TestModel instance;
  return instance;
}

inline int32_t TestModel_Create(VirtualModel*, void* user, json_t* data, VirtualDevice* device)
{
  TestModel* self = (TestModel*)user;
  self->creates++;
  if (json_is_true(json_object_get(data, "fail")))
    return -7;
  size_t index;
  json_t* entry;
  json_array_foreach(json_object_get(data, "points"), index, entry)
  {
    if (VirtualDevice_CreatePoint(device, json_deep_copy(entry), nullptr) != 0)
      return -1;
  }
  return 0;
}

inline int32_t TestModel_Destroy(void* user, const char*)
{
  TestModel* self = (TestModel*)user;
  self->destroys++;
  return self->destroyResult;
}

inline int32_t TestModel_Reset(void* user, const char*)
{
  ((TestModel*)user)->resets++;
  return 0;
}

inline json_t* TestModel_Get(void*)
{
  return json_pack("{s:s}", "about", "test model");
}

inline void TestModel_Work(StateMachineTask* task, uint64_t)
{
  TestModel* self = (TestModel*)task->context;
  if (g_VirtualManager == nullptr || self->model == nullptr)
    return;
  for (LinkedListNode* node = g_VirtualManager->devices.first; node != nullptr; node = node->next)
  {
    VirtualDevice* device = (VirtualDevice*)node->value;
    if (device->model != self->model)
      continue;
    VirtualPoint* first = nullptr;
    for (LinkedListNode* p = device->points.first; p != nullptr; p = p->next)
    {
      VirtualPoint* point = (VirtualPoint*)p->value;
      if (point->direction == 0)
      {
        VirtualPoint_GetValue(point, nullptr);
        if (first == nullptr)
          first = point;
      }
    }
    for (LinkedListNode* p = device->points.first; p != nullptr && first != nullptr; p = p->next)
    {
      VirtualPoint* point = (VirtualPoint*)p->value;
      if (point->direction == 1)
        VirtualPoint_SetValue(point, &first->value);
    }
  }
}

// Registers "TEST" with the manager (which must exist) and starts its task; the model, or null.
inline VirtualModel* TestModel_Register(void)
{
  TestModel& self = TestModel_Instance();
  self = TestModel{};
  self.model = VirtualManager_RegisterModel(&self, "device", "TEST", "Test model");
  if (self.model == nullptr)
    return nullptr;
  self.model->callbacks.create = TestModel_Create;
  self.model->callbacks.destroy = TestModel_Destroy;
  self.model->callbacks.reset = TestModel_Reset;
  self.model->callbacks.get = TestModel_Get;
  self.task = StateMachineWorker_CreateTask(&self, TestModel_Work, "TestModel", nullptr);
  return self.model;
}

inline void TestModel_Unregister(void)
{
  TestModel& self = TestModel_Instance();
  if (self.task != nullptr)
    StateMachineWorker_DeleteTask(self.task);
  if (self.model != nullptr)
    VirtualManager_UnregisterModel(self.model);
  self.task = nullptr;
  self.model = nullptr;
}
