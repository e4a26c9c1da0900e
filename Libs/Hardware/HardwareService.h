// HardwareService: the registered service that assembles the I/O board stack when the registry
// starts it (the board's serial port, the framed link over it, the board's memory image with its
// block store and file system, the board link g_Hardware with its "IO" device, and the hardware
// master that drives them) and tears it down when the registry stops it. It also carries one
// deferred request: erasing the board's configuration at its next work call.
#pragma once

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Hardware/HardwareMemory.h"
#include "Libs/Serial.h"
#include "Libs/wCom/wComLink.h"

#include <cstdint>

struct Service;

constexpr uint32_t HardwareService_ImageSize = 32768;
extern const char g_HardwareService_ID[]; // "0efaeefa-135f-487b-aea1-4067078e4d5f"

// The board's serial port and the memory image, read at every start. Tests point them at a
// pseudo-terminal and a temporary file; scripts/run points the port at the stand-in board.
extern const char* g_HardwareService_SerialPath; // "/dev/ttyUSB4"
extern const char* g_HardwareService_ImagePath;  // "hardware.dat"

struct HardwareService
{
  Service* service;
  Serial serial;
  wComLink link;
  FileEEPROM image;
  HardwareMaster master;
  HardwareMemory memory;
  HWFS fileSystem;
  uint8_t resetRequested;
  // What the last start built, so that a failed start and the stop undo exactly that much.
  uint8_t built;
  uint8_t masterStarted;
};

extern HardwareService* g_HardwareService;

// 0; -1 no memory; -2 the service cannot be registered.
int32_t HardwareService_Initialize(void);
// Stops the service (through the registry), frees the record and clears the global.
void HardwareService_Dispose(void);

// Every step is checked; a failing one undoes the steps before it. 0; -1 no record; -2 the serial
// record; -3 the link; -4 the memory image; -5 the file system; -6 the board link (or another one
// exists already).
int32_t HardwareService_Start(void* context);
// 0; -1 no record.
int32_t HardwareService_Stop(void* context);
int32_t HardwareService_Work(void* context, uint64_t nowMS);
// 0; -1 no record.
int32_t HardwareService_RequestEEPROMReset(void);

// The block store's callbacks over the image: 0 when exactly length bytes moved, else -1.
int32_t _FileEEPROM_Read(void* image, uint32_t offset, void* buffer, uint32_t length);
int32_t _FileEEPROM_Write(void* image, uint32_t offset, const void* buffer, uint32_t length);
