/*
 * Publishes the figures of the shared spot-price server as the points of one virtual device.
 * Initialization registers a service record whose start, stop and work callbacks then drive
 * everything. Starting attaches to g_Spotprice and finds or creates the model, the device and its
 * points; work copies the current statistics to the points at a fixed interval; stopping detaches
 * and drops the device pointers. The service callbacks accept a context only while it is the live
 * record in g_SpotpriceService, so initialization has to come first and disposal ends their
 * effect.
 */
#include "Libs/Spotprice/SpotpriceService.h"

#include "Libs/ComValue.h"
#include "Libs/Services/Services.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char s_Tag[] = "SpotpriceService";
static const char s_DisplayName[] = "Spotprice";
static const char s_Unit[] = "öre/kWh";

const char g_SpotpriceService_ID[] = "562a23a1-c255-4bc3-9736-7579831030db";
const char g_SpotpriceService_DeviceKey[] = "spotprice-device";
const char g_SpotpriceService_ModelName[] = "spotprice";
// The order is a contract with the figures array in SpotpriceService_Work, which is matched to
// these names by index alone. The area has to stay last, because s_AreaPoint is derived from the
// count.
const char* const g_SpotpriceService_PointNames[SpotpriceService_PointCount] = {
  "now",         "today_min", "today_max", "today_avg", "forward_min", "forward_max",
  "forward_avg", "month_min", "month_max", "month_avg", "area"};
enum
{
  s_AreaPoint = SpotpriceService_PointCount - 1,
};

// The live record, set as the last step of initialization and null again after disposal.
SpotpriceService* g_SpotpriceService = nullptr;

// The environment's base URL outlives the call that read it.
static char s_BaseURL[512];

/* ------------------------------------------------------------ points */

static void _SpotpriceService_Forget(SpotpriceService* service)
{
  // Only the pointers are dropped; the device and its points are not deleted here.
  service->device = nullptr;
  for (VirtualPoint*& point : service->points)
    point = nullptr;
}

// Fills service->points by name, reusing a point the device already has and creating the others.
// It can therefore run repeatedly on one device, as it does from the create callback, from set-up
// and from the work callback.
static void _SpotpriceService_BuildPoints(SpotpriceService* service)
{
  if (service->device == nullptr)
    return;
  for (int32_t i = 0; i < SpotpriceService_PointCount; i++)
  {
    const char* name = g_SpotpriceService_PointNames[i];
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(service->device, name, &point) == 0 && point != nullptr)
    {
      service->points[i] = point;
      continue;
    }
    bool area = i == s_AreaPoint;
    json_t* json = json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", name, "direction", 1, "type",
                             area ? (int)ComValue_Type_UI8 : (int)ComValue_Type_FLOAT, "value",
                             area ? "UI8(0)" : "FLOAT(0.00)", "unit", area ? "" : s_Unit);
    if (json == nullptr)
    {
      VLOG_ERR(s_Tag, "SpotpriceService: jansson_pack failed for point '%s'", name);
      // One failed point does not stop the rest: its entry stays null, and the push code skips
      // null entries.
      service->points[i] = nullptr;
      continue;
    }
    int32_t rc = VirtualDevice_CreatePoint(service->device, json, &point);
    if (rc != 0 || point == nullptr)
    {
      VLOG_ERR(s_Tag, "SpotpriceService: Failed to create point '%s' (%i)", name, rc);
      point = nullptr;
    }
    service->points[i] = point;
  }
}

static void _SpotpriceService_SetUpDevice(SpotpriceService* service)
{
  bool ready = false;
  if (g_VirtualManager != nullptr)
  {
    VirtualModel* model = VirtualManager_GetModel(g_SpotpriceService_ModelName);
    if (model == nullptr)
    {
      model = VirtualManager_RegisterModel(service, "device", g_SpotpriceService_ModelName, s_DisplayName);
      if (model == nullptr)
        VLOG_ERR(s_Tag, "SpotpriceService: VirtualManager_RegisterModel failed");
    }
    if (model != nullptr)
    {
      // Set on a model that already existed too, since disposal clears userData. It must precede
      // VirtualManager_CreateDevice, because SpotpriceService_DeviceCreate refuses a null
      // userData.
      model->userData = service;
      model->callbacks.create = SpotpriceService_DeviceCreate;
      model->callbacks.get = SpotpriceService_DeviceGet;
      model->callbacks.destroy = SpotpriceService_DeviceDestroy;
      service->model = model;

      uuid id;
      // The id is hashed from a constant key, so it is the same on each start and a device that
      // already exists is adopted instead of created again.
      uuid_GenerateHash(&id, g_SpotpriceService_DeviceKey);
      VirtualDevice* device = nullptr;
      if (VirtualManager_GetDeviceByID(id.text, &device) == 0 && device != nullptr)
      {
        service->device = device;
        _SpotpriceService_BuildPoints(service);
        ready = true;
      }
      else
      {
        json_t* document = json_pack("{s:s, s:s, s:s, s:{}, s:{}}", "id", id.text, "name", s_DisplayName, "model",
                                     g_SpotpriceService_ModelName, "data", "values");
        if (document == nullptr)
          VLOG_ERR(s_Tag, "SpotpriceService: Failed to build device JSON");
        else
        {
          int32_t rc = VirtualManager_CreateDevice(g_SpotpriceService_ModelName, document, &device);
          json_decref(document);
          // Both 0 and 1 count as success, but only together with a returned device.
          if ((rc == 0 || rc == 1) && device != nullptr)
          {
            VLOG_INF(s_Tag, "SpotpriceService: VirtualDevice ready (id=%s)", id.text);
            service->device = device;
            _SpotpriceService_BuildPoints(service);
            ready = true;
          }
          else
            VLOG_ERR(s_Tag, "SpotpriceService: VirtualManager_CreateDevice failed (%i)", rc);
        }
      }
    }
  }
  // A failed set-up is only logged: SpotpriceService_Start still returns 0 and the service stays
  // attached to the price server.
  if (!ready)
    VLOG_ERR(s_Tag, "SpotpriceService: Failed to set up VirtualDevice");
}

int32_t SpotpriceService_DeviceCreate(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device)
{
  SpotpriceService* service = (SpotpriceService*)userData;
  if (service == nullptr || device == nullptr)
    return -1;
  service->device = device;
  _SpotpriceService_BuildPoints(service);
  return 0;
}

json_t* SpotpriceService_DeviceGet(void* userData)
{
  return json_pack("{s:s}", "description", "Spot price (öre/kWh)");
}

// Clears the pointers so that later pushes do not reach the destroyed device's points. The
// deviceID is not compared, as the service keeps a single device.
int32_t SpotpriceService_DeviceDestroy(void* userData, const char* deviceID)
{
  SpotpriceService* service = (SpotpriceService*)userData;
  if (service != nullptr)
    _SpotpriceService_Forget(service);
  return 0;
}

/* ------------------------------------------------------------ service */

int32_t SpotpriceService_Initialize(void)
{
  const char* url = getenv("VORO_SPOTPRICE_URL");
  if (url != nullptr && url[0] != '\0')
  {
    // Strictly less leaves room for the terminator: 511 characters fit, 512 are refused.
    if (strlen(url) < sizeof s_BaseURL)
    {
      snprintf(s_BaseURL, sizeof s_BaseURL, "%s", url);
      // The request path begins with its own "/".
      size_t n = strlen(s_BaseURL);
      while (n > 0 && s_BaseURL[n - 1] == '/')
        s_BaseURL[--n] = '\0';
      g_Spotprice_BaseURL = s_BaseURL;
      VLOG_INF(s_Tag, "VORO_SPOTPRICE_URL: %s", g_Spotprice_BaseURL);
    }
    else
      VLOG_WRN(s_Tag, "VORO_SPOTPRICE_URL is too long; the default stays");
  }

  SpotpriceService* service = (SpotpriceService*)WAllocator_Calloc(sizeof(SpotpriceService));
  if (service == nullptr)
    return -1;
  Service* record = nullptr;
  // Until g_SpotpriceService is set further down, a callback reaching this record would fail the
  // check in _SpotpriceService_Record and return -1.
  int32_t rc = Services_Register(g_SpotpriceService_ID, "Spotprice", "0000000", 0, &record);
  if (rc != 0 || record == nullptr)
  {
    VLOG_ERR(s_Tag, "SpotpriceService: Services_Register failed: %i", rc);
    WAllocator_Free(service);
    return -2;
  }
  service->service = record;
  record->context = service;
  record->callbacks.start = SpotpriceService_Start;
  record->callbacks.stop = SpotpriceService_Stop;
  record->callbacks.work = SpotpriceService_Work;
  g_SpotpriceService = service;
  return 0;
}

void SpotpriceService_Dispose(void)
{
  SpotpriceService* service = g_SpotpriceService;
  if (service == nullptr)
    return;
  // Must run while g_SpotpriceService still points here; otherwise the stop would be refused with
  // -1 and the token would stay attached to the price server.
  SpotpriceService_Stop(service);
  // The model outlives the record in the point manager, and the registry may call the callbacks
  // again: neither may reach the freed record.
  if (g_VirtualManager != nullptr && service->model != nullptr &&
      VirtualManager_GetModel(g_SpotpriceService_ModelName) == service->model && service->model->userData == service)
    service->model->userData = nullptr;
  // Cleared only if the context is still this record, so another owner's context is left alone.
  if (g_Services != nullptr && service->service != nullptr && service->service->context == service)
    service->service->context = nullptr;
  g_SpotpriceService = nullptr;
  WAllocator_Free(service);
}

// Compares the pointer without dereferencing it, so a context left over from a freed record yields
// null.
static SpotpriceService* _SpotpriceService_Record(void* context)
{
  SpotpriceService* service = (SpotpriceService*)context;
  return service != nullptr && service == g_SpotpriceService ? service : nullptr;
}

int32_t SpotpriceService_Start(void* context)
{
  SpotpriceService* service = _SpotpriceService_Record(context);
  if (service == nullptr)
    return -1;
  VLOG_DBG(s_Tag, "SpotpriceService_Start();");
  // The record's own address serves as the user token, and the same address detaches it in
  // SpotpriceService_Stop. Attaching does not check for duplicates, so starts and stops should be
  // paired.
  int32_t rc = Spotprice_InitializeGlobal(service);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "SpotpriceService: Spotprice_InitializeGlobal failed: %i", rc);
    return -2;
  }
  // Zero makes the first work call after a start push at once.
  service->nextPush = 0;
  _SpotpriceService_SetUpDevice(service);
  return 0;
}

int32_t SpotpriceService_Stop(void* context)
{
  SpotpriceService* service = _SpotpriceService_Record(context);
  if (service == nullptr)
    return -1;
  VLOG_DBG(s_Tag, "SpotpriceService_Stop();");
  // This may dispose of the shared instance if no other user is attached, so g_Spotprice must be
  // read afresh afterwards.
  Spotprice_DisposeGlobal(service);
  _SpotpriceService_Forget(service);
  return 0;
}

// A figure that is refused leaves the point untouched, so it keeps its previous value.
static void _SpotpriceService_PushFloat(VirtualPoint* point, float figure)
{
  // Keeps the start values of empty statistics and a mean that is not a number off the points.
  if (point == nullptr || !std::isfinite(figure) || figure < -SpotpriceService_FigureLimit ||
      figure > SpotpriceService_FigureLimit)
    return;
  ComValue value;
  ComValue_Clear(&value);
  ComValue_SetFloat(&value, figure, 1);
  VirtualPoint_SetValue(point, &value);
}

int32_t SpotpriceService_Work(void* context, uint64_t nowMS)
{
  SpotpriceService* service = _SpotpriceService_Record(context);
  if (service == nullptr)
    return -1;
  Spotprice* instance = g_Spotprice;
  // A missing instance is not an error, and nextPush stays as it was, so the push happens on the
  // first call that finds one.
  if (instance == nullptr || nowMS < service->nextPush)
    return 0;
  // Counted from the actual call, not from the due time: a push due at 1000 but made at 1300 sets
  // the next to 1300 plus the interval, with no burst to catch up.
  service->nextPush = nowMS + SpotpriceService_PushIntervalMS;
  // The first point stands as the sign that building is needed; the retry runs at most once per
  // push interval and goes over all the names.
  if (service->device != nullptr && service->points[0] == nullptr)
    _SpotpriceService_BuildPoints(service);

  // Index 3 is today.mean and lands on "today_avg", index 5 is forward.max on "forward_max". The
  // mid values are not published.
  const float figures[SpotpriceService_PointCount - 1] = {
    instance->now,         instance->today.min,   instance->today.max,   instance->today.mean,
    instance->forward.min, instance->forward.max, instance->forward.mean, instance->month.min,
    instance->month.max,   instance->month.mean};
  for (int32_t i = 0; i < SpotpriceService_PointCount - 1; i++)
    _SpotpriceService_PushFloat(service->points[i], figures[i]);
  // The range check keeps the cast from wrapping: 256 would otherwise appear as 0. An area of 0,
  // before the first update run, is published as it is.
  if (service->points[s_AreaPoint] != nullptr && instance->area >= 0 && instance->area < 256)
  {
    ComValue value;
    ComValue_Clear(&value);
    ComValue_SetUInt8(&value, (uint8_t)instance->area);
    VirtualPoint_SetValue(service->points[s_AreaPoint], &value);
  }
  return 0;
}
