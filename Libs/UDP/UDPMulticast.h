// UDPMulticast: a wCom link without a connection. It carries one data frame per UDP datagram to a
// multicast group on the local network, so that controllers and other wCom peers on one segment can
// exchange messages; a logic application's UDP link block creates it and stacks a network layer on it.
// The link runs as its own normal task, alternating one receive attempt with one send attempt, and after
// a socket failure it pauses and opens both sockets again. The record and the step machine here are
// shared with the broadcast link (UDPBroadcast.h), which differs only in its addresses, socket options
// and pause.
#pragma once

#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/wComLayer.h"
#include "Libs/wString.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// The largest datagram the links read: one whole frame (5 header bytes, 500 body bytes, 2 CRC bytes).
constexpr uint32_t UDPLink_ReadMax = 507;
// What GetMaxSize answers when nothing is wired below the link.
constexpr int32_t UDPLink_DefaultMaxSize = 200;
constexpr uint64_t UDPMulticast_PauseMS = 4000;

enum UDPLink_State : int32_t
{
  UDPLink_State_Idle = 1,
  UDPLink_State_ConnectInput = 2,
  UDPLink_State_ConnectOutput = 3,
  UDPLink_State_Receive = 4,
  UDPLink_State_Send = 5,
  UDPLink_State_Error = 6,
  UDPLink_State_Wait = 7,
  UDPLink_State_Close = 8,
};

// The first number of the error log line.
enum UDPLink_ErrorStage : int32_t
{
  UDPLink_Stage_SendSocket = 1,    // the send socket or its option
  UDPLink_Stage_ShortSend = 2,     // the kernel took only part of a frame (errno EMSGSIZE)
  UDPLink_Stage_Join = 3,          // joining the multicast group
  UDPLink_Stage_Bind = 4,
  UDPLink_Stage_Option = 5,        // address reuse (multicast) or broadcast option on the receive socket
  UDPLink_Stage_ReceiveSocket = 6, // the receive socket was not created
};

// Fields of both links, in order.
struct UDPLink
{
  StateMachineTask* task;
  int32_t state;
  wString address;   // the multicast group in dotted form; for the broadcast link only a name for the log
  uint64_t waitUntil; // monotonic ms: end of the pause after an error
  int32_t receiveSocket; // -1 when closed
  struct sockaddr_in bindAddress;
  socklen_t bindAddressLength;
  int32_t sendSocket; // -1 when closed
  struct sockaddr_in destination;
  socklen_t destinationLength;
  wCom_FuncOut m_FuncOut; // the network layer above
  wCom_FuncIn m_FuncIn;   // unset in every use: the link then answers 200
  int32_t errorStage;
  int32_t errorNumber; // errno of the last failure
};

// What sets the two links apart.
struct UDPLink_Kind
{
  const char* tag;        // also the task's name and the start of the link's log texts
  uint8_t broadcast;      // 0 multicast: address reuse, group membership; 1: broadcast option
  uint64_t pauseMS;       // after an error
  uint8_t logStates;      // the first three states at DBG
  uint8_t emptyIsBad;     // an empty datagram is a read size error rather than nothing
};

struct UDPMulticast : UDPLink
{
};

// The local interface (IPv4, host order) the multicast link joins its group on and sends from. Any
// (the routing table's choice) by default; tests pin it to 127.0.0.1 so the group stays on loopback.
extern uint32_t g_UDPMulticast_InterfaceAddress;

/* Construction. */
// 0; -1 the group is not a dotted IPv4 address (nothing stays allocated); -2 the task could not be made;
// -3 the text could not be kept.
int32_t UDPMulticast_Initialize(UDPMulticast* link, const char* group, uint16_t port);
// 0; -1 no memory (or no place); -2 initialising failed (the record is freed).
int32_t UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out);
// Closes both sockets, deletes the task and releases the text.
void UDPMulticast_Dispose(UDPMulticast* link);
void UDPMulticast_DisposePtr(UDPMulticast** link);

/* Layer. */
// Downward answer for the layer above (context: the link): the link's own downward record's answer
// when set, else 200.
int32_t UDPMulticast_GetMaxSize(void* link, ComMessage* message);

/* Working. */
// One state step; the owning block may call it directly as well as through the task.
void UDPMulticast_Work(UDPMulticast* link, uint64_t now);
void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t now);
// Hands one checked frame body up to received as a view (all written, none read).
void UDPMulticast_HandlePacket(UDPMulticast* link, const uint8_t* body, uint32_t length, uint64_t now);

/* The step machine both links share. */
// Addresses IPv4 in host order. 0; -2 the task could not be made; -3 the text could not be kept.
int32_t UDPLink_Initialize(UDPLink* link, const UDPLink_Kind* kind, const char* address, uint32_t bindAddress,
                           uint32_t destination, uint16_t port, StateMachineTask_Function task);
void UDPLink_Dispose(UDPLink* link, const UDPLink_Kind* kind);
int32_t UDPLink_GetMaxSize(UDPLink* link, ComMessage* message);
void UDPLink_Work(UDPLink* link, const UDPLink_Kind* kind, uint64_t now);
void UDPLink_HandlePacket(UDPLink* link, const UDPLink_Kind* kind, const uint8_t* body, uint32_t length,
                          uint64_t now);
// Checks one datagram of length bytes (its true length; at most UDPLink_ReadMax of them are in
// datagram) and hands a good frame up: 0 handed up, 1 nothing (an empty broadcast datagram), -1 read
// size error, -2 preamble, -3 header CRC, -4 size, -5 body CRC; each failure with its log line.
int32_t UDPLink_ProcessDatagram(UDPLink* link, const UDPLink_Kind* kind, const uint8_t* datagram, int32_t length,
                                uint64_t now);
void UDPLink_CloseSockets(UDPLink* link);
