#include "Libs/Modbus/ModbusSlaveDevice.h"

#include "Libs/Modbus/MBS.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

#include <cstdio>
#include <cstring>

static const char s_Tag[] = "ModbusSlaveDevice";

// ---------------------------------------------------------------------------------------------
// Publishing

// One set-register message per register of the point's value; 0, or the first failure.
static int32_t _ModbusSlaveDevice_Push(ModbusSlaveDevice* slave, const ModbusPoint* slot, const ComValue* value)
{
  uint16_t registers[MODBUSPOINT_REGISTERS_MAX];
  ModbusPoint_DecomposeFromComValue(slot, value, registers);
  int32_t result = 0;
  for (int32_t k = 0; k < slot->registerCount; k++)
  {
    ModbusDaemon_SetRegister set;
    memset(&set, 0, sizeof set);
    set.functionCode = slot->registers[k].function;
    set.startAddress = slot->registers[k].address;
    set.count = 1;
    set.values[0] = registers[k];
    int32_t rc = ModbusDaemon_SendSetRegister(&slave->daemon, &set);
    if (rc != 0)
    {
      VLOG_ERR(s_Tag, "ModbusSlaveDevice: SendSetRegister failed for '%s' addr=%d: %d", slot->point->name,
               (int)set.startAddress, rc);
      if (result == 0)
        result = rc;
    }
  }
  return result;
}

int32_t ModbusSlaveDevice_Work(ModbusSlaveDevice* slave)
{
  if (slave == nullptr || !ModbusDaemon_IsReady(&slave->daemon))
    return 1;
  int32_t result = 1;
  for (uint32_t i = 0; i < slave->pointCount; i++)
  {
    const ModbusPoint* slot = &slave->points[i];
    if (slot->point == nullptr || slot->point->direction != 0)
      continue;
    ComValue value;
    if (VirtualPoint_GetValue(slot->point, &value) != 0)
      continue;
    // A failed send restarts the daemon, whose next ready pushes every published point again.
    if (_ModbusSlaveDevice_Push(slave, slot, &value) != 0)
      result = 0;
  }
  return result;
}

void _ModbusSlaveDevice_OnDaemonReady(int32_t ready, void* context)
{
  ModbusSlaveDevice* slave = (ModbusSlaveDevice*)context;
  if (slave == nullptr)
    return;
  if (!ready)
  {
    slave->connected = 0;
    VLOG_DBG(s_Tag, "ModbusSlaveDevice(%s): Daemon lost", slave->daemon.name);
    return;
  }
  VLOG_INF(s_Tag, "(%s): Daemon ready — pushing %d point(s)", slave->daemon.name, (int)slave->pointCount);
  for (uint32_t i = 0; i < slave->pointCount; i++)
  {
    const ModbusPoint* slot = &slave->points[i];
    if (slot->point == nullptr || slot->point->direction != 0)
      continue;
    ComValue value;
    VirtualPoint_GetValue(slot->point, &value);
    _ModbusSlaveDevice_Push(slave, slot, &value);
  }
}

// ---------------------------------------------------------------------------------------------
// What the daemon reports

static void _ModbusSlaveDevice_OnWrite(ModbusSlaveDevice* slave, const ModbusDaemon_Values* values)
{
  // Combined once after the message, so that a value written as several registers at once never
  // shows up half old, half new.
  bool touched[MODBUSSLAVEDEVICE_POINTS_MAX] = {};
  uint16_t lastAddress[MODBUSSLAVEDEVICE_POINTS_MAX] = {};
  for (uint32_t i = 0; i < values->count; i++)
  {
    uint16_t address = (uint16_t)(values->startAddress + i);
    ModbusPoint* hit = nullptr;
    uint32_t hitIndex = 0;
    int32_t hitRegister = -1;
    for (uint32_t p = 0; p < slave->pointCount && hit == nullptr; p++)
      for (int32_t k = 0; k < slave->points[p].registerCount; k++)
        if (slave->points[p].registers[k].function == values->functionCode &&
            slave->points[p].registers[k].address == address)
        {
          hit = &slave->points[p];
          hitIndex = p;
          hitRegister = k;
          break;
        }
    // Only output points take what an outside master writes; the map's other registers are ours.
    if (hit == nullptr || hit->point == nullptr || hit->point->direction != 1)
      continue;
    hit->registers[hitRegister].value = ModbusDaemon_ValueAt(values, (uint16_t)i);
    hit->registers[hitRegister].valid = 1;
    touched[hitIndex] = true;
    lastAddress[hitIndex] = address;
  }
  for (uint32_t p = 0; p < slave->pointCount; p++)
  {
    ModbusPoint* slot = &slave->points[p];
    if (!touched[p] || !ModbusPoint_AllValid(slot))
      continue;
    ComValue value;
    ModbusPoint_CombineToComValue(slot, &value);
    // The point is this device's own output: the value it takes is its current value, which is what
    // its connections and the cloud see (a received value would wait for a read that an output
    // point never gets).
    int32_t rc = VirtualPoint_SetValue(slot->point, &value);
    if (rc < 0)
      VLOG_ERR(s_Tag, "SetValue failed for '%s': %d", slot->point->name, rc);
    else
      VLOG_DBG(s_Tag, "Received write for '%s' fc=%d addr=%d", slot->point->name, (int)values->functionCode,
               (int)lastAddress[p]);
  }
}

void _ModbusSlaveDevice_OnDaemonMessage(const uint8_t* frame, const uint8_t* payload, void* context)
{
  ModbusSlaveDevice* slave = (ModbusSlaveDevice*)context;
  if (slave == nullptr || frame == nullptr)
    return;
  ModbusDaemon_Header header;
  ModbusDaemon_ReadHeader(frame, &header);
  printf("ModbusSlaveDevice: Received message type %d\n", (int)header.type);
  switch (header.type)
  {
  case MODBUSDAEMON_MSG_STATUS:
  {
    ModbusDaemon_Status status;
    if (ModbusDaemon_ParseStatus(frame, payload, &status) != 0)
    {
      VLOG_ERR(s_Tag, "(%s): Malformed status message (%u bytes)", slave->daemon.name, (unsigned)header.length);
      return;
    }
    if (status.slaveId != 0)
      return;
    uint8_t connected = status.status == 1 ? 1 : 0;
    if (connected != slave->connected)
    {
      slave->connected = connected;
      VLOG_INF(s_Tag, "(%s): External master %s", slave->daemon.name, connected ? "connected" : "disconnected");
    }
    return;
  }
  case MODBUSDAEMON_MSG_SLAVE_WRITE:
  {
    ModbusDaemon_Values values;
    if (ModbusDaemon_ParseValues(frame, payload, &values) != 0)
    {
      VLOG_ERR(s_Tag, "(%s): Malformed write message (%u bytes)", slave->daemon.name, (unsigned)header.length);
      return;
    }
    _ModbusSlaveDevice_OnWrite(slave, &values);
    return;
  }
  default:
    VLOG_WRN(s_Tag, "(%s): Unexpected message type %d", slave->daemon.name, (int)header.type);
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Creating and destroying

static int32_t _ModbusSlaveDevice_Initialize(ModbusSlaveDevice* slave, json_t* data, VirtualDevice* device)
{
  slave->device = device;
  const char* bind = json_string_value(json_object_get(data, "tcp_bind"));
  const char* port = json_string_value(json_object_get(data, "port"));
  int32_t coils = MBS_Integer(data, "nb_bits", 0);
  int32_t inputs = MBS_Integer(data, "nb_input_bits", 0);
  int32_t holding = MBS_Integer(data, "nb_registers", MODBUSSLAVEDEVICE_DEFAULT_REGISTERS);
  int32_t inputRegisters = MBS_Integer(data, "nb_input_registers", 0);
  if (bind == nullptr && port == nullptr)
  {
    VLOG_DBG(s_Tag, "ModbusSlaveDevice: Config must have 'port' (RTU) or 'tcp_bind' (TCP)");
    return -1;
  }
  // The map sizes go to the daemon's command line: a table cannot be negative or outgrow the 16-bit
  // address space.
  for (int32_t size : {coils, inputs, holding, inputRegisters})
    if (size < 0 || size > 65536)
    {
      VLOG_ERR(s_Tag, "ModbusSlaveDevice: Map size %d out of range (0 to 65536)", (int)size);
      return -1;
    }
  if (g_ModbusMasterRegistry == nullptr)
  {
    VLOG_DBG(s_Tag, "ModbusSlaveDevice: g_ModbusMasterRegistry is NULL — call "
                    "InitializeGlobal first");
    return -2;
  }
  int32_t rc;
  const char* path = g_ModbusMasterRegistry->daemonPath;
  if (bind != nullptr)
    rc = ModbusDaemon_InitializeSlaveTCP(&slave->daemon, bind, MBS_Integer(data, "tcp_port", 502), coils, inputs,
                                         holding, inputRegisters, path, _ModbusSlaveDevice_OnDaemonMessage,
                                         _ModbusSlaveDevice_OnDaemonReady, slave);
  else
  {
    rc = ModbusDaemon_InitializeSlaveRTU(&slave->daemon, port, MBS_Integer(data, "baud", 9600), MBS_Parity(data),
                                         MBS_Integer(data, "data_bits", 8), MBS_Integer(data, "stop_bits", 1), coils,
                                         inputs, holding, inputRegisters, path, _ModbusSlaveDevice_OnDaemonMessage,
                                         _ModbusSlaveDevice_OnDaemonReady, slave);
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ModbusSlaveDevice: Failed to initialize daemon: %d", rc);
    return -3;
  }
  slave->pointCount =
    ModbusMasterDevice_MapPoints(device, json_object_get(data, "points"), slave->points, "ModbusSlaveDevice", s_Tag, 0,
                                 "Point '%s' combine mode expects %d register(s) but got %d");
  VLOG_INF(s_Tag,
           "Initialized on %s (%d points, mapping: %d coils, %d ibits, %d "
           "regs, %d iregs)",
           slave->daemon.name, (int)slave->pointCount, (int)coils, (int)inputs, (int)holding, (int)inputRegisters);
  return 0;
}

int32_t ModbusSlaveDevice_Create(VirtualModel* model, void* userData, json_t* data, VirtualDevice* device)
{
  ModbusSlaveDevice* slave = (ModbusSlaveDevice*)WAllocator_Calloc(sizeof(ModbusSlaveDevice));
  if (slave == nullptr)
    return -1;
  int32_t rc = _ModbusSlaveDevice_Initialize(slave, data, device);
  if (rc == 0 && MBS_SetRecord(device, slave, MBS_Kind_Slave) != 0)
  {
    ModbusDaemon_Dispose(&slave->daemon);
    rc = -4;
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "ModbusSlaveDevice_Create: _Initialize failed: %d", rc);
    WAllocator_Free(slave);
    return -2;
  }
  return 0;
}

int32_t ModbusSlaveDevice_Destroy(void* userData, const char* deviceID)
{
  VirtualDevice* device = MBS_FindDevice(deviceID, s_Tag, "ModbusSlaveDevice_Destroy");
  if (device == nullptr)
    return -1;
  ModbusSlaveDevice* slave = (ModbusSlaveDevice*)MBS_GetRecord(device, MBS_Kind_Slave);
  if (slave == nullptr)
    return 0;
  ModbusDaemon_Dispose(&slave->daemon);
  memset(slave->points, 0, sizeof slave->points);
  slave->pointCount = 0;
  MBS_SetRecord(device, nullptr, MBS_Kind_None);
  WAllocator_Free(slave);
  return 0;
}
