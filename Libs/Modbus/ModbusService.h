// ModbusService: the registered service "Modbus" that switches Modbus on and off (g_ModbusService).
// Its start makes the master registry and the point model "MBS" and brings back the Modbus devices
// the point manager already holds; its work pass lets every master and slave device send what
// changed; its stop tears down every device's Modbus state and every daemon, while the devices stay
// in the point manager. Its one setting is the daemon program, which the cloud may change: only a
// signed sender with a configure right of its own may name one, and a configured program is taken
// only when root owns it and nobody else may write it.
#pragma once

#include <jansson.h>

#include <cstdint>

struct Service;

enum
{
  MODBUSSERVICE_PATH_MAX = 255,
};

extern const char g_ModbusService_ID[];            // "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17"
// "/usr/bin/ModbusDaemon" (or the build's choice); the program may name another at its start (never
// the cloud: a configured path must pass ModbusService_CheckDaemonPath).
extern const char* g_ModbusService_DefaultDaemonPath;
// The owner a configured daemon program must have; 0 (root). Tests set their own uid.
extern uint32_t g_ModbusService_DaemonOwnerUID;

struct ModbusService
{
  Service* service;
  char daemonPath[MODBUSSERVICE_PATH_MAX + 1];
};

extern ModbusService* g_ModbusService;

// 0 registered; 1 exists already; -1 no memory; -2 the registry refused (the record is freed).
int32_t ModbusService_Initialize(void);
// Unregisters the service (which stops it) while the registry lives, then frees the record.
void ModbusService_Dispose(void);

// The service callbacks; the context is the service record.
// 0; -1 the master registry cannot be made.
int32_t _ModbusService_Start(void* context);
// The accepted {"daemon_path"} (missing: the default). A path ModbusService_CheckDaemonPath refuses
// is refused (null), so the program in use and the stored settings stay. Takes effect at the next
// start.
json_t* _ModbusService_Configure(void* context, json_t* proposed);
// 1 when every device was idle, else 0 (also without a point manager).
int32_t _ModbusService_Work(void* context, uint64_t nowMS);
int32_t _ModbusService_Stop(void* context);

// 0 when path may run as the daemon: the built-in default, or an absolute path that resolves to a
// regular executable file owned by g_ModbusService_DaemonOwnerUID and not writable by group or
// others. -1 no path; -2 not absolute or too long; -3 does not resolve; -4 not a regular file or not
// executable; -5 wrong owner; -6 group or others may write it.
int32_t ModbusService_CheckDaemonPath(const char* path);
