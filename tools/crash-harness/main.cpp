// The crash harness as a person runs it: "crash-harness --kills 1000" kills a writer of the
// controller's files that many times and prints the figures; "--writer" is the child it starts.
#include "CrashHarness.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void _Usage(void)
{
  fprintf(stderr, "usage: crash-harness [--kills N] [--dir DIR] [--seed S] [--min-delay-us U] [--max-delay-us U]\n"
                  "                     [--torn-self-test] [--verbose]\n"
                  "       crash-harness --writer DIR FIRST_SEQ [--torn]\n");
}

// Accepts text only when strtoull stops at its very end: "12" passes and "12x" does not. Null and
// empty text are refused first, so main can hand over the next argument without checking that
// there is one.
static bool _Number(const char* text, uint64_t* out)
{
  char* end = nullptr;
  if (text == nullptr || *text == '\0')
    return false;
  *out = strtoull(text, &end, 10);
  return *end == '\0';
}

int main(int argc, char** argv)
{
  // The child's arguments are positional, so this form is settled before the option loop, which
  // would answer "--writer" with the usage text. It exits with 2 for an unreadable sequence number
  // and 1 when the writer's setup fails.
  if (argc >= 4 && strcmp(argv[1], "--writer") == 0)
  {
    uint64_t first = 0;
    if (!_Number(argv[3], &first))
      return 2;
    return CrashHarness_Writer(argv[2], first, argc >= 5 && strcmp(argv[4], "--torn") == 0) == 0 ? 0 : 1;
  }

  CrashHarnessOptions options;
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. argv[0] is
  // used when the link cannot be read.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  options.writerPath = length > 0 ? std::string(self, (size_t)length) : std::string(argv[0]);
  for (int i = 1; i < argc; i++)
  {
    uint64_t number = 0;
    // Null after the last argument, which makes an option that needs a value fall through to the
    // usage text. The extra i++ in those branches steps over the value just taken.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(argv[i], "--torn-self-test") == 0)
      options.tornSelfTest = 1;
    else if (strcmp(argv[i], "--verbose") == 0)
      options.verbose = 1;
    else if (strcmp(argv[i], "--dir") == 0 && next != nullptr)
      options.dataDir = argv[++i];
    else if (strcmp(argv[i], "--kills") == 0 && _Number(next, &number) && number <= UINT32_MAX)
      options.kills = (uint32_t)number, i++;
    else if (strcmp(argv[i], "--seed") == 0 && _Number(next, &number))
      options.seed = number, i++;
    else if (strcmp(argv[i], "--min-delay-us") == 0 && _Number(next, &number) && number <= UINT32_MAX)
      options.minDelayUs = (uint32_t)number, i++;
    else if (strcmp(argv[i], "--max-delay-us") == 0 && _Number(next, &number) && number <= UINT32_MAX)
      options.maxDelayUs = (uint32_t)number, i++;
    else
    {
      _Usage();
      return 2;
    }
  }
  if (options.dataDir.empty())
  {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/crash-harness-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
    {
      perror("mkdtemp");
      return 2;
    }
    options.dataDir = pattern;
  }

  CrashHarnessFigures figures;
  int32_t rc = CrashHarness_Run(&options, &figures);
  if (rc != 0)
  {
    fprintf(stderr, "crash-harness: %s\n",
            rc == -1 ? "the data folder cannot be used (it must be new or empty)" : "the writer cannot be started");
    return 2;
  }
  printf("data folder:   %s\n", options.dataDir.c_str());
  printf("kills:         %u\n", figures.kills);
  printf("files checked: %llu\n", (unsigned long long)figures.filesChecked);
  printf("writes done:   %llu\n", (unsigned long long)figures.writesDone);
  printf("interrupted:   %llu\n", (unsigned long long)figures.interrupted);
  printf("leftover .tmp: %llu\n", (unsigned long long)figures.leftovers);
  printf("early exits:   %u\n", figures.exitedEarly);
  printf("failures:      %llu\n", (unsigned long long)figures.failures);
  printf("time:          %.1f s\n", (double)figures.elapsedMs / 1000.0);
  // Exit code 1 means the run finished and found failures; 2 is kept for runs that could not take
  // place.
  return figures.failures == 0 ? 0 : 1;
}
