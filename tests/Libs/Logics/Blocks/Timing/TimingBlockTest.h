// What the timing block tests share: a fixture that registers one timing family besides the point
// blocks, loads a ".logic" document through the real engine and works it on a scripted monotonic
// clock, plus plain BOOL and DEC source blocks whose values the tests set between passes.
#pragma once

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/Libs/Logics/LogicsTestBlocks.h"
#include "tests/support/FakeClock.h"

#include <cmath>
#include <string>
#include <vector>

// Plain input blocks (no point, no link): the tests set their value.
inline std::string BoolSource(uint32_t id)
{
  return Block(id, LOGICS_TYPE_BOOLEANINPUT, R"({"Scope":0})");
}
inline std::string DecSource(uint32_t id)
{
  return Block(id, LOGICS_TYPE_DECIMALINPUT, R"({"Scope":0})");
}

class TimingBlockTest : public LogicsTest
{
protected:
  // Registers the family under test through m_Families.Add, so TearDown puts its types back.
  virtual void RegisterFamily() = 0;
  void SetUp() override
  {
    LogicsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(m_Families.Register());
    ASSERT_NO_FATAL_FAILURE(RegisterFamily());
  }
  void TearDown() override
  {
    Logic_Dispose(m_App);
    m_Families.Restore();
    LogicsTest::TearDown();
  }

  void Start(const std::vector<std::string>& blocks)
  {
    if (m_App != nullptr)
    {
      // The worker visits one task a pass: reap the old application's so that the next pass is
      // the new one's first.
      Logic_Dispose(m_App);
      StateMachineWorker_Work();
    }
    m_App = Load(LogicDocument("71e10000-0000-4000-8000-000000000001", blocks));
    ASSERT_NE(m_App, nullptr);
  }
  // One pass of the application's task at that monotonic second.
  void RunAt(double seconds)
  {
    m_Clock.SetMonotonicMS((uint64_t)std::llround(seconds * 1000.0));
    StateMachineWorker_Work();
  }
  void SetBool(uint32_t id, bool value)
  {
    ((Logics_PointInput*)Logic_GetBlock(m_App, id)->instance)->output.boolean = value ? 1 : 0;
  }
  void SetDec(uint32_t id, double value)
  {
    ((Logics_PointInput*)Logic_GetBlock(m_App, id)->instance)->output.decimal = value;
  }
  bool Bool(uint32_t id, const char* name)
  {
    void* value = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, id), "BOOL", name, &value), 1) << name;
    return value != nullptr && *(uint8_t*)value != 0;
  }
  double Dec(uint32_t id, const char* name)
  {
    void* value = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(m_App, id), "DEC", name, &value), 1) << name;
    return value != nullptr ? *(double*)value : std::nan("");
  }

  FakeClock m_Clock{1'700'000'000'000ull, 100'000};
  BlockFamilies m_Families;
  Logic* m_App = nullptr;
};
