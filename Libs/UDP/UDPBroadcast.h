// UDPBroadcast: the connectionless wCom link of a logic application's UDP link block when it is given no
// group: one data frame per datagram to the limited broadcast address 255.255.255.255 at a port, so every
// wCom peer on the segment hears it. It shares the record and step machine of the multicast link
// (UDPMulticast.h) and differs in its addresses, its socket options and its shorter pause after an error.
#pragma once

#include "Libs/UDP/UDPMulticast.h"

#include <cstdint>

constexpr uint64_t UDPBroadcast_PauseMS = 1000;

struct UDPBroadcast : UDPLink
{
};

/* Construction. */
// The text only names the link in the log. 0; -2 the task could not be made; -3 the text could not be kept.
int32_t UDPBroadcast_Initialize(UDPBroadcast* link, const char* address, uint16_t port);
// 0; -1 no memory (or no place); -2 initialising failed (the record is freed).
int32_t UDPBroadcast_InitializePtr(const char* address, uint16_t port, UDPBroadcast** out);
// Closes both sockets, deletes the task and releases the text.
void UDPBroadcast_Dispose(UDPBroadcast* link);
void UDPBroadcast_DisposePtr(UDPBroadcast** link);

/* Layer. */
// Downward answer for the layer above (context: the link): the link's own downward record's answer
// when set, else 200.
int32_t UDPBroadcast_GetMaxSize(void* link, ComMessage* message);

/* Working. */
void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now);
void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t now);
void UDPBroadcast_HandlePacket(UDPBroadcast* link, const uint8_t* body, uint32_t length, uint64_t now);
