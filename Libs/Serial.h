// Serial: a raw, non-blocking serial line (device path and baud rate) with the operations of a byte
// carrier. The I/O board link runs on "/dev/ttyUSB4", the front panel's companion chip on
// "/dev/ttyUSB3", both at 115200 baud, and the logic engine's serial carrier block on a port its user
// picks; every line is opened 8 data bits, no parity, one stop bit, without flow control.
#pragma once

#include "Libs/wString.h"

#include <cstdint>

// The board's own lines; their users pass these (or a configured path) to Serial_Initialize.
inline constexpr char SERIAL_PATH_IOBOARD[] = "/dev/ttyUSB4";
inline constexpr char SERIAL_PATH_FRONTPANEL[] = "/dev/ttyUSB3";
inline constexpr int32_t SERIAL_BAUD_DEFAULT = 115200;

struct Serial
{
  wString path;
  int32_t baud;      // the requested rate; rates without a termios speed open at 38400
  uint8_t parity;    // a letter ('y' or 'n'); kept for the users, the line always opens without parity
  uint8_t dataBits;  // kept for the users, the line always opens with 8
  uint8_t stopBits;  // kept for the users, the line always opens with 1
  int32_t descriptor; // -1 while closed
  uint8_t open;       // 1 while the port is open
};

// Construction. A null path leaves it empty (opening then fails). 0; -1 when the path has no memory.
int32_t Serial_Initialize(Serial* serial, const char* path, int32_t baud, uint8_t parity, uint8_t dataBits,
                          uint8_t stopBits);
// 0 and the record stored; -1 no memory; -2 no place for the record (nothing allocated).
int32_t Serial_InitializePtr(const char* path, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                             Serial** serial);
// Closes the port and releases the path.
void Serial_Dispose(Serial* serial);
void Serial_DisposePtr(Serial** serial);

// Carrier operations. Open (the carrier's connect) reopens a port that is open already. 0; -1 the
// path does not open (logged); -2 its attributes cannot be read; -3 the speed cannot be set; -4 the
// line cannot be configured. The receive side is flushed afterwards either way.
int32_t Serial_Open(Serial* serial);
// The bytes read; 0 when nothing is waiting (also after the other end hung up: then writes fail);
// -1 not open or a read failed.
int32_t Serial_Read(Serial* serial, void* buffer, uint32_t size);
// The bytes written; 0 when open without a descriptor; -1 not open or the write failed. A line
// that has gone away never raises SIGPIPE in the process.
int32_t Serial_Write(Serial* serial, const void* data, uint32_t length);
int32_t Serial_WriteByte(Serial* serial, uint8_t byte);
// 1, whether or not the port was open.
int32_t Serial_Close(Serial* serial);

// Both flushes discard the unsent output and the unread input; FlushRX then also drains whatever
// arrives while it reads. 0; -1 not open.
int32_t Serial_FlushTX(Serial* serial);
int32_t Serial_FlushRX(Serial* serial);
int32_t Serial_GetBaudRate(const Serial* serial);

// Opens path raw and non-blocking at the baud's speed and stores the descriptor; codes as Serial_Open.
int32_t Serial_SetupComPort(int32_t* descriptor, const char* path, int32_t baud);
// write without SIGPIPE: the count written, or -1.
int32_t Serial_safe_write(int32_t descriptor, const void* data, uint32_t length);
