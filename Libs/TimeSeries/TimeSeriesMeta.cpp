/*
 * Keeps one small JSON object per series in the "TS" folder and edits it member by member. Calls
 * that take a uuid text first turn it into a path with _TimeSeriesMeta_PathOf, which refuses
 * anything that is not a uuid. An update loads the old object, changes its own members and writes
 * the whole document back, so the other members survive. A read copies the values out and then
 * drops the document. Nothing is cached between calls: the file is the only state.
 */
#include "Libs/TimeSeries/TimeSeriesMeta.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <jansson.h>
#include <string>

static const char s_Tag[] = "TimeSeriesMeta";
static const char s_Folder[] = "TS";
// An array and not a pointer, so that sizeof gives its length: 6 with the terminator, hence the 5
// that TimeSeriesMeta_EnumerateAll cuts off.
static const char s_Extension[] = ".json";
// A meta file's name: the 36-character uuid text and ".json".
static const size_t s_NameLength = 41;

// The meta file of a uuid text, named by its lower-case form. Only a uuid names a file here: the
// text reaches the path as it is, so anything else could point outside "TS". 0; -1 no usable text.
static int32_t _TimeSeriesMeta_PathOf(const char* uuidText, std::string* path)
{
  if (uuidText == nullptr || uuidText[0] == '\0')
    return -1;
  uuid id;
  if (!uuid_Validate(uuidText) || uuid_Parse(&id, uuidText) != 0)
  {
    // The text has just failed validation and may have any length, so the log takes 40 characters
    // at most.
    VLOG_DBG(s_Tag, "TimeSeriesMeta: not a uuid: '%.40s'", uuidText);
    return -1;
  }
  *path = std::string(s_Folder) + "/" + id.text + s_Extension;
  return 0;
}

static std::string _TimeSeriesMeta_Full(const std::string& path)
{
  // The text is copied at once into a string the caller owns. An empty string stands for a path
  // that could not be made, and callers test for it before they touch the file.
  const char* full = Folder_GetFullPath(path.c_str());
  return full != nullptr ? std::string(full) : std::string();
}

// 1 the file exists, 0 it does not.
static int _TimeSeriesMeta_Exists(const std::string& path)
{
  return File_Exist(path.c_str());
}

// The document of an existing file; none with the parser's message in error when it cannot be read.
static json_t* _TimeSeriesMeta_Load(const std::string& path, json_error_t* error)
{
  std::string full = _TimeSeriesMeta_Full(path);
  if (full.empty())
  {
    // The parser does not run on this path, so the message is filled in by hand: callers print
    // error.text whenever they get no document.
    snprintf(error->text, sizeof error->text, "path too long");
    return nullptr;
  }
  return jansson_loadFile(full.c_str(), 0, error);
}

// The object an update starts from: the file's, or an empty one when the file is missing, damaged or
// not an object, so that the rewrite replaces a damaged file. None only without memory.
static json_t* _TimeSeriesMeta_LoadForUpdate(const std::string& path)
{
  if (_TimeSeriesMeta_Exists(path))
  {
    json_error_t error;
    json_t* document = _TimeSeriesMeta_Load(path, &error);
    if (document == nullptr)
      VLOG_ERR(s_Tag, "TimeSeriesMeta load(%s): %s", path.c_str(), error.text);
    else if (json_is_object(document))
      return document;
    // Reached with null after a failed load, which json_decref accepts, or with a document that is
    // not an object, such as an array.
    json_decref(document);
  }
  return json_object();
}

// The library indents with spaces; these files indent with a tab per space, four per level. No
// line of its output starts with a space that is not indentation: strings escape line breaks.
static std::string _TimeSeriesMeta_Tabs(const char* text)
{
  std::string out;
  // Each space becomes exactly one tab, so the result is as long as the input and the reserve
  // covers it.
  out.reserve(strlen(text) + 64);
  bool lineStart = true;
  for (const char* c = text; *c != '\0'; c++)
  {
    // Only the run of spaces at the start of a line is changed. A member line such as [    "name":
    // "a b"] gets four tabs, while the space after the colon and the one inside the value stay,
    // because the first quote has ended the run.
    if (lineStart && *c == ' ')
    {
      out += '\t';
      continue;
    }
    lineStart = *c == '\n';
    out += *c;
  }
  return out;
}

// Borrows the document: the caller releases it afterwards, whatever the result.
static int32_t _TimeSeriesMeta_WriteObject(const std::string& path, json_t* document)
{
  if (Folder_Create(s_Folder) < 0)
    return -2;
  // The whole text is made in memory before the file is touched, so a document that cannot be
  // encoded leaves the old file as it was.
  char* text = jansson_dumps(document, JSON_INDENT(4) | JSON_ENCODE_ANY);
  if (text == nullptr)
  {
    VLOG_ERR(s_Tag, "TimeSeriesMeta_WriteObject(%s): jansson_dump_file failed (%i)", path.c_str(), -1);
    return -4;
  }
  std::string body = _TimeSeriesMeta_Tabs(text);
  WAllocator_Free(text);
  // The temporary file is "<name>.tmp", synced before it is renamed over the old one.
  int32_t rc = File_WriteAllAtomic(path.c_str(), body.data(), (uint32_t)body.size());
  // The codes shift here: -4 from the writer is the failed rename and becomes -5, while its other
  // failures become this function's -4.
  if (rc == -4)
  {
    VLOG_ERR(s_Tag, "TimeSeriesMeta_WriteObject(%s): rename failed", path.c_str());
    return -5;
  }
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, "TimeSeriesMeta_WriteObject(%s): jansson_dump_file failed (%i)", path.c_str(), rc);
    return -4;
  }
  return 0;
}

// json_object_set_new takes over the new string, so there is nothing to release here. Deleting a
// key that is not there only returns an error, which is of no interest.
static void _TimeSeriesMeta_SetText(json_t* document, const char* key, const char* text)
{
  if (text != nullptr && text[0] != '\0')
    json_object_set_new(document, key, json_string(text));
  else
    json_object_del(document, key);
}

// Both members are handled on each call. To change only the name, pass the present description
// again: null for it would remove it from the file.
int32_t TimeSeriesMeta_Set(const char* uuidText, const char* name, const char* description)
{
  std::string path;
  if (_TimeSeriesMeta_PathOf(uuidText, &path) != 0)
    return -1;
  json_t* document = _TimeSeriesMeta_LoadForUpdate(path);
  if (document == nullptr)
    return -3;
  _TimeSeriesMeta_SetText(document, "name", name);
  _TimeSeriesMeta_SetText(document, "description", description);
  int32_t rc = _TimeSeriesMeta_WriteObject(path, document);
  json_decref(document);
  return rc;
}

static char* _TimeSeriesMeta_Copy(json_t* document, const char* key)
{
  // One null test covers a missing key, a member that is not a string and a document that is not
  // an object, as jansson answers null for each. The text found belongs to the document and goes
  // with it, hence the copy.
  const char* text = json_string_value(json_object_get(document, key));
  return text != nullptr ? strdup_(text) : nullptr;
}

int32_t TimeSeriesMeta_Get(const char* uuidText, char** name, char** description)
{
  if (name != nullptr)
    *name = nullptr;
  if (description != nullptr)
    *description = nullptr;
  std::string path;
  if (_TimeSeriesMeta_PathOf(uuidText, &path) != 0)
    return -1;
  if (!_TimeSeriesMeta_Exists(path))
    return 1;
  json_error_t error;
  json_t* document = _TimeSeriesMeta_Load(path, &error);
  if (document == nullptr)
  {
    VLOG_ERR(s_Tag, "TimeSeriesMeta_Get(%s): load failed: %s", uuidText, error.text);
    return -2;
  }
  // Only a file that cannot be parsed is an error. One whose top level is, say, an array still
  // gives 0, with both outputs null.
  if (name != nullptr)
    *name = _TimeSeriesMeta_Copy(document, "name");
  if (description != nullptr)
    *description = _TimeSeriesMeta_Copy(document, "description");
  json_decref(document);
  return 0;
}

int32_t TimeSeriesMeta_Delete(const char* uuidText)
{
  std::string path;
  if (_TimeSeriesMeta_PathOf(uuidText, &path) != 0)
    return -1;
  if (!_TimeSeriesMeta_Exists(path))
    return 1;
  std::string full = _TimeSeriesMeta_Full(path);
  // An empty full path counts as a failed removal and never reaches remove.
  if (full.empty() || remove(full.c_str()) != 0)
  {
    VLOG_ERR(s_Tag, "TimeSeriesMeta_Delete(%s): remove failed", uuidText);
    return -2;
  }
  return 0;
}

int32_t TimeSeriesMeta_SetInsights(const char* uuidText, double x, double y)
{
  std::string path;
  if (_TimeSeriesMeta_PathOf(uuidText, &path) != 0)
    return -1;
  json_t* document = _TimeSeriesMeta_LoadForUpdate(path);
  json_t* insights = json_object();
  // The two objects are tested together, so one may exist without the other. Both are released,
  // and null is accepted.
  if (document == nullptr || insights == nullptr)
  {
    json_decref(document);
    json_decref(insights);
    return -3;
  }
  // JSON has no NaN or infinity: json_real gives null for them, the member is left out, and
  // TimeSeriesMeta_GetInsights then reports 0.0 for it.
  json_object_set_new(insights, "x", json_real(x));
  json_object_set_new(insights, "y", json_real(y));
  // The document takes over the object here, so releasing the document is enough from now on. An
  // earlier "insights" object is replaced whole, not merged.
  json_object_set_new(document, "insights", insights);
  int32_t rc = _TimeSeriesMeta_WriteObject(path, document);
  json_decref(document);
  return rc;
}

// The file's object when it exists and reads as one; else none.
static json_t* _TimeSeriesMeta_LoadObject(const std::string& path)
{
  // Unlike _TimeSeriesMeta_LoadForUpdate this puts no empty object in place of a damaged file, so
  // reading or clearing insights leaves such a file untouched.
  if (!_TimeSeriesMeta_Exists(path))
    return nullptr;
  json_error_t error;
  json_t* document = _TimeSeriesMeta_Load(path, &error);
  if (document == nullptr)
  {
    VLOG_ERR(s_Tag, "TimeSeriesMeta load(%s): %s", path.c_str(), error.text);
    return nullptr;
  }
  if (!json_is_object(document))
  {
    json_decref(document);
    return nullptr;
  }
  return document;
}

int32_t TimeSeriesMeta_GetInsights(const char* uuidText, double* x, double* y)
{
  if (x != nullptr)
    *x = 0.0;
  if (y != nullptr)
    *y = 0.0;
  std::string path;
  if (_TimeSeriesMeta_PathOf(uuidText, &path) != 0)
    return -1;
  json_t* document = _TimeSeriesMeta_LoadObject(path);
  // A null document needs no test of its own: the lookup then gives null, which is not an object,
  // and the release below accepts null.
  json_t* insights = json_object_get(document, "insights");
  if (!json_is_object(insights))
  {
    json_decref(document);
    return 1;
  }
  // Each coordinate is read on its own, as an integer or a real. With {"x": 2} the result is 0, x
  // is 2.0 and y keeps the 0.0 set above.
  json_t* member = json_object_get(insights, "x");
  if (x != nullptr && json_is_number(member))
    *x = json_number_value(member);
  member = json_object_get(insights, "y");
  if (y != nullptr && json_is_number(member))
    *y = json_number_value(member);
  json_decref(document);
  return 0;
}

int32_t TimeSeriesMeta_ClearInsights(const char* uuidText)
{
  std::string path;
  if (_TimeSeriesMeta_PathOf(uuidText, &path) != 0)
    return -1;
  json_t* document = _TimeSeriesMeta_LoadObject(path);
  if (document == nullptr || json_object_get(document, "insights") == nullptr)
  {
    json_decref(document);
    return 1;
  }
  json_object_del(document, "insights");
  // With "insights" as the only member the size is now 0 and the file is removed. With a name
  // beside it the size is 1 and the file is rewritten.
  int32_t rc = json_object_size(document) == 0 ? TimeSeriesMeta_Delete(uuidText) : _TimeSeriesMeta_WriteObject(path, document);
  json_decref(document);
  return rc;
}

int32_t TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateFn callback, void* user)
{
  if (callback == nullptr)
    return -1;
  FolderIterator iterator;
  if (Folder_Open(&iterator, s_Folder) != 0)
    return -2;
  const size_t extensionLength = sizeof s_Extension - 1;
  while (Folder_HasNext(&iterator))
  {
    FolderItem item;
    // Exactly 41 characters ending in ".json" leave 36 for the uuid text. This passes over series
    // files (36 + 3 = 39) and temporary files (41 + 4 = 45).
    if (Folder_ReadItem(&iterator, &item) == 0 && !item.isDirectory && strlen(item.name) == s_NameLength &&
        strcmp(item.name + s_NameLength - extensionLength, s_Extension) == 0)
    {
      std::string id(item.name, s_NameLength - extensionLength);
      std::string series = std::string(s_Folder) + "/" + id + ".ts";
      char* name = nullptr;
      char* description = nullptr;
      // The name's shape alone does not prove a uuid: TimeSeriesMeta_Get checks the text and
      // returns -1 for anything else, so the callback is not called for it.
      if (File_Exist(series.c_str()) && TimeSeriesMeta_Get(id.c_str(), &name, &description) == 0)
        callback(id.c_str(), name, description, user);
      // The texts live only for the length of the callback, which must copy what it wants to keep.
      WAllocator_Free(name);
      WAllocator_Free(description);
    }
    // Reached for skipped and unreadable items too, so that the loop moves on.
    Folder_Next(&iterator);
  }
  Folder_Close(&iterator);
  return 0;
}
