/*
 * Runs a link that carries checked frames over a pair of UDP sockets, advanced one state per
 * UDPLink_Work call. The normal path goes from Idle through ConnectInput and ConnectOutput and
 * then alternates Receive and Send; a failure that reaches Error passes through Wait and Close
 * back to Idle. Incoming bytes go through UDPLink_ProcessDatagram to the received callback, and
 * outgoing bodies come from the next callback. The UDPLink functions take the differences between
 * links from a UDPLink_Kind, and the UDPMulticast functions are thin wrappers that supply s_Kind.
 * The step functions share the sockets, state and error fields in the UDPLink record.
 */
#include "Libs/UDP/UDPMulticast.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/wCom/wComLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

static const char s_Tag[] = "UDPMulticast";

// In field order: not broadcast, a pause of 4000 ms after an error, no log lines for the first
// three states, and an empty datagram counts as a read size error.
static const UDPLink_Kind s_Kind = {s_Tag, 0, UDPMulticast_PauseMS, 0, 1};

// Read each time the sockets are opened, so a change takes effect only at the next pass through
// ConnectInput and ConnectOutput.
uint32_t g_UDPMulticast_InterfaceAddress = INADDR_ANY;

// Takes address and port in host order and stores them in network order, so callers must not
// convert them beforehand.
static void _UDPLink_Address(struct sockaddr_in* out, socklen_t* length, uint32_t address, uint16_t port)
{
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  out->sin_addr.s_addr = htonl(address);
  *length = sizeof *out;
}

// Wipes the whole record, so the m_FuncIn and m_FuncOut callbacks have to be wired after this
// call. No socket is opened here; that happens in the later steps of the task.
int32_t UDPLink_Initialize(UDPLink* link, const UDPLink_Kind* kind, const char* address, uint32_t bindAddress,
                           uint32_t destination, uint16_t port, StateMachineTask_Function task)
{
  memset(link, 0, sizeof *link);
  // Zero is a valid descriptor, so after the memset both sockets need -1 before anything can close
  // them.
  link->receiveSocket = -1;
  link->sendSocket = -1;
  if (wString_Initialize(&link->address, 16) != 0)
    return -3;
  if (wString_Set(&link->address, address) != 0)
  {
    wString_Dispose(&link->address);
    return -3;
  }
  _UDPLink_Address(&link->bindAddress, &link->bindAddressLength, bindAddress, port);
  _UDPLink_Address(&link->destination, &link->destinationLength, destination, port);
  link->state = UDPLink_State_Idle;
  link->task = StateMachineWorker_CreateTask(link, task, kind->tag, "");
  if (link->task == nullptr)
  {
    // Without its task the link would never run, while the owner believed it started.
    wString_Dispose(&link->address);
    return -2;
  }
  return 0;
}

// Can be called repeatedly: a closed socket is marked -1 and skipped next time, so a descriptor
// number the system has since reused for something else is not closed by mistake.
void UDPLink_CloseSockets(UDPLink* link)
{
  if (link->receiveSocket >= 0)
  {
    shutdown(link->receiveSocket, SHUT_RDWR);
    close(link->receiveSocket);
  }
  if (link->sendSocket >= 0)
  {
    shutdown(link->sendSocket, SHUT_RDWR);
    close(link->sendSocket);
  }
  link->receiveSocket = -1;
  link->sendSocket = -1;
}

void UDPLink_Dispose(UDPLink* link, const UDPLink_Kind* kind)
{
  (void)kind;
  UDPLink_CloseSockets(link);
  if (link->task != nullptr)
    StateMachineWorker_DeleteTask(link->task);
  link->task = nullptr;
  wString_Dispose(&link->address);
}

int32_t UDPLink_GetMaxSize(UDPLink* link, ComMessage* message)
{
  // A null link also gets the default answer.
  if (link != nullptr && link->m_FuncIn.getMaxSize != nullptr)
    return link->m_FuncIn.getMaxSize(link->m_FuncIn.context, message);
  return UDPLink_DefaultMaxSize;
}

// A non-blocking IPv4 datagram socket, or -1 with errno set.
static int _UDPLink_Socket(void)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
  {
    // close may overwrite errno, and _UDPLink_Fail later records errno as the cause of the
    // failure.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Must be called directly after the failing call, while errno still belongs to it. It returns the
// Error state so that a connect or send step can return it as its own next state.
static int32_t _UDPLink_Fail(UDPLink* link, int32_t stage)
{
  link->errorStage = stage;
  link->errorNumber = errno;
  return UDPLink_State_Error;
}

static int32_t _UDPLink_ConnectInput(UDPLink* link, const UDPLink_Kind* kind)
{
  // A socket left open here would be leaked by overwriting its descriptor, so the link goes
  // through Close and starts over.
  if (link->receiveSocket >= 0)
    return UDPLink_State_Close;
  int fd = _UDPLink_Socket();
  if (fd < 0)
    return _UDPLink_Fail(link, UDPLink_Stage_ReceiveSocket);
  // Stored before the options are set: if a later step fails, the Close state finds the descriptor
  // and releases it.
  link->receiveSocket = fd;
  int one = 1;
  // The option has to be set before bind; address reuse is what lets several multicast receivers
  // on one host bind the same port.
  int option = kind->broadcast ? SO_BROADCAST : SO_REUSEADDR;
  if (setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) != 0)
    return _UDPLink_Fail(link, UDPLink_Stage_Option);
  if (bind(fd, (const struct sockaddr*)&link->bindAddress, link->bindAddressLength) != 0)
    return _UDPLink_Fail(link, UDPLink_Stage_Bind);
  if (!kind->broadcast)
  {
    struct ip_mreq membership;
    memset(&membership, 0, sizeof membership);
    if (inet_pton(AF_INET, link->address.text, &membership.imr_multiaddr) != 1)
    {
      // inet_pton returns 0 for malformed text without setting errno, so a value is set for the
      // error log.
      errno = EINVAL;
      return _UDPLink_Fail(link, UDPLink_Stage_Join);
    }
    membership.imr_interface.s_addr = htonl(g_UDPMulticast_InterfaceAddress);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
      return _UDPLink_Fail(link, UDPLink_Stage_Join);
  }
  return UDPLink_State_ConnectOutput;
}

static int32_t _UDPLink_ConnectOutput(UDPLink* link, const UDPLink_Kind* kind)
{
  if (link->sendSocket >= 0)
    return UDPLink_State_Close;
  int fd = _UDPLink_Socket();
  if (fd < 0)
    return _UDPLink_Fail(link, UDPLink_Stage_SendSocket);
  link->sendSocket = fd;
  int one = 1;
  if (kind->broadcast)
  {
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
      return _UDPLink_Fail(link, UDPLink_Stage_SendSocket);
  }
  else
  {
    // Address reuse means nothing for a socket that never binds; its result does not matter.
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (g_UDPMulticast_InterfaceAddress != INADDR_ANY)
    {
      // Linux sends a multicast from a socket bound to a local address out of that address's
      // interface; unlike IP_MULTICAST_IF this also passes through user-mode emulators.
      struct sockaddr_in source;
      socklen_t length;
      // Port 0 lets the kernel choose the source port, so this bind does not compete with the
      // receive socket for the link's port.
      _UDPLink_Address(&source, &length, g_UDPMulticast_InterfaceAddress, 0);
      if (bind(fd, (const struct sockaddr*)&source, length) != 0)
        return _UDPLink_Fail(link, UDPLink_Stage_SendSocket);
    }
  }
  return UDPLink_State_Receive;
}

// Does no checking of its own. A negative result from the layer above is only logged and does not
// change the link's state.
void UDPLink_HandlePacket(UDPLink* link, const UDPLink_Kind* kind, const uint8_t* body, uint32_t length,
                          uint64_t now)
{
  if (link->m_FuncOut.received == nullptr)
    return;
  ComMessage message;
  ComMessage_Clear(&message);
  message.state = ComMessage_State_RECEIVED;
  // A view: the layers above only read it, and only during the call.
  Buffer_Set(&message.body, (uint8_t*)body, length);
  // Moves the write position past the bytes already present, so the reader sees the full body
  // instead of an empty buffer.
  Buffer_ForwardWrite(&message.body, length);
  int32_t rc = link->m_FuncOut.received(link->m_FuncOut.context, &message, now);
  if (rc < 0)
    VLOG_INF(kind->tag, "%s_HandlePacket->m_FuncOut.received: %i", kind->tag, rc);
}

int32_t UDPLink_ProcessDatagram(UDPLink* link, const UDPLink_Kind* kind, const uint8_t* datagram, int32_t length,
                                uint64_t now)
{
  if (length == 0 && !kind->emptyIsBad)
    return 1;
  // This check comes before any header byte is read. The cast keeps the comparison signed, so a
  // negative length is rejected too.
  if (length < (int32_t)wComLink_HeaderSize)
  {
    VLOG_ERR(kind->tag, "Read size error (%i)!", length);
    return -1;
  }
  if (datagram[0] != wComLink_Kind_Data)
  {
    VLOG_ERR(kind->tag, "Preamble error!");
    return -2;
  }
  // The header CRC covers the kind byte and the two length bytes, so it is checked before the
  // length is used.
  uint16_t headerCRC = (uint16_t)((datagram[3] << 8) | datagram[4]);
  if (crc16(wComLink_CRCStart, datagram, 3) != headerCRC)
  {
    VLOG_ERR(kind->tag, "CRC_HEADER ERROR!");
    return -3;
  }
  // The length is big-endian: bytes 0x01 0xF4 give 500, so the datagram must be 500 + 5 + 2 = 507
  // bytes, exactly UDPLink_ReadMax. A frame without a body has no body CRC and must be 5 bytes.
  uint32_t bodyLength = (uint32_t)((datagram[1] << 8) | datagram[2]);
  uint32_t expected = bodyLength == 0 ? wComLink_HeaderSize : bodyLength + wComLink_HeaderSize + 2;
  // The true length is compared, so a frame followed by bytes the read had to cut off is not taken
  // for a whole one, and a body announced beyond the read buffer is never looked at.
  if (bodyLength > ComMessage_MAX_SIZE || (uint32_t)length != expected)
  {
    VLOG_ERR(kind->tag, "Size error!");
    return -4;
  }
  const uint8_t* body = datagram + wComLink_HeaderSize;
  if (bodyLength > 0)
  {
    uint16_t bodyCRC = (uint16_t)((body[bodyLength] << 8) | body[bodyLength + 1]);
    if (crc16(wComLink_CRCStart, body, bodyLength) != bodyCRC)
    {
      VLOG_ERR(kind->tag, "CRC_BODY ERROR!");
      return -5;
    }
  }
  UDPLink_HandlePacket(link, kind, body, bodyLength, now);
  return 0;
}

// Makes one attempt and handles at most one datagram. Receive errors do not lead to the Error
// state; the caller moves on to Send whatever happens here.
static void _UDPLink_Receive(UDPLink* link, const UDPLink_Kind* kind, uint64_t now)
{
  uint8_t datagram[UDPLink_ReadMax];
  // MSG_TRUNC makes the kernel report the datagram's true length even when it did not fit.
  ssize_t n = recv(link->receiveSocket, datagram, sizeof datagram, MSG_TRUNC);
  if (n < 0)
  {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      VLOG_DBG(kind->tag, "RX: %i", (int)n);
    return;
  }
  // For a 600-byte datagram n is 600 although only 507 bytes were stored; the length comparison in
  // UDPLink_ProcessDatagram then rejects it.
  UDPLink_ProcessDatagram(link, kind, datagram, n > INT32_MAX ? INT32_MAX : (int32_t)n, now);
}

// The next state: Receive, or Error after a short send.
static int32_t _UDPLink_Send(UDPLink* link, const UDPLink_Kind* kind, uint64_t now)
{
  if (link->m_FuncOut.next == nullptr)
    return UDPLink_State_Receive;
  wComLink_Slot slot;
  wComLink_ResetBuffer(&slot);
  ComMessage message;
  ComMessage_Clear(&message);
  message.proto = ComMessage_ProtoType_WCOM;
  // The body view points straight into the frame behind the header space, so the layer above
  // writes its data in place and no copy is needed.
  Buffer_Set(&message.body, &slot.frame[wComLink_HeaderSize], ComMessage_MAX_SIZE);
  if (link->m_FuncOut.next(link->m_FuncOut.context, &message, now) != 1)
    return UDPLink_State_Receive;
  // The layer above may only have appended into the view; anything else is not a frame body.
  if (message.body.data != &slot.frame[wComLink_HeaderSize] || message.body.length > ComMessage_MAX_SIZE)
  {
    VLOG_ERR(kind->tag, "%s_Send.next: body outside the frame (%u)", kind->tag, (unsigned)message.body.length);
    return UDPLink_State_Receive;
  }
  // Holds the body length going into wComLink_PrepareBuffer and is read afterwards as the number
  // of bytes to send.
  slot.length = (uint16_t)message.body.length;
  wComLink_PrepareBuffer(&slot, wComLink_Kind_Data);
  ssize_t sent = sendto(link->sendSocket, slot.frame, slot.length, MSG_NOSIGNAL,
                        (const struct sockaddr*)&link->destination, link->destinationLength);
  if (sent < 0)
  {
    // The frame is lost either way: the transport above repeats what waits for an answer.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      VLOG_DBG(kind->tag, "%s TX: %i", kind->tag, (int)sent);
    return UDPLink_State_Receive;
  }
  if ((size_t)sent < slot.length)
  {
    // A short send is not an error to the kernel and leaves errno unset, so the value for the log
    // is supplied here.
    errno = EMSGSIZE;
    return _UDPLink_Fail(link, UDPLink_Stage_ShortSend);
  }
  return UDPLink_State_Receive;
}

// Performs a single step without blocking, so opening the sockets, receiving and sending each take
// a separate call.
void UDPLink_Work(UDPLink* link, const UDPLink_Kind* kind, uint64_t now)
{
  if (link == nullptr)
    return;
  switch (link->state)
  {
  case UDPLink_State_Idle:
    if (kind->logStates)
      VLOG_DBG(kind->tag, "%s_State_Idle", kind->tag);
    link->state = UDPLink_State_ConnectInput;
    break;
  case UDPLink_State_ConnectInput:
    if (kind->logStates)
      VLOG_DBG(kind->tag, "%s_State_ConnectInput", kind->tag);
    link->state = _UDPLink_ConnectInput(link, kind);
    break;
  case UDPLink_State_ConnectOutput:
    if (kind->logStates)
      VLOG_DBG(kind->tag, "%s_State_ConnectOutput", kind->tag);
    link->state = _UDPLink_ConnectOutput(link, kind);
    break;
  case UDPLink_State_Receive:
    _UDPLink_Receive(link, kind, now);
    link->state = UDPLink_State_Send;
    break;
  case UDPLink_State_Send:
    link->state = _UDPLink_Send(link, kind, now);
    break;
  case UDPLink_State_Error:
    VLOG_ERR(kind->tag, "%s_State_Error: %i (%s)", kind->tag, link->errorStage, strerror(link->errorNumber));
    // With now at 10000 and a pause of 4000, Wait holds until a call arrives with now at 14000 or
    // later. The sockets stay open during the pause and are closed in Close.
    link->waitUntil = now + kind->pauseMS;
    link->state = UDPLink_State_Wait;
    break;
  case UDPLink_State_Wait:
    if (now >= link->waitUntil)
      link->state = UDPLink_State_Close;
    break;
  case UDPLink_State_Close:
  default:
    // An unknown state cannot be trusted with the sockets either: start over.
    UDPLink_CloseSockets(link);
    link->state = UDPLink_State_Idle;
    break;
  }
}

int32_t UDPMulticast_Initialize(UDPMulticast* link, const char* group, uint16_t port)
{
  VLOG_DBG(s_Tag, "UDPMulticast_Initialize(%s:%u);", group != nullptr ? group : "", (unsigned)port);
  struct in_addr parsed;
  // The order matters: group is tested for null before inet_pton reads it. Only the dotted form is
  // checked here; an address that is not a multicast group fails later, when joining.
  if (link == nullptr || group == nullptr || inet_pton(AF_INET, group, &parsed) != 1)
  {
    if (link != nullptr)
    {
      // Leaves a rejected record with no task and both sockets marked closed.
      memset(link, 0, sizeof *link);
      link->receiveSocket = -1;
      link->sendSocket = -1;
    }
    return -1;
  }
  // Converted to host order because UDPLink_Initialize converts back when it fills the socket
  // addresses.
  return UDPLink_Initialize(link, &s_Kind, group, INADDR_ANY, ntohl(parsed.s_addr), port, UDPMulticast_WorkTask);
}

// Writes out only on success, so after a failure the caller's pointer keeps its former value.
int32_t UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out)
{
  if (out == nullptr)
    return -1;
  UDPMulticast* link = (UDPMulticast*)WAllocator_Alloc(sizeof(UDPMulticast));
  if (link == nullptr)
    return -1;
  int32_t rc = UDPMulticast_Initialize(link, group, port);
  if (rc != 0)
  {
    VLOG_DBG(s_Tag, "UDPMulticast_Initialize: %i", rc);
    WAllocator_Free(link);
    return -2;
  }
  *out = link;
  return 0;
}

void UDPMulticast_Dispose(UDPMulticast* link)
{
  VLOG_DBG(s_Tag, "UDPMulticast_Dispose();");
  if (link != nullptr)
    UDPLink_Dispose(link, &s_Kind);
}

void UDPMulticast_DisposePtr(UDPMulticast** link)
{
  if (link == nullptr || *link == nullptr)
    return;
  UDPMulticast_Dispose(*link);
  WAllocator_Free(*link);
  *link = nullptr;
}

// Takes a void pointer so that it can serve as a callback in the layer above, with the link as its
// context.
int32_t UDPMulticast_GetMaxSize(void* link, ComMessage* message)
{
  return UDPLink_GetMaxSize((UDPLink*)(UDPMulticast*)link, message);
}

void UDPMulticast_Work(UDPMulticast* link, uint64_t now)
{
  UDPLink_Work(link, &s_Kind, now);
}

void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t now)
{
  UDPMulticast* link = task != nullptr ? (UDPMulticast*)task->context : nullptr;
  // The task runs the link only while both context pointers agree; otherwise it deletes itself, so
  // the error is not repeated on every run.
  if (link == nullptr || task->ownerContext != task->context)
  {
    VLOG_ERR(s_Tag, "UDPMulticast_WorkTask: Invalid StateMachineTask context!");
    if (task != nullptr)
      StateMachineWorker_DeleteTask(task);
    return;
  }
  UDPMulticast_Work(link, now);
}

void UDPMulticast_HandlePacket(UDPMulticast* link, const uint8_t* body, uint32_t length, uint64_t now)
{
  if (link != nullptr)
    UDPLink_HandlePacket(link, &s_Kind, body, length, now);
}
