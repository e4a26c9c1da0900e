// Series files are read back after power cuts, foreign tools and old versions: any bytes in a
// series file must open to a result code, and an open series must answer reads and stores by time
// with codes, never a crash, an out-of-range access or a file grown past what it can address.
#include "Libs/ComValue.h"
#include "Libs/FileEEPROM.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"

#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static const char s_Id[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
static const char s_Path[] = "TS/0f8fad5b-d9cb-469f-a165-70867728950e.ts";

static int NoSync(int)
{
  return 0;
}

static int32_t Visit(uint64_t, const ComValue* value, void* user)
{
  if (value->type >= ComValue_Type_Count)
    abort();
  return ++*(int*)user > 4096;
}

static uint64_t Word(const uint8_t* data, size_t size, size_t at)
{
  uint64_t word = 0;
  for (size_t i = 0; i < 8; i++)
    word = word << 8 | (at + i < size ? data[at + i] : 0);
  return word;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool entered = false;
  if (!entered)
  {
    static char folder[] = "/tmp/ts-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0 || mkdir("TS", 0755) != 0)
      abort();
    atexit([] {
      unlink(s_Path);
      rmdir("TS");
      if (chdir("/") == 0)
        rmdir(folder);
    });
    g_FileEEPROM_Sync = NoSync;
    entered = true;
  }
  // Most inputs get a header checksum that holds, so the fuzzer reaches past it; a last header byte
  // of 0xA5 keeps the bytes as they are.
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= 52 && data[51] != 0xA5)
  {
    uint16_t crc = crc16(0xFFFF, bytes.data() + 1, 49);
    bytes[50] = (uint8_t)(crc >> 8);
    bytes[51] = (uint8_t)crc;
  }
  FILE* file = fopen(s_Path, "wb");
  if (file == nullptr)
    abort();
  if (size > 0 && fwrite(bytes.data(), 1, size, file) != size)
    abort();
  fclose(file);

  TimeSeries series;
  int32_t rc = TimeSeries_Initialize(&series, s_Id);
  if (rc == 0)
  {
    uint64_t end = TimeSeries_GetEndTime(&series);
    if (end < series.start)
      abort();
    // Times from the bytes after the header, and the edges of the series.
    uint64_t times[] = {series.start, end, end - 1, Word(data, size, 52) + series.start, Word(data, size, 60), UINT64_MAX};
    for (uint64_t t : times)
    {
      for (uint8_t mode = 0; mode < 2; mode++)
      {
        uint64_t at = t;
        ComValue value;
        ComValue_Clear(&value);
        rc = TimeSeries_GetValue(&series, &at, &value, mode);
        if (rc == 0 && (at > t || at < series.start || value.type != series.type))
          abort();
      }
    }
    int visited = 0;
    TimeSeries_GetValues(&series, 0, UINT64_MAX, Visit, &visited);
    // A store within the file's first blocks only: a far time would legitimately grow the file.
    ComValue value;
    ComValue_Clear(&value);
    value.type = series.type < ComValue_Type_Count ? series.type : 0;
    uint64_t at = series.start + (Word(data, size, 68) % 64) * series.interval;
    // (time 0 means the wall clock now, far from these blocks)
    if (series.interval < UINT64_MAX / 64 && at >= series.start && at != 0)
      TimeSeries_SetValue(&series, &at, &value, 1);
    struct stat status;
    if (stat(s_Path, &status) == 0 && (uint64_t)status.st_size > size + 2 * 1026 + 64 * 1026)
      abort();
  }
  TimeSeries_Dispose(&series);
  return 0;
}
