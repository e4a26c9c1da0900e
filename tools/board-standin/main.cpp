// The stand-in I/O board as a program: it opens a pseudo-terminal, links its controller side to the
// path given with --pty-link (so the controller can be pointed at a fixed name) and plays the board
// until stdin says "quit" or closes. It reports a digital input and a digital output, so a
// controller attached to it shows points. "silent" on stdin makes it stop sending and answering (as
// a board that hangs), "talk" brings it back; SIGUSR1 toggles the same switch. With --bootloader
// (or "bootloader" on stdin) it also plays the board's bootloader, so the controller can update
// its firmware; --write-image makes a firmware image that fits the board it plays.
#include "BoardStandin.h"

#include "Libs/SystemTime.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static volatile sig_atomic_t s_Toggle = 0;
static volatile sig_atomic_t s_Stop = 0;

static void _OnToggle(int) { s_Toggle = 1; }
static void _OnStop(int) { s_Stop = 1; }

static const char s_Usage[] =
  "usage: board-standin [--pty-link PATH] [--peripherals N] [--analog] [--bootloader] [--mode 1|2]\n"
  "                     [--model NAME] [--model-id N] [--hw-version N] [--beta] [--fw-version N]\n"
  "                     [--fw-target N] [--release NAME] [--after-reboot N]\n"
  "       board-standin --write-image PATH|DIR --image-version N [--image-bytes N] [the board's facts above]\n";

static bool _Number(const char* text, unsigned long max, unsigned long* out)
{
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || value > max || text[0] == '-')
    return false;
  *out = value;
  return true;
}

// The image for the board's facts; into a directory under the name the controller keeps it by.
static int _WriteImage(const std::string& where, const BoardStandin::Bootloader& btl, const std::string& release,
                       uint32_t version, size_t bytes)
{
  BoardStandin::ImageRecipe recipe;
  recipe.version = version;
  recipe.release = release;
  recipe.model = btl.modelName;
  recipe.modelID = btl.modelID;
  recipe.build = btl.hwBeta ? "beta" : "production";
  recipe.records = BoardStandin::FillerRecords(bytes, 64);
  std::string path = where;
  struct stat st;
  if (stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    path = where + "/" + btl.modelName + "_v" + std::to_string(btl.modelID) + "_" + (btl.hwBeta ? "beta" : "stable") +
           "_" + release + "_" + std::to_string(version) + ".ofw";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string image = BoardStandin::MakeImage(recipe);
  out.write(image.data(), (std::streamsize)image.size());
  out.close();
  if (!out)
  {
    fprintf(stderr, "board-standin: cannot write %s\n", path.c_str());
    return 1;
  }
  printf("image %s\n", path.c_str());
  return 0;
}

// What the bootloader side saw since the last look, one line each, for the person or test watching.
struct _BtlSeen
{
  uint32_t erases = 0, verifies = 0, verified = 0, reboots = 0;
};

static void _ReportBootloader(BoardStandin& board, _BtlSeen* seen)
{
  const BoardStandin::Bootloader& btl = board.Btl();
  if (btl.erases != seen->erases)
    printf("btl erased\n");
  if (btl.verified != seen->verified)
    printf("btl verified records=%zu\n", btl.written.size());
  else if (btl.verifies != seen->verifies)
    printf("btl verify-mismatch records=%zu\n", btl.written.size());
  if (btl.reboots != seen->reboots)
    printf("btl rebooted version=%u\n", (unsigned)btl.fwVersion);
  if (btl.erases != seen->erases || btl.verifies != seen->verifies || btl.reboots != seen->reboots)
    fflush(stdout);
  *seen = {btl.erases, btl.verifies, btl.verified, btl.reboots};
}

// Values the controller sent, one line each time an index takes a new value ("got 1 BOOL(true)"); the
// 10 s repeats of an unchanged value are not printed.
static void _ReportValues(BoardStandin& board, std::map<uint16_t, std::string>* last)
{
  bool printed = false;
  for (const auto& [index, value] : board.Values())
  {
    std::string text = ComValue_ToString(&value);
    auto found = last->find(index);
    if (found != last->end() && found->second == text)
      continue;
    (*last)[index] = text;
    printf("got %u %s\n", (unsigned)index, text.c_str());
    printed = true;
  }
  board.ClearValues();
  if (printed)
    fflush(stdout);
}

static void _Command(BoardStandin& board, const std::string& command)
{
  BoardStandin::Bootloader& btl = board.Btl();
  char word[32] = "";
  unsigned index = 0;
  char value[32] = "";
  bool ok = true;
  if (command == "silent")
    board.SetSilent(true);
  else if (command == "talk")
    board.SetSilent(false);
  else if (command == "quit")
    s_Stop = 1;
  else if (command == "bootloader")
    btl.enabled = true;
  else if (command == "enter-bootloader")
  {
    // As a board whose last update broke off: it runs its bootloader and asks for firmware.
    btl.enabled = true;
    btl.mode = 1;
  }
  else if (sscanf(command.c_str(), "%31s %u", word, &index) == 2 && strcmp(word, "target") == 0)
  {
    // Set on the board itself: its settings become the newer ones and it tells the controller.
    board.BoardSettings().fwTarget = index;
    board.BoardSettings().saveTime = SystemTimeMS();
    if (index > 1 && index != 0xFFFFFFFFu)
      btl.versionAfterReboot = index;
    ok = board.SendDevice();
  }
  else if (command == "status")
    printf("btl enabled=%d mode=%u version=%u target=%u erases=%u records=%zu verified=%u reboots=%u\n",
           btl.enabled ? 1 : 0, (unsigned)btl.mode, (unsigned)btl.fwVersion, (unsigned)board.BoardSettings().fwTarget,
           (unsigned)btl.erases, btl.written.size(), (unsigned)btl.verified, (unsigned)btl.reboots);
  else if (sscanf(command.c_str(), "%31s %u %31s", word, &index, value) == 3 && strcmp(word, "value") == 0 &&
           index <= 0xFFFF)
  {
    ComValue v;
    ComValue_Clear(&v);
    if (strcmp(value, "on") == 0 || strcmp(value, "off") == 0)
    {
      v.type = ComValue_Type_BOOL;
      v.value.boolean = strcmp(value, "on") == 0 ? 1 : 0;
    }
    else
    {
      char* end = nullptr;
      v.type = ComValue_Type_FLOAT;
      v.value.f32 = strtof(value, &end);
      ok = end != value && *end == '\0';
    }
    ok = ok && board.SendValue((uint16_t)index, v);
  }
  else
    ok = false;
  printf("%s %s\n", ok ? "ok" : "unknown", command.c_str());
  fflush(stdout);
}

int main(int argc, char** argv)
{
  const char* linkPath = nullptr;
  const char* imagePath = nullptr;
  unsigned long peripherals = 2, imageVersion = 0, imageBytes = 4096, fwTarget = 0;
  bool haveTarget = false, analog = false;
  std::string release = "stable";
  BoardStandin::Bootloader facts;
  for (int i = 1; i < argc; i++)
  {
    std::string option = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    bool ok = true;
    if (option == "--bootloader")
      facts.enabled = true;
    else if (option == "--beta")
      facts.hwBeta = 1;
    else if (option == "--analog")
      analog = true;
    else if (next == nullptr)
      ok = false;
    else if (option == "--pty-link")
      linkPath = next;
    else if (option == "--write-image")
      imagePath = next;
    else if (option == "--model")
      ok = *next != '\0' && strlen(next) <= 32 && (facts.modelName = next, true);
    else if (option == "--release")
      ok = *next != '\0' && strlen(next) <= 16 && (release = next, true);
    else if (!_Number(next, 0xFFFFFFFFul, &n))
      ok = false;
    else if (option == "--peripherals" && n <= 120)
      peripherals = n;
    else if (option == "--mode" && (n == 1 || n == 2))
      facts.mode = (uint8_t)n;
    else if (option == "--model-id" && n <= 255)
      facts.modelID = (uint8_t)n;
    else if (option == "--hw-version" && n <= 255)
      facts.hwVersion = (uint8_t)n;
    else if (option == "--fw-version")
      facts.fwVersion = (uint32_t)n;
    else if (option == "--fw-target")
    {
      fwTarget = n;
      haveTarget = true;
    }
    else if (option == "--after-reboot")
      facts.versionAfterReboot = (uint32_t)n;
    else if (option == "--image-version" && n > 1 && n < 0xFFFFFFFFul)
      imageVersion = n;
    else if (option == "--image-bytes" && n > 0 && n <= (64ul << 20))
      imageBytes = n;
    else
      ok = false;
    if (!ok)
    {
      fprintf(stderr, "board-standin: bad option %s\n%s", option.c_str(), s_Usage);
      return 2;
    }
    if (option != "--bootloader" && option != "--beta")
      i++;
  }
  if (imagePath != nullptr)
  {
    if (imageVersion == 0)
    {
      fprintf(stderr, "board-standin: --write-image needs --image-version\n%s", s_Usage);
      return 2;
    }
    return _WriteImage(imagePath, facts, release, (uint32_t)imageVersion, imageBytes);
  }

  BoardStandin board;
  if (!board.Ok())
  {
    fprintf(stderr, "board-standin: no pseudo-terminal\n");
    return 1;
  }
  board.Btl() = facts;
  board.BoardSettings().fwRelease = release;
  if (haveTarget)
  {
    // A target set on the board itself: its settings are the newer ones, so the controller takes
    // them in the first "Device" exchange.
    board.BoardSettings().fwTarget = (uint32_t)fwTarget;
    board.BoardSettings().saveTime = SystemTimeMS();
    // The board runs what it was given once it restarts, unless told otherwise.
    if (board.Btl().versionAfterReboot == 0 && fwTarget > 1 && fwTarget != 0xFFFFFFFFul)
      board.Btl().versionAfterReboot = (uint32_t)fwTarget;
  }
  if (analog && peripherals < 4)
    peripherals = 4;
  if (peripherals >= 2)
    board.AddDemoPeripherals();
  if (analog)
    board.AddAnalogDemoPeripherals();
  board.BoardSettings().count = (uint16_t)peripherals;
  if (linkPath != nullptr)
  {
    unlink(linkPath);
    if (symlink(board.SlavePath().c_str(), linkPath) != 0)
    {
      perror("board-standin: symlink");
      return 1;
    }
  }
  signal(SIGUSR1, _OnToggle);
  signal(SIGTERM, _OnStop);
  signal(SIGINT, _OnStop);
  printf("pty %s\n", board.SlavePath().c_str());
  fflush(stdout);

  std::string line;
  bool stdinOpen = true;
  _BtlSeen seen;
  std::map<uint16_t, std::string> values;
  while (!s_Stop)
  {
    if (s_Toggle)
    {
      s_Toggle = 0;
      board.SetSilent(!board.Silent());
    }
    pollfd in = {0, POLLIN, 0};
    if (stdinOpen && poll(&in, 1, 5) > 0)
    {
      char chunk[256];
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0)
        stdinOpen = false;
      else
        line.append(chunk, (size_t)n);
      size_t end;
      while ((end = line.find('\n')) != std::string::npos)
      {
        std::string command = line.substr(0, end);
        line.erase(0, end + 1);
        _Command(board, command);
      }
    }
    else if (!stdinOpen)
      usleep(5000);
    board.Pump(SystemMonotonicMS());
    _ReportBootloader(board, &seen);
    _ReportValues(board, &values);
  }
  if (linkPath != nullptr)
    unlink(linkPath);
  return 0;
}
