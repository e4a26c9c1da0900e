// The spot-price blocks of the Energy family: day-ahead electricity prices in logic applications.
// Spotprice (1401) shows one price figure (now, or the minimum, middle, mean or maximum of today,
// of the time ahead, of the month, or of a span of its own) and when it falls; SpotpriceDisplacement
// (1402) shows where the current price lies between the lowest and the highest as a signed
// percentage; SpotpriceSelector (1403) marks the cheapest quarter-hours of today and tomorrow and
// switches its output during them. Each holds a user reference on the shared price instance for its
// whole life, so an application that uses one makes the controller fetch prices even when the
// service "Spotprice" is disabled. Prices are in öre/kWh, times in epoch seconds.
#pragma once

#include "Libs/DateTimeMS.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/wString.h"

#include <cstdint>

struct LogicBlock;

enum
{
  LOGICS_TYPE_SPOTPRICE = 1401,
  LOGICS_TYPE_SPOTPRICEDISPLACEMENT = 1402,
  LOGICS_TYPE_SPOTPRICESELECTOR = 1403,
  LOGICS_SPOTPRICE_TYPE_MAX = 16,
  LOGICS_SPOTPRICE_QUARTERS = 96,
};

struct Logics_Spotprice
{
  LogicBlock* block;
  double* typeIn;  // "Type"
  double* startIn; // "StartTime"
  double* endIn;   // "EndTime"
  double price;       // "Price"
  double time;        // "Time"
  double timeToPrice; // "TimeToPrice"
  uint8_t error;      // "Error"
  uint32_t type;      // in use; the constant "Type" at first
  uint8_t spanInUse;
  DateTimeMS spanStart;
  DateTimeMS spanEnd;
  SpotpriceSpanStats stats; // of the span in use
  float startPrice;         // the span's first slot, for span type 0
  const float* figure;      // the selected figure, or null
  const DateTimeMS* figureTime; // its slot, for minima and maxima
  uint8_t fromSpan;             // the figure is one of the span's
};

struct Logics_SpotpriceDisplacement
{
  LogicBlock* block;
  double lower;  // "Lower"
  double higher; // "Higher"
  double value;  // "Value"
  uint8_t error; // "Error"
};

struct Logics_SpotpriceSelector
{
  LogicBlock* block;
  double* quartersIn; // "Quarters"
  double* timeIn;     // "Time"
  uint8_t output;     // "Output"
  double nextOn;      // "NextOn"
  double nextOff;     // "NextOff"
  double timeToNextOn;  // "TimeToNextOn"
  double timeToNextOff; // "TimeToNextOff"
  wString mapToday;     // "MapToday"
  wString mapTomorrow;  // "MapTomorrow"
  uint8_t error;        // "Error"
  double quarters;      // in use; the constant "Quarters" (5) at first
  SpotpriceSlot days[2][LOGICS_SPOTPRICE_QUARTERS]; // today, tomorrow
  uint8_t filled[2];    // the day's slots were read on this tick
};

int32_t Logics_Spotprice_Initialize(LogicBlock* block, void** instance);
int32_t Logics_SpotpriceDisplacement_Initialize(LogicBlock* block, void** instance);
int32_t Logics_SpotpriceSelector_Initialize(LogicBlock* block, void** instance);
void Logics_Spotprice_Work(void* instance, double now, int32_t tick);
void Logics_SpotpriceDisplacement_Work(void* instance, double now, int32_t tick);
void Logics_SpotpriceSelector_Work(void* instance, double now, int32_t tick);

// Registers the three with the engine: 0.
int32_t Logics_SpotpriceBlocks_Register(void);
