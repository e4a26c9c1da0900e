/*
 * Runs typed commands against one file system and reports the outcome in the log.
 * HWFS_GUI_RunCommand splits a private copy of the line, picks a handler by the first word and
 * passes it the shell state. That state holds two handles: the current directory, on which paths
 * are built, and the open file, on which the data commands act. HWFS_NewGUI has to fill it first.
 * Failed file system calls leave their reason in errno, which the handlers turn into text for the
 * log.
 */
#include "Libs/Hardware/HWFS/HWFS_GUI.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/hex.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The shell speaks for the file system, so a person filtering the log sees both together.
static const char s_Tag[] = "HWFS";

// errno is shared with the C library, so a number outside the table is possible; it gives "?"
// instead of an index past the end of HWFS_Error_String.
static const char* _HWFS_GUI_ErrorText()
{
  int error = errno;
  return error >= 0 && error < HWFS_ERROR_COUNT ? HWFS_Error_String[error] : "?";
}

// Decimal from the start of the text; no digits gives 0, and values past the 32-bit range stop at
// its ends instead of wrapping.
static int32_t _HWFS_GUI_Number(const char* text)
{
  // strtoll reports overflow through errno, which holds the file system's error number here.
  int saved = errno;
  // strtoll stops at the 64-bit ends by itself, and the clamp then narrows to 32 bits:
  // "99999999999" gives 2147483647, "12ab" gives 12.
  long long value = strtoll(text, nullptr, 10);
  errno = saved;
  return (int32_t)std::clamp<long long>(value, INT32_MIN, INT32_MAX);
}

// Gate for the commands that need an open file. Handle 0 counts as none, matching the 0 that
// close, delete and format store in state->file.
static bool _HWFS_GUI_HasFile(const HWFS_GUI* state)
{
  if (state->file > 0)
    return true;
  VLOG_DBG(s_Tag, "No file open!");
  return false;
}

// The current directory's path, "/" unless it is the root, then the argument. A result that would
// not fit is refused with "Invalid path" rather than cut, so a person never acts on another path.
static bool _HWFS_GUI_BuildPath(HWFS_GUI* state, const char* argument, char* out, size_t size)
{
  // base points into the shared path buffer, so it is used up before anything else asks for a
  // path. In "/PIO" the argument "3" gives "/PIO/3"; in the root the separator is left out and the
  // result is "/3".
  const char* base = HWFS_GetPath(state->hwfs, state->directory);
  const char* separator = HWFS_IsRoot(state->hwfs, state->directory) ? "" : "/";
  int length = snprintf(out, size, "%s%s%s", base, separator, argument);
  // snprintf returns the length the whole text needs without its terminator, so a length equal to
  // size was already cut. With 257 bytes the longest path accepted has 256 characters.
  if (length < 0 || (size_t)length >= size)
  {
    errno = HWFS_ERROR_INVALID_PATH;
    return false;
  }
  return true;
}

// No argument leads to the root and ".." to the parent; anything else is taken below the current
// directory. The path is copied into a local buffer because the text from HWFS_GetParentPath lasts
// only until the next call that returns one.
static void _HWFS_GUI_ChangeDirectory(HWFS_GUI* state, const char* argument)
{
  char path[HWFS_PATH_BUFFER_SIZE];
  bool built = true;
  if (argument == nullptr)
    snprintf(path, sizeof path, "/");
  else if (strcmp(argument, "..") == 0)
    snprintf(path, sizeof path, "%s", HWFS_GetParentPath(state->hwfs, state->directory));
  else
    built = _HWFS_GUI_BuildPath(state, argument, path, sizeof path);
  int32_t handle = built ? HWFS_Open(state->hwfs, path, "d") : -1;
  if (handle < 0)
  {
    VLOG_DBG(s_Tag, "%s", _HWFS_GUI_ErrorText());
    return;
  }
  // The old handle is closed only after the new directory is open, so a failed cd leaves the shell
  // where it was.
  if (state->directory >= 0)
    HWFS_Close(state->hwfs, state->directory);
  state->directory = handle;
}

// The handles are put right before the result is looked at, so the shell's state is reset after a
// failed format too.
static void _HWFS_GUI_Format(HWFS_GUI* state)
{
  VLOG_DBG(s_Tag, "Formatting filesystem... ");
  int32_t rc = HWFS_Format(state->hwfs);
  // Formatting frees every handle that is not on the root: the open file and a current directory
  // below the root are gone, so the shell starts again from the root.
  state->file = 0;
  if (!HWFS_IsRoot(state->hwfs, state->directory))
  {
    state->directory = HWFS_Open(state->hwfs, "/", "d");
    if (state->directory < 0)
      VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
    return;
  }
  VLOG_INF(s_Tag, "done.");
}

static void _HWFS_GUI_MakeDir(HWFS_GUI* state, char** words, int32_t count)
{
  if (count < 2)
  {
    VLOG_DBG(s_Tag, "Usage: mkdir <path>");
    return;
  }
  VLOG_DBG(s_Tag, "Creating directory... ");
  char path[HWFS_PATH_BUFFER_SIZE];
  if (!_HWFS_GUI_BuildPath(state, words[1], path, sizeof path) || HWFS_MakeDir(state->hwfs, path) != 0)
  {
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
    return;
  }
  VLOG_INF(s_Tag, "done.");
}

// A second open is refused until state->file is cleared, since overwriting it would lose the only
// record of the first handle. The mode goes to HWFS_Open as typed, so "d" opens a directory here,
// and the log line tells which it was.
static void _HWFS_GUI_Open(HWFS_GUI* state, char** words, int32_t count)
{
  if (state->file > 0)
  {
    VLOG_DBG(s_Tag, "A file is already open!");
    return;
  }
  if (count < 3)
  {
    VLOG_DBG(s_Tag, "Usage: open <path> <mode>");
    return;
  }
  char path[HWFS_PATH_BUFFER_SIZE];
  if (!_HWFS_GUI_BuildPath(state, words[1], path, sizeof path))
  {
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
    return;
  }
  VLOG_INF(s_Tag, "Opening file (%s)... ", path);
  int32_t handle = HWFS_Open(state->hwfs, path, words[2]);
  if (handle == 0)
  {
    // Handle 0 reads as "no file" here: kept, it could never be used or closed again.
    HWFS_Close(state->hwfs, handle);
    // Set after the close, so that the logged reason is this one and not something the close left
    // behind.
    errno = HWFS_ERROR_TOO_MANY_FILES;
    handle = -1;
  }
  if (handle < 0)
  {
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
    return;
  }
  state->file = handle;
  VLOG_INF(s_Tag, "done. (IsDir: %s)", state->hwfs->handles[handle].directory ? "True" : "False");
}

// Writes the second word without its terminator; text with blanks needs quotes, or only its first
// word is written.
static void _HWFS_GUI_Write(HWFS_GUI* state, char** words, int32_t count)
{
  if (!_HWFS_GUI_HasFile(state))
    return;
  if (count < 2)
  {
    VLOG_DBG(s_Tag, "Usage: write <data>");
    return;
  }
  VLOG_DBG(s_Tag, "Writing data... ");
  uint32_t length = (uint32_t)strlen(words[1]);
  if (HWFS_Write(state->hwfs, state->file, words[1], length) != 0)
  {
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
    return;
  }
  VLOG_INF(s_Tag, "done. (%i bytes written)", (int)length);
}

// The count is narrowed in steps: "read 5000" on a file of 3000 bytes becomes 3000, then 1024. The
// cap is the size of the whole file and not what lies behind the offset, so HWFS_Read may still
// return less.
static void _HWFS_GUI_Read(HWFS_GUI* state, char** words, int32_t count)
{
  if (!_HWFS_GUI_HasFile(state))
    return;
  if (count < 2)
  {
    VLOG_DBG(s_Tag, "Usage: read <count>");
    return;
  }
  int32_t wanted = _HWFS_GUI_Number(words[1]);
  if (wanted < 0)
  {
    VLOG_DBG(s_Tag, "Usage: read <count>");
    return;
  }
  uint32_t length = (uint32_t)wanted;
  uint32_t size = HWFS_GetSize(state->hwfs, state->file);
  if (length > size)
    length = size;
  if (length > HWFS_GUI_READ_MAX)
  {
    VLOG_DBG(s_Tag, "Reading at most %i bytes", (int)HWFS_GUI_READ_MAX);
    length = HWFS_GUI_READ_MAX;
  }
  // A count of 0, as for an empty file, still asks for one byte, so a null pointer is not confused
  // with an empty request.
  uint8_t* buffer = (uint8_t*)WAllocator_Alloc(length > 0 ? length : 1);
  if (buffer == nullptr)
  {
    errno = HWFS_ERROR_OUT_OF_MEMORY;
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
    return;
  }
  int32_t read = HWFS_Read(state->hwfs, state->file, buffer, length);
  if (read < 0)
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
  else
  {
    VLOG_INF(s_Tag, "done. (%i bytes read)", (int)read);
    hex_printf(buffer, (size_t)read);
  }
  WAllocator_Free(buffer);
}

static void _HWFS_GUI_Seek(HWFS_GUI* state, char** words, int32_t count)
{
  if (!_HWFS_GUI_HasFile(state))
    return;
  if (count < 2)
  {
    VLOG_DBG(s_Tag, "Usage: seek <distance>");
    return;
  }
  int32_t distance = _HWFS_GUI_Number(words[1]);
  VLOG_DBG(s_Tag, "Seeking %i... ", (int)distance);
  if (HWFS_Seek(state->hwfs, state->file, distance) != 0)
  {
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
    return;
  }
  VLOG_INF(s_Tag, "done. (Offset is %i)", (int)HWFS_GetOffset(state->hwfs, state->file));
}

static void _HWFS_GUI_Fill(HWFS_GUI* state, char** words, int32_t count)
{
  if (!_HWFS_GUI_HasFile(state))
    return;
  if (count < 3)
  {
    VLOG_DBG(s_Tag, "Usage: fill <value> <count>");
    return;
  }
  // Only the low 8 bits are kept: 300 fills with 44 and -1 with 255.
  uint8_t value = (uint8_t)_HWFS_GUI_Number(words[1]);
  int32_t length = _HWFS_GUI_Number(words[2]);
  // Refused before the cast to unsigned, which would turn -1 into 4294967295 bytes.
  if (length < 0)
  {
    VLOG_DBG(s_Tag, "Usage: fill <value> <count>");
    return;
  }
  VLOG_DBG(s_Tag, "Filling... ");
  if (HWFS_Fill(state->hwfs, state->file, value, (uint32_t)length) != 0)
  {
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
    return;
  }
  VLOG_INF(s_Tag, "done.");
}

static void _HWFS_GUI_Delete(HWFS_GUI* state)
{
  if (!_HWFS_GUI_HasFile(state))
    return;
  VLOG_DBG(s_Tag, "Deleting file... ");
  if (HWFS_Delete(state->hwfs, state->file) != 0)
  {
    VLOG_ERR(s_Tag, "error: %s", _HWFS_GUI_ErrorText());
    return;
  }
  // HWFS_Delete has already freed the handle, so it is only forgotten here. After a failure it is
  // kept.
  state->file = 0;
  VLOG_INF(s_Tag, "done.");
}

int32_t HWFS_NewGUI(HWFS* hwfs, HWFS_GUI* state)
{
  if (hwfs == nullptr || state == nullptr)
  {
    errno = HWFS_ERROR_ROOT_NOT_FOUND;
    return -1;
  }
  int32_t directory = HWFS_Open(hwfs, "/", "d");
  if (directory < 0)
  {
    errno = HWFS_ERROR_ROOT_NOT_FOUND;
    return -1;
  }
  // The state is written only once the root is open, so a failure leaves it as it was.
  state->hwfs = hwfs;
  state->directory = directory;
  state->file = 0;
  return 0;
}

// One pass with two flags: inWord marks a word under way, quoted keeps blanks from ending it. The
// line write "a b" gives the words write and a b", because the opening quote is passed over before
// the word starts while the closing one stays. The words point into line, which has to outlive
// them.
int32_t HWFS_GUI_ParseWords(char* line, char* (&words)[HWFS_GUI_WORD_COUNT + 1])
{
  int32_t count = 0;
  bool quoted = false;
  bool inWord = false;
  for (char* p = line; p != nullptr && *p != '\0'; p++)
  {
    char c = *p;
    if (c == '"')
    {
      quoted = !quoted;
      continue;
    }
    // A console hands over its line ending too; it is never part of a word.
    bool blank = c == '\n' || c == '\r' || (!quoted && (c == ' ' || c == '\t'));
    if (blank)
    {
      if (inWord)
        *p = '\0';
      inWord = false;
      continue;
    }
    // Words past the limit are walked over but not stored, which leaves the last slot of the array
    // for the null entry.
    if (!inWord && count < HWFS_GUI_WORD_COUNT)
      words[count++] = p;
    inWord = true;
  }
  words[count] = nullptr;
  return count;
}

int32_t HWFS_GUI_RunCommand(HWFS_GUI* state, const char* line)
{
  if (state == nullptr || line == nullptr)
    return -1;
  // Parsing writes terminators into the text, so it works on a copy; the words are valid until
  // this function returns.
  std::string text(line);
  char* words[HWFS_GUI_WORD_COUNT + 1];
  int32_t count = HWFS_GUI_ParseWords(text.data(), words);
  if (count == 0)
    return -1;
  const char* command = words[0];
  if (strcmp(command, "q") == 0 || strcmp(command, "quit") == 0 || strcmp(command, "exit") == 0)
    return 1;

  if (strcmp(command, "format") == 0)
    _HWFS_GUI_Format(state);
  else if (strcmp(command, "ls") == 0)
    HWFS_LS(state->hwfs, state->directory);
  else if (strcmp(command, "cd") == 0)
    _HWFS_GUI_ChangeDirectory(state, count > 1 ? words[1] : nullptr);
  else if (strcmp(command, "mkdir") == 0)
    _HWFS_GUI_MakeDir(state, words, count);
  else if (strcmp(command, "open") == 0)
    _HWFS_GUI_Open(state, words, count);
  else if (strcmp(command, "write") == 0)
    _HWFS_GUI_Write(state, words, count);
  else if (strcmp(command, "read") == 0)
    _HWFS_GUI_Read(state, words, count);
  else if (strcmp(command, "seek") == 0)
    _HWFS_GUI_Seek(state, words, count);
  else if (strcmp(command, "fill") == 0)
    _HWFS_GUI_Fill(state, words, count);
  else if (strcmp(command, "delete") == 0)
    _HWFS_GUI_Delete(state);
  else if (strcmp(command, "offset") == 0)
  {
    if (_HWFS_GUI_HasFile(state))
      VLOG_DBG(s_Tag, "File offset: %u", (unsigned)HWFS_GetOffset(state->hwfs, state->file));
  }
  else if (strcmp(command, "size") == 0)
  {
    if (_HWFS_GUI_HasFile(state))
      VLOG_DBG(s_Tag, "File size: %u", (unsigned)HWFS_GetSize(state->hwfs, state->file));
  }
  else if (strcmp(command, "block") == 0)
  {
    if (_HWFS_GUI_HasFile(state))
      VLOG_DBG(s_Tag, "File start block: %u", (unsigned)HWFS_GetStartBlock(state->hwfs, state->file));
  }
  else if (strcmp(command, "file") == 0)
  {
    if (_HWFS_GUI_HasFile(state))
      VLOG_DBG(s_Tag, "File name: %s", HWFS_GetName(state->hwfs, state->file));
  }
  else if (strcmp(command, "directory") == 0)
  {
    if (state->directory > 0)
      VLOG_DBG(s_Tag, "Directory name: %s", HWFS_GetName(state->hwfs, state->directory));
    else
      VLOG_DBG(s_Tag, "No directory open!");
  }
  else if (strcmp(command, "close") == 0)
  {
    if (_HWFS_GUI_HasFile(state))
    {
      HWFS_Close(state->hwfs, state->file);
      state->file = 0;
    }
  }
  else if (strcmp(command, "free") == 0)
  {
    uint32_t blocks = HardwareMemory_CountFreeBlocks(state->hwfs->memory);
    // 56 is the data size of one block, so 100 free blocks show as 5600 / 1024 = 5.47 kb.
    VLOG_DBG(s_Tag, "Free blocks: %i (%2.2f kb)", (int)blocks, blocks * 56.0 / 1024.0);
  }
  else
    VLOG_ERR(s_Tag, "Unknown command \"%s\"", command);
  return 0;
}
