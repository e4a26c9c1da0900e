#include "Libs/EventHooks.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct Probe
{
  char name;
  int32_t result;
  EventHook* hook;
  EventHook* victim; // unhooked by this probe's callback when set
};

int32_t Record(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument)
{
  Probe* probe = (Probe*)hook->user;
  std::string* log = (std::string*)argument;
  *log += probe->name;
  *log += std::to_string(eventId);
  if (probe->victim != nullptr)
  {
    EXPECT_EQ(EventHooks_Unhook(hooks, probe->victim), 0);
    if (probe->victim == probe->hook)
      probe->hook = nullptr;
    probe->victim = nullptr;
  }
  return probe->result;
}

class EventHooksTest : public ::testing::Test
{
protected:
  void SetUp() override { EventHooks_Initialize(&m_Hooks, this); }
  void TearDown() override { EventHooks_Dispose(&m_Hooks); }
  EventHook* Hook(Probe& probe, int32_t eventId)
  {
    probe.hook = eventId == EVENTHOOKS_ALL_EVENTS ? EventHooks_Hook(&m_Hooks, &probe, Record)
                                                  : EventHooks_HookEvent(&m_Hooks, eventId, &probe, Record);
    EXPECT_NE(probe.hook, nullptr);
    return probe.hook;
  }
  EventHooks m_Hooks;
};

} // namespace

TEST_F(EventHooksTest, CallsMatchingHooksInOrderAndReturnsTheLargestNonNegativeResult)
{
  std::string log;
  EXPECT_EQ(m_Hooks.owner, this);
  EXPECT_EQ(EventHooks_NewEvent(&m_Hooks, 3, &log), 0);

  Probe a{'a', -5, nullptr, nullptr};
  Probe b{'b', 2, nullptr, nullptr};
  Probe c{'c', 7, nullptr, nullptr};
  Hook(a, EVENTHOOKS_ALL_EVENTS);
  Hook(b, 3);
  Hook(c, 4);
  EXPECT_EQ(EventHooks_NewEvent(&m_Hooks, 3, &log), 2);
  EXPECT_EQ(log, "a3b3");
  log.clear();
  EXPECT_EQ(EventHooks_NewEvent(&m_Hooks, 4, &log), 7);
  EXPECT_EQ(log, "a4c4");
  log.clear();
  EXPECT_EQ(EventHooks_NewEvent(&m_Hooks, 9, &log), 0); // only a, and it answers negative
  EXPECT_EQ(log, "a9");

  EXPECT_EQ(EventHooks_Unhook(&m_Hooks, b.hook), 0);
  EXPECT_EQ(m_Hooks.list.count, 2);
  log.clear();
  EXPECT_EQ(EventHooks_NewEvent(&m_Hooks, 3, &log), 0);
  EXPECT_EQ(log, "a3");
}

TEST_F(EventHooksTest, AHookThatUnhooksItselfDoesNotStopTheWalk)
{
  Probe a{'a', 1, nullptr, nullptr};
  Probe b{'b', 1, nullptr, nullptr};
  Probe c{'c', 3, nullptr, nullptr};
  Hook(a, EVENTHOOKS_ALL_EVENTS);
  Hook(b, EVENTHOOKS_ALL_EVENTS);
  Hook(c, EVENTHOOKS_ALL_EVENTS);
  b.victim = b.hook;
  std::string log;
  EXPECT_EQ(EventHooks_NewEvent(&m_Hooks, 1, &log), 3);
  EXPECT_EQ(log, "a1b1c1");
  EXPECT_EQ(m_Hooks.list.count, 2);
  log.clear();
  EXPECT_EQ(EventHooks_NewEvent(&m_Hooks, 2, &log), 3);
  EXPECT_EQ(log, "a2c2");
}

TEST_F(EventHooksTest, AHookMayUnhookTheNextHookOrTheLastOneDuringTheWalk)
{
  Probe a{'a', 0, nullptr, nullptr};
  Probe b{'b', 0, nullptr, nullptr};
  Probe c{'c', 0, nullptr, nullptr};
  Hook(a, EVENTHOOKS_ALL_EVENTS);
  Hook(b, EVENTHOOKS_ALL_EVENTS);
  Hook(c, EVENTHOOKS_ALL_EVENTS);
  a.victim = b.hook; // the node the walk would step onto next
  std::string log;
  EventHooks_NewEvent(&m_Hooks, 1, &log);
  EXPECT_EQ(log, "a1c1");
  EXPECT_EQ(m_Hooks.list.count, 2);
  c.victim = c.hook;
  log.clear();
  EventHooks_NewEvent(&m_Hooks, 2, &log);
  EXPECT_EQ(log, "a2c2");
  EXPECT_EQ(m_Hooks.list.count, 1);
  EXPECT_EQ(EventHooks_Unhook(&m_Hooks, a.hook), 0);
  EXPECT_EQ(m_Hooks.list.count, 0);
}

namespace
{
struct Nested
{
  EventHooks* hooks;
  int depth;
  EventHook* toUnhook;
};

int32_t Reraise(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument)
{
  Nested* nested = (Nested*)hook->user;
  if (nested->depth++ == 0)
  {
    EventHooks_NewEvent(hooks, eventId + 1, argument);
    EventHooks_Unhook(hooks, nested->toUnhook);
  }
  return 0;
}

int32_t Count(EventHooks* hooks, int32_t eventId, EventHook* hook, void* argument)
{
  (*(int*)argument)++;
  return 0;
}
} // namespace

TEST_F(EventHooksTest, UnhookInsideANestedRaiseWaitsForTheOuterWalk)
{
  Nested nested{&m_Hooks, 0, nullptr};
  ASSERT_NE(EventHooks_Hook(&m_Hooks, &nested, Reraise), nullptr);
  nested.toUnhook = EventHooks_Hook(&m_Hooks, nullptr, Count);
  ASSERT_NE(nested.toUnhook, nullptr);
  int calls = 0;
  EventHooks_NewEvent(&m_Hooks, 1, &calls);
  EXPECT_EQ(calls, 1); // from the nested raise; unhooked before the outer walk reached it
  EXPECT_EQ(m_Hooks.list.count, 1);
}

TEST_F(EventHooksTest, UnhookOfAStrangerIsHarmless)
{
  EventHooks other;
  EventHooks_Initialize(&other, nullptr);
  EventHook* foreign = EventHooks_Hook(&other, nullptr, Count);
  EXPECT_EQ(EventHooks_Unhook(&m_Hooks, foreign), 1);
  EXPECT_EQ(EventHooks_Unhook(&m_Hooks, nullptr), 1);
  EventHooks_Dispose(&other);
  EXPECT_EQ(other.list.count, 0);
}
