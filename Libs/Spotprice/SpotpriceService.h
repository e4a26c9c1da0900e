// The service "Spotprice" (g_SpotpriceService): publishes the spot-price server's figures as eleven
// output points of one device "Spotprice" of the model "spotprice", so that users, logic and the
// cloud see the current price and the day, forward and month statistics. While started it is one
// user of the shared spot-price instance, which therefore fetches prices even without a logic block.
// The controller creates it at start (registered disabled) and disposes of it at stop, before the
// point manager goes.
#pragma once

#include <jansson.h>

#include <cstdint>

struct Service;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

extern const char g_SpotpriceService_ID[];       // "562a23a1-c255-4bc3-9736-7579831030db"
extern const char g_SpotpriceService_DeviceKey[]; // "spotprice-device": the device id is its name-based uuid
extern const char g_SpotpriceService_ModelName[]; // "spotprice"
constexpr uint64_t SpotpriceService_PushIntervalMS = 30000;
constexpr int32_t SpotpriceService_PointCount = 11;
// Figures outside this range are the start values of empty statistics, not prices.
constexpr float SpotpriceService_FigureLimit = 9000000.0f;

// Point order: now, today_min, today_max, today_avg, forward_min, forward_max, forward_avg,
// month_min, month_max, month_avg, area.
extern const char* const g_SpotpriceService_PointNames[SpotpriceService_PointCount];

struct SpotpriceService
{
  Service* service;
  VirtualModel* model;
  VirtualDevice* device; // null until set up
  uint64_t nextPush;     // monotonic ms
  VirtualPoint* points[SpotpriceService_PointCount];
};

extern SpotpriceService* g_SpotpriceService;

// Start and stop.
// 0; -1 no memory; -2 the registry refused (the record is freed). Takes the price service's base
// URL from VORO_SPOTPRICE_URL when the environment names one (a stand-in, a mirror).
int32_t SpotpriceService_Initialize(void);
// The stop steps, then frees the record; afterwards the service's callbacks give -1.
void SpotpriceService_Dispose(void);

// The service callbacks; the context is the record. Start: 0, -1 no record, -2 no spot-price
// instance. Stop: 0, -1 no record. Work: 0 (never idle), -1 no record.
int32_t SpotpriceService_Start(void* context);
int32_t SpotpriceService_Stop(void* context);
int32_t SpotpriceService_Work(void* context, uint64_t nowMS);

// The model's callbacks; the user data is the record.
int32_t SpotpriceService_DeviceCreate(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device);
json_t* SpotpriceService_DeviceGet(void* userData);
int32_t SpotpriceService_DeviceDestroy(void* userData, const char* deviceID);
