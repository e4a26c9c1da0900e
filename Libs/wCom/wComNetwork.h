// wComNetwork: the network layer that sits on a link (serial, TCP or UDP) below the message bus or a
// transport. Going down it writes a message's addressing fields as the network header in front of
// the payload in the link's frame body; going up it parses that header back into the message and
// hands it on, except (on the cloud's link only) the server's "UTC" time message, which it consumes by
// setting the system clock.
#pragma once

#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComLink.h"

#include <cstdint>

constexpr uint8_t wComNetwork_Version = 1;
constexpr uint32_t wComNetwork_FixedSize = 7;

// Flags A: which addressing values follow the fixed bytes.
enum wComNetwork_FlagA : uint8_t
{
  wComNetwork_FlagA_Id = 0x01,
  wComNetwork_FlagA_Sequence = 0x02,
  wComNetwork_FlagA_Network = 0x04,
  wComNetwork_FlagA_Src = 0x08,
  wComNetwork_FlagA_Dst = 0x10,
  wComNetwork_FlagA_Function = 0x20,
  wComNetwork_FlagA_Channel = 0x40,
  wComNetwork_FlagA_Method = 0x80,
};

enum wComNetwork_FlagB : uint8_t
{
  wComNetwork_FlagB_Segment = 0x01,
  wComNetwork_FlagB_HighSpeed = 0x02,
  wComNetwork_FlagB_Cryptography = 0x04,
};

// The cryptography flags that travel.
enum wComNetwork_Crypto : uint8_t
{
  wComNetwork_Crypto_RSA_Signed = 0x01,
  wComNetwork_Crypto_RSA_Encrypted = 0x02,
  wComNetwork_Crypto_AES_Encrypted = 0x04,
};

// Payload forms of the "UTC" time message.
enum wComNetwork_TimeForm : uint8_t
{
  wComNetwork_TimeForm_Double = 1,
  wComNetwork_TimeForm_UInt64 = 2,
};

struct wComNetwork
{
  wCom_FuncOut m_FuncOut; // the bus interface or transport above
  wCom_FuncIn m_FuncIn;   // the link below
  uint8_t debug;
  // 0 after initialisation: the "UTC" message is passed up like any other. Only the owner whose link
  // leads to the cloud server sets it; a peer on the board line or a UDP network must never step the
  // controller's clock.
  uint8_t acceptTime;
};

// A "UTC" time before this (epoch ms) is refused: a clock older than the program itself is wrong. By
// default midnight UTC of the day this module was built.
extern uint64_t g_wComNetwork_EarliestTimeMS;
// That default, from the compiler's build date.
uint64_t wComNetwork_BuildDayMS(void);

/* Construction. */
int32_t wComNetwork_Initialize(wComNetwork* network);
// 0; -1 no memory; -2 no place.
int32_t wComNetwork_InitializePtr(wComNetwork** out);
void wComNetwork_Dispose(wComNetwork* network);
void wComNetwork_DisposePtr(wComNetwork** network);

/* Sizes. */
// Header bytes the message needs (by the values' in-memory sizes, which never fall below their wire
// sizes for the values a header carries). A sequence of type NONE becomes UI64 0 in the message.
uint32_t wComNetwork_GetHeaderSize(ComMessage* message);
// Largest payload (context: the network): the link's limit for the message (500 without a link)
// less the header, never below 0.
int32_t wComNetwork_GetMaxSize(void* network, ComMessage* message);

/* Sending. */
// Header and payload of source appended to destination's body, header fields copied: 0, or the
// first failing append: id -1, sequence -2, network -3, function -4, channel -5, src -6, dst -7,
// method -8, segment.id -9, segment.address -10, segment.size -11, cryptography marker -12,
// cryptography flags -13, payload -14; -15 not even the 7 fixed bytes fit; -16 no message.
int32_t wComNetwork_BuildMessage(wComNetwork* network, ComMessage* destination, ComMessage* source);
// The link's next (context: the network): 1 when a frame body was written into message, else 0.
int32_t wComNetwork_NextMessage(void* network, ComMessage* message, uint64_t now);

/* Receiving. */
// The link's received (context: the network), parsing from the body's read cursor into the same
// message: 1 consumed (the time message, or taken by the layer above); 0 ignored (empty body,
// version 0) or not taken; -1 no flags; -2 no hops/type/proto/content; -3 content 3 or more;
// -4 to -11 id, sequence, network, src, dst, function, channel, method unreadable; -12 segment.id,
// -13 segment.address, -14 segment.size; -15 no cryptography marker, -16 marker not 1,
// -17 no cryptography flags, -18 unknown cryptography flag; -20 no network or message. Failures
// are logged at DBG only: the links drop the frame whatever the result.
int32_t wComNetwork_MessageReceived(void* network, ComMessage* message, uint64_t now);
