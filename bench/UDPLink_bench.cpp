// Frames per second through the UDP multicast link on loopback: one link frames what its layer above
// offers and sends it to the group, a second link reads, checks and hands it up. Beside it, in the same
// run, a bare socket pair sends and receives datagrams of the same size over the same group and
// interface, so the figure reads as the link's share of the cost of a datagram.
#include "Libs/StateMachineWorker.h"
#include "Libs/UDP/UDPMulticast.h"
#include "Libs/wCom/wComLink.h"
#include "tests/Libs/UDP/UDPLinkTest.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

const char* s_Group = "239.255.77.1";

struct Source
{
  std::vector<uint8_t> body;
  uint64_t sent = 0;
  static int32_t Next(void* context, ComMessage* message, uint64_t)
  {
    Source* self = (Source*)context;
    if (Buffer_AddBuffer(&message->body, self->body.data(), (uint32_t)self->body.size()) != 0)
      return 0;
    self->sent++;
    return 1;
  }
};

struct Sink
{
  uint64_t frames = 0;
  uint64_t bytes = 0;
  static int32_t Received(void* context, ComMessage* message, uint64_t)
  {
    Sink* self = (Sink*)context;
    self->frames++;
    self->bytes += message->body.unread;
    return 1;
  }
};

void BM_UDPLink_MulticastFrames(benchmark::State& state)
{
  StateMachineWorker_Initialize();
  g_UDPMulticast_InterfaceAddress = INADDR_LOOPBACK;
  uint16_t port = UDPLinkTest_FreePort();
  UDPMulticast sender = {}, receiver = {};
  if (UDPMulticast_Initialize(&sender, s_Group, port) != 0 || UDPMulticast_Initialize(&receiver, s_Group, port) != 0)
  {
    state.SkipWithError("initialise");
    return;
  }
  Source source;
  source.body.assign((size_t)state.range(0), 0x5A);
  Sink sink;
  sender.m_FuncOut = {&source, Source::Next, nullptr};
  receiver.m_FuncOut = {&sink, nullptr, Sink::Received};
  uint64_t now = 1000;
  for (int i = 0; i < 3; i++)
  {
    UDPMulticast_Work(&sender, now);
    UDPMulticast_Work(&receiver, now);
  }
  // The receiver's next step is a receive; the sender's the receive before its send.
  UDPMulticast_Work(&receiver, now);
  UDPMulticast_Work(&receiver, now);
  for (auto _ : state)
  {
    uint64_t sent = source.sent;
    while (source.sent == sent && sender.state != UDPLink_State_Error)
      UDPMulticast_Work(&sender, now);
    uint64_t frames = sink.frames;
    while (sink.frames == frames)
    {
      if (receiver.state == UDPLink_State_Receive && !UDPLinkTest_Readable(receiver.receiveSocket, 1000))
        break;
      UDPMulticast_Work(&receiver, now);
    }
    if (sink.frames == frames)
    {
      state.SkipWithError("a frame did not arrive");
      break;
    }
  }
  state.SetItemsProcessed((int64_t)sink.frames);
  state.SetBytesProcessed((int64_t)sink.bytes);
  UDPMulticast_Dispose(&sender);
  UDPMulticast_Dispose(&receiver);
  StateMachineWorker_Dispose();
  g_UDPMulticast_InterfaceAddress = INADDR_ANY;
}
BENCHMARK(BM_UDPLink_MulticastFrames)->Arg(10)->Arg(200)->Arg(500);

// The same datagrams (a frame is the body and 7 bytes) over bare sockets: one sendto, one recv.
void BM_BareUDP_MulticastDatagrams(benchmark::State& state)
{
  uint16_t port = UDPLinkTest_FreePort();
  int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(in, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  struct ip_mreq membership = {};
  inet_pton(AF_INET, s_Group, &membership.imr_multiaddr);
  membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  struct sockaddr_in loopback = {};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (out < 0 || in < 0 || bind(in, (struct sockaddr*)&any, sizeof any) != 0 ||
      setsockopt(in, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
      bind(out, (struct sockaddr*)&loopback, sizeof loopback) != 0)
  {
    state.SkipWithError("sockets");
    return;
  }
  struct sockaddr_in to = any;
  inet_pton(AF_INET, s_Group, &to.sin_addr);
  std::vector<uint8_t> datagram((size_t)state.range(0) + 7, 0x5A);
  uint8_t buffer[wComLink_FrameMax];
  int64_t received = 0;
  for (auto _ : state)
  {
    sendto(out, datagram.data(), datagram.size(), 0, (struct sockaddr*)&to, sizeof to);
    ssize_t n = recv(in, buffer, sizeof buffer, 0);
    if (n < 0 && UDPLinkTest_Readable(in, 1000))
      n = recv(in, buffer, sizeof buffer, 0);
    if (n <= 0)
    {
      state.SkipWithError("a datagram did not arrive");
      break;
    }
    benchmark::DoNotOptimize(buffer[0]);
    received++;
  }
  state.SetItemsProcessed(received);
  state.SetBytesProcessed(received * (int64_t)state.range(0));
  close(out);
  close(in);
}
BENCHMARK(BM_BareUDP_MulticastDatagrams)->Arg(10)->Arg(200)->Arg(500);

} // namespace
