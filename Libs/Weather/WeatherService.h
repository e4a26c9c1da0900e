// WeatherService: the registered service "Weather". Enabled, it holds one user reference on the
// shared forecast poller (Weather.h), so the controller polls the forecast for its location; the
// poller's own task does the work. Registered disabled; the controller creates it at start and
// disposes of it at stop.
#pragma once

#include <cstdint>

struct Service;

extern const char g_WeatherService_ID[]; // "db065994-2082-4904-9381-ffdc428d8324"

struct WeatherService
{
  Service* service;
};

extern WeatherService* g_WeatherService;

// 0 registered; -1 no memory; -2 the registry refused (the record is freed). Also takes the forecast
// service's address from the environment (Weather_SettingsFromEnvironment).
int32_t WeatherService_Initialize(void);
// Unregisters the service (its stop runs when it is started) while the registry lives, then frees
// the record.
void WeatherService_Dispose(void);

// The service callbacks; the context is the record. Start: 0; -1 without a record; -2 the poller
// cannot be attached. Stop: 0; -1 without a record. Work: 1 (idle).
int32_t WeatherService_Start(void* context);
int32_t WeatherService_Stop(void* context);
int32_t WeatherService_Work(void* context, uint64_t nowMS);

// VORO_WEATHER_URL, when set to an "http://" or "https://" address that fits, becomes the poller's
// base URL, so a person or a test points the real program at another forecast service. 1 taken, 0 not.
// VORO_WEATHER_FIRST_POLL_S, a whole number of seconds 0..3600, fixes the wait before the first poll.
int32_t Weather_SettingsFromEnvironment(void);
