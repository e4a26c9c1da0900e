/*
 * Turns the argument vector into a list of key/value copies in g_Args and answers look-ups by a
 * scan from its start. Args_Init empties the list and refills it, and each insertion passes
 * through one helper that builds the pair and one that appends it. Look-ups return pointers into
 * the pairs, usable until Args_Dispose or the next Args_Init.
 */
#include "Libs/Args.h"

#include "Libs/WAllocator.h"

#include <cstring>

Args g_Args = {{'\0'}, {nullptr, nullptr, 0, 0}};

static Args_Pair* _Args_MakePair(const char* key, size_t keyLength, const char* value, size_t valueLength)
{
  // Record, key and value share one block, so a single free releases the pair; the two added bytes
  // hold the terminators.
  Args_Pair* pair = (Args_Pair*)WAllocator_Alloc(sizeof(Args_Pair) + keyLength + 1 + valueLength + 1);
  if (pair == nullptr)
    return nullptr;
  pair->key = (char*)(pair + 1);
  memcpy(pair->key, key, keyLength);
  pair->key[keyLength] = '\0';
  pair->value = pair->key + keyLength + 1;
  if (valueLength > 0)
    memcpy(pair->value, value, valueLength);
  pair->value[valueLength] = '\0';
  return pair;
}

static int32_t _Args_Append(Args_Pair* pair)
{
  if (pair == nullptr)
    return -1;
  if (LinkedList_AddLast(&g_Args.pairs, pair) != 0)
  {
    WAllocator_Free(pair);
    return -1;
  }
  return 0;
}

int32_t Args_Add(const char* key, const char* value)
{
  if (key == nullptr)
    return -1;
  if (value == nullptr)
    value = "";
  return _Args_Append(_Args_MakePair(key, strlen(key), value, strlen(value)));
}

static int32_t _Args_AddArgument(const char* argument)
{
  // "a:b=c" gives "a:b" and "c", because ":" counts only without a "="; "daemon" gets an empty
  // value.
  const char* split = strchr(argument, '=');
  if (split == nullptr)
    split = strchr(argument, ':');
  if (split == nullptr)
    return _Args_Append(_Args_MakePair(argument, strlen(argument), "", 0));
  return _Args_Append(_Args_MakePair(argument, (size_t)(split - argument), split + 1, strlen(split + 1)));
}

int32_t Args_Init(int argc, char** argv)
{
  Args_Dispose();
  const char* appPath = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "./VoroController";
  if (Args_Add("app_path", appPath) != 0)
    return -1;
  for (int i = 0; i < argc && argv != nullptr; i++)
    if (argv[i] != nullptr && _Args_AddArgument(argv[i]) != 0)
      return -1;
  return 0;
}

Args_Pair* Args_Get(const char* key)
{
  if (key == nullptr)
    return nullptr;
  for (LinkedListNode* n = g_Args.pairs.first; n != nullptr; n = n->next)
  {
    Args_Pair* pair = (Args_Pair*)n->value;
    // The first match wins, so the "app_path" that Args_Init puts in front hides a later argument
    // of that name.
    if (strcmp(pair->key, key) == 0)
      return pair;
  }
  return nullptr;
}

int Args_Exist(const char* key)
{
  return Args_Get(key) != nullptr ? 1 : 0;
}

const char* Args_Read(const char* key)
{
  Args_Pair* pair = Args_Get(key);
  return pair != nullptr ? pair->value : g_Args.empty;
}

void Args_Dispose(void)
{
  while (g_Args.pairs.count > 0)
    WAllocator_Free(LinkedList_RemoveFirst(&g_Args.pairs));
  LinkedList_Dispose(&g_Args.pairs);
}
