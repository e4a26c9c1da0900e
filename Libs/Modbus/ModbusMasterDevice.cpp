/*
 * Links one remote slave to the controller's points: configuration becomes point slots, output
 * slots become daemon subscriptions, and new input values become register writes. Create builds
 * the record, joins it to a bus from the registry and subscribes at once if the daemon is ready;
 * otherwise Subscribe runs when the bus reports it ready. From then on Work carries input values
 * out, while OnValue, OnError and OnStatus bring register values and the online state back. The
 * record has to leave the bus before it is freed, since the bus holds a plain pointer to it.
 */
#include "Libs/Modbus/ModbusMasterDevice.h"

#include "Libs/Modbus/MBS.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

#include <cstring>

static const char s_Tag[] = "ModbusMasterDevice";

// ---------------------------------------------------------------------------------------------
// Settings and points

uint8_t ModbusMasterDevice_WriteFunction(uint8_t function)
{
  // Function 1 reads coils and 5 writes a single coil; 3 reads holding registers and 6 writes a
  // single one. A point configured with a write code already, such as 6, keeps it.
  if (function == 1)
    return 5;
  if (function == 3)
    return 6;
  return function;
}

// Slots are filled without gaps: count moves on only after a point was both created and parsed, so
// the next element reuses the slot of a failed one. Of three elements whose second has no name,
// the first and third land in slots 0 and 1. The slots array must have room for
// MODBUSMASTERDEVICE_POINTS_MAX records.
uint32_t ModbusMasterDevice_MapPoints(VirtualDevice* device, const json_t* points, ModbusPoint* slots,
                                      const char* owner, const char* tag, uint8_t pollInterval, const char* mismatch)
{
  uint32_t count = 0;
  if (device == nullptr || slots == nullptr || !json_is_array(points))
    return 0;
  for (size_t index = 0; index < json_array_size(points); index++)
  {
    const json_t* element = json_array_get(points, index);
    // Tested before anything is created, so that no device point is made that would have no slot
    // to serve it.
    if (count == MODBUSMASTERDEVICE_POINTS_MAX)
    {
      VLOG_DBG(tag, "%s: Max points reached", owner);
      break;
    }
    const char* name = json_string_value(json_object_get(element, "name"));
    if (name == nullptr)
      continue;
    VirtualPoint* point = nullptr;
    // The point gets its own deep copy, because element is only borrowed from the array and is
    // still read by the parser below.
    int32_t rc = VirtualDevice_CreatePoint(device, json_deep_copy(element), &point);
    if (rc != 0 || point == nullptr)
    {
      VLOG_ERR(tag, "%s: CreatePoint(%s) failed: %d", owner, name, rc);
      continue;
    }
    ModbusPoint* slot = &slots[count];
    memset(slot, 0, sizeof *slot);
    if (ModbusPoint_ParseDefinition(slot, point, element, owner, pollInterval) != 0)
    {
      VLOG_ERR(tag, "%s: ModbusPoint_ParseDefinition(%s) failed", owner, name);
      continue;
    }
    int32_t wanted = ModbusCombine_RegisterCount(slot->combine);
    // A wrong register count is only warned about: the point stays mapped with the registers it
    // has.
    if (slot->registerCount != wanted)
      VLOG_WRN(tag, mismatch, name, (int)wanted, (int)slot->registerCount);
    count++;
  }
  return count;
}

// register k at register 0's address + k (modulo 65536), all with register 0's function code
static bool _ModbusMasterDevice_Contiguous(const ModbusPoint* slot)
{
  // A single register passes without entering the loop. The sum is computed as int, so it is cast
  // back: without the cast, 65535 + 1 would be 65536 and never equal the next register's address
  // 0.
  for (int32_t k = 1; k < slot->registerCount; k++)
    if (slot->registers[k].function != slot->registers[0].function ||
        slot->registers[k].address != (uint16_t)(slot->registers[0].address + k))
      return false;
  return true;
}

// The subscriptions of one output point, as one block or register by register; count of entries.
static int32_t _ModbusMasterDevice_Subscriptions(const ModbusMasterDevice* master, const ModbusPoint* slot,
                                                 bool logFallback, ModbusDaemon_Subscription out[4])
{
  if (_ModbusMasterDevice_Contiguous(slot))
  {
    // Registers 100 and 101, both with function 3, become one entry with start 100 and count 2.
    // Registers 100 and 102 become two entries of count 1 in the loop below.
    out[0] = {master->slaveID, slot->registers[0].function, slot->registers[0].address, (uint16_t)slot->registerCount,
              slot->pollInterval};
    return 1;
  }
  if (logFallback)
    VLOG_WRN(s_Tag,
             "Point '%s' has non-contiguous or mixed-fc registers — falling "
             "back to per-register subscribe",
             slot->point != nullptr ? slot->point->name : "");
  // The parser caps registerCount at MODBUSPOINT_REGISTERS_MAX, the size of the callers' arrays,
  // so the entries fit.
  for (int32_t k = 0; k < slot->registerCount; k++)
    out[k] = {master->slaveID, slot->registers[k].function, slot->registers[k].address, 1, slot->pollInterval};
  return slot->registerCount;
}

// Logs only when the state changes, since OnValue calls this after each value message.
static void _ModbusMasterDevice_SetOnline(ModbusMasterDevice* master, uint8_t online)
{
  if (master->online == online)
    return;
  master->online = online;
  VLOG_INF(s_Tag, "slave_id=%d is now %s", (int)master->slaveID, online ? "ONLINE" : "OFFLINE");
}

// ---------------------------------------------------------------------------------------------
// Creating and destroying

static int32_t _ModbusMasterDevice_Initialize(ModbusMasterDevice* master, json_t* data, VirtualDevice* device)
{
  const char* host = json_string_value(json_object_get(data, "tcp_host"));
  const char* port = json_string_value(json_object_get(data, "port"));
  // One of the two keys is enough; when both are present, tcp_host wins below. The test comes
  // before any bus or point is made.
  if (host == nullptr && port == nullptr)
  {
    VLOG_DBG(s_Tag, "ModbusMasterDevice: Config must have 'port' (RTU) or "
                    "'tcp_host' (TCP)");
    return -2;
  }
  master->slaveID = (uint8_t)MBS_Integer(data, "slave_id", 1);
  master->device = device;
  master->online = 0;
  // Without a registry, master stays null from the zeroed allocation, and the null check below
  // turns the device down.
  if (g_ModbusMasterRegistry != nullptr)
  {
    if (host != nullptr)
      master->master =
        ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, host, MBS_Integer(data, "tcp_port", 502));
    else
    {
      // The serial settings count only for the first device on the port: a bus that exists already
      // is returned with the settings it was made with.
      master->master = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, port, MBS_Integer(data, "baud", 9600),
                                                        MBS_Parity(data), MBS_Integer(data, "data_bits", 8),
                                                        MBS_Integer(data, "stop_bits", 1));
    }
  }
  if (master->master == nullptr)
  {
    VLOG_ERR(s_Tag, "Failed to get/create master for %s", host != nullptr ? host : port);
    return -3;
  }
  // Mapped only once a bus is there, so a device without one creates no points.
  master->pointCount =
    ModbusMasterDevice_MapPoints(device, json_object_get(data, "points"), master->points, "ModbusMasterDevice", s_Tag,
                                 1, "Point '%s' combine mode expects %d registers but got %d");
  // A new point's first read adopts its own value; that is no new value for the slave, whose
  // registers are left as they are until a point really takes one.
  for (uint32_t i = 0; i < master->pointCount; i++)
    if (master->points[i].point->direction == 0)
      VirtualPoint_GetValue(master->points[i].point, nullptr);
  // Attached after the slave id and the points are complete, because from here on the bus can
  // route messages to this record.
  int32_t rc = ModbusMaster_AddSlave(master->master, master);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ModbusMasterDevice: ModbusMaster_AddSlave failed: %d", rc);
    master->master = nullptr;
    return -4;
  }
  // A daemon that is already running may have reported itself ready before this device was
  // attached, so the device subscribes by itself here. If it is not ready yet, the bus's ready
  // handler does it later.
  if (ModbusMaster_IsReady(master->master))
    ModbusMasterDevice_Subscribe(master);
  VLOG_INF(s_Tag, "Initialized slave_id=%d on %s (%d points)", (int)master->slaveID, master->master->name,
           (int)master->pointCount);
  return 0;
}

int32_t ModbusMasterDevice_Create(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device)
{
  // The zeroed memory is relied on: a null bus, no points and no pending writes are the starting
  // state.
  ModbusMasterDevice* master = (ModbusMasterDevice*)WAllocator_Calloc(sizeof(ModbusMasterDevice));
  if (master == nullptr)
    return -1;
  int32_t rc = _ModbusMasterDevice_Initialize(master, data, device);
  // The record is attached to the bus by now. If the device cannot keep it, it has to be detached
  // before the free below, or the bus would route messages to freed memory.
  if (rc == 0 && MBS_SetRecord(device, master, MBS_Kind_Master) != 0)
  {
    ModbusMaster_RemoveSlave(master->master, master);
    rc = -1;
  }
  // The inner code goes only to the log: -2 no port or host, -3 no bus, -4 not attached, -1 record
  // not stored. The caller gets -2 for each of them.
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ModbusMasterDevice_Create: _Initialize failed: %d", rc);
    WAllocator_Free(master);
    return -2;
  }
  return 0;
}

int32_t ModbusMasterDevice_Destroy(void* userData, const char* deviceID)
{
  VirtualDevice* device = MBS_FindDevice(deviceID, s_Tag, "ModbusMasterDevice_Destroy");
  if (device == nullptr)
    return -1;
  ModbusMasterDevice* master = (ModbusMasterDevice*)MBS_GetRecord(device, MBS_Kind_Master);
  if (master == nullptr)
    return 0;
  // Subscriptions are cancelled first, while the record still has its bus and points; then the
  // device leaves the bus, and only then is the record cleared and freed.
  if (master->master != nullptr)
  {
    for (uint32_t i = 0; i < master->pointCount; i++)
    {
      const ModbusPoint* slot = &master->points[i];
      if (slot->point == nullptr || slot->point->direction != 1)
        continue;
      ModbusDaemon_Subscription subscriptions[MODBUSPOINT_REGISTERS_MAX];
      // Built from the same slots by the helper that Subscribe uses, so the entries match those
      // subscribed one for one. The false keeps the fallback warning from being repeated at
      // teardown.
      int32_t count = _ModbusMasterDevice_Subscriptions(master, slot, false, subscriptions);
      for (int32_t k = 0; k < count; k++)
        ModbusMaster_Unsubscribe(master->master, &subscriptions[k]);
    }
    ModbusMaster_RemoveSlave(master->master, master);
  }
  // Cleared before the free, so that the device never refers to freed memory.
  MBS_SetRecord(device, nullptr, MBS_Kind_None);
  WAllocator_Free(master);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Subscribing and writing

void ModbusMasterDevice_Subscribe(ModbusMasterDevice* master)
{
  // A call that comes too early loses nothing, because the bus has its devices subscribe when the
  // daemon becomes ready.
  if (master == nullptr || !ModbusMaster_IsReady(master->master))
    return;
  VLOG_INF(s_Tag, "Subscribing slave_id=%d (%d points)", (int)master->slaveID, (int)master->pointCount);
  for (uint32_t i = 0; i < master->pointCount; i++)
  {
    const ModbusPoint* slot = &master->points[i];
    // Input points are skipped: their values go to the slave through Work and need no polling.
    if (slot->point == nullptr || slot->point->direction != 1)
      continue;
    ModbusDaemon_Subscription subscriptions[MODBUSPOINT_REGISTERS_MAX];
    int32_t count = _ModbusMasterDevice_Subscriptions(master, slot, true, subscriptions);
    for (int32_t k = 0; k < count; k++)
      ModbusMaster_Subscribe(master->master, &subscriptions[k]);
  }
}

int32_t ModbusMasterDevice_Work(ModbusMasterDevice* master)
{
  // Without a ready daemon the pass counts as idle. The points are not looked at and the pending
  // marks stay for a later pass.
  if (master == nullptr || !ModbusMaster_IsReady(master->master))
    return 1;
  int32_t result = 1;
  for (uint32_t i = 0; i < master->pointCount; i++)
  {
    ModbusPoint* slot = &master->points[i];
    if (slot->point == nullptr || slot->point->direction != 0)
      continue;
    // The point's own pass clears its changed flag when it transmits to its connections, before
    // this pass may see it: a new value is the one GetValue adopts, kept pending until it is out.
    ComValue value;
    if (VirtualPoint_GetValue(slot->point, &value) == 0)
      master->writePending[i] = 1;
    if (!master->writePending[i])
      continue;
    // Peeked again because on a retry GetValue had nothing new to hand over. A retry thus sends
    // the point's present value: if 5 failed and 7 has come since, only 7 is written.
    VirtualPoint_PeekValue(slot->point, &value);
    uint16_t registers[MODBUSPOINT_REGISTERS_MAX];
    ModbusPoint_DecomposeFromComValue(slot, &value, registers);
    bool failed = false;
    // Each register goes out as a write of its own, so scattered addresses and mixed functions
    // need no special path. A point on registers 100 and 101 with function 3 sends two writes with
    // function 6. The loop goes on after a failure, and the next pass repeats all the point's
    // registers, including those that went out.
    for (int32_t k = 0; k < slot->registerCount; k++)
    {
      ModbusDaemon_Write write;
      memset(&write, 0, sizeof write);
      write.slaveId = master->slaveID;
      write.functionCode = ModbusMasterDevice_WriteFunction(slot->registers[k].function);
      write.startAddress = slot->registers[k].address;
      write.count = 1;
      write.values[0] = registers[k];
      int32_t rc = ModbusMaster_Write(master->master, &write);
      if (rc != 0)
      {
        VLOG_ERR(s_Tag, "Write failed slave_id=%d addr=%d: %d", (int)master->slaveID, (int)write.startAddress, rc);
        failed = true;
      }
    }
    if (failed)
    {
      result = 0;
      continue;
    }
    // Cleared only here, after the last register was accepted; the failure path above leaves the
    // mark set, which is what brings the retry.
    master->writePending[i] = 0;
    VLOG_DBG(s_Tag, "Write slave_id=%d point='%s' (%d regs)", (int)master->slaveID, slot->point->name,
             (int)slot->registerCount);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The daemon's messages

void ModbusMasterDevice_OnValue(ModbusMasterDevice* master, const ModbusDaemon_Values* values)
{
  if (master == nullptr || values == nullptr)
    return;
  // A point is combined once, after the whole message: registers of one value that arrive together
  // must not show a value made of a new and an old half in between.
  bool touched[MODBUSMASTERDEVICE_POINTS_MAX] = {};
  // Start 100 and count 3 cover addresses 100, 101 and 102. The address wraps from 65535 to 0, as
  // in the contiguity check.
  for (uint32_t i = 0; i < values->count; i++)
  {
    uint16_t address = (uint16_t)(values->startAddress + i);
    bool found = false;
    for (uint32_t p = 0; p < master->pointCount && !found; p++)
    {
      ModbusPoint* slot = &master->points[p];
      for (int32_t k = 0; k < slot->registerCount && !found; k++)
      {
        ModbusRegister* reg = &slot->registers[k];
        if (reg->function != values->functionCode || reg->address != address)
          continue;
        // Set before the null check, because the break leaves only the inner loop; found is what
        // ends the search over the points.
        found = true;
        if (slot->point == nullptr)
          break;
        reg->value = ModbusDaemon_ValueAt(values, (uint16_t)i);
        reg->valid = 1;
        touched[p] = true;
      }
    }
  }
  for (uint32_t p = 0; p < master->pointCount; p++)
  {
    ModbusPoint* slot = &master->points[p];
    // A two-register point polled one register at a time stays silent until both have arrived
    // once. After that, a message with one of them is combined with the last value of the other.
    if (!touched[p] || !ModbusPoint_AllValid(slot))
      continue;
    ComValue value;
    ModbusPoint_CombineToComValue(slot, &value);
    int32_t rc = VirtualPoint_SetValue(slot->point, &value);
    // Only a negative result is a failure; a positive one is not logged.
    if (rc < 0)
      VLOG_ERR(s_Tag, "SetValue failed for '%s': %d", slot->point->name, rc);
  }
  // Any value message shows that the slave answers, even one whose registers belong to no point.
  _ModbusMasterDevice_SetOnline(master, 1);
}

void ModbusMasterDevice_OnError(ModbusMasterDevice* master, const ModbusDaemon_Error* error)
{
  if (master == nullptr || error == nullptr)
    return;
  VLOG_ERR(s_Tag, "Error slave_id=%d fc=%d addr=%d code=%d", (int)error->slaveId, (int)error->functionCode,
           (int)error->address, (int)error->code);
  // Other errors are logged and leave the online state alone. After a timeout, the next value
  // message brings the device back online.
  if (error->code == ModbusDaemon_ErrorTimeout)
    _ModbusMasterDevice_SetOnline(master, 0);
}

void ModbusMasterDevice_OnStatus(ModbusMasterDevice* master, const ModbusDaemon_Status* status)
{
  if (master == nullptr || status == nullptr)
    return;
  // Only status 1 means online; every other value, such as the 0 sent for a lost daemon, means
  // offline.
  _ModbusMasterDevice_SetOnline(master, status->status == 1 ? 1 : 0);
}
