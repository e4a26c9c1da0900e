#include "Libs/Hardware/PIO/Peripheral_Analog.h"

#include "Libs/Hardware/SensorCurve.h"

#include "Libs/FilesLogCapture.h"
#include "TempDir.h"

#include <jansson.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{

class AnalogConversionTest : public TempDirTest
{
protected:
  void SetUp() override
  {
    TempDirTest::SetUp();
    FilesLogCapture_Install();
  }
  void TearDown() override
  {
    SensorCurve_Dispose();
    FilesLogCapture_Uninstall();
    TempDirTest::TearDown();
  }
  static Peripheral_AnalogInput Input(const char* sensor, float inMin, float inMax, float outMin, float outMax)
  {
    Peripheral_AnalogInput object;
    Peripheral_AnalogInput_Initialize(&object, nullptr);
    strncpy(object.sensor, sensor, sizeof object.sensor - 1);
    object.inMin = inMin;
    object.inMax = inMax;
    object.outMin = outMin;
    object.outMax = outMax;
    return object;
  }
  static Peripheral_AnalogOutput Output(uint8_t conversion, float inMin, float inMax, float outMin, float outMax)
  {
    Peripheral_AnalogOutput object;
    Peripheral_AnalogOutput_Initialize(&object, nullptr);
    object.conversion = conversion;
    object.inMin = inMin;
    object.inMax = inMax;
    object.outMin = outMin;
    object.outMax = outMax;
    return object;
  }
};

TEST_F(AnalogConversionTest, InputConversionsFollowTheSensorSetting)
{
  struct
  {
    const char* sensor;
    float inMin, inMax, outMin, outMax;
    double raw;
    float want;
  } cases[] = {
    {"", 0, 10, 0, 100, 5.0, 5.0f},           // empty: no conversion
    {"None", 0, 10, 0, 100, 7.25, 7.25f},     // "None": no conversion, limits ignored
    {"Linear", 0, 10, 0, 100, 5.0, 50.0f},
    {"Linear", 0, 10, 0, 100, 0.0, 0.0f},
    {"Linear", 0, 10, 0, 100, 10.0, 100.0f},
    {"Linear", 0, 10, 0, 100, 20.0, 200.0f},  // no clamping: extrapolates above
    {"Linear", 0, 10, 0, 100, -1.0, -10.0f},  // and below
    {"Linear", 4, 20, -50, 150, 12.0, 50.0f}, // a 4-20 mA transmitter
    {"Linear", 10, 0, 0, 100, 2.5, 75.0f},    // a falling line
    {"Linear", 3, 3, 42, 100, 3.0, 42.0f},    // empty range: outMin for any input
    {"Linear", 3, 3, 42, 100, -1e6, 42.0f},
    {"NotInstalled", 0, 10, 0, 100, 123.5, 123.5f}, // unknown curve: the raw value
    {"../escape", 0, 10, 0, 100, 9.0, 9.0f},        // a name no curve file can have
  };
  for (const auto& c : cases)
  {
    Peripheral_AnalogInput object = Input(c.sensor, c.inMin, c.inMax, c.outMin, c.outMax);
    EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&object, c.raw), c.want) << c.sensor << " " << c.raw;
  }
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(nullptr, 3.5), 3.5f);
}

TEST_F(AnalogConversionTest, InputArithmeticIsSinglePrecision)
{
  // The raw value is cut to f32 before anything else, so a double's extra digits never show.
  EXPECT_EQ(Peripheral_AnalogInput_Convert(nullptr, 0.1), 0.1f);
  Peripheral_AnalogInput object = Input("Linear", 0, 3, 0, 1);
  float x = (float)1.0000000001;
  float want = 0.0f + ((1.0f - 0.0f) * (x - 0.0f)) / 3.0f;
  EXPECT_EQ(Peripheral_AnalogInput_Convert(&object, 1.0000000001), want);
}

TEST_F(AnalogConversionTest, InputLooksUpAnInstalledCurve)
{
  json_error_t error;
  json_t* curve = json_loads(R"({"start": 0, "step": 10, "values": [100, 200, 300]})", 0, &error);
  ASSERT_NE(curve, nullptr);
  ASSERT_EQ(SensorCurve_Install("PT1000", curve), 0);
  json_decref(curve);

  Peripheral_AnalogInput object = Input("PT1000", 0, 10, 0, 100);
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&object, 150.0), 5.0f);
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&object, 50.0), 0.0f);   // clamped at the first point
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&object, 900.0), 20.0f); // and at the last
}

TEST_F(AnalogConversionTest, InputSensorFieldWithoutTerminatorIsReadWithinItsRoom)
{
  // A logic block may fill every byte of the field; the name then is its first 24 characters.
  json_error_t error;
  json_t* curve = json_loads(R"({"start": 0, "step": 1, "values": [0, 10]})", 0, &error);
  ASSERT_EQ(SensorCurve_Install("ABCDEFGHIJKLMNOPQRSTUVWX", curve), 0);
  json_decref(curve);
  Peripheral_AnalogInput object = Input("", 0, 10, 0, 100);
  memset(object.sensor, 'X', sizeof object.sensor);
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&object, 4.0), 4.0f);
  memcpy(object.sensor, "ABCDEFGHIJKLMNOPQRSTUVWXY", sizeof object.sensor);
  EXPECT_FLOAT_EQ(Peripheral_AnalogInput_Convert(&object, 5.0), 0.5f);
}

TEST_F(AnalogConversionTest, OutputClampsIntoTheInputRangeAndScales)
{
  struct
  {
    uint8_t conversion;
    float inMin, inMax, outMin, outMax;
    double value;
    float want;
  } cases[] = {
    {0, 0, 100, 0, 10, 50.0, 50.0f},   // none: the value itself
    {7, 0, 100, 0, 10, 150.0, 150.0f}, // any conversion but 1 is none
    {1, 0, 100, 0, 10, 50.0, 5.0f},
    {1, 0, 100, 0, 10, 0.0, 0.0f},
    {1, 0, 100, 0, 10, 100.0, 10.0f},
    {1, 0, 100, 0, 10, 150.0, 10.0f}, // clamped to inMax
    {1, 0, 100, 0, 10, -5.0, 0.0f},   // clamped to inMin
    {1, 100, 0, 0, 10, 100.0, 0.0f},  // reversed range: 100 gives outMin
    {1, 100, 0, 0, 10, 0.0, 10.0f},   // and 0 gives outMax
    {1, 100, 0, 0, 10, 25.0, 7.5f},
    {1, 100, 0, 0, 10, 250.0, 0.0f},  // clamped into [0, 100] first
    {1, 100, 0, 0, 10, -3.0, 10.0f},
    {1, 5, 5, 2, 10, 5.0, 2.0f},      // empty range: outMin
    {1, 5, 5, 2, 10, 99.0, 2.0f},
  };
  for (const auto& c : cases)
  {
    Peripheral_AnalogOutput object = Output(c.conversion, c.inMin, c.inMax, c.outMin, c.outMax);
    EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(&object, c.value), c.want)
      << (int)c.conversion << " [" << c.inMin << ", " << c.inMax << "] " << c.value;
  }
  EXPECT_FLOAT_EQ(Peripheral_AnalogOutput_Convert(nullptr, 12.5), 12.5f);
}

TEST_F(AnalogConversionTest, ObjectsStartZeroedAndBelongToTheirPeripheral)
{
  Peripheral* owner = reinterpret_cast<Peripheral*>(0x1000);
  Peripheral_AnalogInput* input = nullptr;
  ASSERT_EQ(Peripheral_AnalogInput_InitializePtr(owner, &input), 0);
  EXPECT_EQ(input->peripheral, owner);
  EXPECT_STREQ(input->sensor, "");
  EXPECT_EQ(input->inMax, 0.0f);
  EXPECT_EQ(input->filterAggression, 0u);
  EXPECT_EQ(Peripheral_AnalogInput_Work(input, 5), 0);
  Peripheral_AnalogInput_DisposePtr(&input);
  EXPECT_EQ(input, nullptr);
  Peripheral_AnalogInput_DisposePtr(&input); // nothing left to free

  Peripheral_AnalogOutput* output = nullptr;
  ASSERT_EQ(Peripheral_AnalogOutput_InitializePtr(owner, &output), 0);
  EXPECT_EQ(output->peripheral, owner);
  EXPECT_EQ(output->conversion, 0);
  EXPECT_EQ(Peripheral_AnalogOutput_Work(output, 5), 0);
  Peripheral_AnalogOutput_DisposePtr(&output);
  EXPECT_EQ(output, nullptr);
}

} // namespace
