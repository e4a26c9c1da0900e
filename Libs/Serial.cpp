#include "Libs/Serial.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

static const char s_Tag[] = "Serial";

static const uint32_t s_PathCapacity = 16;
static const uint32_t s_DrainPiece = 8;
// A peer that never stops sending must not keep the single worker thread in the drain loop; this is
// far more than any of our lines delivers while the loop runs.
static const uint32_t s_DrainMaxReads = 4096;

struct _Serial_Speed
{
  int32_t baud;
  speed_t speed;
};

static const _Serial_Speed s_Speeds[] = {
  {1200, B1200},     {2400, B2400},     {9600, B9600},     {19200, B19200},
  {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Rates without an entry (4800 and 57600 among them) fall back to 38400 rather than failing the opening.
static speed_t _Serial_BaudToSpeed(int32_t baud)
{
  for (const _Serial_Speed& entry : s_Speeds)
    if (entry.baud == baud)
      return entry.speed;
  return B38400;
}

static uint32_t _Serial_Clamp(uint32_t count)
{
  return count > (uint32_t)INT32_MAX ? (uint32_t)INT32_MAX : count;
}

int32_t Serial_Initialize(Serial* serial, const char* path, int32_t baud, uint8_t parity, uint8_t dataBits,
                          uint8_t stopBits)
{
  memset(serial, 0, sizeof *serial);
  serial->baud = baud;
  serial->parity = parity;
  serial->dataBits = dataBits;
  serial->stopBits = stopBits;
  serial->descriptor = -1;
  serial->open = 0;
  if (wString_Initialize(&serial->path, s_PathCapacity) != 0 || wString_Set(&serial->path, path) != 0)
  {
    wString_Dispose(&serial->path);
    VLOG_ERR(s_Tag, "Serial_Initialize: no memory for the path");
    return -1;
  }
  return 0;
}

int32_t Serial_InitializePtr(const char* path, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                             Serial** serial)
{
  // Without a place to store it the record could never be freed.
  if (serial == nullptr)
    return -2;
  Serial* created = (Serial*)WAllocator_Alloc(sizeof(Serial));
  if (created == nullptr)
    return -1;
  if (Serial_Initialize(created, path, baud, parity, dataBits, stopBits) != 0)
  {
    WAllocator_Free(created);
    return -1;
  }
  *serial = created;
  return 0;
}

void Serial_Dispose(Serial* serial)
{
  Serial_Close(serial);
  wString_Dispose(&serial->path);
}

void Serial_DisposePtr(Serial** serial)
{
  if (serial == nullptr || *serial == nullptr)
    return;
  Serial_Dispose(*serial);
  WAllocator_Free(*serial);
  *serial = nullptr;
}

int32_t Serial_SetupComPort(int32_t* descriptor, const char* path, int32_t baud)
{
  const char* name = path != nullptr ? path : "";
  // O_NONBLOCK already at open: a line without CLOCAL would otherwise block the worker until carrier
  // detect. O_NOCTTY: a daemon without a terminal must not adopt the line, or the adapter's unplugging
  // would hang it up with SIGHUP. O_CLOEXEC: child programs get no share of the line.
  int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
  {
    VLOG_ERR(s_Tag, "Opening of the serialport \"%s\" failed!", name);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  struct termios settings;
  if (tcgetattr(fd, &settings) != 0)
  {
    VLOG_ERR(s_Tag, "tcgetattr(\"%s\"): %s", name, strerror(errno));
    close(fd);
    return -2;
  }
  speed_t speed = _Serial_BaudToSpeed(baud);
  if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0)
  {
    VLOG_ERR(s_Tag, "Setting the speed of \"%s\" to %i failed", name, (int)baud);
    close(fd);
    return -3;
  }
  settings.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                  IXANY | IXOFF);
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 1;
  // A line left cooked would translate CR, swallow XON/XOFF bytes and echo frames back: better closed.
  if (tcsetattr(fd, TCSAFLUSH, &settings) != 0)
  {
    VLOG_ERR(s_Tag, "tcsetattr(\"%s\"): %s", name, strerror(errno));
    close(fd);
    return -4;
  }
  *descriptor = fd;
  return 0;
}

int32_t Serial_Open(Serial* serial)
{
  // Opening again must not leak the descriptor of the earlier opening.
  if (serial->open)
    Serial_Close(serial);
  int32_t fd = -1;
  int32_t rc = Serial_SetupComPort(&fd, serial->path.data, serial->baud);
  if (rc == 0)
  {
    serial->descriptor = fd;
    serial->open = 1;
  }
  else
  {
    serial->descriptor = -1;
    serial->open = 0;
  }
  Serial_FlushRX(serial);
  return rc;
}

int32_t Serial_Read(Serial* serial, void* buffer, uint32_t size)
{
  if (!serial->open || serial->descriptor < 0)
    return -1;
  if (size == 0)
    return 0;
  if (buffer == nullptr)
    return -1;
  ssize_t got = read(serial->descriptor, buffer, _Serial_Clamp(size));
  if (got >= 0)
    return (int32_t)got;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return 0;
  return -1;
}

int32_t Serial_Write(Serial* serial, const void* data, uint32_t length)
{
  if (!serial->open)
    return -1;
  if (serial->descriptor < 0)
    return 0;
  if (length == 0)
    return 0;
  if (data == nullptr)
    return -1;
  int32_t written = Serial_safe_write(serial->descriptor, data, _Serial_Clamp(length));
  // A full output queue is "nothing now" for a carrier, not a broken line.
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return 0;
  return written;
}

int32_t Serial_WriteByte(Serial* serial, uint8_t byte)
{
  return Serial_Write(serial, &byte, 1);
}

int32_t Serial_Close(Serial* serial)
{
  if (!serial->open)
    return 1;
  if (serial->descriptor >= 0)
    close(serial->descriptor);
  serial->descriptor = -1;
  serial->open = 0;
  return 1;
}

int32_t Serial_FlushTX(Serial* serial)
{
  if (!serial->open)
    return -1;
  tcflush(serial->descriptor, TCIOFLUSH);
  return 0;
}

int32_t Serial_FlushRX(Serial* serial)
{
  if (!serial->open)
    return -1;
  tcflush(serial->descriptor, TCIOFLUSH);
  uint8_t piece[s_DrainPiece];
  for (uint32_t i = 0; i < s_DrainMaxReads; i++)
    if (read(serial->descriptor, piece, sizeof piece) <= 0)
      break;
  return 0;
}

int32_t Serial_GetBaudRate(const Serial* serial)
{
  return serial->baud;
}

int32_t Serial_safe_write(int32_t descriptor, const void* data, uint32_t length)
{
  sigset_t pipeOnly;
  sigset_t oldMask;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &oldMask) != 0)
    return -1;
  sigset_t pending;
  if (sigpending(&pending) != 0)
  {
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return -1;
  }
  int pendingBefore = sigismember(&pending, SIGPIPE);
  if (pendingBefore < 0)
  {
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return -1;
  }
  ssize_t written = write(descriptor, data, _Serial_Clamp(length));
  int writeError = errno;
  // Only the SIGPIPE this write raised is taken; one that was pending already stays for its owner.
  if (written < 0 && writeError == EPIPE && pendingBefore == 0)
  {
    struct timespec none = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR)
    {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  errno = writeError;
  return written < 0 ? -1 : (int32_t)written;
}
