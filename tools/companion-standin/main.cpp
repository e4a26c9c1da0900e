// The stand-in companion chip as a program: it opens a pseudo-terminal, links its controller side to
// the path given with --pty-link (so the controller's panel port can point at a fixed name), plays
// the chip with the panel's SH1106 at 0x78 and the gesture sensor at 0x72 on its bus, and takes
// knob, button and picture commands as lines on standard input until "quit" or the end of input.
#include "CompanionChip.h"
#include "Png.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>

static volatile sig_atomic_t s_Stop = 0;
static void _OnStop(int) { s_Stop = 1; }

static uint64_t _NowMS()
{
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

struct Key
{
  const char* name;
  uint8_t byte;
};
static const Key s_Keys[] = {
  {"left", 0x0A}, {"left-fast", 0x0B}, {"down", 0x0C},   {"up", 0x0D},         {"push", 0xAD},
  {"double", 0xBD}, {"triple", 0xCD},  {"right", 0x0E}, {"right-fast", 0x0F},
};

static const uint8_t s_OledAddress = 0x78;
static const uint8_t s_SensorAddress = 0x72; // the APDS-9960's 0x39 in the 8-bit form
static const uint8_t s_SensorIdRegister = 0x92;
static const uint8_t s_SensorId = 0xAB;
// The controller drains the line when it opens it and then looks at one byte every 100 ms; the
// chip's mark comes a little later and again each second until the controller says anything (its
// own mark echoed back by a line not yet raw is not the controller).
static const uint64_t s_BootDelayMS = 300;
static const uint64_t s_BootRepeatMS = 1000;
// A picture after every change is written once the panel's writes pause, or at least this often.
static const uint64_t s_PngQuietMS = 30;
static const uint64_t s_PngLatestMS = 250;

static bool _WritePicture(const CompanionChip& chip, const std::string& path)
{
  return Png_Write(path, OledMemory::kVisibleWidth, OledMemory::kVisibleHeight, chip.Oled().Visible());
}

static void _Reply(bool ok, const std::string& command, const std::string& detail = "")
{
  printf("%s %s%s%s\n", ok ? "ok" : "error", command.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  fflush(stdout);
}

static void _Status(const CompanionChip& chip)
{
  const OledMemory& oled = chip.Oled();
  printf("status on=%d inverse=%d remap=%d comreverse=%d page=%d column=%d contrast=%u changes=%llu writes=%zu "
         "reads=%zu keepalives=%u peer=%d\n",
         oled.On(), oled.Inverse(), oled.SegmentRemap(), oled.ComReverse(), oled.Page(), oled.Column(),
         (unsigned)oled.Contrast(), (unsigned long long)oled.Changes(), chip.Writes().size(), chip.Reads().size(),
         chip.KeepAlives(), chip.PeerOpen() ? 1 : 0);
  fflush(stdout);
}

int main(int argc, char** argv)
{
  const char* linkPath = nullptr;
  std::string autoPng;
  bool boot = true;
  for (int i = 1; i < argc; i++)
  {
    if (strcmp(argv[i], "--pty-link") == 0 && i + 1 < argc)
      linkPath = argv[++i];
    else if (strcmp(argv[i], "--png") == 0 && i + 1 < argc)
      autoPng = argv[++i];
    else if (strcmp(argv[i], "--no-boot") == 0)
      boot = false;
    else
    {
      fprintf(stderr, "usage: %s [--pty-link PATH] [--png PATH] [--no-boot]\n", argv[0]);
      return 2;
    }
  }
  CompanionChip chip;
  if (!chip.Ok())
  {
    fprintf(stderr, "companion-standin: no pseudo-terminal\n");
    return 1;
  }
  chip.AddOled(s_OledAddress);
  chip.AddDevice(s_SensorAddress);
  chip.SetRegister(s_SensorAddress, s_SensorIdRegister, s_SensorId);
  if (linkPath != nullptr)
  {
    unlink(linkPath);
    if (symlink(chip.SlavePath().c_str(), linkPath) != 0)
    {
      perror("companion-standin: symlink");
      return 1;
    }
  }
  signal(SIGTERM, _OnStop);
  signal(SIGINT, _OnStop);
  signal(SIGPIPE, SIG_IGN);
  printf("pty %s\n", chip.SlavePath().c_str());
  fflush(stdout);

  bool peerWasOpen = false;
  bool awaiting = true; // no byte from the controller since its port opened
  uint64_t peerOpenedMS = 0, lastBootMS = 0;
  size_t received = 0;
  uint64_t pictureChanges = chip.Oled().Changes();
  uint64_t dirtySinceMS = 0, lastActivityMS = 0;
  std::string line;
  bool stdinOpen = true;
  while (!s_Stop)
  {
    bool peerOpen = chip.PeerOpen();
    // While no one holds the slave side the master reports a hang-up at once: only stdin paces then.
    pollfd fds[2] = {{0, POLLIN, 0}, {chip.Master(), POLLIN, 0}};
    int count = peerOpen ? 2 : 1;
    if (!stdinOpen)
      fds[0].fd = -1;
    if (poll(fds, (nfds_t)count, 5) < 0 || (!stdinOpen && !peerOpen))
      usleep(5000);
    uint64_t now = _NowMS();
    if (peerOpen != peerWasOpen)
    {
      peerWasOpen = peerOpen;
      peerOpenedMS = now;
      lastBootMS = 0;
      awaiting = true;
    }
    if (peerOpen)
      chip.Pump(0);
    if (chip.Received().size() != received)
    {
      // A line the controller has opened but not yet made raw echoes the boot mark back: that is
      // not the controller speaking, and the mark must come again (its drain threw this one away).
      for (size_t i = received; i < chip.Received().size(); i++)
        if (chip.Received()[i] != CompanionChip::kBootMark)
          awaiting = false;
      received = chip.Received().size();
      lastActivityMS = now;
    }
    if (boot && peerOpen && awaiting && now >= peerOpenedMS + s_BootDelayMS &&
        (lastBootMS == 0 || now >= lastBootMS + s_BootRepeatMS))
    {
      chip.SendBoot();
      lastBootMS = now;
    }
    if (!autoPng.empty())
    {
      if (chip.Oled().Changes() != pictureChanges)
      {
        pictureChanges = chip.Oled().Changes();
        if (dirtySinceMS == 0)
          dirtySinceMS = now;
      }
      if (dirtySinceMS != 0 && (now >= lastActivityMS + s_PngQuietMS || now >= dirtySinceMS + s_PngLatestMS))
      {
        if (!_WritePicture(chip, autoPng))
          fprintf(stderr, "companion-standin: cannot write %s\n", autoPng.c_str());
        dirtySinceMS = 0;
      }
    }

    if (!stdinOpen || (fds[0].revents & (POLLIN | POLLHUP)) == 0)
      continue;
    char chunk[256];
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n <= 0)
    {
      stdinOpen = false;
      continue;
    }
    line.append(chunk, (size_t)n);
    size_t end;
    while ((end = line.find('\n')) != std::string::npos)
    {
      std::string command = line.substr(0, end);
      line.erase(0, end + 1);
      std::istringstream words(command);
      std::string verb, argument;
      words >> verb >> argument;
      const Key* key = nullptr;
      for (const Key& k : s_Keys)
        if (verb == k.name)
          key = &k;
      if (key != nullptr)
      {
        int repeat = argument.empty() ? 1 : atoi(argument.c_str());
        bool ok = repeat >= 1 && repeat <= 100;
        for (int i = 0; ok && i < repeat; ++i)
          ok = chip.Send({key->byte});
        _Reply(ok, command);
      }
      else if (verb == "press")
        _Reply(chip.Send({0x0C}) && chip.Send({0x0D}), command);
      else if (verb == "boot")
        _Reply(chip.SendBoot(), command);
      else if (verb == "png")
        _Reply(!argument.empty() && _WritePicture(chip, argument), command);
      else if (verb == "autopng")
      {
        autoPng = argument == "off" ? "" : argument;
        dirtySinceMS = argument.empty() || argument == "off" ? 0 : now;
        _Reply(!argument.empty(), command);
      }
      else if (verb == "reg")
      {
        unsigned address = 0, reg = 0, value = 0;
        std::string third;
        words >> third;
        bool ok = sscanf(argument.c_str(), "%x", &address) == 1 && sscanf(third.c_str(), "%x", &reg) == 1 &&
                  (words >> std::hex >> value) && address < 256 && reg < 256 && value < 256;
        if (ok)
        {
          chip.AddDevice((uint8_t)address);
          chip.SetRegister((uint8_t)address, (uint8_t)reg, (uint8_t)value);
        }
        _Reply(ok, command);
      }
      else if (verb == "silent" || verb == "talk")
      {
        chip.SetAutoAnswer(verb == "talk");
        _Reply(true, command);
      }
      else if (verb == "status")
        _Status(chip);
      else if (verb == "quit")
      {
        s_Stop = 1;
        _Reply(true, command);
      }
      else if (!verb.empty())
        _Reply(false, command, "unknown command");
    }
  }
  if (linkPath != nullptr)
    unlink(linkPath);
  return 0;
}
