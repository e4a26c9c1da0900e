// The point, page and hardware block families registered for a test and put back afterwards, plus
// the small helpers their tests share: a ".logic" document from block elements, loading it, plain
// source blocks set between passes and outputs read by block id and name, a point of a LOGIC device
// by name, and values in and out of points.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/Logics/Blocks/Global/HardwareBlocks.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Blocks/Other/InlinePage.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/wString.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <initializer_list>
#include <string>
#include <vector>

class BlockFamilies
{
public:
  void Register()
  {
    for (uint32_t type : {0u, 2u, 3u, 4u, 5u, 6u, 7u, 101u, 102u, 103u, 104u, 105u, 106u})
      m_Saved.push_back({type, LogicBlockType_Find(type)->initialize});
    ASSERT_EQ(Logics_PointBlocks_Register(), 0);
    ASSERT_EQ(Logics_HardwareBlocks_Register(), 0);
    ASSERT_EQ(Logics_InlinePage_Register(), 0);
  }
  // Registers one more family for the test, remembering what its types had; Restore puts it back.
  void Add(std::initializer_list<uint32_t> types, int32_t (*registerFamily)())
  {
    for (uint32_t type : types)
      m_Saved.push_back({type, LogicBlockType_Find(type)->initialize});
    ASSERT_EQ(registerFamily(), 0);
  }
  void Restore()
  {
    for (const auto& [type, initialize] : m_Saved)
    {
      if (initialize != nullptr)
        LogicBlockType_Register(type, LogicBlockType_Find(type)->name, initialize);
      else
        LogicBlockType_Unregister(type);
    }
    m_Saved.clear();
  }

private:
  std::vector<std::pair<uint32_t, LogicBlock_InitializeFn>> m_Saved;
};

// A version-3 document of that id whose "block" array holds the elements (JSON texts).
inline std::string LogicDocument(const char* id, const std::vector<std::string>& blocks, const char* name = "app")
{
  std::string text = std::string(R"({"version":3,"id":")") + id + R"(","name":")" + name + R"(","block":[)";
  for (size_t i = 0; i < blocks.size(); i++)
    text += (i > 0 ? "," : "") + blocks[i];
  return text + "]}";
}

// A block uuid made from the block id, so documents stay readable.
inline std::string BlockUUID(uint32_t id)
{
  char text[40];
  snprintf(text, sizeof text, "b10c0000-0000-4000-8000-%012u", id);
  return text;
}

// One block element; inputs: connection objects as JSON text, constants: a JSON object text.
inline std::string Block(uint32_t id, uint32_t type, const std::string& constants = "{}",
                         const std::vector<std::string>& inputs = {}, const std::string& extra = "")
{
  std::string text = "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" +
                     BlockUUID(id) + "\",\"constant\":" + constants + ",\"input\":[";
  for (size_t i = 0; i < inputs.size(); i++)
    text += (i > 0 ? "," : "") + inputs[i];
  return text + "]" + (extra.empty() ? "" : "," + extra) + "}";
}

// A connection: input name of the destination <- output of source block id, of a type text.
inline std::string Wire(const char* type, const char* input, uint32_t source, const char* output)
{
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + input + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(source) + "}";
}

// Plain input blocks (no point, no link): the tests set their value.
inline std::string BoolSource(uint32_t id)
{
  return Block(id, LOGICS_TYPE_BOOLEANINPUT, R"({"Scope":0})");
}
inline std::string DecSource(uint32_t id)
{
  return Block(id, LOGICS_TYPE_DECIMALINPUT, R"({"Scope":0})");
}

// The application of that document text into *app, asserting that it loads.
inline void LoadLogic(const std::string& text, Logic** app)
{
  json_error_t error;
  json_t* document = json_loads(text.c_str(), 0, &error);
  ASSERT_NE(document, nullptr) << error.text;
  int32_t rc = Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, app);
  json_decref(document);
  ASSERT_EQ(rc, 0);
}

inline void* BlockInstance(Logic* app, uint32_t id)
{
  LogicBlock* block = Logic_GetBlock(app, id);
  EXPECT_NE(block, nullptr) << id;
  return block != nullptr ? block->instance : nullptr;
}

// A raw byte, so a source may also hold a value other than 0 or 1.
inline void SetSourceBool(Logic* app, uint32_t id, uint8_t value)
{
  ((Logics_PointInput*)BlockInstance(app, id))->output.boolean = value;
}
inline void SetSourceDec(Logic* app, uint32_t id, double value)
{
  ((Logics_PointInput*)BlockInstance(app, id))->output.decimal = value;
}
inline void SetSourceText(Logic* app, uint32_t id, const char* text)
{
  ASSERT_EQ(wString_Set(&((Logics_PointInput*)BlockInstance(app, id))->output.text, text), 0);
}

// Where the block's output of that type and name lies; null (and a failure) when it has none.
inline void* BlockOutput(Logic* app, uint32_t id, const char* type, const char* name)
{
  void* value = nullptr;
  LogicBlock* block = Logic_GetBlock(app, id);
  EXPECT_NE(block, nullptr) << id;
  if (block != nullptr)
  {
    EXPECT_EQ(LogicBlock_GetOutput(block, type, name, &value), 1) << id << " " << type << " " << name;
  }
  return value;
}

inline VirtualPoint* PointOf(const char* deviceId, const char* name)
{
  VirtualPoint* point = nullptr;
  std::string address = std::string(deviceId) + "." + name;
  return VirtualManager_GetPoint(address.c_str(), &point) == 0 ? point : nullptr;
}

inline ComValue DoubleValue(double number)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetDouble(&value, number, 1);
  return value;
}

inline ComValue BoolValue(bool truth)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_BOOL;
  value.value.boolean = truth ? 1 : 0;
  return value;
}

inline ComValue TextValue(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetString(&value, text, 1);
  return value;
}
