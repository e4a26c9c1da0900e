// ModbusDaemon: the controller's supervisor of one external Modbus daemon process. The controller
// never speaks Modbus on the wire itself: every Modbus bus it masters and every slave device it
// serves owns one of these, which starts the daemon program for that role, connects to the UNIX
// socket the daemon creates, frames the small message protocol both ways and restarts the program
// with a growing back-off whenever it dies or its socket closes. The owner hears of messages and of
// the daemon becoming ready or lost only through its two handlers.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct StateMachineTask;

enum
{
  MODBUSDAEMON_KIND_MASTER_RTU = 0,
  MODBUSDAEMON_KIND_MASTER_TCP = 1,
  MODBUSDAEMON_KIND_SLAVE_RTU = 2,
  MODBUSDAEMON_KIND_SLAVE_TCP = 3,
};

enum
{
  MODBUSDAEMON_STATE_START = 0,
  MODBUSDAEMON_STATE_STARTED = 1,
  MODBUSDAEMON_STATE_CONNECTING = 2,
  MODBUSDAEMON_STATE_READY = 3,
  MODBUSDAEMON_STATE_DEAD = 4,
};

// Message types on the socket; the direction is in the comment.
enum
{
  MODBUSDAEMON_MSG_SUBSCRIBE = 1,    // to the daemon
  MODBUSDAEMON_MSG_UNSUBSCRIBE = 2,  // to the daemon
  MODBUSDAEMON_MSG_WRITE = 3,        // to the daemon
  MODBUSDAEMON_MSG_VALUE = 4,        // from the daemon
  MODBUSDAEMON_MSG_ERROR = 5,        // from the daemon
  MODBUSDAEMON_MSG_STATUS = 6,       // from the daemon
  MODBUSDAEMON_MSG_SET_REGISTER = 7, // to a slave-kind daemon
  MODBUSDAEMON_MSG_SLAVE_WRITE = 8,  // from a slave-kind daemon
};

constexpr uint32_t ModbusDaemon_NameSize = 64;       // 63 characters and the terminator
constexpr uint32_t ModbusDaemon_HostSize = 64;
constexpr uint32_t ModbusDaemon_PathSize = 256;      // the daemon program's path
constexpr uint32_t ModbusDaemon_SocketPathSize = 64;
constexpr uint32_t ModbusDaemon_ReceiveSize = 4096;
constexpr uint32_t ModbusDaemon_HeaderSize = 3;
constexpr uint64_t ModbusDaemon_FirstBackoffMS = 2000;
constexpr uint64_t ModbusDaemon_MaxBackoffMS = 60000;
constexpr uint64_t ModbusDaemon_StartupWaitMS = 500; // after the fork, and between connect attempts
constexpr uint64_t ModbusDaemon_TermGraceMS = 50;    // between SIGTERM and SIGKILL
// The error code of a type 5 message that means the slave did not answer in time.
constexpr int32_t ModbusDaemon_ErrorTimeout = 145;
// The most values one write or set-register message this side builds carries (a Modbus
// write-multiple request's limit).
constexpr uint16_t ModbusDaemon_MaxValues = 123;

// Where the daemons' sockets live; tests point it at a folder of their own. Default "/tmp".
extern const char* g_ModbusDaemon_SocketFolder;

// The 3-byte header in front of every message: [u8 type][u16 big-endian payload length].
struct ModbusDaemon_Header
{
  uint8_t type;
  uint16_t length;
};

// Payloads this side sends; Send encodes them big-endian.
// Type 1 (10 bytes) and, without the poll interval, type 2 (6 bytes): an unsubscribe mirrors the
// subscribe it undoes.
struct ModbusDaemon_Subscription
{
  uint8_t slaveId;
  uint8_t functionCode;
  uint16_t startAddress;
  uint16_t count;
  uint32_t pollIntervalMS; // not sent with an unsubscribe
};

struct ModbusDaemon_Write // type 3, 6 + 2 × count bytes
{
  uint8_t slaveId;
  uint8_t functionCode;
  uint16_t startAddress;
  uint16_t count;
  uint16_t values[ModbusDaemon_MaxValues];
};

struct ModbusDaemon_SetRegister // type 7, 5 + 2 × count bytes
{
  uint8_t functionCode;
  uint16_t startAddress;
  uint16_t count;
  uint16_t values[ModbusDaemon_MaxValues];
};

// Payloads the daemon sends, as the Parse functions below read them from a delivered message.
// Values stay in the receive buffer: read them with ModbusDaemon_ValueAt while the handler runs.
struct ModbusDaemon_Values // type 4 (slaveId set) and type 8 (slaveId 0)
{
  uint8_t slaveId;
  uint8_t functionCode;
  uint16_t startAddress;
  uint16_t count;
  const uint8_t* values; // count × u16, big-endian
};

struct ModbusDaemon_Error // type 5
{
  uint8_t slaveId;
  uint8_t functionCode;
  uint16_t address;
  int32_t code;
};

struct ModbusDaemon_Status // type 6
{
  uint8_t slaveId; // 0 from a slave-kind daemon
  uint8_t status;  // 1 online / connected
};

// frame: the message's 3 header bytes (ModbusDaemon_ReadHeader), followed by its payload.
typedef void (*ModbusDaemon_MessageHandler)(const uint8_t* frame, const uint8_t* payload, void* context);
// ready 1 on every successful connection, 0 whenever a ready daemon is lost.
typedef void (*ModbusDaemon_ReadyHandler)(int32_t ready, void* context);

struct ModbusDaemon
{
  int32_t kind;
  char name[ModbusDaemon_NameSize];
  int32_t baud;
  char parity;
  int32_t dataBits;
  int32_t stopBits;
  char host[ModbusDaemon_HostSize]; // kind 1: the slave's host; kind 3: the address to bind
  int32_t port;
  int32_t coilCount;
  int32_t discreteInputCount;
  int32_t holdingRegisterCount;
  int32_t inputRegisterCount;
  char daemonPath[ModbusDaemon_PathSize];
  char socketPath[ModbusDaemon_SocketPathSize];
  int32_t state;
  pid_t childPid; // -1 when none
  uint64_t backoffMS;
  int32_t attemptCount;
  int32_t socket; // -1 when none
  uint8_t receiveBuffer[ModbusDaemon_ReceiveSize];
  uint32_t receiveCount;
  StateMachineTask* task;
  ModbusDaemon_MessageHandler messageHandler;
  ModbusDaemon_ReadyHandler readyHandler;
  void* context;
  // The serial port path as given (kinds 0 and 2; the name is only a label and may be cut).
  char portPath[ModbusDaemon_NameSize];
};

/* Construction. Each clears the record and creates the daemon's task, which starts the child.
   0; -1 the task cannot be created; -2 a text does not fit its field (the daemon path, the port
   path, the host) or the socket path cannot be built from it safely (a host or port name with a
   character outside letters, digits, ".", "_", "-" and ":", a "..", a leading "-", or a path that
   is too long). Nothing is kept on a failure. */
int32_t ModbusDaemon_Initialize(ModbusDaemon* daemon, const char* serialPort, int32_t baud, char parity,
                                int32_t dataBits, int32_t stopBits, const char* daemonPath,
                                ModbusDaemon_MessageHandler messageHandler, ModbusDaemon_ReadyHandler readyHandler,
                                void* context);
int32_t ModbusDaemon_InitializeTCP(ModbusDaemon* daemon, const char* host, int32_t port, const char* daemonPath,
                                   ModbusDaemon_MessageHandler messageHandler,
                                   ModbusDaemon_ReadyHandler readyHandler, void* context);
int32_t ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* daemon, const char* serialPort, int32_t baud, char parity,
                                        int32_t dataBits, int32_t stopBits, int32_t coils, int32_t discreteInputs,
                                        int32_t holdingRegisters, int32_t inputRegisters, const char* daemonPath,
                                        ModbusDaemon_MessageHandler messageHandler,
                                        ModbusDaemon_ReadyHandler readyHandler, void* context);
int32_t ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* daemon, const char* bindAddress, int32_t port, int32_t coils,
                                        int32_t discreteInputs, int32_t holdingRegisters, int32_t inputRegisters,
                                        const char* daemonPath, ModbusDaemon_MessageHandler messageHandler,
                                        ModbusDaemon_ReadyHandler readyHandler, void* context);
// Closes the socket, stops and reaps the child, deletes the task; the ready handler is not called.
void ModbusDaemon_Dispose(ModbusDaemon* daemon);

/* Working. */
// One step of the state machine; the daemon's task runs it on every turn.
void ModbusDaemon_Work(ModbusDaemon* daemon);
int ModbusDaemon_IsReady(const ModbusDaemon* daemon);
// Fills argv (at most 16 entries and the closing null) with the child's command line, program path
// first; the pointers point into the record and into numbers, which must outlive argv. The count.
int32_t ModbusDaemon_BuildArguments(const ModbusDaemon* daemon, char numbers[8][16], char* argv[17]);

/* Sending. 0; -1 not ready; -2 the header, -3 the payload did not go out whole in one call (both
   log and restart the daemon); -4 the message is malformed (a length without a payload, a count
   past ModbusDaemon_MaxValues), nothing sent. */
int32_t ModbusDaemon_Send(ModbusDaemon* daemon, const ModbusDaemon_Header* header, const uint8_t* payload);
int32_t ModbusDaemon_SendSubscribe(ModbusDaemon* daemon, const ModbusDaemon_Subscription* payload);
int32_t ModbusDaemon_SendUnsubscribe(ModbusDaemon* daemon, const ModbusDaemon_Subscription* payload);
int32_t ModbusDaemon_SendWrite(ModbusDaemon* daemon, const ModbusDaemon_Write* payload);
int32_t ModbusDaemon_SendSetRegister(ModbusDaemon* daemon, const ModbusDaemon_SetRegister* payload);

/* Reading what the daemon sent, inside the message handler. Values reads type 4 and type 8 (whose
   payload has no slave id: it reads as 0). 0; -1 the payload is shorter than its fields (or than
   count values) say. */
void ModbusDaemon_ReadHeader(const uint8_t* frame, ModbusDaemon_Header* out);
int32_t ModbusDaemon_ParseValues(const uint8_t* frame, const uint8_t* payload, ModbusDaemon_Values* out);
int32_t ModbusDaemon_ParseError(const uint8_t* frame, const uint8_t* payload, ModbusDaemon_Error* out);
int32_t ModbusDaemon_ParseStatus(const uint8_t* frame, const uint8_t* payload, ModbusDaemon_Status* out);
uint16_t ModbusDaemon_ValueAt(const ModbusDaemon_Values* values, uint16_t index);
