// ShellyDevice: the point model "SHELLY". Each device of it stands for one Shelly relay, dimmer,
// meter or sensor on the network: its points come from the catalogue descriptor its identity
// selects, state points are polled from the device over HTTP at the descriptor's intervals and new
// values of control points are sent to it. The device finds its address through the Shelly
// service's mDNS browser, and the service's work step runs every device's work step. The module
// owns the per-device records (ShellyDevice) and the credentials in them.
#pragma once

#include "Libs/Voro_MDNS_Browser.h"

#include <jansson.h>

#include <cstdint>

struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;
struct ShellyDevice;

constexpr int32_t ShellyDevice_MaxLegs = 32;
constexpr uint64_t ShellyDevice_AddressRefreshMS = 60000;
constexpr uint64_t ShellyDevice_RequestTimeoutMS = 2000;
// A device's status is a few KB; the whole request within 10 s.
constexpr uint32_t ShellyDevice_ReplyMaxBytes = 65536;
constexpr uint64_t ShellyDevice_RequestDeadlineMS = 10000;
constexpr uint32_t ShellyDevice_DefaultIntervalMS = 2000;
// A candidate address that did not confirm is asked again no sooner than this.
constexpr uint64_t ShellyDevice_ConfirmRetryMS = 5000;

// One point of a device and how it is exchanged.
struct ShellyLeg
{
  ShellyDevice* device;
  VirtualPoint* point;
  uint8_t control;   // 1 a control leg ("out"), 0 a state leg ("in")
  char* set;         // owned set path template (control legs), or null
  char* poll;        // owned status path (state legs), or null
  char* path;        // owned value path inside the status reply (state legs), or null
  int32_t type;      // ComValue type of the point
  uint32_t interval; // poll period in ms; 0 for control legs
  uint64_t nextPoll; // monotonic ms; 0: the first step that knows the address polls
  uint32_t inFlight; // requests of this leg started and not yet completed
};

struct ShellyDevice
{
  VirtualDevice* device;
  char mac[13];   // upper case
  int32_t gen;
  uint8_t auth;   // requests carry credentials
  char authUser[64];
  char authPassword[64]; // never logged, never written in clear
  char address[16];      // IPv4 text; empty until mDNS has named it
  uint64_t nextAddressRefresh; // monotonic ms
  // Anyone can announce a name by mDNS: an address is taken only once its "/shelly" answer carries
  // this device's MAC. The address under test, its request in flight, and when the next may go.
  char candidate[16];
  uint8_t confirming;
  uint64_t nextConfirm; // monotonic ms
  ShellyLeg legs[ShellyDevice_MaxLegs];
  int32_t legCount;
};

// The member of a device's data that holds its password locked under the wrap key; the clear
// "auth_pass" a client sends is replaced by it when the device is created.
inline constexpr char ShellyDevice_SealedMember[] = "auth_pass_sealed";

// Registration and the model's callbacks.
// Finds or registers the model "SHELLY" and sets its create and destroy callbacks; the model, or
// null when it cannot be registered.
VirtualModel* Shelly_Register(void);
// 0; -1 the record cannot be allocated.
int32_t Shelly_Create(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device);
// Cancels the device's requests in flight and frees its record. 0; -1 no such device.
int32_t Shelly_Destroy(void* userData, const char* deviceID);
// Cancels every request and frees every record (before the point manager frees the devices).
void Shelly_DestroyAll(void);

// Records.
// The record of a SHELLY device, or null.
ShellyDevice* ShellyDevice_Get(const VirtualDevice* device);
int32_t ShellyDevice_Count(void);

// The work step at monotonic now: finds the address in the browser (null: none), then polls due
// state legs and sends new control values.
void ShellyDevice_Work(ShellyDevice* device, const Mdns_Browser* browser, uint64_t now);
// ShellyDevice_Work for every record.
void ShellyDevice_WorkAll(const Mdns_Browser* browser, uint64_t now);

// Credentials.
// Locks password under the wrap key into base64 text (salt, IV, AES-256-CBC). 0; -1 no wrap key;
// -2 the cipher failed; -3 out too small.
int32_t ShellyDevice_SealPassword(const char* password, char* out, uint32_t size);
// 0 with the clear password in out; -1 no wrap key; -2 not a sealed text of this key; -3 too long.
int32_t ShellyDevice_UnsealPassword(const char* sealed, char* out, uint32_t size);
