// modbus-standin: a stand-in for the platform's Modbus daemon. The controller starts one per bus it
// masters and one per slave device it serves, with the bus settings on the command line and the path
// of a UNIX socket last; it creates that socket, accepts the controller and speaks the daemon's
// message protocol ([u8 type][u16 big-endian length][payload]) while libmodbus does the real Modbus
// RTU or TCP work. Single-threaded: one poll loop over the sockets, the serial line and the timers.
//
//   modbus-standin --master PORT BAUD PARITY DATA-BITS STOP-BITS SOCKET
//   modbus-standin --master --tcp HOST PORT SOCKET
//   modbus-standin --slave PORT BAUD PARITY DATA-BITS STOP-BITS COILS DISCRETE-INPUTS HOLDING INPUT SOCKET
//   modbus-standin --slave --tcp BIND-ADDRESS PORT COILS DISCRETE-INPUTS HOLDING INPUT SOCKET

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

// Types 1 to 3 go from the controller to a master and 7 from the controller to a slave. 4 and 5
// are a master's answers, 8 is a slave's report, and 6 is sent in both roles.
enum
{
  MSG_SUBSCRIBE = 1,
  MSG_UNSUBSCRIBE = 2,
  MSG_WRITE = 3,
  MSG_VALUE = 4,
  MSG_ERROR = 5,
  MSG_STATUS = 6,
  MSG_SET_REGISTER = 7,
  MSG_SLAVE_WRITE = 8,
};

// What the controller takes as "the slave did not answer in time" (ETIMEDOUT on its MIPS target).
const int32_t kTimeoutCode = 145;
// The RTU slave answers this unit id: the command line names none.
const int kRtuSlaveId = 1;
// Must stay below 1000: RunMaster passes it entirely in the microseconds argument, where libmodbus
// refuses more than 999999. 500 becomes 500000.
const uint32_t kResponseTimeoutMS = 500;
const uint32_t kReconnectMS = 1000;

// Written by the signal handler and read by both loops. A handler may do very little, so it stores
// this flag and leaves the closing of sockets to the code after the loops.
volatile sig_atomic_t g_Quit = 0;

void OnSignal(int)
{
  g_Quit = 1;
}

void Log(const char* format, ...)
{
  va_list args;
  va_start(args, format);
  fprintf(stderr, "modbus-standin: ");
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

// The monotonic clock does not jump when the system time is set, so poll times and reconnect
// delays are unaffected by such a change.
uint64_t NowUS()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

uint64_t NowMS()
{
  return NowUS() / 1000;
}

// Big-endian order fits both the controller's messages and the fields of a Modbus request: bytes
// 0x12 0x34 give 0x1234. It reads two bytes unchecked, so callers compare the length first.
uint16_t Get16(const uint8_t* at)
{
  return (uint16_t)((at[0] << 8) | at[1]);
}

void Put16(std::vector<uint8_t>& out, uint16_t value)
{
  out.push_back((uint8_t)(value >> 8));
  out.push_back((uint8_t)value);
}

// Filled by ParseArguments. The fields of the transport or role that was not chosen keep their
// defaults.
struct Settings
{
  bool slave = false;
  bool tcp = false;
  std::string port; // serial path, or host / bind address
  int tcpPort = 502;
  int baud = 9600;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 1;
  int coils = 0, discreteInputs = 0, holding = 0, input = 0;
  std::string socketPath;
};

// Takes whole decimal numbers from 0 to 1000000. An overflowing text makes strtol return its
// limit, which the range test also refuses. *out is left alone on failure.
bool ParseNumber(const char* text, int* out)
{
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 1000000)
    return false;
  *out = (int)value;
  return true;
}

bool ParseArguments(int argc, char** argv, Settings* settings)
{
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t at = 0;
  if (at < args.size() && (args[at] == "--master" || args[at] == "--slave"))
    settings->slave = args[at++] == "--slave";
  else
    return false;
  if (at < args.size() && args[at] == "--tcp")
  {
    settings->tcp = true;
    at++;
  }
  // The exact count is checked once, so the reads below need no bounds checks. An RTU master needs
  // 5 + 0 + 1 = 6 more arguments, a TCP slave 2 + 4 + 1 = 7.
  size_t want = (settings->tcp ? 2 : 5) + (settings->slave ? 4 : 0) + 1;
  if (args.size() - at != want)
    return false;
  settings->port = args[at++];
  if (settings->tcp)
  {
    if (!ParseNumber(args[at++].c_str(), &settings->tcpPort))
      return false;
  }
  else
  {
    if (!ParseNumber(args[at++].c_str(), &settings->baud))
      return false;
    settings->parity = args[at++].c_str()[0];
    if (!ParseNumber(args[at++].c_str(), &settings->dataBits) || !ParseNumber(args[at++].c_str(), &settings->stopBits))
      return false;
  }
  if (settings->slave)
  {
    // The || operators evaluate from left to right, so each at++ takes its argument in
    // command-line order, and the first bad number ends the parsing.
    if (!ParseNumber(args[at++].c_str(), &settings->coils) || !ParseNumber(args[at++].c_str(), &settings->discreteInputs) ||
        !ParseNumber(args[at++].c_str(), &settings->holding) || !ParseNumber(args[at++].c_str(), &settings->input))
      return false;
  }
  settings->socketPath = args[at];
  return true;
}

/* ------------------------------------------------------------ the controller's socket */

struct Controller
{
  int listener = -1;
  // -1 while no controller is connected; Send then drops its message without an error.
  int connection = -1;
  // Bytes read but not yet handled. It can end in the middle of a message, so it is emptied when a
  // new connection is accepted; otherwise the old remainder would shift the new stream's message
  // boundaries.
  std::vector<uint8_t> received;
};

int Listen(const std::string& path)
{
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating zero, which the memcpy below copies too.
  if (path.size() >= sizeof address.sun_path)
    return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st;
  // A socket file left by an earlier run would make bind fail. lstat does not follow links, and
  // the type test keeps a regular file given by mistake from being deleted.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 2) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one whole message or drops the connection. After a failure connection is -1, so a caller
// that goes on sending does nothing, and a loop over several polls has to test it.
void Send(Controller& controller, uint8_t type, const std::vector<uint8_t>& payload)
{
  if (controller.connection < 0)
    return;
  std::vector<uint8_t> message = {type};
  Put16(message, (uint16_t)payload.size());
  message.insert(message.end(), payload.begin(), payload.end());
  size_t done = 0;
  // A stream socket may take only part of the message, so the rest is sent from where the last
  // call stopped. MSG_NOSIGNAL turns a vanished peer into an error return.
  while (done < message.size())
  {
    ssize_t n = send(controller.connection, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
    {
      // Logged before close, which may overwrite errno.
      Log("send to the controller failed: %s", strerror(errno));
      close(controller.connection);
      controller.connection = -1;
      return;
    }
    done += (size_t)n;
  }
}

// Builds the layout shared by MSG_VALUE and MSG_SLAVE_WRITE: optional slave id, function code,
// address, count, then the values. A negative slaveId leaves the id byte out. Two registers read
// from a slave give 1 + 1 + 2 + 2 + 4 = 10 payload bytes.
void SendValues(Controller& controller, uint8_t type, int slaveId, uint8_t functionCode, uint16_t address,
                const std::vector<uint16_t>& values)
{
  std::vector<uint8_t> payload;
  if (slaveId >= 0)
    payload.push_back((uint8_t)slaveId);
  payload.push_back(functionCode);
  Put16(payload, address);
  Put16(payload, (uint16_t)values.size());
  for (uint16_t value : values)
    Put16(payload, value);
  Send(controller, type, payload);
}

void SendStatus(Controller& controller, uint8_t slaveId, uint8_t status)
{
  Send(controller, MSG_STATUS, {slaveId, status});
}

/* ------------------------------------------------------------ master */

struct Subscription
{
  uint8_t slaveId;
  uint8_t functionCode;
  uint16_t address;
  uint16_t count;
  uint32_t intervalMS;
  uint64_t dueUS; // polls are timed in microseconds: at short intervals whole milliseconds lose a third
};

struct Master
{
  modbus_t* context = nullptr;
  bool tcp = false;
  bool connected = false;
  uint64_t nextConnectMS = 0;
  // The error reported by polls and writes that find no connection: ECONNREFUSED until a connect
  // attempt has failed, then the errno of the latest failed one.
  int connectError = ECONNREFUSED;
  std::vector<Subscription> subscriptions;
  // Indexed by the slave id, a single byte, so 256 entries cover every possible index.
  int online[256]; // -1 unknown, 0 offline, 1 online
};

// Called before each poll and write. Before nextConnectMS it returns false at once without
// touching the network or the serial port, because a connect attempt can block the single thread.
bool EnsureConnected(Master& master)
{
  if (master.connected)
    return true;
  uint64_t now = NowMS();
  if (now < master.nextConnectMS)
    return false;
  if (modbus_connect(master.context) != 0)
  {
    master.connectError = errno;
    master.nextConnectMS = now + kReconnectMS;
    return false;
  }
  master.connected = true;
  return true;
}

// libmodbus leaves its errno; a Modbus exception answered by the slave is not a loss of the slave.
int32_t ErrorCode(int error)
{
  return error == ETIMEDOUT ? kTimeoutCode : error;
}

// The range is wider than the exception codes a slave can send: it also takes in libmodbus's own
// codes, such as a bad CRC. These too are reported without marking the slave offline.
bool IsException(int error)
{
  return error >= MODBUS_ENOBASE && error < MODBUS_ENOBASE + 32;
}

// Sends a status only when it differs from the last one recorded. An unknown state (-1) equals
// neither 0 nor 1, so the first result for a slave is reported whichever way it goes.
void MarkReachable(Master& master, Controller& controller, uint8_t slaveId, int reachable)
{
  if (master.online[slaveId] != reachable)
    SendStatus(controller, slaveId, (uint8_t)reachable);
  master.online[slaveId] = reachable;
}

// Reports the error first and then decides what it says about the slave. The code travels as 32
// bits, high half first: 145 is sent as 0x0000 0x0091.
void Fail(Master& master, Controller& controller, uint8_t slaveId, uint8_t functionCode, uint16_t address, int error)
{
  std::vector<uint8_t> payload = {slaveId, functionCode};
  Put16(payload, address);
  uint32_t code = (uint32_t)ErrorCode(error);
  Put16(payload, (uint16_t)(code >> 16));
  Put16(payload, (uint16_t)code);
  Send(controller, MSG_ERROR, payload);
  // The slave's recorded state stays as it was, neither set online nor offline.
  if (IsException(error))
    return;
  MarkReachable(master, controller, slaveId, 0);
  // A TCP connection that failed once is not trusted again: the next poll connects anew.
  if (master.tcp && error != ETIMEDOUT)
  {
    modbus_close(master.context);
    master.connected = false;
    master.nextConnectMS = NowMS() + kReconnectMS;
  }
}

// One read for one subscription, ending in either a MSG_VALUE or a MSG_ERROR. It leaves the
// subscription list alone, which lets RunMaster call it while iterating over that list.
void Poll(Master& master, Controller& controller, Subscription& sub)
{
  if (!EnsureConnected(master))
  {
    Fail(master, controller, sub.slaveId, sub.functionCode, sub.address, master.connectError);
    return;
  }
  // The context is shared by all subscriptions, so the slave id has to be set again before each
  // request.
  modbus_set_slave(master.context, sub.slaveId);
  std::vector<uint16_t> values(sub.count);
  std::vector<uint8_t> bits(sub.count);
  int rc = -1;
  switch (sub.functionCode)
  {
  case 1:
    rc = modbus_read_bits(master.context, sub.address, sub.count, bits.data());
    break;
  case 2:
    rc = modbus_read_input_bits(master.context, sub.address, sub.count, bits.data());
    break;
  case 3:
    rc = modbus_read_registers(master.context, sub.address, sub.count, values.data());
    break;
  case 4:
    rc = modbus_read_input_registers(master.context, sub.address, sub.count, values.data());
    break;
  default:
    // An unsupported function code is treated like an "illegal function" answer: the controller
    // gets an error, and the slave is not marked offline because nothing was sent to it.
    errno = EMBXILFUN;
    break;
  }
  if (rc < 0)
  {
    Fail(master, controller, sub.slaveId, sub.functionCode, sub.address, errno);
    return;
  }
  // Bits arrive one per byte and are widened to 16 bits, so coils and registers leave in the same
  // message layout.
  if (sub.functionCode <= 2)
    for (uint16_t i = 0; i < sub.count; i++)
      values[i] = bits[i];
  MarkReachable(master, controller, sub.slaveId, 1);
  SendValues(controller, MSG_VALUE, sub.slaveId, sub.functionCode, sub.address, values);
}

// Payload: slave id, function code, address, count, then count 16-bit values. A successful write
// sends nothing back; a failed one goes through Fail like a poll.
void Write(Master& master, Controller& controller, const uint8_t* payload, uint16_t length)
{
  if (length < 6)
    return;
  uint8_t slaveId = payload[0];
  uint8_t functionCode = payload[1];
  uint16_t address = Get16(payload + 2);
  uint16_t count = Get16(payload + 4);
  // Three values need 6 + 2 * 3 = 12 bytes. A shorter payload is dropped before any value is read,
  // and so is a count of zero.
  if (length < 6 + 2 * count || count == 0)
    return;
  // Both forms are filled because the function code decides only later which one is sent. Any
  // nonzero value becomes a set bit.
  std::vector<uint16_t> values(count);
  std::vector<uint8_t> bits(count);
  for (uint16_t i = 0; i < count; i++)
  {
    values[i] = Get16(payload + 6 + 2 * i);
    bits[i] = values[i] != 0;
  }
  if (!EnsureConnected(master))
  {
    Fail(master, controller, slaveId, functionCode, address, master.connectError);
    return;
  }
  modbus_set_slave(master.context, slaveId);
  int rc;
  // The single-write codes 5 and 6 use the single request for one value and the multiple request
  // for more; 15 and 16 use the multiple request even for one.
  if (functionCode == 5)
    rc = count == 1 ? modbus_write_bit(master.context, address, bits[0]) : modbus_write_bits(master.context, address, count, bits.data());
  else if (functionCode == 15)
    rc = modbus_write_bits(master.context, address, count, bits.data());
  else if (functionCode == 6)
    rc = count == 1 ? modbus_write_register(master.context, address, values[0])
                    : modbus_write_registers(master.context, address, count, values.data());
  else if (functionCode == 16)
    rc = modbus_write_registers(master.context, address, count, values.data());
  else
  {
    errno = EMBXILFUN;
    rc = -1;
  }
  if (rc < 0)
    Fail(master, controller, slaveId, functionCode, address, errno);
}

void MasterMessage(Master& master, Controller& controller, uint8_t type, const uint8_t* payload, uint16_t length)
{
  if (type == MSG_SUBSCRIBE && length >= 10)
  {
    // The interval comes as two 16-bit halves: 0x0000 0x03E8 is 1000 ms. A due time of 0 lies in
    // the past, so the first poll happens on the next pass of the loop.
    Subscription sub = {payload[0], payload[1], Get16(payload + 2), Get16(payload + 4),
                        ((uint32_t)Get16(payload + 6) << 16) | Get16(payload + 8), 0};
    // 125 is the most registers one Modbus read may ask for; the same limit is applied to bits
    // here. An empty or larger request is dropped without an answer.
    if (sub.count == 0 || sub.count > 125)
      return;
    if (sub.intervalMS == 0)
      sub.intervalMS = 1000;
    master.subscriptions.push_back(sub);
  }
  else if (type == MSG_UNSUBSCRIBE && length >= 6)
  {
    // Slave, function, address and count must all match; the interval is not part of the
    // comparison. Equal subscriptions are kept separately, and each message removes the first
    // match. The loop must stop after erase, which invalidates the reference s.
    for (size_t i = 0; i < master.subscriptions.size(); i++)
    {
      const Subscription& s = master.subscriptions[i];
      if (s.slaveId == payload[0] && s.functionCode == payload[1] && s.address == Get16(payload + 2) &&
          s.count == Get16(payload + 4))
      {
        master.subscriptions.erase(master.subscriptions.begin() + (long)i);
        break;
      }
    }
  }
  else if (type == MSG_WRITE)
    Write(master, controller, payload, length);
  else
    Log("unexpected message type %d for a master", type);
}

/* ------------------------------------------------------------ slave */

struct Slave
{
  modbus_t* context = nullptr;
  // Written by the controller through SlaveMessage and by outside masters through modbus_reply.
  // Both run on the one thread, so it needs no lock.
  modbus_mapping_t* map = nullptr;
  bool tcp = false;
  int server = -1;             // TCP: the listening socket
  std::vector<int> clients;    // TCP: connected masters; RTU: the serial line
};

// Here the function code names a table: 1 coils, 2 discrete inputs, 3 holding registers, 4 input
// registers. The values go straight into the map, from which modbus_reply answers later reads.
void SlaveMessage(Slave& slave, uint8_t type, const uint8_t* payload, uint16_t length)
{
  if (type != MSG_SET_REGISTER || length < 5)
  {
    Log("unexpected message type %d for a slave", type);
    return;
  }
  uint8_t functionCode = payload[0];
  uint16_t address = Get16(payload + 1);
  uint16_t count = Get16(payload + 3);
  // The payload must hold all the values it announces; if it does not, none is stored.
  if (length < 5 + 2 * count)
    return;
  for (uint16_t i = 0; i < count; i++)
  {
    // 32 bits keep the sum from wrapping: 65535 + 1 stays 65536 and is rejected, where 16 bits
    // would give address 0. The test is made per value, so the part of a range that lies inside
    // the map is still stored.
    uint32_t at = (uint32_t)address + i;
    uint16_t value = Get16(payload + 5 + 2 * i);
    if (functionCode == 1 && at < (uint32_t)slave.map->nb_bits)
      slave.map->tab_bits[at] = value != 0;
    else if (functionCode == 2 && at < (uint32_t)slave.map->nb_input_bits)
      slave.map->tab_input_bits[at] = value != 0;
    else if (functionCode == 3 && at < (uint32_t)slave.map->nb_registers)
      slave.map->tab_registers[at] = value;
    else if (functionCode == 4 && at < (uint32_t)slave.map->nb_input_registers)
      slave.map->tab_input_registers[at] = value;
    else
      Log("set register fc=%d addr=%u is outside the map", functionCode, at);
  }
}

// After a write request was answered: tell the controller what the outside master wrote, by table.
void ReportWrite(Slave& slave, Controller& controller, const uint8_t* query, int length)
{
  // The bytes before the function code differ between RTU and TCP; the context knows their number,
  // so the offsets below work for both.
  int offset = modbus_get_header_length(slave.context);
  if (length < offset + 5)
    return;
  uint8_t function = query[offset];
  uint16_t address = Get16(query + offset + 1);
  uint16_t count = 1;
  bool coils = false;
  if (function == 5)
    coils = true;
  else if (function == 15)
  {
    coils = true;
    count = Get16(query + offset + 3);
  }
  else if (function == 16)
    count = Get16(query + offset + 3);
  else if (function == 23)
  {
    if (length < offset + 9)
      return;
    // Function 23 reads and writes in one request. Its write address and count follow the read
    // pair, hence offsets 5 and 7 where the other requests use 1 and 3.
    address = Get16(query + offset + 5);
    count = Get16(query + offset + 7);
  }
  else if (function != 6)
    return;
  uint32_t size = coils ? (uint32_t)slave.map->nb_bits : (uint32_t)slave.map->nb_registers;
  // With 100 registers, a write of 4 at address 98 gives 102 and is left out of the reports.
  if ((uint32_t)address + count > size)
    return; // answered with an exception; nothing was stored
  // The values are read back from the map and not from the request, which spares unpacking the
  // packed coil bits. This works only after modbus_reply has stored them.
  std::vector<uint16_t> values(count);
  for (uint16_t i = 0; i < count; i++)
    values[i] = coils ? slave.map->tab_bits[address + i] : slave.map->tab_registers[address + i];
  // -1 leaves out the slave id. The table is named by its read function, 1 or 3, whichever write
  // function the master used.
  SendValues(controller, MSG_SLAVE_WRITE, -1, coils ? 1 : 3, address, values);
}

// false when the client's connection ended.
bool Serve(Slave& slave, Controller& controller, int fd)
{
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  // One context serves all TCP masters, so it is pointed at the ready socket before receiving; the
  // reply then goes to the same master.
  modbus_set_socket(slave.context, fd);
  int length = modbus_receive(slave.context, query);
  if (length < 0)
    return !slave.tcp; // a serial line has no end; a broken frame is dropped
  if (length == 0)
    return true; // not for us
  // The reply comes first because it also carries out the request on the map, where ReportWrite
  // then looks up the new values.
  modbus_reply(slave.context, query, length, slave.map);
  ReportWrite(slave, controller, query, length);
  return true;
}

/* ------------------------------------------------------------ the loop */

void ReadController(Controller& controller, Master* master, Slave* slave)
{
  uint8_t chunk[4096];
  ssize_t n = recv(controller.connection, chunk, sizeof chunk, 0);
  if (n <= 0)
  {
    if (n < 0 && errno == EINTR)
      return;
    // End of stream and errors end the connection alike. A slave's register map is kept, so
    // outside masters go on reading the last values while no controller is there.
    close(controller.connection);
    controller.connection = -1;
    controller.received.clear();
    // A new connection subscribes anew.
    if (master != nullptr)
      master->subscriptions.clear();
    return;
  }
  controller.received.insert(controller.received.end(), chunk, chunk + n);
  size_t at = 0;
  // One recv may bring several messages or part of one. The loop handles each complete message and
  // leaves an incomplete tail for the next call.
  while (controller.received.size() - at >= 3)
  {
    uint8_t type = controller.received[at];
    uint16_t length = Get16(&controller.received[at + 1]);
    if (controller.received.size() - at < 3u + length)
      break;
    // Points into received, so the message handlers must not change that buffer while they run.
    const uint8_t* payload = &controller.received[at + 3];
    if (master != nullptr)
      MasterMessage(*master, controller, type, payload, length);
    else
      SlaveMessage(*slave, type, payload, length);
    at += 3u + length;
  }
  // The handled bytes are removed once after the loop, which keeps the payload pointers valid and
  // avoids moving the rest after each message.
  controller.received.erase(controller.received.begin(), controller.received.begin() + (long)at);
}

int RunMaster(const Settings& settings, Controller& controller)
{
  Master master;
  for (int& state : master.online)
    state = -1;
  master.tcp = settings.tcp;
  master.context = settings.tcp ? modbus_new_tcp(settings.port.c_str(), settings.tcpPort)
                                : modbus_new_rtu(settings.port.c_str(), settings.baud, settings.parity,
                                                 settings.dataBits, settings.stopBits);
  if (master.context == nullptr)
  {
    Log("cannot create a Modbus context: %s", modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(master.context, 0, kResponseTimeoutMS * 1000);
  // Opens the link before the first subscription arrives. A failure is not fatal here; polls and
  // writes call EnsureConnected again.
  EnsureConnected(master);
  while (!g_Quit)
  {
    uint64_t now = NowUS();
    // At most 100 ms of sleep, even without subscriptions, so a signal that arrives just before
    // ppoll is noticed soon after.
    uint64_t waitUS = 100000;
    for (Subscription& sub : master.subscriptions)
    {
      if (sub.dueUS <= now)
      {
        // Keep the cadence: a poll that came a little late does not push every later one back; one
        // that fell a whole interval behind (or the first) starts afresh from now.
        uint64_t intervalUS = (uint64_t)sub.intervalMS * 1000;
        // With a 100 ms interval, a poll due at 1000 ms that runs at 1030 is next due at 1100. Run
        // at 1250, it is next due at 1350, so the missed polls are not made up in a burst.
        sub.dueUS = sub.dueUS + intervalUS > now ? sub.dueUS + intervalUS : now + intervalUS;
        Poll(master, controller, sub);
        // The connection can be lost inside Poll when a send fails; the remaining results would
        // have no receiver.
        if (controller.connection < 0)
          break;
      }
    }
    // Measured after the polls, which take their own time.
    now = NowUS();
    for (const Subscription& sub : master.subscriptions)
      waitUS = std::min(waitUS, sub.dueUS > now ? sub.dueUS - now : 0);
    struct pollfd fds[2] = {{controller.listener, POLLIN, 0}, {controller.connection, POLLIN, 0}};
    // ppoll takes nanoseconds, so a wait of 2500 us is kept, where poll would have to round it to
    // whole milliseconds.
    struct timespec wait = {(time_t)(waitUS / 1000000), (long)(waitUS % 1000000) * 1000};
    int rc = ppoll(fds, controller.connection >= 0 ? 2 : 1, &wait, nullptr);
    if (rc < 0 && errno != EINTR)
      break;
    // When a new connection is accepted, the old one is not read in the same pass: fds[1] still
    // describes the descriptor that was just closed.
    if (rc > 0 && (fds[0].revents & POLLIN))
    {
      int fd = accept4(controller.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0)
      {
        // The newest controller wins. Its subscriptions start empty and the slave states go back
        // to unknown, so it is told each slave's state again at the first result.
        if (controller.connection >= 0)
          close(controller.connection);
        controller.connection = fd;
        controller.received.clear();
        master.subscriptions.clear();
        for (int& state : master.online)
          state = -1;
      }
    }
    else if (rc > 0 && controller.connection >= 0 && fds[1].revents != 0)
      ReadController(controller, &master, nullptr);
  }
  modbus_close(master.context);
  modbus_free(master.context);
  return 0;
}

int RunSlave(const Settings& settings, Controller& controller)
{
  Slave slave;
  slave.tcp = settings.tcp;
  slave.map = modbus_mapping_new(settings.coils, settings.discreteInputs, settings.holding, settings.input);
  // In libmodbus a null address makes the server listen on all interfaces. The RTU branch uses
  // settings.port itself, as the serial path.
  const char* bind = settings.port == "0.0.0.0" ? nullptr : settings.port.c_str();
  slave.context = settings.tcp ? modbus_new_tcp(bind, settings.tcpPort)
                               : modbus_new_rtu(settings.port.c_str(), settings.baud, settings.parity,
                                                settings.dataBits, settings.stopBits);
  if (slave.map == nullptr || slave.context == nullptr)
  {
    Log("cannot create the register map or the Modbus context: %s", modbus_strerror(errno));
    return 1;
  }
  if (settings.tcp)
  {
    slave.server = modbus_tcp_listen(slave.context, 4);
    if (slave.server < 0)
    {
      Log("cannot listen on %s:%d: %s", settings.port.c_str(), settings.tcpPort, modbus_strerror(errno));
      return 1;
    }
  }
  else
  {
    // On a shared serial line libmodbus uses this id to tell requests for this slave from those
    // for others.
    modbus_set_slave(slave.context, kRtuSlaveId);
    if (modbus_connect(slave.context) != 0)
    {
      Log("cannot open %s: %s", settings.port.c_str(), modbus_strerror(errno));
      return 1;
    }
    // The serial line joins the client list, so the loop serves it like a TCP master. Serve never
    // reports its end, so it stays in the list.
    slave.clients.push_back(modbus_get_socket(slave.context));
  }
  while (!g_Quit)
  {
    // Order matters: listener, controller, the TCP server if there is one, then the clients. The
    // code below finds the entries by position. poll ignores an entry whose descriptor is -1, so
    // the controller's place can stay empty.
    std::vector<struct pollfd> fds = {{controller.listener, POLLIN, 0}, {controller.connection, POLLIN, 0}};
    if (slave.server >= 0)
      fds.push_back({slave.server, POLLIN, 0});
    for (int fd : slave.clients)
      fds.push_back({fd, POLLIN, 0});
    int rc = poll(fds.data(), fds.size(), 100);
    if (rc < 0 && errno != EINTR)
      break;
    if (rc <= 0)
      continue;
    if (fds[0].revents & POLLIN)
    {
      int fd = accept4(controller.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0)
      {
        if (controller.connection >= 0)
          close(controller.connection);
        controller.connection = fd;
        controller.received.clear();
        // Masters that connected earlier were announced to the previous controller or to none, so
        // the new one is told here.
        if (!slave.clients.empty() && slave.tcp)
          SendStatus(controller, 0, 1);
      }
    }
    if (controller.connection >= 0 && fds[1].revents != 0)
      ReadController(controller, nullptr, &slave);
    size_t next = 2;
    if (slave.server >= 0)
    {
      if (fds[next].revents & POLLIN)
      {
        int fd = accept4(slave.server, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
        {
          // Status 1 goes out with the first master and 0 when the last one leaves; those in
          // between change nothing. The slave id is 0 in this role.
          if (slave.clients.empty())
            SendStatus(controller, 0, 1);
          slave.clients.push_back(fd);
        }
      }
      next++;
    }
    // Goes over the snapshot in fds, so removing an entry from slave.clients does not disturb it.
    // A master accepted in this pass is served from the next one.
    for (size_t i = next; i < fds.size(); i++)
    {
      if (fds[i].revents == 0)
        continue;
      if (!Serve(slave, controller, fds[i].fd))
      {
        close(fds[i].fd);
        for (size_t k = 0; k < slave.clients.size(); k++)
          if (slave.clients[k] == fds[i].fd)
            slave.clients.erase(slave.clients.begin() + (long)k);
        if (slave.clients.empty())
          SendStatus(controller, 0, 0);
      }
    }
  }
  // The serial descriptor belongs to the context and is closed by modbus_close below.
  for (int fd : slave.clients)
    if (slave.tcp)
      close(fd);
  if (slave.server >= 0)
    close(slave.server);
  modbus_close(slave.context);
  modbus_free(slave.context);
  modbus_mapping_free(slave.map);
  return 0;
}

} // namespace

int main(int argc, char** argv)
{
  Settings settings;
  if (!ParseArguments(argc, argv, &settings))
  {
    fprintf(stderr,
            "usage: %s --master PORT BAUD PARITY DATA STOP SOCKET\n"
            "       %s --master --tcp HOST PORT SOCKET\n"
            "       %s --slave PORT BAUD PARITY DATA STOP COILS DISCRETE HOLDING INPUT SOCKET\n"
            "       %s --slave --tcp BIND PORT COILS DISCRETE HOLDING INPUT SOCKET\n",
            argv[0], argv[0], argv[0], argv[0]);
    return 2;
  }
  struct sigaction quit;
  // Zeroed flags mean no SA_RESTART; the wait in the loops returns EINTR, which they accept before
  // testing g_Quit again.
  memset(&quit, 0, sizeof quit);
  quit.sa_handler = OnSignal;
  sigaction(SIGTERM, &quit, nullptr);
  sigaction(SIGINT, &quit, nullptr);
  // Writes by libmodbus to a master that has gone should come back as errors and not end the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Controller controller;
  // The socket exists before any Modbus setup, so a controller can connect while the serial port
  // or TCP link is still being opened; it waits in the listen queue until the loop accepts it.
  controller.listener = Listen(settings.socketPath);
  if (controller.listener < 0)
  {
    Log("cannot listen on %s: %s", settings.socketPath.c_str(), strerror(errno));
    return 1;
  }
  int rc = settings.slave ? RunSlave(settings, controller) : RunMaster(settings, controller);
  if (controller.connection >= 0)
    close(controller.connection);
  close(controller.listener);
  // Reached on a failed setup as well as after a signal, so the socket file is removed in both
  // cases.
  unlink(settings.socketPath.c_str());
  return rc;
}
