/*
 * Keeps a small table of buses and hands out the one that matches a key, making it on the first
 * request. Both public getters check their arguments, settle the key and pass a lambda to one
 * shared helper, which returns the bus it finds or takes a free slot and lets the lambda
 * initialize a new one. The registry owns the buses: callers borrow pointers that are valid only
 * until it is disposed of.
 */
#include "Libs/Modbus/ModbusMasterRegistry.h"

#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstdio>
#include <cstring>
#include <functional>

static const char s_Tag[] = "ModbusMasterRegistry";

ModbusMasterRegistry* g_ModbusMasterRegistry = nullptr;

int32_t ModbusMasterRegistry_InitializeGlobal(const char* daemonPath)
{
  // A second call leaves the running registry in place, since devices may hold pointers to its
  // buses.
  if (g_ModbusMasterRegistry != nullptr)
    return 1;
  ModbusMasterRegistry* registry = (ModbusMasterRegistry*)WAllocator_Alloc(sizeof(ModbusMasterRegistry));
  if (registry == nullptr)
    return -1;
  // Its one failure is a null registry, ruled out above, so the result is not needed. The global
  // is set afterwards and so never shows an uncleared record.
  ModbusMasterRegistry_Initialize(registry, daemonPath);
  g_ModbusMasterRegistry = registry;
  return 0;
}

void ModbusMasterRegistry_DisposeGlobal(void)
{
  ModbusMasterRegistry* registry = g_ModbusMasterRegistry;
  if (registry == nullptr)
    return;
  // Cleared first: a device torn down while its bus goes must not find the registry half gone.
  g_ModbusMasterRegistry = nullptr;
  ModbusMasterRegistry_Dispose(registry);
  WAllocator_Free(registry);
}

int32_t ModbusMasterRegistry_Initialize(ModbusMasterRegistry* registry, const char* daemonPath)
{
  if (registry == nullptr)
    return -1;
  // Zeroing makes each slot null, which is the mark of a free one.
  memset(registry, 0, sizeof *registry);
  snprintf(registry->daemonPath, sizeof registry->daemonPath, "%s", daemonPath != nullptr ? daemonPath : "");
  return 0;
}

void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* registry)
{
  if (registry == nullptr)
    return;
  // Taken by reference, so that setting master to null clears the slot in the table and not a
  // copy.
  for (ModbusMaster*& master : registry->masters)
  {
    if (master == nullptr)
      continue;
    // The daemon's handlers have the bus as their context, so the daemon is stopped before that
    // memory is freed.
    ModbusMaster_Dispose(master);
    WAllocator_Free(master);
    master = nullptr;
  }
  registry->count = 0;
}

ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* registry, const char* key)
{
  if (registry == nullptr || key == nullptr)
    return nullptr;
  // The comparison is exact, including case: "Plc:502" and "plc:502" are two keys.
  for (ModbusMaster* master : registry->masters)
    if (master != nullptr && strcmp(master->name, key) == 0)
      return master;
  return nullptr;
}

// The bus of key, found or made with initialize in the first free slot. label is "" or "TCP " for
// the log lines; baud is only logged.
static ModbusMaster* _ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* registry, const char* key,
                                                       const char* label, int32_t baud,
                                                       const std::function<int32_t(ModbusMaster*)>& initialize)
{
  // Looked up before the room check, so a device can still join an existing bus when the table is
  // full.
  ModbusMaster* master = ModbusMasterRegistry_Find(registry, key);
  if (master != nullptr)
  {
    VLOG_DBG(s_Tag, "ModbusMasterRegistry: Reusing %smaster for %s", label, key);
    return master;
  }
  int32_t slot = -1;
  // With count at the limit the loop does not run at all, and slot stays -1.
  for (int32_t i = 0; i < MODBUSMASTERREGISTRY_MASTERS_MAX && registry->count < MODBUSMASTERREGISTRY_MASTERS_MAX; i++)
    if (registry->masters[i] == nullptr)
    {
      slot = i;
      break;
    }
  if (slot < 0)
  {
    VLOG_DBG(s_Tag, "ModbusMasterRegistry: Max masters reached");
    return nullptr;
  }
  master = (ModbusMaster*)WAllocator_Alloc(sizeof(ModbusMaster));
  if (master == nullptr)
    return nullptr;
  // The bus enters the table only after this succeeds. A failure leaves the slot free, and the
  // next request for the key tries again.
  if (initialize(master) != 0)
  {
    VLOG_ERR(s_Tag, "ModbusMasterRegistry: Failed to initialize %smaster for %s", label, key);
    WAllocator_Free(master);
    return nullptr;
  }
  registry->masters[slot] = master;
  registry->count++;
  if (label[0] == '\0')
    VLOG_DBG(s_Tag, "ModbusMasterRegistry: Created master for %s @ %d baud", key, (int)baud);
  else
    VLOG_DBG(s_Tag, "ModbusMasterRegistry: Created %smaster for %s", label, key);
  return master;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* registry, const char* port, int32_t baud,
                                               char parity, int32_t dataBits, int32_t stopBits)
{
  if (registry == nullptr || port == nullptr)
    return nullptr;
  // Capturing by reference works because the helper calls the lambda before it returns and does
  // not keep it.
  return _ModbusMasterRegistry_GetOrCreate(registry, port, "", baud, [&](ModbusMaster* master) {
    return ModbusMaster_Initialize(master, port, baud, parity, dataBits, stopBits, registry->daemonPath);
  });
}

ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* registry, const char* host, int32_t port)
{
  if (registry == nullptr || host == nullptr)
    return nullptr;
  char key[MODBUSMASTER_NAME_MAX + 1];
  // Host "plc1" and port 502 give "plc1:502". The lookup compares this key with the bus's own
  // name, so both must be built alike. The 63 characters include colon and port, which leaves 59
  // for a host with port 502.
  int length = snprintf(key, sizeof key, "%s:%d", host, (int)port);
  if (length < 0 || (size_t)length >= sizeof key)
  {
    // A cut key would find or name another endpoint's bus.
    VLOG_ERR(s_Tag, "ModbusMasterRegistry: Failed to initialize TCP master for %s:%d (name too long)", host, (int)port);
    return nullptr;
  }
  // The baud of 0 is never shown, because a label that is not empty selects the other log line.
  return _ModbusMasterRegistry_GetOrCreate(registry, key, "TCP ", 0, [&](ModbusMaster* master) {
    return ModbusMaster_InitializeTCP(master, host, port, registry->daemonPath);
  });
}
