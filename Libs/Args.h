// The command line as key/value pairs: main builds it once and modules ask whether a key was given
// ("daemon"). Each argument splits at its first "=" (else its first ":"); the pairs hold copies, so
// the process's own argument vector stays as received for re-execution.
#pragma once

#include "Libs/LinkedList.h"

#include <cstdint>

struct Args_Pair
{
  char* key;
  char* value;
  // The two texts follow the record in the same allocation.
};

struct Args
{
  char empty[1]; // returned for keys that are absent
  LinkedList pairs;
};

extern Args g_Args;

// The first pair is "app_path" with the program path (argv[0], "./VoroController" when absent),
// then one pair per argument, the program path included. 0, or -1 when no memory.
int32_t Args_Init(int argc, char** argv);
// Appends one pair; a null value is an empty value. 0, or -1 when no memory.
int32_t Args_Add(const char* key, const char* value);
int Args_Exist(const char* key);
const char* Args_Read(const char* key);
Args_Pair* Args_Get(const char* key);
void Args_Dispose(void);
