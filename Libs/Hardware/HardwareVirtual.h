// HardwareVirtual: the board in the point model. The board link's "IO" device ("I/O Controller")
// and its model's callbacks live here: they describe the board and its peripherals to the cloud,
// apply the cloud's settings to the board link and its peripherals, reset the board's memory,
// install and delete sensor curves and start or report firmware updates. The hardware service
// registers the model after it creates the board link and unregisters it before the link goes;
// whichever way the device goes, no peripheral is left holding one of its points.
#pragma once

#include <cstdint>
#include <jansson.h>

struct Hardware;
struct VirtualDevice;
struct VirtualModel;

extern const char g_HardwareVirtual_ModelName[]; // "IO"
// Where the reset command defers erasing the configuration to: the hardware service sets it to its
// HardwareService_RequestEEPROMReset; unset, the reset only tells the board.
extern int32_t (*g_HardwareVirtual_RequestReset)(void);

/* The model and its device. */
// Registers the model and creates (or takes) the device with that id (the controller's identity):
// 0; -1 no record, no id or no point manager; -2 the model cannot be registered; -3 the device
// cannot be created.
int32_t Hardware_RegisterVirtual(Hardware* hardware, const char* deviceID);
// Destroys the peripherals' points, then unregisters the model (its device goes with it).
void Hardware_UnregisterVirtual(Hardware* hardware);
// Forgets the device and the peripherals' points when the point manager no longer holds them
// (the manager was disposed or the model unregistered by someone else): 1 forgotten, else 0.
int32_t Hardware_CheckVirtual(Hardware* hardware);
// Binds every peripheral to the device (or to none) and brings its point in line; binding again to
// the device already bound keeps the points the peripherals hold.
void Hardware_AttachVirtual(Hardware* hardware, VirtualDevice* device);
// Stores the description as the device document's "data".
void HardwareVirtual_Refresh(Hardware* hardware);

/* The model's callbacks (user data: the board link). */
int32_t Hardware_CreateHandle(VirtualModel* model, void* hardware, json_t* data, VirtualDevice* device);
json_t* Hardware_GetHandle(void* hardware);
int32_t Hardware_DestroyHandle(void* hardware, const char* deviceID);
int32_t Hardware_Reset(void* hardware, const char* deviceID);
int32_t Hardware_SensorInstall(void* hardware, const char* name, json_t* curve);
int32_t Hardware_SensorDelete(void* hardware, const char* name);
json_t* Hardware_FirmwareStatus(void* hardware);
int32_t Hardware_FirmwareStart(void* hardware, const char* deviceID, json_t* request);
// Forgets every save time so that the board's settings win the next exchanges; nothing for none.
void Hardware_EraseConfig(Hardware* hardware);
