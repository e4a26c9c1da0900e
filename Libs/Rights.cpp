#include "Libs/Rights.h"

#include "Libs/wCom/wComSession.h"

#include <cstdio>
#include <cstring>

const char g_Rights_Letters[RIGHTS_LETTERS + 1] = "LRWCD";

Rights_SourceFn g_Rights_Source = nullptr;

static const char* const s_KindPrefixes[] = {"A-", "G-", "N-", "U-"};

// ---------------------------------------------------------------------------------------------
// Editing

int32_t Rights_Remove(char* rights, const char* id)
{
  if (rights == nullptr || id == nullptr)
    return 0;
  size_t idLength = strlen(id);
  int32_t removed = 0;
  char* read = rights;
  char* write = rights;
  while (*read != '\0')
  {
    const char* end = strchr(read, ';');
    size_t length = end != nullptr ? (size_t)(end - read) + 1 : strlen(read);
    bool drop = idLength > 0 && length > idLength + 1 && strncmp(read, id, idLength) == 0 && read[idLength] == '#';
    if (drop)
      removed++;
    else
    {
      if (write != read)
        memmove(write, read, length);
      write += length;
    }
    read += length;
  }
  *write = '\0';
  return removed;
}

int32_t Rights_Set(char* rights, size_t size, const char* id, const char* letters)
{
  if (rights == nullptr || size == 0 || id == nullptr || letters == nullptr || id[0] == '\0')
    return -1;
  // Measured on the text as it will be once the id's old entries are gone; a cut entry would leave
  // a string whose last entry grants whatever its first letters say, so nothing changes instead.
  size_t kept = 0;
  size_t idLength = strlen(id);
  for (const char* read = rights; *read != '\0';)
  {
    const char* end = strchr(read, ';');
    size_t length = end != nullptr ? (size_t)(end - read) + 1 : strlen(read);
    bool drop = length > idLength + 1 && strncmp(read, id, idLength) == 0 && read[idLength] == '#';
    if (!drop)
      kept += length;
    read += length;
  }
  size_t entry = idLength + 1 + strlen(letters) + 1;
  if (kept + entry + 1 > size)
    return -1;
  Rights_Remove(rights, id);
  size_t at = strlen(rights);
  memcpy(rights + at, id, idLength);
  at += idLength;
  rights[at++] = '#';
  memcpy(rights + at, letters, strlen(letters));
  at += strlen(letters);
  rights[at++] = ';';
  rights[at] = '\0';
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

const char* Rights_GetNext(const char* position, uuid* id, char letters[RIGHTS_LETTERS + 1])
{
  const char* at = position;
  while (at != nullptr && *at != '\0')
  {
    const char* hash = strchr(at, '#');
    const char* semicolon = strchr(at, ';');
    // An entry without "#" before its ";" (or at all) is no entry: the walk goes on after it.
    if (hash == nullptr || (semicolon != nullptr && semicolon < hash))
    {
      if (semicolon == nullptr)
        return nullptr;
      at = semicolon + 1;
      continue;
    }
    const char* lettersStart = hash + 1;
    const char* lettersEnd = strchr(lettersStart, ';');
    const char* next = lettersEnd != nullptr ? lettersEnd + 1 : lettersStart + strlen(lettersStart);
    size_t idLength = (size_t)(hash - at);
    size_t letterCount = lettersEnd != nullptr ? (size_t)(lettersEnd - lettersStart) : strlen(lettersStart);
    const char* idText = at;
    at = next;
    if (idLength > RIGHTS_ID_MAX || letterCount != RIGHTS_LETTERS)
      continue;
    char text[RIGHTS_ID_MAX + 1];
    memcpy(text, idText, idLength);
    text[idLength] = '\0';
    const char* bare = text;
    for (const char* prefix : s_KindPrefixes)
      if (strncmp(bare, prefix, 2) == 0)
      {
        bare += 2;
        break;
      }
    uuid parsed;
    if (!uuid_Validate(bare) || uuid_Parse(&parsed, bare) != 0)
      continue;
    if (id != nullptr)
      uuid_Copy(id, &parsed);
    if (letters != nullptr)
    {
      memcpy(letters, lettersStart, RIGHTS_LETTERS);
      letters[RIGHTS_LETTERS] = '\0';
    }
    return next;
  }
  return nullptr;
}

int32_t Rights_Match(const uuid* id, const char* rights, int32_t position)
{
  if (id == nullptr || rights == nullptr || position < 0 || position >= RIGHTS_LETTERS)
    return 1;
  int32_t result = 1;
  uuid entry;
  char letters[RIGHTS_LETTERS + 1];
  for (const char* at = Rights_GetNext(rights, &entry, letters); at != nullptr;
       at = Rights_GetNext(at, &entry, letters))
  {
    if (!uuid_IsEmpty(&entry) && uuid_Compare(&entry, id) != 0)
      continue;
    if (letters[position] == 'X')
      return 0;
    if (letters[position] == g_Rights_Letters[position])
      result = 2;
  }
  return result;
}

int32_t Rights_HasExplicitRight(const uuid* id, const char* rights, int32_t position)
{
  if (id == nullptr || rights == nullptr || position < 0 || position >= RIGHTS_LETTERS || uuid_IsEmpty(id))
    return 0;
  if (Rights_Match(id, rights, position) == 0)
    return 0;
  uuid entry;
  char letters[RIGHTS_LETTERS + 1];
  for (const char* at = Rights_GetNext(rights, &entry, letters); at != nullptr;
       at = Rights_GetNext(at, &entry, letters))
  {
    if (uuid_Compare(&entry, id) == 0 && letters[position] == g_Rights_Letters[position])
      return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Senders

int32_t Rights_SenderHasExplicitRight(const ComMessage* message, const char* rights, int32_t position)
{
  uint8_t signer[16];
  if (wComSession_GetSigner(message, signer) != 1)
    return 0;
  uuid id;
  uuid_Set(&id, signer);
  return Rights_HasExplicitRight(&id, rights, position);
}

int32_t Rights_ConfiguredSenderHasExplicitRight(const ComMessage* message, int32_t position)
{
  if (g_Rights_Source == nullptr)
    return 0;
  return Rights_SenderHasExplicitRight(message, g_Rights_Source(), position);
}

int32_t Rights_ConfiguredSenderHasRight(const ComMessage* message, int32_t position)
{
  if (g_Rights_Source == nullptr)
    return 0;
  uint8_t signer[16];
  uuid id;
  if (wComSession_GetSigner(message, signer) == 1)
    uuid_Set(&id, signer);
  else
    uuid_Clear(&id);
  return Rights_Match(&id, g_Rights_Source(), position) == 2 ? 1 : 0;
}

const char* Rights_SignerText(const ComMessage* message, char text[37])
{
  uint8_t signer[16];
  if (wComSession_GetSigner(message, signer) == 1)
    uuid_ToString(signer, text);
  else
    snprintf(text, 37, "none");
  return text;
}
