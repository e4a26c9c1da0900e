// ModbusMasterRegistry: the Modbus buses the controller is master on (g_ModbusMasterRegistry). A
// bus is one serial port or one TCP endpoint with one daemon process, shared by every master
// device that names it; the registry finds a bus by its name (the port path, or "host:port") and
// makes it on first use, at most eight. The Modbus service creates it at its start and disposes of
// it, with every bus and daemon, at its stop. It also carries the daemon program's path, so every
// daemon started while it lives runs the program the service had configured at its start.
#pragma once

#include <cstdint>

struct ModbusMaster;

enum
{
  MODBUSMASTERREGISTRY_MASTERS_MAX = 8,
  MODBUSMASTERREGISTRY_PATH_MAX = 255,
};

struct ModbusMasterRegistry
{
  ModbusMaster* masters[MODBUSMASTERREGISTRY_MASTERS_MAX]; // owned; null empty
  uint32_t count;
  char daemonPath[MODBUSMASTERREGISTRY_PATH_MAX + 1];
};

extern ModbusMasterRegistry* g_ModbusMasterRegistry;

// 0 created empty with the path; 1 exists already (its path stays); -1 no memory.
int32_t ModbusMasterRegistry_InitializeGlobal(const char* daemonPath);
void ModbusMasterRegistry_DisposeGlobal(void);
// Clears the record and copies the path (cut at 255 characters); 0.
int32_t ModbusMasterRegistry_Initialize(ModbusMasterRegistry* registry, const char* daemonPath);
// Disposes of and frees every bus (each stops its daemon); count 0.
void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* registry);

// The bus whose name is exactly key, or null.
ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* registry, const char* key);
// The bus of the port (or "host:port"), made when needed; a found bus keeps its own settings. Null
// when the registry is full or the bus cannot be made.
ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* registry, const char* port, int32_t baud,
                                               char parity, int32_t dataBits, int32_t stopBits);
ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* registry, const char* host, int32_t port);
