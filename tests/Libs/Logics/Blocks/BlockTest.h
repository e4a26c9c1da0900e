// What the block family tests share: a fixture that registers one family besides the point, page
// and hardware blocks (and puts them all back), loads a ".logic" document through the real engine
// and works it on a scripted clock, plus the plain source blocks whose values the tests set between
// passes and the reading of outputs by block id and name.
#pragma once

#include "tests/Libs/Logics/Blocks/BlockFamilies.h"
#include "tests/Libs/Logics/LogicsTestBlocks.h"
#include "tests/support/FakeClock.h"

#include <cmath>
#include <string>
#include <vector>

// The engine tests' Constant (708): DEC "Output" from its constant "Value"; SetDec sets it.
constexpr uint32_t kBlockTestConstant = 708;

class BlockTest : public LogicsTest
{
protected:
  explicit BlockTest(uint64_t monotonicMS = 100'000, uint64_t wallMS = 1'700'000'000'000ull)
    : m_Clock{wallMS, monotonicMS}, m_Seconds{(double)monotonicMS / 1000.0}
  {
  }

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
    m_App = nullptr;
    m_Families.Restore();
    LogicsTest::TearDown();
  }

  // The application of those blocks in place of the last one.
  void LoadApp(const std::vector<std::string>& blocks, const char* id = "71e10000-0000-4000-8000-000000000001")
  {
    Logic_Dispose(m_App);
    m_App = nullptr;
    m_App = Load(LogicDocument(id, blocks));
    ASSERT_NE(m_App, nullptr);
  }
  // As LoadApp, for tests that pass through the worker: the worker visits one task a pass, so the
  // old application's is reaped first and the next pass is the new one's first.
  void Start(const std::vector<std::string>& blocks)
  {
    if (m_App != nullptr)
    {
      Logic_Dispose(m_App);
      m_App = nullptr;
      StateMachineWorker_Work();
    }
    ASSERT_NO_FATAL_FAILURE(LoadApp(blocks));
  }

  // One pass of the task worker at that monotonic second.
  void RunAt(double seconds)
  {
    m_Seconds = seconds;
    m_Clock.SetMonotonicMS((uint64_t)std::llround(seconds * 1000.0));
    StateMachineWorker_Work();
  }
  // One pass of the task worker a whole second after the last, so every pass ticks.
  void RunNext() { RunAt(m_Seconds + 1.0); }
  // One pass of the application's own task at that monotonic second, past the worker (which would
  // visit every disposed application's task first and print its statistics on long steps).
  void TaskAt(double seconds)
  {
    m_Clock.SetMonotonicMS((uint64_t)std::llround(seconds * 1000.0));
    Logic_TaskWork(m_App->task, m_Clock.MonotonicMS());
  }
  // One pass of the application's own task ms after the last; both clocks move.
  void TaskPass(uint64_t ms = 1000)
  {
    m_Clock.AdvanceMS(ms);
    Logic_TaskWork(m_App->task, m_Clock.MonotonicMS());
  }

  void* Source(uint32_t id) { return BlockInstance(m_App, id); }
  void SetBool(uint32_t id, uint8_t value) { SetSourceBool(m_App, id, value); }
  // A DecimalInput's value, or a Constant's output.
  void SetDec(uint32_t id, double value)
  {
    LogicBlock* block = Logic_GetBlock(m_App, id);
    if (block != nullptr && block->type == kBlockTestConstant)
      ((LogicsTestBlock*)block->instance)->output = value;
    else
      SetSourceDec(m_App, id, value);
  }
  void SetText(uint32_t id, const char* text) { SetSourceText(m_App, id, text); }

  void* Out(uint32_t id, const char* type, const char* name) { return BlockOutput(m_App, id, type, name); }
  double Dec(uint32_t id, const char* name = "Output")
  {
    void* value = Out(id, "DEC", name);
    return value != nullptr ? *(double*)value : std::nan("");
  }
  // The raw byte, -1 when there is no such output.
  int Bool(uint32_t id, const char* name)
  {
    void* value = Out(id, "BOOL", name);
    return value != nullptr ? *(uint8_t*)value : -1;
  }
  std::string Text(uint32_t id, const char* name)
  {
    const wString* value = (const wString*)Out(id, "STRING", name);
    return value != nullptr && value->text != nullptr ? value->text : "<null>";
  }

  FakeClock m_Clock;
  double m_Seconds; // the monotonic second of the last RunAt
  BlockFamilies m_Families;
  Logic* m_App = nullptr;
};
