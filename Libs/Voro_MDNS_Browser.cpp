/*
 * Keeps a fixed table of service instances up to date from multicast DNS traffic.
 * Mdns_Browser_Poll drains both sockets into Mdns_Browser_HandleResponse, which finds or makes
 * entries by instance name through touch and then attaches addresses to entries by host name.
 * Mdns_Browser_Tick supplies the clock that lifetimes are counted from and frees what has run out,
 * so it should run before messages are merged. Mdns_Browser_Init has to come before
 * Mdns_Browser_OpenSocket. Pointers returned by the lookups point into the table itself, so a
 * later poll or tick can change or clear what they show.
 */
#include "Libs/Voro_MDNS_Browser.h"

#include "Libs/WAllocator.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Lifetimes stop at this value instead of wrapping: at now 100 a TTL of 4294967295 would wrap to
// 99 and look expired already.
constexpr uint32_t s_MaxExpiry = 0xFFFFFFFFu;
const char* const s_Group4 = "224.0.0.251";
const char* const s_Group6 = "ff02::fb";

// Adds O_NONBLOCK to the flags already set. _Mdns_Drain depends on it: its loop ends when recv
// fails because nothing waits, where a blocking socket would hold up the whole task.
int32_t Socket_SetNonBlocking(int32_t descriptor)
{
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
    return -1;
  return 0;
}

// Port 5353 at the group's address, or at the any-address for null.
void _Mdns_Address4(struct sockaddr_in* address, const char* group)
{
  memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(Mdns_Browser_Port);
  if (group != nullptr)
    inet_pton(AF_INET, group, &address->sin_addr);
}

void _Mdns_Address6(struct sockaddr_in6* address, const char* group)
{
  memset(address, 0, sizeof(*address));
  address->sin6_family = AF_INET6;
  address->sin6_port = htons(Mdns_Browser_Port);
  if (group != nullptr)
    inet_pton(AF_INET6, group, &address->sin6_addr);
}

// A UDP socket on port 5353 of the family's any-address that has joined the group, non-blocking; -1
// when any step fails.
int32_t _Mdns_OpenGroup(int family, const struct sockaddr* local, socklen_t localLength, int level, int join,
                        const void* group, socklen_t groupLength)
{
  int32_t fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0)
    return -1;
  int one = 1;
  // Other responders on this host (avahi) hold the port too; sharing it is how mDNS works.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  // Without V6ONLY the IPv6 any-address also covers IPv4 traffic on the port and would overlap
  // with the separate IPv4 socket.
  if (family == AF_INET6)
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  // The steps stop at the first failure, and the descriptor is closed here, so the caller gets
  // either a fully set up socket or -1 with nothing to clean up.
  if (bind(fd, local, localLength) != 0 || setsockopt(fd, level, join, group, groupLength) != 0 ||
      Socket_SetNonBlocking(fd) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

int32_t _Mdns_Open4(void)
{
  struct sockaddr_in local;
  _Mdns_Address4(&local, nullptr);
  struct ip_mreq group;
  memset(&group, 0, sizeof(group));
  inet_pton(AF_INET, s_Group4, &group.imr_multiaddr);
  // INADDR_ANY leaves the choice of interface to the kernel; the group is joined on the one it
  // picks.
  group.imr_interface.s_addr = htonl(INADDR_ANY);
  return _Mdns_OpenGroup(AF_INET, (struct sockaddr*)&local, sizeof(local), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group,
                         sizeof(group));
}

int32_t _Mdns_Open6(void)
{
  struct sockaddr_in6 local;
  _Mdns_Address6(&local, nullptr);
  struct ipv6_mreq group;
  memset(&group, 0, sizeof(group));
  inet_pton(AF_INET6, s_Group6, &group.ipv6mr_multiaddr);
  group.ipv6mr_interface = 0;
  return _Mdns_OpenGroup(AF_INET6, (struct sockaddr*)&local, sizeof(local), IPPROTO_IPV6, IPV6_JOIN_GROUP, &group,
                         sizeof(group));
}

// Finds or makes the entry for an instance and extends its life; its index.
int32_t touch(Mdns_Browser* browser, const char* instance, uint32_t ttl)
{
  int32_t index = -1;
  for (int32_t i = 0; i < Mdns_Browser_MaxEntries && index < 0; i++)
  {
    // Free slots are passed over by expiry, and names compare without case, so "Lamp" and "lamp"
    // share one entry.
    const Mdns_Browser_Entry& entry = browser->entries[i];
    if (entry.expiry != 0 && strcasecmp(entry.instance, instance) == 0)
      index = i;
  }
  if (index < 0)
  {
    for (int32_t i = 0; i < Mdns_Browser_MaxEntries && index < 0; i++)
      if (browser->entries[i].expiry == 0)
        index = i;
    if (index < 0)
    {
      // A full table gives up the instance closest to leaving anyway.
      index = 0;
      // On a tie the lowest slot goes: with expiries 50, 20, 20 slot 1 is reused.
      for (int32_t i = 1; i < Mdns_Browser_MaxEntries; i++)
        if (browser->entries[i].expiry < browser->entries[index].expiry)
          index = i;
    }
    // Wiping the slot keeps the host, port, TXT data and addresses of an evicted instance from
    // showing up under the new name.
    Mdns_Browser_Entry& entry = browser->entries[index];
    memset(&entry, 0, sizeof(entry));
    size_t length = strlen(instance);
    if (length < DNS_NameSize)
      memcpy(entry.instance, instance, length + 1);
  }
  Mdns_Browser_Entry& entry = browser->entries[index];
  // The test subtracts from the limit so that it cannot overflow itself. At now 1000 a TTL of 120
  // gives 1120.
  uint32_t until = (ttl > s_MaxExpiry - browser->now) ? s_MaxExpiry : browser->now + ttl;
  // An instance's records may carry different TTLs, and the longest one decides: 4500 and 120
  // heard at now 1000 leave the expiry at 5500.
  if (until > entry.expiry)
    entry.expiry = until;
  // A goodbye (TTL 0) at time 0 must still leave the slot marked in use.
  if (entry.expiry == 0)
    entry.expiry = 1;
  return index;
}

// The SRV of an instance names its host; addresses learnt for an earlier host belong to that host,
// not to this instance any more, so a changed host drops them until the new host's records arrive.
void _Mdns_SetHost(Mdns_Browser_Entry* entry, const DNS_SRVData& srv)
{
  size_t length = strlen(srv.target);
  if (length < DNS_NameSize)
  {
    if (strcasecmp(entry->host, srv.target) != 0)
    {
      // Only the flags are cleared and the old address bytes stay, so a reader must test the flag
      // before using an address.
      entry->ipv4Valid = 0;
      entry->ipv6Valid = 0;
    }
    memcpy(entry->host, srv.target, length + 1);
  }
  entry->port = srv.port;
}

// A family without a socket is skipped, and a failed send leaves the tally as it was, so one dead
// family does not stop the other.
void _Mdns_Send(int32_t fd, const uint8_t* query, uint32_t length, const struct sockaddr* to, socklen_t toLength,
                int32_t* sent)
{
  if (fd < 0)
    return;
  if (sendto(fd, query, length, 0, to, toLength) == (ssize_t)length)
    (*sent)++;
}

// Reads what waits on one socket; the number of datagrams.
int32_t _Mdns_Drain(Mdns_Browser* browser, int32_t fd, uint8_t* buffer)
{
  int32_t count = 0;
  if (fd < 0)
    return 0;
  while (count < Mdns_Browser_PollLimit)
  {
    // A longer datagram is cut by the kernel to the buffer; its tail simply does not parse.
    ssize_t n = recv(fd, buffer, Mdns_Browser_DatagramSize, 0);
    // An interrupted call is retried without being counted. Any other error, including the one for
    // an empty queue, ends this socket's turn.
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      break;
    }
    count++;
    // Merged before the next recv overwrites the buffer; the table keeps copies. An empty datagram
    // counts as read, but is turned away there as shorter than a header.
    Mdns_Browser_HandleResponse(browser, buffer, (uint32_t)n);
  }
  return count;
}

} // namespace

void Mdns_Browser_Init(Mdns_Browser* browser)
{
  if (browser == nullptr)
    return;
  memset(browser, 0, sizeof(*browser));
  // Zero is a valid descriptor, so the memset alone would make both sockets look open to the send,
  // drain and close code.
  browser->socket4 = -1;
  browser->socket6 = -1;
}

int32_t Mdns_Browser_OpenSocket(Mdns_Browser* browser)
{
  if (browser == nullptr)
    return -1;
  // Returning early keeps the live descriptors from being overwritten and leaked.
  if (browser->open)
    return 0;
  browser->socket4 = _Mdns_Open4();
  browser->socket6 = _Mdns_Open6();
  // One family is enough: on a host without IPv6, socket6 stays -1 and the helpers pass over it.
  if (browser->socket4 < 0 && browser->socket6 < 0)
    return -3;
  browser->open = 1;
  return 0;
}

int32_t Mdns_Browser_Query(Mdns_Browser* browser, const char* service)
{
  if (browser == nullptr || service == nullptr)
    return -1;
  if (!browser->open)
    return 0;
  DNS_Builder* builder = (DNS_Builder*)WAllocator_Alloc(sizeof(DNS_Builder));
  uint8_t* query = (uint8_t*)WAllocator_Alloc(Mdns_Browser_DatagramSize);
  int32_t length = -1;
  // The last 0 leaves the unicast-response bit clear, so responders answer to the group that the
  // sockets have joined.
  if (builder != nullptr && query != nullptr && DNS_Builder_BeginQuery(builder, query, Mdns_Browser_DatagramSize, 0) == 0 &&
      DNS_AppendQuestion(builder, service, DNS_Type_PTR, DNS_Class_IN, 0) == 0)
    length = DNS_Builder_Finish(builder);
  // Stays -2 when memory or the name fails; 0 later means the query was built but went out on no
  // socket.
  int32_t sent = -2;
  if (length > 0)
  {
    sent = 0;
    struct sockaddr_in to4;
    _Mdns_Address4(&to4, s_Group4);
    // Sending from the socket bound to 5353 matters: mDNS responders treat a query from another
    // source port as coming from a plain DNS client.
    _Mdns_Send(browser->socket4, query, (uint32_t)length, (struct sockaddr*)&to4, sizeof(to4), &sent);
    struct sockaddr_in6 to6;
    _Mdns_Address6(&to6, s_Group6);
    _Mdns_Send(browser->socket6, query, (uint32_t)length, (struct sockaddr*)&to6, sizeof(to6), &sent);
  }
  WAllocator_Free(query);
  WAllocator_Free(builder);
  return sent;
}

int32_t Mdns_Browser_Poll(Mdns_Browser* browser)
{
  if (browser == nullptr || !browser->open)
    return -1;
  uint8_t* buffer = (uint8_t*)WAllocator_Alloc(Mdns_Browser_DatagramSize);
  // Nothing has been read yet, so the datagrams stay queued in the kernel for a later poll.
  if (buffer == nullptr)
    return 0;
  int32_t count = _Mdns_Drain(browser, browser->socket4, buffer);
  count += _Mdns_Drain(browser, browser->socket6, buffer);
  WAllocator_Free(buffer);
  return count;
}

int32_t Mdns_Browser_HandleResponse(Mdns_Browser* browser, const uint8_t* message, uint32_t length)
{
  if (browser == nullptr || message == nullptr)
    return -1;
  // The message is walked twice with the same reader: first for the records that make or name
  // entries, then for addresses, which need the host names from the first walk.
  DNS_Reader reader;
  if (DNS_Query_Begin(&reader, message, length) != 0)
    return 0;
  // About 800 bytes: kept off the task's stack.
  DNS_Record* record = (DNS_Record*)WAllocator_Alloc(sizeof(DNS_Record));
  if (record == nullptr)
    return 0;

  int32_t merged = 0;
  // The flags are not looked at: records in other hosts' queries (known answers) count too.
  while (DNS_Reader_NextRecord(&reader, record) == 1)
  {
    // The service name that owns the PTR is not compared with any query, so the table also holds
    // instances of services nobody here asked for.
    if (record->type == DNS_Type_PTR)
    {
      touch(browser, record->data.ptr, record->ttl);
    }
    else if (record->type == DNS_Type_SRV)
    {
      // touch returns a valid index even for a full table, so no check is needed before indexing.
      int32_t index = touch(browser, record->name, record->ttl);
      _Mdns_SetHost(&browser->entries[index], record->data.srv);
    }
    else if (record->type == DNS_Type_TXT)
    {
      Mdns_Browser_Entry& entry = browser->entries[touch(browser, record->name, record->ttl)];
      // A TXT record of 300 bytes keeps its first 256. The cut may fall inside a string, which
      // DNS_TXT_Find then reports with -6 if it gets that far.
      uint32_t n = record->data.txt.length < Mdns_Browser_TXTSize ? record->data.txt.length : Mdns_Browser_TXTSize;
      memcpy(entry.txt, record->data.txt.data, n);
      entry.txtLength = n;
    }
    else
    {
      continue;
    }
    merged++;
  }

  // Addresses after the SRVs, so an A record ahead of its SRV in the same message still lands.
  DNS_Query_Begin(&reader, message, length);
  // Stops at the same malformed record as the first walk, so addresses behind it are not used
  // either.
  while (DNS_Reader_NextRecord(&reader, record) == 1)
  {
    if (record->type != DNS_Type_A && record->type != DNS_Type_AAAA)
      continue;
    // The loop goes on after a match because several instances can live on one host and each needs
    // the address.
    for (Mdns_Browser_Entry& entry : browser->entries)
    {
      // An entry without an SRV has an empty host, which would otherwise match a record owned by
      // the root name.
      if (entry.expiry == 0 || entry.host[0] == '\0' || strcasecmp(entry.host, record->name) != 0)
        continue;
      if (record->type == DNS_Type_A)
      {
        // One address per family is kept and the last one read wins. The record's TTL is not used,
        // so addresses do not prolong an entry.
        memcpy(entry.ipv4, record->data.a, 4);
        entry.ipv4Valid = 1;
      }
      else
      {
        memcpy(entry.ipv6, record->data.aaaa, 16);
        entry.ipv6Valid = 1;
      }
    }
  }
  WAllocator_Free(record);
  return merged;
}

void Mdns_Browser_Tick(Mdns_Browser* browser, uint32_t now)
{
  if (browser == nullptr)
    return;
  // touch counts from this value. Before the first tick it is 0, so a TTL of 120 gives expiry 120,
  // and a first tick at 5000 would free that entry at once.
  browser->now = now;
  for (Mdns_Browser_Entry& entry : browser->entries)
    if (entry.expiry != 0 && entry.expiry <= now)
      memset(&entry, 0, sizeof(entry));
}

int32_t Mdns_Browser_Count(const Mdns_Browser* browser)
{
  if (browser == nullptr)
    return 0;
  int32_t count = 0;
  for (const Mdns_Browser_Entry& entry : browser->entries)
    if (entry.expiry != 0)
      count++;
  return count;
}

const Mdns_Browser_Entry* Mdns_Browser_Get(const Mdns_Browser* browser, int32_t n)
{
  if (browser == nullptr || n < 0)
    return nullptr;
  // n drops only on slots in use: with slots 0 and 3 taken, n 1 gives slot 3. Freeing an entry
  // shifts the numbers of those after it.
  for (const Mdns_Browser_Entry& entry : browser->entries)
    if (entry.expiry != 0 && n-- == 0)
      return &entry;
  return nullptr;
}

const Mdns_Browser_Entry* Mdns_Browser_FindByHost(const Mdns_Browser* browser, const char* host)
{
  if (browser == nullptr || host == nullptr)
    return nullptr;
  for (const Mdns_Browser_Entry& entry : browser->entries)
    if (entry.expiry != 0 && strcasecmp(entry.host, host) == 0)
      return &entry;
  return nullptr;
}

void Mdns_Browser_CloseSocket(Mdns_Browser* browser)
{
  if (browser == nullptr)
    return;
  if (browser->socket4 >= 0)
    close(browser->socket4);
  if (browser->socket6 >= 0)
    close(browser->socket6);
  // Resetting the descriptors makes a second close harmless and lets the browser be opened again.
  // The table is left alone, so learnt entries can still be read and ticked.
  browser->socket4 = -1;
  browser->socket6 = -1;
  browser->open = 0;
}
