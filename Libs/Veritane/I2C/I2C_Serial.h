// I2C_Serial: the front panel's link to its companion microcontroller, which carries our I2C writes
// and reads to the OLED controller and reports the rotary knob and its button as single bytes. The
// board master creates it, hands it a serial transport and registers the display driver as a device;
// the bridge runs as a prio task and routes acknowledgements, read replies and knob events back.
#pragma once

#include <cstdint>

struct StateMachineTask;
struct Serial;

#define I2C_SERIAL_SLOTS 8
#define I2C_SERIAL_MAX_READ 32
#define I2C_SERIAL_MAX_WRITE 255

enum I2C_Serial_State : int32_t
{
  I2C_SERIAL_STATE_START = 0,
  I2C_SERIAL_STATE_DRAIN = 1,
  I2C_SERIAL_STATE_WAITBOOT = 2,
  I2C_SERIAL_STATE_RUNNING = 3,
};

enum I2C_Serial_ReplyState : int32_t
{
  I2C_SERIAL_REPLY_IDLE = 0,
  I2C_SERIAL_REPLY_LENGTH = 1,
  I2C_SERIAL_REPLY_DATA = 2,
};

// Event numbers given to the event callback.
enum I2C_Serial_Event : int32_t
{
  I2C_SERIAL_EVENT_OPENED = 0,       // transport opened and drained (value 0)
  I2C_SERIAL_EVENT_BOOT = 1,         // the companion's boot signal arrived (value 0)
  I2C_SERIAL_EVENT_SHORT_WRITE = 3,  // a request reached the line only in part (value 0)
  I2C_SERIAL_EVENT_ROTARY = 4,       // knob or button report (value: I2C_Serial_Rotary)
};

// Report codes of event 4.
enum I2C_Serial_Rotary : int32_t
{
  I2C_SERIAL_ROTARY_LEFT = 0,
  I2C_SERIAL_ROTARY_LEFT_FAST = 1,
  I2C_SERIAL_ROTARY_DOWN = 2,
  I2C_SERIAL_ROTARY_UP = 3,
  I2C_SERIAL_ROTARY_PUSH = 4,
  I2C_SERIAL_ROTARY_DOUBLE = 5,
  I2C_SERIAL_ROTARY_TRIPLE = 6,
  I2C_SERIAL_ROTARY_RIGHT = 7,
  I2C_SERIAL_ROTARY_RIGHT_FAST = 8,
};

// Frame bytes on the line.
static const uint8_t I2C_SERIAL_FRAME_WRITE = 0xFF;
static const uint8_t I2C_SERIAL_FRAME_READ = 0xFE;
static const uint8_t I2C_SERIAL_FRAME_READ_REG = 0xFD;
static const uint8_t I2C_SERIAL_KEEPALIVE = 0x1F; // also ends a write frame
static const uint8_t I2C_SERIAL_BYTE_BOOT = 0x2D;      // "-"
static const uint8_t I2C_SERIAL_BYTE_ACK = 0x2F;       // "/"
static const uint8_t I2C_SERIAL_BYTE_NACK = 0x2E;      // "."
static const uint8_t I2C_SERIAL_BYTE_READ_REPLY = 0x2C; // ","

struct I2C_Serial;

typedef int32_t (*I2C_Serial_OpenFn)(void* context);
typedef int32_t (*I2C_Serial_ReadFn)(void* context, uint8_t* buffer, int32_t count);
typedef int32_t (*I2C_Serial_WriteFn)(void* context, const uint8_t* bytes, int32_t count);
typedef int32_t (*I2C_Serial_CloseFn)(void* context);
typedef int32_t (*I2C_Serial_FlushFn)(void* context);

typedef void (*I2C_Serial_EventFn)(I2C_Serial* bridge, int32_t event, int32_t value, void* userData);
// acknowledged: 1 acknowledged, 0 not (or the companion rebooted before answering).
typedef void (*I2C_Serial_AckFn)(void* userData, uint8_t address, uint8_t acknowledged);
// data none and length 0: the read failed.
typedef void (*I2C_Serial_ReadHandlerFn)(void* userData, uint8_t address, const uint8_t* data, int32_t length);

struct I2C_Serial_Transport
{
  void* context;
  I2C_Serial_OpenFn open;
  I2C_Serial_ReadFn read;   // bytes read; 0 or less: none
  I2C_Serial_WriteFn write; // bytes written
  I2C_Serial_CloseFn close;
  I2C_Serial_FlushFn flushRX;
  I2C_Serial_FlushFn flushTX;
};

struct I2C_Serial_Slot
{
  uint8_t used;
  uint8_t address; // 8-bit form, bit 0 clear
  I2C_Serial_AckFn ackHandler;
  void* ackUserData;
  I2C_Serial_ReadHandlerFn readHandler;
  void* readUserData;
};

struct I2C_Serial
{
  I2C_Serial_Transport transport;
  I2C_Serial_EventFn event;
  void* eventUserData;
  int32_t state; // I2C_Serial_State
  uint8_t ready;
  I2C_Serial_Slot slots[I2C_SERIAL_SLOTS];
  uint8_t lastWriteAddress;
  uint8_t ackPending;
  uint8_t readAddress;
  uint8_t readPending;
  int32_t readCount;
  uint64_t readDeadlineMS;
  int32_t replyState; // I2C_Serial_ReplyState
  int32_t replyLength;
  int32_t replyReceived;
  uint8_t replyData[I2C_SERIAL_MAX_READ];
  uint64_t keepAliveMS; // 0: to be set at the next step
  uint64_t nextStepMS;  // 0: none
  StateMachineTask* task;
  Serial* ownSerial; // the line OpenSerial made, closed and freed with the bridge; else null
  // An acknowledgement not back by then counts as "not acknowledged" (monotonic ms).
  uint64_t ackDeadlineMS;
  // Pause before the next try of a line that did not open; grows while it keeps failing (0: none yet).
  uint64_t openRetryMS;
};

#define I2C_SERIAL_ACK_TIMEOUT_MS 250
#define I2C_SERIAL_OPEN_RETRY_MS 1000
#define I2C_SERIAL_OPEN_RETRY_MAX_MS 60000

// Construction. 0; -1 no memory (or no task); -2 no place for the record.
int32_t I2C_Serial_Initialize(I2C_Serial_EventFn event, void* userData, I2C_Serial** bridge);
// Wires the transport to an opened-on-first-step serial line (the front panel's is SERIAL_PATH_FRONTPANEL
// at 115200 8N1). 0; -1 no bridge or no line.
int32_t I2C_Serial_UseSerial(I2C_Serial* bridge, Serial* serial);
// Makes the bridge's own serial line on path (none: SERIAL_PATH_FRONTPANEL) at 115200 8N1 and wires
// it as above; the line opens at the next step. 0; -1 no bridge or a transport is already set; -2 no
// memory for the line.
int32_t I2C_Serial_OpenSerial(I2C_Serial* bridge, const char* path);
void I2C_Serial_Dispose(I2C_Serial* bridge);

// One step of the state machine; the prio task calls it with the pass's monotonic time. A line that
// does not open (open returns a negative value) is tried again after 1 s, the pause doubling up to
// 60 s; a boot signal while Running is a new boot; an acknowledgement that has not come within
// 250 ms is reported to its device as "not acknowledged".
void I2C_Serial_Work(I2C_Serial* bridge, uint64_t nowMS);

// 1 when the companion answered the last request and nothing is outstanding, else 0. The context is
// the bridge, so the display driver can use it as its ready callback.
int32_t I2C_Serial_Ready(void* bridge);
// 0 when handed to the line (also when only part of it went, see event 3); -1 not Running, a read
// pending or length outside 0..255; -2 no bridge, or no bytes for a length above 0.
int32_t I2C_Serial_Write(void* bridge, uint8_t address, const uint8_t* bytes, int32_t length);
// 0 when handed to the line; -1 not Running, count outside 1..32, a request pending or no read handler
// for the address (logged); -2 no bridge. The reply is due within 250 ms of the monotonic clock.
int32_t I2C_Serial_Read(I2C_Serial* bridge, uint8_t address, int32_t count);
int32_t I2C_Serial_ReadFromReg(I2C_Serial* bridge, uint8_t address, uint8_t reg, int32_t count);

// The slot of the address, or the first free one. 0; -1 all slots used; -2 no bridge.
int32_t I2C_Serial_RegisterDevice(I2C_Serial* bridge, uint8_t address, I2C_Serial_AckFn handler, void* userData);
int32_t I2C_Serial_SetReadHandler(I2C_Serial* bridge, uint8_t address, I2C_Serial_ReadHandlerFn handler,
                                  void* userData);
void I2C_Serial_UnregisterDevice(I2C_Serial* bridge, uint8_t address);

// The log name of a report byte ("I2C_SERIAL_ROTARY_LEFT" ...), none for other bytes; code gets the report code.
const char* I2C_Serial_RotaryName(uint8_t byte, int32_t* code);
