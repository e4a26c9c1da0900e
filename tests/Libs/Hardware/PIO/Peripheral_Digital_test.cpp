#include "Libs/Hardware/PIO/Peripheral_Digital.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

struct Step
{
  uint8_t input;
  uint64_t now;
  uint8_t want;
};

struct Timing
{
  uint8_t inverted;
  uint64_t minOn, maxOn, minOff, maxOff;
};

template <typename Object> Object Make(const Timing& timing)
{
  Object object;
  memset(&object, 0, sizeof object);
  object.inverted = timing.inverted;
  object.minOnTime = timing.minOn;
  object.maxOnTime = timing.maxOn;
  object.minOffTime = timing.minOff;
  object.maxOffTime = timing.maxOff;
  return object;
}

void RunInput(const char* name, const Timing& timing, const std::vector<Step>& steps)
{
  Peripheral_DigitalInput object = Make<Peripheral_DigitalInput>(timing);
  for (size_t i = 0; i < steps.size(); i++)
    EXPECT_EQ(Peripheral_DigitalInput_Apply(&object, steps[i].input, steps[i].now), steps[i].want)
      << name << ": step " << i << " (input " << (int)steps[i].input << " at " << steps[i].now << ")";
}

void RunOutput(const char* name, const Timing& timing, const std::vector<Step>& steps)
{
  Peripheral_DigitalOutput object = Make<Peripheral_DigitalOutput>(timing);
  for (size_t i = 0; i < steps.size(); i++)
    EXPECT_EQ(Peripheral_DigitalOutput_Apply(&object, steps[i].input, steps[i].now), steps[i].want)
      << name << ": step " << i << " (input " << (int)steps[i].input << " at " << steps[i].now << ")";
}

TEST(DigitalInputApply, FollowsTheTimingRules)
{
  RunInput("no times, no inversion", {0, 0, 0, 0, 0},
           {{0, 100, 0}, {1, 101, 1}, {0, 102, 0}, {1, 102, 1}, {1, 103, 1}, {0, 5000, 0}});
  RunInput("inverted", {1, 0, 0, 0, 0}, {{1, 100, 0}, {0, 101, 1}, {1, 102, 0}});
  RunInput("only bit 0 of inverted counts", {2, 0, 0, 0, 0}, {{1, 100, 1}, {0, 101, 0}});
  // A 1 ms pulse is stretched to minOnTime, measured from the switch-on.
  RunInput("minOnTime stretches a short pulse", {0, 1000, 0, 0, 0},
           {{0, 0, 0}, {1, 10, 1}, {0, 11, 1}, {0, 500, 1}, {0, 1009, 1}, {0, 1010, 0}, {0, 3000, 0}});
  RunInput("minOffTime stretches a short gap", {0, 0, 0, 300, 0},
           {{1, 0, 1}, {0, 50, 0}, {1, 51, 0}, {1, 349, 0}, {1, 350, 1}});
  // Held on: off after maxOnTime, on again once minOffTime has passed, and so on.
  RunInput("maxOnTime makes a pulse train", {0, 0, 500, 200, 0},
           {{1, 0, 1}, {1, 499, 1}, {1, 500, 0}, {1, 650, 0}, {1, 700, 1}, {1, 1199, 1}, {1, 1250, 0}, {1, 1450, 1}});
  RunInput("maxOffTime switches a held-off input on", {0, 100, 0, 0, 1000},
           {{0, 0, 0}, {0, 999, 0}, {0, 1000, 1}, {0, 1050, 1}, {0, 1100, 0}, {0, 2099, 0}, {0, 2100, 1}});
  // Off only takes the exact value 1 as on; on holds for any non-zero value.
  RunInput("off state wants exactly 1", {0, 0, 0, 0, 0}, {{0, 0, 0}, {2, 1, 0}, {1, 2, 1}, {2, 3, 1}, {0, 4, 0}});
}

TEST(DigitalInputApply, WithoutAnObjectTheInputPassesUntouched)
{
  EXPECT_EQ(Peripheral_DigitalInput_Apply(nullptr, 1, 0), 1);
  EXPECT_EQ(Peripheral_DigitalInput_Apply(nullptr, 0, 0), 0);
  EXPECT_EQ(Peripheral_DigitalOutput_Apply(nullptr, 1, 0), 1);
  EXPECT_EQ(Peripheral_DigitalOutput_Apply(nullptr, 0, 0), 0);
}

TEST(DigitalInputApply, FirstCallAdoptsTheInputWithoutTiming)
{
  // Even with a minimum on time, the first value is taken at once, and its time counts from then.
  RunInput("first off", {0, 1000, 0, 1000, 0}, {{0, 5000, 0}, {1, 5001, 0}, {1, 6000, 1}});
  RunInput("first on", {0, 1000, 0, 1000, 0}, {{1, 5000, 1}, {0, 5001, 1}, {0, 6000, 0}});
}

TEST(DigitalOutputApply, InvertsTheResultNotTheInput)
{
  RunOutput("first call is inverted", {1, 0, 0, 0, 0}, {{1, 0, 0}, {0, 1, 1}, {1, 2, 0}});
  // The timing runs on the uninverted input: a short on pulse is stretched, then shown inverted.
  RunOutput("stretched then inverted", {1, 1000, 0, 0, 0},
            {{0, 0, 1}, {1, 10, 0}, {0, 11, 0}, {0, 1009, 0}, {0, 1010, 1}});
  RunOutput("not inverted", {0, 0, 500, 200, 0}, {{1, 0, 1}, {1, 500, 0}, {1, 700, 1}});
}

TEST(DigitalObjects, StartZeroedAndBelongToTheirPeripheral)
{
  Peripheral* owner = reinterpret_cast<Peripheral*>(0x2000);
  Peripheral_DigitalInput* input = nullptr;
  ASSERT_EQ(Peripheral_DigitalInput_InitializePtr(owner, &input), 0);
  EXPECT_EQ(input->peripheral, owner);
  EXPECT_EQ(input->hasState, 0);
  EXPECT_EQ(input->maxOnTime, 0u);
  EXPECT_EQ(Peripheral_DigitalInput_Work(input, 1), 0);
  Peripheral_DigitalInput_DisposePtr(&input);
  EXPECT_EQ(input, nullptr);

  Peripheral_DigitalOutput* output = nullptr;
  ASSERT_EQ(Peripheral_DigitalOutput_InitializePtr(owner, &output), 0);
  EXPECT_EQ(output->peripheral, owner);
  EXPECT_EQ(Peripheral_DigitalOutput_Work(output, 1), 0);
  Peripheral_DigitalOutput_DisposePtr(&output);
  EXPECT_EQ(output, nullptr);
}

} // namespace
