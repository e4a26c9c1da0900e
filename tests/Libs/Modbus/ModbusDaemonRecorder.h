// An owner of a ModbusDaemon for tests: its two handlers note every message and every ready
// change, and Frame builds the bytes of one message as the daemon puts them on the socket.
#pragma once

#include "Libs/Modbus/ModbusDaemon.h"

#include <algorithm>
#include <cstdint>
#include <vector>

struct ModbusDaemonMessage
{
  uint8_t type;
  std::vector<uint8_t> payload;
  bool operator==(const ModbusDaemonMessage& other) const = default;
};

struct ModbusDaemonRecorder
{
  std::vector<ModbusDaemonMessage> messages;
  std::vector<int32_t> ready;

  static void OnMessage(const uint8_t* frame, const uint8_t* payload, void* context)
  {
    ModbusDaemon_Header header;
    ModbusDaemon_ReadHeader(frame, &header);
    static_cast<ModbusDaemonRecorder*>(context)->messages.push_back(
      {header.type, std::vector<uint8_t>(payload, payload + header.length)});
  }

  static void OnReady(int32_t ready, void* context)
  {
    static_cast<ModbusDaemonRecorder*>(context)->ready.push_back(ready);
  }
};

inline std::vector<uint8_t> ModbusDaemonFrame(uint8_t type, const std::vector<uint8_t>& payload)
{
  // Sized first: growing a 3-byte vector by insert trips a false array-bounds warning of the cross
  // compiler.
  std::vector<uint8_t> bytes(3 + payload.size());
  bytes[0] = type;
  bytes[1] = (uint8_t)(payload.size() >> 8);
  bytes[2] = (uint8_t)payload.size();
  std::copy(payload.begin(), payload.end(), bytes.begin() + 3);
  return bytes;
}
