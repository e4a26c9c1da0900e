/*
 * Keeps a peripheral's settings in a small versioned file, in an object made for its type and,
 * where the hardware has role 1 and a device, in a virtual point. A record is a common header
 * followed by a form that depends on the type; tables indexed by type pick the functions that
 * create, read, write, free and convert the object. Initialize loads the file, or saves an empty
 * record when that fails, and then brings the point in line. The JSON converters change no object:
 * they encode settings into a buffer, in the form that the readers decode.
 */
#include "Libs/Hardware/Peripheral.h"

#include "Libs/Buffer.h"
#include "Libs/ComUnit.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/PIO/Peripheral_Analog.h"
#include "Libs/Hardware/PIO/Peripheral_Digital.h"
#include "Libs/Hardware/PIO/Peripheral_RGB.h"
#include "Libs/Hardware/PIO/Peripheral_RTC.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

#include <jansson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

static const char s_Tag[] = "Peripheral";

// The version numbers start each type's own form and are separate from the record version in the
// header. The analog readers still take older versions, while the digital, RGB and RTC readers
// take just the one named here.
enum
{
  _PERIPHERAL_PATH_SIZE = 32,
  _PERIPHERAL_DIGITAL_VERSION = 1,
  _PERIPHERAL_ANALOG_INPUT_VERSION = 4,
  _PERIPHERAL_ANALOG_OUTPUT_VERSION = 2,
  _PERIPHERAL_RGB_VERSION = 1,
  _PERIPHERAL_RTC_VERSION = 1,
};

// Indexed by type, so the order has to match the type constants and the other tables.
// Peripheral_Type_FromName scans it and Peripheral_Type_ToName indexes it.
const char* const Peripheral_Type_Names[PERIPHERAL_TYPE_COUNT] = {
  "None", "Data", "DigitalInput", "DigitalOutput", "DigitalInternal", "AnalogInput",
  "AnalogOutput", "AnalogInternal", "Serial", "RGB", "RTC",
};

const char* const Peripheral_Direction_Names[PERIPHERAL_DIRECTION_COUNT] = {"MWSW", "MRSW", "MWSR"};

// The kind of value that a peripheral of each type carries, by type index;
// Peripheral_SyncVirtualPoint hands it on as the point's type.
const uint8_t Peripheral_ComValueType[PERIPHERAL_TYPE_COUNT] = {
  ComValue_Type_NONE,  ComValue_Type_BUFFER, ComValue_Type_BOOL,   ComValue_Type_BOOL,
  ComValue_Type_BOOL,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT,
  ComValue_Type_BUFFER, ComValue_Type_BUFFER, ComValue_Type_UI64,
};

// Bytes that a type's own form may take after the header; Peripheral_Save sizes its buffer with
// them. Digital: version 1 + inverted 1 + four 8-byte times = 34. Analog output: three single
// bytes + four floats (16) + three 32-bit filter numbers (12) = 31. RTC: 1 + 2 = 3. The analog
// input has 31 fixed bytes too, which leaves 33 for its encoded sensor name. An entry has to be
// raised when its form grows.
const uint8_t Peripheral_Function_FileSize[PERIPHERAL_TYPE_COUNT] = {0, 0, 34, 34, 0, 64, 31, 0, 0, 1, 3};

// Sensor codes of the analog input's settings versions 2 and 3.
static const char* const s_SensorCodes[] = {"None", "Linear", "PT1000", "PT100", "NTC15k", "NI1000LG"};

// The error number indexes the file system's own texts; one outside the table gives the general
// text instead of a read past the end.
static const char* _Peripheral_ErrorText(int error)
{
  if (error < 0 || error >= HWFS_ERROR_COUNT)
    return HWFS_Error_String[HWFS_ERROR_GENERAL];
  return HWFS_Error_String[error];
}

// Copies at most maximum characters and then adds the NUL, so destination needs maximum + 1 bytes.
// The source needn't be terminated within that length, and a null source gives an empty text. With
// maximum 4, "Linear" becomes "Line".
static void _Peripheral_CopyCut(char* destination, const char* source, size_t maximum)
{
  size_t length = source != nullptr ? strnlen(source, maximum) : 0;
  if (length > 0)
    memcpy(destination, source, length);
  destination[length] = '\0';
}

// Index 7 gives "/PIO/7.pio". With 65535, the largest index Peripheral_Initialize can be given,
// the path has 14 characters and fits the 32 bytes that callers must provide.
static void _Peripheral_Path(const Peripheral* peripheral, char* path)
{
  snprintf(path, _PERIPHERAL_PATH_SIZE, "/PIO/%u.pio", (unsigned)peripheral->index);
}

/* JSON readers: what FromJSON takes, with the defaults the settings forms give. */

static int64_t _Peripheral_JSONInteger(const json_t* object, const char* key)
{
  // A null object, a missing key and a real number such as 1.5 all give 0, since only JSON
  // integers count; a caller can't tell these from a stored 0.
  const json_t* member = object != nullptr ? json_object_get(object, key) : nullptr;
  if (member == nullptr || !json_is_integer(member))
    return 0;
  return (int64_t)json_integer_value(member);
}

// Unlike the integer reader, this takes integers and reals alike, so 10 and 10.0 both work.
// Anything else, the text "10" included, gives the fallback.
static float _Peripheral_JSONNumber(const json_t* object, const char* key, float fallback)
{
  const json_t* member = object != nullptr ? json_object_get(object, key) : nullptr;
  if (member == nullptr || !json_is_number(member))
    return fallback;
  return (float)json_number_value(member);
}

static uint8_t _Peripheral_JSONUnit(const json_t* settings)
{
  int64_t unit = _Peripheral_JSONInteger(settings, "unit");
  // The range is checked on the 64-bit value, because a cast to 8 bits first would turn 257 into 1
  // and let it through.
  if (unit < 0 || unit >= (int64_t)ComUnit_Count)
    return 0;
  return (uint8_t)unit;
}

// Only "Ohm" and "mA" are recognised, in exactly this case; null, "Voltage" and unknown texts all
// end as voltage.
static uint8_t _Peripheral_MeasurementFromText(const char* text)
{
  if (text == nullptr)
    return PERIPHERAL_MEASUREMENT_VOLTAGE;
  if (strcmp(text, "Ohm") == 0)
    return PERIPHERAL_MEASUREMENT_OHM;
  if (strcmp(text, "mA") == 0)
    return PERIPHERAL_MEASUREMENT_MA;
  return PERIPHERAL_MEASUREMENT_VOLTAGE;
}

// The counterpart of _Peripheral_MeasurementFromText with the same fallback: a code that is
// neither ohm nor mA is shown as "Voltage".
static const char* _Peripheral_MeasurementText(uint8_t measurement)
{
  if (measurement == PERIPHERAL_MEASUREMENT_OHM)
    return "Ohm";
  if (measurement == PERIPHERAL_MEASUREMENT_MA)
    return "mA";
  return "Voltage";
}

// A text member without an embedded NUL (which would make it name something else); else null.
static const char* _Peripheral_JSONText(const json_t* object, const char* key)
{
  const json_t* member = object != nullptr ? json_object_get(object, key) : nullptr;
  if (member == nullptr || !json_is_string(member))
    return nullptr;
  const char* text = json_string_value(member);
  // strlen stops at the first NUL while jansson reports the full length, so P, T, NUL, x gives 2
  // against 4 and is refused. The returned text still belongs to the JSON value and lives only as
  // long as that does.
  if (strlen(text) != json_string_length(member))
    return nullptr;
  return text;
}

// Both analog forms end with these 28 bytes, and _Peripheral_ReadLimits and _Peripheral_ReadFilter
// take them back in the same order. A failure part-way leaves what was already added in the
// buffer, so the caller has to drop the whole record.
static int32_t _Peripheral_AddLinearAndFilter(Buffer* buffer, float inMin, float inMax, float outMin, float outMax,
                                              uint32_t value, uint32_t threshold, uint32_t aggression)
{
  if (Buffer_AddFloat(buffer, inMin) != 0 || Buffer_AddFloat(buffer, inMax) != 0 ||
      Buffer_AddFloat(buffer, outMin) != 0 || Buffer_AddFloat(buffer, outMax) != 0 ||
      Buffer_AddUInt32(buffer, value) != 0 || Buffer_AddUInt32(buffer, threshold) != 0 ||
      Buffer_AddUInt32(buffer, aggression) != 0)
    return -1;
  return 0;
}

// Gives a new reference. The callers hand it over through json_pack's "o" format, which takes the
// reference, so they must not release it themselves.
static json_t* _Peripheral_LinearJSON(float inMin, float inMax, float outMin, float outMax)
{
  return json_pack("{s:f s:f s:f s:f}", "inMin", (double)inMin, "inMax", (double)inMax, "outMin", (double)outMin,
                   "outMax", (double)outMax);
}

// The casts are needed because "I" makes json_pack fetch a json_int_t from the variable arguments;
// a bare uint32_t there would have the wrong width.
static json_t* _Peripheral_FilterJSON(uint32_t value, uint32_t threshold, uint32_t aggression)
{
  return json_pack("{s:I s:I s:I}", "value", (json_int_t)value, "threshold", (json_int_t)threshold, "aggression",
                   (json_int_t)aggression);
}

/* Digital input and output: both types share one layout and one set of forms. */

static int32_t _Peripheral_Digital_Read(Peripheral_DigitalInput* object, Buffer* buffer)
{
  // Gives -1 without a version byte, -2 for another version and -3 for a record cut short. The
  // values go into locals first, so a failure leaves the object's former settings in place. The
  // runtime filter state isn't touched either, so new times apply to the state that is already
  // running.
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0)
    return -1;
  if (version != _PERIPHERAL_DIGITAL_VERSION)
    return -2;
  uint8_t inverted = 0;
  uint64_t times[4] = {0, 0, 0, 0};
  if (Buffer_ReadUInt8(buffer, &inverted) != 0)
    return -3;
  for (uint64_t& time : times)
    if (Buffer_ReadUInt64(buffer, &time) != 0)
      return -3;
  object->inverted = inverted;
  object->minOnTime = times[0];
  object->maxOnTime = times[1];
  object->minOffTime = times[2];
  object->maxOffTime = times[3];
  return 0;
}

// The times go out in the order in which _Peripheral_Digital_Read assigns its times array: on
// before off, minimum before maximum. Both have to change together, along with the version number.
static int32_t _Peripheral_Digital_Write(const Peripheral_DigitalInput* object, Buffer* buffer)
{
  if (Buffer_AddUInt8(buffer, _PERIPHERAL_DIGITAL_VERSION) != 0 || Buffer_AddUInt8(buffer, object->inverted) != 0 ||
      Buffer_AddUInt64(buffer, object->minOnTime) != 0 || Buffer_AddUInt64(buffer, object->maxOnTime) != 0 ||
      Buffer_AddUInt64(buffer, object->minOffTime) != 0 || Buffer_AddUInt64(buffer, object->maxOffTime) != 0)
    return -1;
  return 0;
}

// Shows only bit 0, the one that Apply looks at, while the written form carries the whole byte: an
// inverted value of 2 is written as 2 but shown as false.
static json_t* _Peripheral_Digital_ToJSON(const Peripheral_DigitalInput* object)
{
  return json_pack("{s:b s:I s:I s:I s:I}", "inverted", (object->inverted & 1) != 0, "minOnTime",
                   (json_int_t)object->minOnTime, "maxOnTime", (json_int_t)object->maxOnTime, "minOffTime",
                   (json_int_t)object->minOffTime, "maxOffTime", (json_int_t)object->maxOffTime);
}

// Fills a temporary object and encodes it, so no peripheral is changed. Missing times become 0, so
// null settings give a form without inversion, holding times or limits.
static int32_t _Peripheral_Digital_FromJSON(const json_t* settings, Buffer* buffer)
{
  Peripheral_DigitalInput object;
  memset(&object, 0, sizeof object);
  const json_t* inverted = settings != nullptr ? json_object_get(settings, "inverted") : nullptr;
  // jansson's type checks accept null, so a missing member ends as 0. True and any nonzero integer
  // count as inverted; the text "true" doesn't.
  object.inverted = (json_is_true(inverted) || (json_is_integer(inverted) && json_integer_value(inverted) != 0)) ? 1 : 0;
  object.minOnTime = (uint64_t)_Peripheral_JSONInteger(settings, "minOnTime");
  object.maxOnTime = (uint64_t)_Peripheral_JSONInteger(settings, "maxOnTime");
  object.minOffTime = (uint64_t)_Peripheral_JSONInteger(settings, "minOffTime");
  object.maxOffTime = (uint64_t)_Peripheral_JSONInteger(settings, "maxOffTime");
  return _Peripheral_Digital_Write(&object, buffer);
}

/* Analog input. */

static void _Peripheral_AnalogInput_Defaults(Peripheral_AnalogInput* object)
{
  // Leaves the measurement and the filter numbers alone, so a caller that needs them at 0 clears
  // the object first, as _Peripheral_AnalogInput_FromJSON does.
  _Peripheral_CopyCut(object->sensor, "None", PERIPHERAL_ANALOG_SENSOR_MAX);
  object->unit = 0;
  object->inMin = 0.0f;
  object->inMax = 10.0f;
  object->outMin = 0.0f;
  object->outMax = 100.0f;
}

// Fills limits in the order inMin, inMax, outMin, outMax. Values read before a failure stay in the
// array, so callers pass a local one and copy it over only after success.
static int32_t _Peripheral_ReadLimits(Buffer* buffer, float* limits)
{
  for (int i = 0; i < 4; i++)
    if (Buffer_ReadFloat(buffer, &limits[i]) != 0)
      return -3;
  return 0;
}

// Fills value, threshold and aggression, in that order, and reports a short record with the same
// -3 as _Peripheral_ReadLimits.
static int32_t _Peripheral_ReadFilter(Buffer* buffer, uint32_t* filter)
{
  for (int i = 0; i < 3; i++)
    if (Buffer_ReadUInt32(buffer, &filter[i]) != 0)
      return -3;
  return 0;
}

static int32_t _Peripheral_AnalogInput_Read(void* pointer, Buffer* buffer)
{
  Peripheral_AnalogInput* object = (Peripheral_AnalogInput*)pointer;
  // The defaults are set before the version is checked, so an empty buffer or an unknown version
  // also resets the sensor, the unit and the range.
  _Peripheral_AnalogInput_Defaults(object);
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0)
    return -1;
  if (version < 1 || version > _PERIPHERAL_ANALOG_INPUT_VERSION)
    return -2;

  // Read into a copy so that a record cut short leaves the defaults, not half of it.
  Peripheral_AnalogInput next = *object;
  float limits[4] = {next.inMin, next.inMax, next.outMin, next.outMax};
  uint32_t filter[3] = {0, 0, 0};
  if (Buffer_ReadUInt8(buffer, &next.measurement) != 0)
    return -3;
  // What follows the measurement depends on the version. Version 1 has only the filter; 2 puts a
  // sensor code and the four limits before it; 3 adds a unit between code and limits; 4 has the
  // sensor's name in place of the code. A version 3 record is thus read as measurement, code,
  // unit, limits, filter. What a version lacks keeps its default.
  if (version == 4)
  {
    const char* sensor = nullptr;
    if (Buffer_ReadString(buffer, &sensor) != 0)
      return -3;
    _Peripheral_CopyCut(next.sensor, sensor, PERIPHERAL_ANALOG_SENSOR_MAX);
  }
  else if (version >= 2)
  {
    uint8_t code = 0;
    if (Buffer_ReadUInt8(buffer, &code) != 0)
      return -3;
    // An unknown code becomes "None" instead of failing the record. Codes 0 to 5 have names; 3,
    // for example, gives "PT100".
    if (code >= sizeof s_SensorCodes / sizeof s_SensorCodes[0])
      code = 0;
    _Peripheral_CopyCut(next.sensor, s_SensorCodes[code], PERIPHERAL_ANALOG_SENSOR_MAX);
  }
  if (version >= 3 && Buffer_ReadUInt8(buffer, &next.unit) != 0)
    return -3;
  if (version >= 2 && _Peripheral_ReadLimits(buffer, limits) != 0)
    return -3;
  if (_Peripheral_ReadFilter(buffer, filter) != 0)
    return -3;
  next.inMin = limits[0];
  next.inMax = limits[1];
  next.outMin = limits[2];
  next.outMax = limits[3];
  next.filterValue = filter[0];
  next.filterThreshold = filter[1];
  next.filterAggression = filter[2];
  *object = next;
  return 0;
}

// Writes the newest version whatever version the object was read from, so an older record is
// converted by its next save. The table slot and the JSON converter share it, which keeps their
// forms identical.
static int32_t _Peripheral_AnalogInput_WriteFields(const Peripheral_AnalogInput* object, Buffer* buffer)
{
  char sensor[PERIPHERAL_ANALOG_SENSOR_MAX + 1];
  // Copied and ended afresh, so the text given to Buffer_AddString has its NUL even if the sensor
  // field is filled to its maximum.
  _Peripheral_CopyCut(sensor, object->sensor, PERIPHERAL_ANALOG_SENSOR_MAX);
  if (Buffer_AddUInt8(buffer, _PERIPHERAL_ANALOG_INPUT_VERSION) != 0 ||
      Buffer_AddUInt8(buffer, object->measurement) != 0 || Buffer_AddString(buffer, sensor) != 0 ||
      Buffer_AddUInt8(buffer, object->unit) != 0)
    return -1;
  return _Peripheral_AddLinearAndFilter(buffer, object->inMin, object->inMax, object->outMin, object->outMax,
                                        object->filterValue, object->filterThreshold, object->filterAggression);
}

static int32_t _Peripheral_AnalogInput_Write(void* object, Buffer* buffer)
{
  return _Peripheral_AnalogInput_WriteFields((const Peripheral_AnalogInput*)object, buffer);
}

static json_t* _Peripheral_AnalogInput_ToJSON(const void* pointer)
{
  const Peripheral_AnalogInput* object = (const Peripheral_AnalogInput*)pointer;
  char sensor[PERIPHERAL_ANALOG_SENSOR_MAX + 1];
  _Peripheral_CopyCut(sensor, object->sensor, PERIPHERAL_ANALOG_SENSOR_MAX);
  return json_pack("{s:s s:s s:i s:o s:o}", "measurement", _Peripheral_MeasurementText(object->measurement),
                   "sensor", sensor, "unit", (int)object->unit, "linear",
                   _Peripheral_LinearJSON(object->inMin, object->inMax, object->outMin, object->outMax), "filter",
                   _Peripheral_FilterJSON(object->filterValue, object->filterThreshold, object->filterAggression));
}

// Starts from zeroes and defaults, not from the peripheral's current settings, so a member left
// out of the JSON resets that setting instead of keeping it.
static int32_t _Peripheral_AnalogInput_FromJSON(const json_t* settings, Buffer* buffer)
{
  Peripheral_AnalogInput object;
  memset(&object, 0, sizeof object);
  _Peripheral_AnalogInput_Defaults(&object);

  const char* sensor = _Peripheral_JSONText(settings, "sensor");
  if (sensor != nullptr && sensor[0] != '\0')
    _Peripheral_CopyCut(object.sensor, sensor, PERIPHERAL_ANALOG_SENSOR_MAX);

  // The sender chooses the measurement only when no curve is named; with sensor "PT1000" and
  // measurement "mA", the "mA" is ignored.
  if (strcmp(object.sensor, "None") == 0 || strcmp(object.sensor, "Linear") == 0)
    object.measurement = _Peripheral_MeasurementFromText(_Peripheral_JSONText(settings, "measurement"));
  else
  {
    // A curve decides what it measures; a curve that is not there yet is taken as a resistance.
    const SensorCurve* curve = SensorCurve_GetByName(object.sensor);
    // The curve's measurement is resolved here and stored as a code, so a curve that arrives later
    // doesn't change a form that is already encoded.
    object.measurement = curve != nullptr ? _Peripheral_MeasurementFromText(curve->measurement) : (uint8_t)PERIPHERAL_MEASUREMENT_OHM;
  }

  object.unit = _Peripheral_JSONUnit(settings);
  // A missing "linear" needs no branch: _Peripheral_JSONNumber then gives its fallback, the
  // default already in the field. Each limit can also be given alone, so {"inMax": 5} leaves a
  // range of 0 to 5 onto 0 to 100.
  const json_t* linear = settings != nullptr ? json_object_get(settings, "linear") : nullptr;
  object.inMin = _Peripheral_JSONNumber(linear, "inMin", object.inMin);
  object.inMax = _Peripheral_JSONNumber(linear, "inMax", object.inMax);
  object.outMin = _Peripheral_JSONNumber(linear, "outMin", object.outMin);
  object.outMax = _Peripheral_JSONNumber(linear, "outMax", object.outMax);
  const json_t* filter = settings != nullptr ? json_object_get(settings, "filter") : nullptr;
  object.filterValue = (uint32_t)_Peripheral_JSONInteger(filter, "value");
  object.filterThreshold = (uint32_t)_Peripheral_JSONInteger(filter, "threshold");
  object.filterAggression = (uint32_t)_Peripheral_JSONInteger(filter, "aggression");
  return _Peripheral_AnalogInput_WriteFields(&object, buffer);
}

/* Analog output. */

static void _Peripheral_AnalogOutput_Defaults(Peripheral_AnalogOutput* object)
{
  // The range runs the other way from the analog input's: 0 to 100 in, 0 to 10 out. As there, the
  // filter numbers are not set here.
  object->conversion = PERIPHERAL_CONVERSION_NONE;
  object->unit = 0;
  object->inMin = 0.0f;
  object->inMax = 100.0f;
  object->outMin = 0.0f;
  object->outMax = 10.0f;
}

static int32_t _Peripheral_AnalogOutput_Read(void* pointer, Buffer* buffer)
{
  Peripheral_AnalogOutput* object = (Peripheral_AnalogOutput*)pointer;
  _Peripheral_AnalogOutput_Defaults(object);
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0)
    return -1;
  if (version != 1 && version != _PERIPHERAL_ANALOG_OUTPUT_VERSION)
    return -2;
  // Works on a copy for the same reason as the analog input: a short record must leave the
  // defaults whole. Version 1 holds only the filter, so for it the conversion, unit and limits
  // taken from this copy stay at their defaults.
  Peripheral_AnalogOutput next = *object;
  float limits[4] = {next.inMin, next.inMax, next.outMin, next.outMax};
  uint32_t filter[3] = {0, 0, 0};
  if (version == 2)
  {
    if (Buffer_ReadUInt8(buffer, &next.conversion) != 0 || Buffer_ReadUInt8(buffer, &next.unit) != 0)
      return -3;
    if (_Peripheral_ReadLimits(buffer, limits) != 0)
      return -3;
  }
  if (_Peripheral_ReadFilter(buffer, filter) != 0)
    return -3;
  next.inMin = limits[0];
  next.inMax = limits[1];
  next.outMin = limits[2];
  next.outMax = limits[3];
  next.filterValue = filter[0];
  next.filterThreshold = filter[1];
  next.filterAggression = filter[2];
  *object = next;
  return 0;
}

// Conversion and unit come before the limits, as the version 2 branch of
// _Peripheral_AnalogOutput_Read expects them.
static int32_t _Peripheral_AnalogOutput_WriteFields(const Peripheral_AnalogOutput* object, Buffer* buffer)
{
  if (Buffer_AddUInt8(buffer, _PERIPHERAL_ANALOG_OUTPUT_VERSION) != 0 ||
      Buffer_AddUInt8(buffer, object->conversion) != 0 || Buffer_AddUInt8(buffer, object->unit) != 0)
    return -1;
  return _Peripheral_AddLinearAndFilter(buffer, object->inMin, object->inMax, object->outMin, object->outMax,
                                        object->filterValue, object->filterThreshold, object->filterAggression);
}

static int32_t _Peripheral_AnalogOutput_Write(void* object, Buffer* buffer)
{
  return _Peripheral_AnalogOutput_WriteFields((const Peripheral_AnalogOutput*)object, buffer);
}

static json_t* _Peripheral_AnalogOutput_ToJSON(const void* pointer)
{
  const Peripheral_AnalogOutput* object = (const Peripheral_AnalogOutput*)pointer;
  // A conversion code other than linear is shown as "None", so an unknown code that was read from
  // a record isn't visible in the JSON.
  return json_pack("{s:s s:i s:o s:o}", "conversion",
                   object->conversion == PERIPHERAL_CONVERSION_LINEAR ? "Linear" : "None", "unit", (int)object->unit,
                   "linear", _Peripheral_LinearJSON(object->inMin, object->inMax, object->outMin, object->outMax),
                   "filter",
                   _Peripheral_FilterJSON(object->filterValue, object->filterThreshold, object->filterAggression));
}

static int32_t _Peripheral_AnalogOutput_FromJSON(const json_t* settings, Buffer* buffer)
{
  Peripheral_AnalogOutput object;
  memset(&object, 0, sizeof object);
  _Peripheral_AnalogOutput_Defaults(&object);
  const char* conversion = _Peripheral_JSONText(settings, "conversion");
  // Exactly "Linear" gives 1; "linear", an empty text or a missing member gives 0.
  object.conversion = (conversion != nullptr && strcmp(conversion, "Linear") == 0) ? 1 : 0;
  object.unit = _Peripheral_JSONUnit(settings);
  const json_t* linear = settings != nullptr ? json_object_get(settings, "linear") : nullptr;
  object.inMin = _Peripheral_JSONNumber(linear, "inMin", object.inMin);
  object.inMax = _Peripheral_JSONNumber(linear, "inMax", object.inMax);
  object.outMin = _Peripheral_JSONNumber(linear, "outMin", object.outMin);
  object.outMax = _Peripheral_JSONNumber(linear, "outMax", object.outMax);
  const json_t* filter = settings != nullptr ? json_object_get(settings, "filter") : nullptr;
  object.filterValue = (uint32_t)_Peripheral_JSONInteger(filter, "value");
  object.filterThreshold = (uint32_t)_Peripheral_JSONInteger(filter, "threshold");
  object.filterAggression = (uint32_t)_Peripheral_JSONInteger(filter, "aggression");
  return _Peripheral_AnalogOutput_WriteFields(&object, buffer);
}

/* RGB and RTC. */

static int32_t _Peripheral_RGB_Read(void*, Buffer* buffer)
{
  // The version byte is the whole form. A missing byte and a wrong version both give -1, unlike
  // the digital and analog readers, which tell them apart.
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0 || version != _PERIPHERAL_RGB_VERSION)
    return -1;
  return 0;
}

static int32_t _Peripheral_RGB_Write(void*, Buffer* buffer)
{
  return Buffer_AddUInt8(buffer, _PERIPHERAL_RGB_VERSION) == 0 ? 0 : -1;
}

static json_t* _Peripheral_RGB_ToJSON(const void*)
{
  // An empty object rather than null, since null is what a failed conversion gives.
  return json_object();
}

static int32_t _Peripheral_RGB_FromJSON(const json_t*, Buffer* buffer)
{
  // Null will do here because the writer ignores its object.
  return _Peripheral_RGB_Write(nullptr, buffer);
}

static int32_t _Peripheral_RTC_Read(void* pointer, Buffer* buffer)
{
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0 || version != _PERIPHERAL_RTC_VERSION)
    return -1;
  // Read into a local so that a record cut short keeps the object's former interval.
  uint16_t interval = 0;
  if (Buffer_ReadUInt16(buffer, &interval) != 0)
    return -3;
  ((Peripheral_RTC*)pointer)->interval = interval;
  return 0;
}

// Shared by the object writer and the JSON converter, so both produce the same three bytes: the
// version and a 16-bit interval.
static int32_t _Peripheral_RTC_AddInterval(uint16_t interval, Buffer* buffer)
{
  if (Buffer_AddUInt8(buffer, _PERIPHERAL_RTC_VERSION) != 0 || Buffer_AddUInt16(buffer, interval) != 0)
    return -1;
  return 0;
}

static int32_t _Peripheral_RTC_Write(void* pointer, Buffer* buffer)
{
  return _Peripheral_RTC_AddInterval(((const Peripheral_RTC*)pointer)->interval, buffer);
}

static json_t* _Peripheral_RTC_ToJSON(const void* pointer)
{
  return json_pack("{s:i}", "interval", (int)((const Peripheral_RTC*)pointer)->interval);
}

static int32_t _Peripheral_RTC_FromJSON(const json_t* settings, Buffer* buffer)
{
  return _Peripheral_RTC_AddInterval((uint16_t)_Peripheral_JSONInteger(settings, "interval"), buffer);
}

/* The slots of each type, adapting the per-type modules to the tables' untyped shape. */

#define _PERIPHERAL_TYPE_SLOTS(Type)                                                  \
  static int32_t _Peripheral_##Type##_Init(Peripheral* peripheral, void** object)       \
  {                                                                                   \
    Peripheral_##Type* created = nullptr;                                             \
    int32_t rc = Peripheral_##Type##_InitializePtr(peripheral, &created);             \
    if (rc != 0)                                                                      \
    {                                                                                 \
      VLOG_DBG(s_Tag, "Hardware: Peripheral_" #Type "_InitializePtr: %i", (int)rc);   \
      return rc == -1 ? -1 : -2;                                                      \
    }                                                                                 \
    *object = created;                                                                \
    return 0;                                                                         \
  }                                                                                   \
  static int32_t _Peripheral_##Type##_Work(void* object, uint64_t nowMS)              \
  {                                                                                   \
    return Peripheral_##Type##_Work((Peripheral_##Type*)object, nowMS);               \
  }                                                                                   \
  static void _Peripheral_##Type##_Dispose(void** object)                             \
  {                                                                                   \
    Peripheral_##Type* typed = (Peripheral_##Type*)*object;                           \
    Peripheral_##Type##_DisposePtr(&typed);                                           \
    *object = nullptr;                                                                \
  }

// Each of these lines defines an _Init, a _Work and a _Dispose function for its type, which the
// tables below name. The per-type modules take a pointer to a typed pointer, so the slots go
// through a typed local instead of casting the address of a void pointer. _Init writes *object
// only on success and passes -1 on, while other failures become -2. A further type with its own
// object needs a line here.
_PERIPHERAL_TYPE_SLOTS(DigitalInput)
_PERIPHERAL_TYPE_SLOTS(DigitalOutput)
_PERIPHERAL_TYPE_SLOTS(AnalogInput)
_PERIPHERAL_TYPE_SLOTS(AnalogOutput)
_PERIPHERAL_TYPE_SLOTS(RGB)
_PERIPHERAL_TYPE_SLOTS(RTC)

// The output's fields lie where the input's do, so one set of forms serves both.
static int32_t _Peripheral_DigitalInput_Read(void* object, Buffer* buffer)
{
  return _Peripheral_Digital_Read((Peripheral_DigitalInput*)object, buffer);
}

// Reads into a temporary input object and copies the five settings across one by one, so the
// output is not accessed through the other struct type. On failure the output keeps its settings,
// and its running filter state is left alone in either case.
static int32_t _Peripheral_DigitalOutput_Read(void* object, Buffer* buffer)
{
  Peripheral_DigitalOutput* output = (Peripheral_DigitalOutput*)object;
  Peripheral_DigitalInput fields;
  memset(&fields, 0, sizeof fields);
  int32_t rc = _Peripheral_Digital_Read(&fields, buffer);
  if (rc == 0)
  {
    output->inverted = fields.inverted;
    output->minOnTime = fields.minOnTime;
    output->maxOnTime = fields.maxOnTime;
    output->minOffTime = fields.minOffTime;
    output->maxOffTime = fields.maxOffTime;
  }
  return rc;
}

static int32_t _Peripheral_DigitalInput_Write(void* object, Buffer* buffer)
{
  return _Peripheral_Digital_Write((const Peripheral_DigitalInput*)object, buffer);
}

// Gives a copy with the runtime state and the owner at zero, which is enough because the digital
// writer and JSON converter use only the five settings. A setting added to the digital types has
// to be copied here and in _Peripheral_DigitalOutput_Read, or outputs would lose it.
static Peripheral_DigitalInput _Peripheral_DigitalOutput_Fields(const Peripheral_DigitalOutput* output)
{
  Peripheral_DigitalInput fields;
  memset(&fields, 0, sizeof fields);
  fields.inverted = output->inverted;
  fields.minOnTime = output->minOnTime;
  fields.maxOnTime = output->maxOnTime;
  fields.minOffTime = output->minOffTime;
  fields.maxOffTime = output->maxOffTime;
  return fields;
}

static int32_t _Peripheral_DigitalOutput_Write(void* object, Buffer* buffer)
{
  Peripheral_DigitalInput fields = _Peripheral_DigitalOutput_Fields((const Peripheral_DigitalOutput*)object);
  return _Peripheral_Digital_Write(&fields, buffer);
}

static json_t* _Peripheral_DigitalInput_ToJSON(const void* object)
{
  return _Peripheral_Digital_ToJSON((const Peripheral_DigitalInput*)object);
}

static json_t* _Peripheral_DigitalOutput_ToJSON(const void* object)
{
  Peripheral_DigitalInput fields = _Peripheral_DigitalOutput_Fields((const Peripheral_DigitalOutput*)object);
  return _Peripheral_Digital_ToJSON(&fields);
}

// A null entry marks a type without an object of its own: None, Data, DigitalInternal,
// AnalogInternal and Serial. The function tables have the same gaps, so a type that can be created
// also has its reader, writer and the rest; a new type has to be entered in each of them at its
// own position.
const Peripheral_InitFn Peripheral_Functions_Init[PERIPHERAL_TYPE_COUNT] = {
  nullptr, nullptr, _Peripheral_DigitalInput_Init, _Peripheral_DigitalOutput_Init, nullptr,
  _Peripheral_AnalogInput_Init, _Peripheral_AnalogOutput_Init, nullptr, nullptr, _Peripheral_RGB_Init,
  _Peripheral_RTC_Init,
};

const Peripheral_ReadFn Peripheral_Functions_Read[PERIPHERAL_TYPE_COUNT] = {
  nullptr, nullptr, _Peripheral_DigitalInput_Read, _Peripheral_DigitalOutput_Read, nullptr,
  _Peripheral_AnalogInput_Read, _Peripheral_AnalogOutput_Read, nullptr, nullptr, _Peripheral_RGB_Read,
  _Peripheral_RTC_Read,
};

const Peripheral_WriteFn Peripheral_Functions_Write[PERIPHERAL_TYPE_COUNT] = {
  nullptr, nullptr, _Peripheral_DigitalInput_Write, _Peripheral_DigitalOutput_Write, nullptr,
  _Peripheral_AnalogInput_Write, _Peripheral_AnalogOutput_Write, nullptr, nullptr, _Peripheral_RGB_Write,
  _Peripheral_RTC_Write,
};

// The digital, RGB and RTC steps just return 0. A caller has to check for a null entry before
// calling.
const Peripheral_WorkFn Peripheral_Functions_Work[PERIPHERAL_TYPE_COUNT] = {
  nullptr, nullptr, _Peripheral_DigitalInput_Work, _Peripheral_DigitalOutput_Work, nullptr,
  _Peripheral_AnalogInput_Work, _Peripheral_AnalogOutput_Work, nullptr, nullptr, _Peripheral_RGB_Work,
  _Peripheral_RTC_Work,
};

// A slot frees the object and clears the pointer it is given. It has to be picked by the type the
// object was made for, as _Peripheral_FreeObject does.
const Peripheral_DisposeFn Peripheral_Functions_Dispose[PERIPHERAL_TYPE_COUNT] = {
  nullptr, nullptr, _Peripheral_DigitalInput_Dispose, _Peripheral_DigitalOutput_Dispose, nullptr,
  _Peripheral_AnalogInput_Dispose, _Peripheral_AnalogOutput_Dispose, nullptr, nullptr, _Peripheral_RGB_Dispose,
  _Peripheral_RTC_Dispose,
};

const Peripheral_ToJSONFn Peripheral_Functions_ToJSON[PERIPHERAL_TYPE_COUNT] = {
  nullptr, nullptr, _Peripheral_DigitalInput_ToJSON, _Peripheral_DigitalOutput_ToJSON, nullptr,
  _Peripheral_AnalogInput_ToJSON, _Peripheral_AnalogOutput_ToJSON, nullptr, nullptr, _Peripheral_RGB_ToJSON,
  _Peripheral_RTC_ToJSON,
};

// Both digital types use one function, since it encodes settings without needing an object. The
// encoded result reaches an object only through the reader of the same type, for instance by way
// of Peripheral_SetupType.
const Peripheral_FromJSONFn Peripheral_Functions_FromJSON[PERIPHERAL_TYPE_COUNT] = {
  nullptr, nullptr, _Peripheral_Digital_FromJSON, _Peripheral_Digital_FromJSON, nullptr,
  _Peripheral_AnalogInput_FromJSON, _Peripheral_AnalogOutput_FromJSON, nullptr, nullptr, _Peripheral_RGB_FromJSON,
  _Peripheral_RTC_FromJSON,
};

/* Names. */

uint8_t Peripheral_Type_FromName(const char* name)
{
  // An unknown name gives 0, just like "None", so a caller that must tell them apart has to
  // compare the name itself. Case matters.
  if (name == nullptr)
    return 0;
  for (uint8_t type = 0; type < PERIPHERAL_TYPE_COUNT; type++)
    if (strcmp(name, Peripheral_Type_Names[type]) == 0)
      return type;
  return 0;
}

uint8_t Peripheral_Direction_FromName(const char* name)
{
  // An unknown direction becomes 0 as well, which here is a real direction, "MWSW".
  if (name == nullptr)
    return 0;
  for (uint8_t direction = 0; direction < PERIPHERAL_DIRECTION_COUNT; direction++)
    if (strcmp(name, Peripheral_Direction_Names[direction]) == 0)
      return direction;
  return 0;
}

const char* Peripheral_Type_ToName(uint32_t type)
{
  // A type out of range gives an empty text instead of null, so the result can go straight into a
  // comparison or a format.
  return type < PERIPHERAL_TYPE_COUNT ? Peripheral_Type_Names[type] : "";
}

const char* Peripheral_Direction_ToName(uint32_t direction)
{
  return direction < PERIPHERAL_DIRECTION_COUNT ? Peripheral_Direction_Names[direction] : "";
}

uint8_t Peripheral_GetComValueType(uint32_t type)
{
  return type < PERIPHERAL_TYPE_COUNT ? Peripheral_ComValueType[type] : (uint8_t)ComValue_Type_NONE;
}

/* The record encoding. */

int32_t Peripheral_ReadBuffer(Buffer* buffer, Peripheral_Settings* settings)
{
  // The header holds version, save time, type, id, direction, flags and name, then the log
  // interval in the newest version. Codes -1 to -9 tell where reading stopped, and then *settings
  // is untouched; -10 and -11 mean that the header was read but its type or direction is out of
  // range. On success the buffer stands at the start of the type's own form, ready for
  // Peripheral_SetupType.
  Peripheral_Settings read;
  memset(&read, 0, sizeof read);
  uint8_t version = 0;
  uint8_t flags = 0;
  const char* name = nullptr;
  if (Buffer_ReadUInt8(buffer, &version) != 0)
    return -1;
  // Version 2 has no log interval, so it stays 0 from the memset; Peripheral_BuildBuffer writes
  // the newest version the next time.
  if (version != 2 && version != PERIPHERAL_RECORD_VERSION)
    return -2;
  if (Buffer_ReadUInt64(buffer, &read.saveTime) != 0)
    return -3;
  if (Buffer_ReadUInt8(buffer, &read.type) != 0)
    return -4;
  if (Buffer_ReadUInt8(buffer, &read.id) != 0)
    return -5;
  if (Buffer_ReadUInt8(buffer, &read.direction) != 0)
    return -6;
  if (Buffer_ReadUInt8(buffer, &flags) != 0)
    return -7;
  if (Buffer_ReadString(buffer, &name) != 0)
    return -8;
  _Peripheral_CopyCut(read.name, name, PERIPHERAL_NAME_MAX);
  if (version == PERIPHERAL_RECORD_VERSION && Buffer_ReadUInt32(buffer, &read.logInterval) != 0)
    return -9;
  // Each flag becomes 0 or 1. Other bits are dropped here, so they are not written back by
  // Peripheral_BuildBuffer.
  read.configured = (flags & PERIPHERAL_FLAG_CONFIGURED) != 0 ? 1 : 0;
  read.enabled = (flags & PERIPHERAL_FLAG_ENABLED) != 0 ? 1 : 0;
  // Handed out even when refused, so that the caller can name what it refused.
  *settings = read;
  if (read.type >= PERIPHERAL_TYPE_COUNT)
    return -10;
  if (read.direction >= PERIPHERAL_DIRECTION_COUNT)
    return -11;
  return 0;
}

// Appends the header and, when the object fits the header's type, that type's own form. Gives -2
// when the header can't be added and -1 when the type's writer fails; the buffer may then hold
// part of a record and has to be dropped.
int32_t Peripheral_BuildBuffer(Peripheral* peripheral, Buffer* buffer)
{
  const Peripheral_Settings* settings = &peripheral->settings;
  char name[PERIPHERAL_NAME_MAX + 1];
  _Peripheral_CopyCut(name, settings->name, PERIPHERAL_NAME_MAX);
  uint8_t flags = (uint8_t)((settings->configured != 0 ? PERIPHERAL_FLAG_CONFIGURED : 0) |
                            (settings->enabled != 0 ? PERIPHERAL_FLAG_ENABLED : 0));
  if (Buffer_AddUInt8(buffer, PERIPHERAL_RECORD_VERSION) != 0 || Buffer_AddUInt64(buffer, settings->saveTime) != 0 ||
      Buffer_AddUInt8(buffer, settings->type) != 0 || Buffer_AddUInt8(buffer, settings->id) != 0 ||
      Buffer_AddUInt8(buffer, settings->direction) != 0 || Buffer_AddUInt8(buffer, flags) != 0 ||
      Buffer_AddString(buffer, name) != 0 || Buffer_AddUInt32(buffer, settings->logInterval) != 0)
    return -2;
  // An object made for another type than the header names would be written in the wrong form.
  if (peripheral->object == nullptr || settings->type >= PERIPHERAL_TYPE_COUNT ||
      peripheral->objectType != settings->type)
    return 0;
  Peripheral_WriteFn write = Peripheral_Functions_Write[settings->type];
  // A record may end with the header. Peripheral_Load accepts one even for a type that has
  // settings, because it ignores a failure to read them.
  if (write == nullptr)
    return 0;
  int32_t rc = write(peripheral->object, buffer);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "Hardware: Peripheral_Functions_Write: %i", (int)rc);
    return -1;
  }
  return 0;
}

/* Types. */

static void _Peripheral_FreeObject(Peripheral* peripheral)
{
  // Goes by objectType and not by settings.type, because the header may already name another type
  // than the one the object was made for. Clearing both fields afterwards makes a repeated call
  // harmless and lets Peripheral_SetupType create a new object.
  if (peripheral->object == nullptr)
    return;
  Peripheral_DisposeFn dispose =
    peripheral->objectType < PERIPHERAL_TYPE_COUNT ? Peripheral_Functions_Dispose[peripheral->objectType] : nullptr;
  if (dispose != nullptr)
    dispose(&peripheral->object);
  else
    WAllocator_Free(peripheral->object);
  peripheral->object = nullptr;
  peripheral->objectType = 0;
}

// Brings the object in line with type. An object of another type is freed and a missing one is
// created; one of the same type is kept, runtime state included, and only takes the new settings.
// It leaves settings.type to the caller. Gives -3 for a type out of range, with nothing changed,
// -1 when the object can't be created and -2 when the settings can't be read, in which case the
// object stays.
int32_t Peripheral_SetupType(Peripheral* peripheral, uint8_t type, Buffer* settings)
{
  if (type >= PERIPHERAL_TYPE_COUNT)
  {
    VLOG_ERR(s_Tag, "Hardware: Peripheral_SetupType: invalid type %u", (unsigned)type);
    return -3;
  }
  if (peripheral->object != nullptr && type != peripheral->objectType)
    _Peripheral_FreeObject(peripheral);
  // Comes after the freeing, so changing to this type leaves no object behind.
  if (type == PERIPHERAL_TYPE_NONE)
    return 0;
  if (peripheral->object == nullptr)
  {
    Peripheral_InitFn init = Peripheral_Functions_Init[type];
    // Types without an object succeed too, and a settings buffer given for them is not read.
    if (init == nullptr)
      return 0;
    int32_t rc = init(peripheral, &peripheral->object);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "Hardware: Peripheral_Functions_Init: %i", (int)rc);
      peripheral->object = nullptr;
      return -1;
    }
    // Set only once the object exists, so that it doesn't name a type whose creation failed.
    peripheral->objectType = type;
  }
  if (settings != nullptr && Peripheral_Functions_Read[type] != nullptr)
  {
    int32_t rc = Peripheral_Functions_Read[type](peripheral->object, settings);
    if (rc != 0)
    {
      VLOG_DBG(s_Tag, "Hardware: Peripheral_Functions_Read: %i", (int)rc);
      return -2;
    }
  }
  return 0;
}

// Gives the peripheral a new type, id, direction and name, and saves it. The configured and
// enabled flags and the log interval stay as they are, and a null name keeps the old one. Code -3
// means nothing was changed; after -1 (no object) or -2 (not saved) the new values are already in
// memory.
int32_t Peripheral_Setup(Peripheral* peripheral, uint8_t id, uint8_t type, uint8_t direction, const char* name)
{
  if (type >= PERIPHERAL_TYPE_COUNT || direction >= PERIPHERAL_DIRECTION_COUNT)
  {
    VLOG_ERR(s_Tag, "Hardware: Peripheral_Setup: invalid type %u or direction %u", (unsigned)type,
             (unsigned)direction);
    return -3;
  }
  // Freed even when the type stays the same; otherwise Peripheral_SetupType would keep the old
  // object with its former settings.
  _Peripheral_FreeObject(peripheral);
  peripheral->settings.type = type;
  peripheral->settings.id = id;
  peripheral->settings.direction = direction;
  if (name != nullptr)
    _Peripheral_CopyCut(peripheral->settings.name, name, PERIPHERAL_NAME_MAX);
  if (Peripheral_SetupType(peripheral, type, nullptr) != 0)
    return -1;
  // Set before saving, because the time is part of the record that goes into the file.
  peripheral->settings.saveTime = SystemTimeMS();
  return Peripheral_Save(peripheral) == 0 ? 0 : -2;
}

/* The file. */

int32_t Peripheral_Load(Peripheral* peripheral)
{
  // Gives -1 when the file can't be opened, -2 when reading fails or comes up short, -3 for an
  // unreadable header, -4 for a bad type and -5 for a bad direction. In each of these cases the
  // peripheral is as it was before, since the object and settings are changed only in the last
  // branch.
  char path[_PERIPHERAL_PATH_SIZE];
  _Peripheral_Path(peripheral, path);
  HWFS* fs = peripheral->hardware->fileSystem;
  int32_t handle = HWFS_Open(fs, path, "r");
  if (handle < 0)
  {
    VLOG_DBG(s_Tag, "Hardware.Peripheral: PIO: %s > %s", path, _Peripheral_ErrorText(errno));
    return -1;
  }

  int32_t result = 0;
  uint8_t bytes[PERIPHERAL_FILE_READ_MAX];
  uint32_t size = HWFS_GetSize(fs, handle);
  // Reads no more than the array holds. An empty file skips the read and then fails at the missing
  // version byte, which gives -3.
  uint32_t wanted = size < sizeof bytes ? size : (uint32_t)sizeof bytes;
  int32_t got = wanted > 0 ? HWFS_Read(fs, handle, bytes, wanted) : 0;
  Buffer buffer;
  Peripheral_Settings settings;
  if (got < 0)
  {
    VLOG_DBG(s_Tag, "Hardware: PIO-READ: %s", _Peripheral_ErrorText(errno));
    result = -2;
  }
  else if ((uint32_t)got < wanted)
  {
    VLOG_DBG(s_Tag, "Hardware: PIO-READ: %i", (int)got);
    result = -2;
  }
  else
  {
    Buffer_Set(&buffer, bytes, sizeof bytes);
    // The bytes went straight into the array, so the buffer has to be told how many of them are
    // filled; those after got are uninitialised.
    Buffer_ForwardWrite(&buffer, (uint32_t)got);
    int32_t rc = Peripheral_ReadBuffer(&buffer, &settings);
    // After -10 and -11 settings has been filled in, so the refused value can be logged. After the
    // other failures it is uninitialised and must not be read.
    if (rc == -10)
    {
      VLOG_ERR(s_Tag, "Hardware.Peripheral: PIO: %s > Invalid type: %u", path, (unsigned)settings.type);
      result = -4;
    }
    else if (rc == -11)
    {
      VLOG_ERR(s_Tag, "Hardware.Peripheral: PIO: %s > Invalid direction: %u", path, (unsigned)settings.direction);
      result = -5;
    }
    else if (rc != 0)
    {
      VLOG_DBG(s_Tag, "PHardware: IO-Peripheral_Read_Buffer: %i", (int)rc);
      result = -3;
    }
    else
    {
      // Settings the type cannot read leave its defaults; the header still counts.
      Peripheral_SetupType(peripheral, settings.type, &buffer);
      peripheral->settings = settings;
    }
  }
  // Each path after a successful open comes through here, so the handle is closed after failures
  // too.
  HWFS_Close(fs, handle);
  return result;
}

// Gives -2 when the record can't be encoded and -1 when the file can't be opened or written.
// saveTime is written as it stands, so a caller that wants a new one sets it first, as
// Peripheral_Setup does.
int32_t Peripheral_Save(Peripheral* peripheral)
{
  char path[_PERIPHERAL_PATH_SIZE];
  _Peripheral_Path(peripheral, path);

  // Encoded before the file is opened, because opening for writing empties it: a record that
  // cannot be encoded must not cost the one on disk.
  uint8_t type = peripheral->settings.type;
  uint8_t bytes[PERIPHERAL_FILE_READ_MAX];
  Buffer buffer;
  // This value remains for a type out of range, for which encoding is skipped; that check also
  // keeps the size table from being indexed past its end.
  int32_t rc = -3;
  if (type < PERIPHERAL_TYPE_COUNT)
  {
    // The capacity is the largest header plus the type's own size, for RTC PERIPHERAL_HEADER_MAX +
    // 3. The array has to be at least as large as the biggest such sum over the types.
    Buffer_Set(&buffer, bytes, PERIPHERAL_HEADER_MAX + Peripheral_Function_FileSize[type]);
    rc = Peripheral_BuildBuffer(peripheral, &buffer);
  }
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "PHardware: IO-BuildBuffer: %i", (int)rc);
    return -2;
  }

  HWFS* fs = peripheral->hardware->fileSystem;
  int32_t handle = HWFS_Open(fs, path, "w");
  if (handle < 0)
  {
    VLOG_DBG(s_Tag, "Hardware.Peripheral: PIO: %s > %s", path, _Peripheral_ErrorText(errno));
    return -1;
  }
  int32_t result = 0;
  if (HWFS_Write(fs, handle, bytes, buffer.length) != 0)
  {
    VLOG_DBG(s_Tag, "PIO-WRITE: %s", _Peripheral_ErrorText(errno));
    result = -1;
  }
  else
    VLOG_DBG(s_Tag, "Hardware.Peripheral: PIO-SAVE: %s", peripheral->settings.name);
  HWFS_Close(fs, handle);
  return result;
}

/* Construction. */

int32_t Peripheral_Initialize(Peripheral* peripheral, Peripheral_Hardware* hardware, uint16_t index)
{
  // Gives 0 when the file was loaded, 1 when an empty record was made instead, -1 for a null
  // argument and -3 when the empty record couldn't be saved. With -1 the memory has not been
  // touched, a difference that Peripheral_InitializePtr relies on.
  if (peripheral == nullptr || hardware == nullptr)
    return -1;
  memset(peripheral, 0, sizeof *peripheral);
  peripheral->hardware = hardware;
  peripheral->index = index;
  peripheral->syncState = hardware->role == 1 ? PERIPHERAL_SYNC_NONE : PERIPHERAL_SYNC_DONE;
  ComValue_Clear(&peripheral->localValue);
  ComValue_Clear(&peripheral->remoteValue);

  int32_t result = 0;
  if (Peripheral_Load(peripheral) != 0)
  {
    // The next settings exchange with the board fills the empty record.
    _Peripheral_FreeObject(peripheral);
    memset(&peripheral->settings, 0, sizeof peripheral->settings);
    if (Peripheral_Save(peripheral) != 0)
      return -3;
    result = 1;
  }
  // The mark goes by the exact name and not by the type, so it has to wait until the name has been
  // loaded.
  peripheral->isRTC = strcmp(peripheral->settings.name, "INT/RTC") == 0 ? 1 : 0;
  peripheral->remoteReceived = 0;
  // Done before the registration, so the callback gets a peripheral whose point, if it is to have
  // one, has already been tried. A point that can't be created doesn't fail the construction.
  Peripheral_SyncVirtualPoint(peripheral);
  if (hardware->registerPeripheral != nullptr)
    hardware->registerPeripheral(hardware->owner, peripheral);
  return result;
}

int32_t Peripheral_InitializePtr(Peripheral_Hardware* hardware, uint16_t index, Peripheral** out)
{
  if (out == nullptr)
    return -1;
  Peripheral* peripheral = (Peripheral*)WAllocator_Alloc(sizeof *peripheral);
  if (peripheral == nullptr)
    return -1;
  int32_t rc = Peripheral_Initialize(peripheral, hardware, index);
  if (rc < 0)
  {
    VLOG_INF(s_Tag, "Hardware: PIO Init: %i", (int)rc);
    // After -1 the memory was never cleared, so its pointers are meaningless and
    // Peripheral_Dispose must not follow them. After -3 the fields are set and an object could
    // need freeing.
    if (rc != -1)
      Peripheral_Dispose(peripheral);
    WAllocator_Free(peripheral);
    return -2;
  }
  *out = peripheral;
  // Hands on 0 or 1, both of them success, so the caller learns whether the record was loaded or
  // newly made.
  return rc;
}

// Releases what the peripheral holds but not its own memory, and saves nothing. The pointers are
// cleared on the way, so a second call finds nothing left to release.
void Peripheral_Dispose(Peripheral* peripheral)
{
  if (peripheral == nullptr)
    return;
  if (peripheral->point != nullptr && peripheral->hardware != nullptr && peripheral->hardware->device != nullptr)
    VirtualDevice_DestroyPoint(peripheral->hardware->device, &peripheral->point);
  peripheral->point = nullptr;
  _Peripheral_FreeObject(peripheral);
}

// Meant for a peripheral from Peripheral_InitializePtr, as the memory goes back to WAllocator; one
// that was set up in place needs Peripheral_Dispose.
void Peripheral_DisposePtr(Peripheral** peripheral)
{
  if (peripheral == nullptr || *peripheral == nullptr)
    return;
  Peripheral_Dispose(*peripheral);
  WAllocator_Free(*peripheral);
  *peripheral = nullptr;
}

/* The point. */

static const char* _Peripheral_UnitText(const Peripheral* peripheral)
{
  // Guards the casts below: an object made for another type than the header names must not be read
  // as an analog one. Types that aren't analog input or output have no unit and give an empty
  // text.
  if (peripheral->object == nullptr || peripheral->objectType != peripheral->settings.type)
    return "";
  if (peripheral->objectType == PERIPHERAL_TYPE_ANALOG_INPUT)
    return ComUnit_ToString(((const Peripheral_AnalogInput*)peripheral->object)->unit);
  if (peripheral->objectType == PERIPHERAL_TYPE_ANALOG_OUTPUT)
    return ComUnit_ToString(((const Peripheral_AnalogOutput*)peripheral->object)->unit);
  return "";
}

// Makes the point follow the settings: destroyed when disabled, created when enabled and missing,
// replaced when its name or unit differs. Without role 1 or a device there is nothing to do, which
// counts as success. It has to be called again after such a setting changes, since nothing here
// watches them. A failure of the device is returned as it came.
int32_t Peripheral_SyncVirtualPoint(Peripheral* peripheral)
{
  if (peripheral == nullptr || peripheral->hardware == nullptr || peripheral->hardware->role != 1 ||
      peripheral->hardware->device == nullptr)
    return 0;
  VirtualDevice* device = peripheral->hardware->device;
  const char* name = peripheral->settings.name;

  if (peripheral->settings.enabled == 0)
  {
    if (peripheral->point == nullptr)
      return 0;
    int32_t rc = VirtualDevice_DestroyPoint(device, &peripheral->point);
    // Dropped even when the device reports a failure, so that a later call starts without a point.
    peripheral->point = nullptr;
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "VirtualDevice_DestroyPoint failed: %i", (int)rc);
      return rc;
    }
    VLOG_DBG(s_Tag, "Hardware: Destroyed virtual point for peripheral %s", name);
    return 0;
  }

  const char* unit = _Peripheral_UnitText(peripheral);
  if (peripheral->point != nullptr)
  {
    // Null texts count as empty, which strcmp needs and which makes a point without a unit match a
    // type that has none.
    const char* pointName = peripheral->point->name != nullptr ? peripheral->point->name : "";
    const char* pointUnit = peripheral->point->unit != nullptr ? peripheral->point->unit : "";
    if (strcmp(pointName, name) != 0 || strcmp(pointUnit, unit) != 0)
    {
      VLOG_DBG(s_Tag, "Hardware: Peripheral %s changed (name/unit), recreating virtual point", name);
      VirtualDevice_DestroyPoint(device, &peripheral->point);
      // Clearing the pointer leads on to the creation below, so the replacement is made in this
      // same call.
      peripheral->point = nullptr;
    }
  }
  if (peripheral->point != nullptr)
    return 0;

  // The direction is 1 for MRSW and 0 for the other two. The current localValue goes along as
  // text, so a replaced point is described with the value held at that time.
  json_t* description = json_pack(
    "{ s:s s:i s:i s:s s:s s:s s:s s:s s:I }", "name", name, "direction",
    peripheral->settings.direction == PERIPHERAL_DIRECTION_MRSW ? 1 : 0, "type",
    (int)Peripheral_GetComValueType(peripheral->settings.type), "pulse", "NONE()", "default", "NONE()", "value",
    ComValue_ToString(&peripheral->localValue), "description", "", "unit", unit, "logInterval",
    (json_int_t)peripheral->settings.logInterval);
  // json_pack gives null when memory runs out, and also when a text such as the name is not valid
  // UTF-8.
  if (description == nullptr)
  {
    VLOG_ERR(s_Tag, "VirtualDevice_CreatePoint failed: %i", -3);
    return -3;
  }
  int32_t rc = VirtualDevice_CreatePoint(device, description, &peripheral->point);
  if (rc != 0)
  {
    // Cleared so that the next call with the peripheral enabled tries the creation again.
    peripheral->point = nullptr;
    VLOG_ERR(s_Tag, "VirtualDevice_CreatePoint failed: %i", (int)rc);
    return rc;
  }
  VLOG_DBG(s_Tag, "Hardware: Created virtual point for peripheral %s", name);
  return 0;
}
