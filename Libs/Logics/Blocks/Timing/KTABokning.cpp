/*
 * Polls a booking service and turns its latest answer into the block's outputs. A _Work run first
 * derives the outputs from the stored start, end, title and heat, then lets _Poll decide whether a
 * new request is due. The answer comes back through Logics_KTABokning_PostStatus, which parses it
 * and has _Reply store it in the instance, so a later run shows it. The inFlight flag joins the
 * two halves: it is set once a post is accepted and cleared when the request ends, and no second
 * request goes out while it is set.
 */
#include "Libs/Logics/Blocks/Timing/KTABokning.h"

#include "Libs/Logics/Blocks/BlockKit.h"
#include "Libs/JSON/json_extend.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Blocks/Other/TextBlocks.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cstdio>
#include <cstring>

Logics_KTABokning_PostFn g_Logics_KTABokning_Post = SimpleHTTPClient_POST;

namespace
{

const char s_Tag[] = "KTABokning";
const char s_NoBooking[] = "Ingen bokning";
const char s_External[] = "Extern bokning";

// Kept in the order of the input enum: _GetInputPtr uses a name's position as the index into
// inputs, so a name out of place would connect to another input's slot.
const char* const s_InputNames[LOGICS_KTABOKNING_INPUTS] = {
  "SetpHigh", "SetpLow", "SetpClean", "Setpoint1", "Setpoint2", "Setpoint3", "Setpoint4", "Setpoint5", "SetpMax"};

// The set point inputs that the service's negative heat codes select; any other code means SetpHigh.
const struct
{
  int32_t heat;
  int32_t input;
} s_HeatCodes[] = {
  {-1, LOGICS_KTABOKNING_SETPLOW},    {-3, LOGICS_KTABOKNING_SETPCLEAN}, {-4, LOGICS_KTABOKNING_SETPOINT1},
  {-5, LOGICS_KTABOKNING_SETPOINT2},  {-6, LOGICS_KTABOKNING_SETPOINT3}, {-7, LOGICS_KTABOKNING_SETPOINT4},
  {-8, LOGICS_KTABOKNING_SETPOINT5},
};

// m + seconds, held at the top of the clock so a huge interval cannot wrap round to "due now".
uint32_t _Later(uint32_t m, uint32_t seconds)
{
  // The test subtracts because the sum itself could overflow: m 4294967290 plus 10 seconds gives
  // 4294967295, not 4.
  return seconds > UINT32_MAX - m ? UINT32_MAX : m + seconds;
}

// Type and name must both match. On a match, out gets the address of a field inside the instance,
// which is valid only until _Dispose frees it; on 0, out is left as it was.
uint8_t _GetOutputPtr(void* instance, const char* type, const char* name, void** out)
{
  Logics_KTABokning* self = (Logics_KTABokning*)instance;
  if (BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL) && BlockKit_Is(name, "HasBooking"))
    *out = &self->hasBooking;
  else if (BlockKit_Is(type, LOGICBLOCK_TYPE_BOOL) && BlockKit_Is(name, "Active"))
    *out = &self->active;
  else if (BlockKit_Is(type, LOGICBLOCK_TYPE_DEC) && BlockKit_Is(name, "TimeToStart"))
    *out = &self->timeToStart;
  else if (BlockKit_Is(type, LOGICBLOCK_TYPE_DEC) && BlockKit_Is(name, "TimeToEnd"))
    *out = &self->timeToEnd;
  else if (BlockKit_Is(type, LOGICBLOCK_TYPE_DEC) && BlockKit_Is(name, "NextSetpoint"))
    *out = &self->nextSetpoint;
  else if (BlockKit_Is(type, LOGICBLOCK_TYPE_STRING) && BlockKit_Is(name, "NextTitle"))
    *out = &self->nextTitle;
  else if (BlockKit_Is(type, LOGICBLOCK_TYPE_STRING) && BlockKit_Is(name, "InfoText"))
    *out = &self->infoText;
  else
    return 0;
  return 1;
}

// Hands out the address of the slot that holds the input's pointer, not the address of a value.
// The slot stays null while nothing is connected.
uint8_t _GetInputPtr(void* instance, const char* type, const char* name, void*** out)
{
  Logics_KTABokning* self = (Logics_KTABokning*)instance;
  if (!BlockKit_Is(type, LOGICBLOCK_TYPE_DEC))
    return 0;
  for (int32_t i = 0; i < LOGICS_KTABOKNING_INPUTS; i++)
  {
    if (BlockKit_Is(name, s_InputNames[i]))
    {
      *out = (void**)&self->inputs[i];
      return 1;
    }
  }
  return 0;
}

// The set point for a coming booking; called only while SetpHigh is connected.
double _Setpoint(const Logics_KTABokning* self)
{
  double high = *self->inputs[LOGICS_KTABOKNING_SETPHIGH];
  if (self->heat > 0)
  {
    // A heat above 0 is the set point itself, capped by SetpMax where that is connected: 25 with a
    // SetpMax of 22 gives 22, without one 25.
    double wanted = (double)(float)self->heat;
    const double* max = self->inputs[LOGICS_KTABOKNING_SETPMAX];
    return max != nullptr && *max < wanted ? *max : wanted;
  }
  for (const auto& code : s_HeatCodes)
  {
    // Heat -4 selects Setpoint1, or SetpHigh while Setpoint1 is unconnected. 0 and -2 are not in
    // the table and end at SetpHigh too.
    if (code.heat == self->heat)
    {
      const double* selected = self->inputs[code.input];
      return selected != nullptr ? *selected : high;
    }
  }
  return high;
}

// The info text: prefix and a duration, set only when it changed.
void _SetInfo(Logics_KTABokning* self, const char* prefix, uint32_t seconds)
{
  // Built in scratch first, so that a failing step leaves the earlier info text whole.
  wString_Clear(&self->scratch);
  if (wString_Put(&self->scratch, prefix) == 0 && time_PrintFromSeconds(&self->scratch, seconds) == 0)
    BlockKit_SetWhenDiffers(&self->infoText, BlockKit_Text(&self->scratch));
}

void _NoBooking(Logics_KTABokning* self)
{
  self->hasBooking = 0;
  self->active = 0;
  self->timeToStart = (double)LOGICS_KTABOKNING_NONE;
  self->timeToEnd = (double)LOGICS_KTABOKNING_NONE;
  BlockKit_SetWhenDiffers(&self->nextTitle, s_NoBooking);
}

// Sorts the booking into none, past, running or coming. With start 1000 and end 4600: at 900 it is
// coming, 100 s to the start and 3700 to the end; at 1000 still coming, with 0 left; from 1001 to
// 4600 running; from 4601 past. The comparisons are strict, which puts both border seconds on the
// earlier side.
void _Outputs(Logics_KTABokning* self, uint32_t now)
{
  // Has to come first: the "none" value is the largest uint32_t and would otherwise count as a
  // booking far in the future.
  if (self->start == LOGICS_KTABOKNING_NONE || self->end == LOGICS_KTABOKNING_NONE)
  {
    _NoBooking(self);
    return;
  }
  if (self->start < now && self->end < now)
  {
    _NoBooking(self);
    if (self->inputs[LOGICS_KTABOKNING_SETPHIGH] != nullptr)
      self->nextSetpoint = *self->inputs[LOGICS_KTABOKNING_SETPHIGH];
    BlockKit_SetWhenDiffers(&self->infoText, "");
    return;
  }
  // While the booking runs, nextSetpoint is not written and keeps what an earlier run gave it.
  if (self->start < now)
  {
    // Cannot wrap: an end before now has already returned above, since start is before now here as
    // well.
    uint32_t left = self->end - now;
    self->hasBooking = 1;
    self->active = 1;
    self->timeToStart = 0.0;
    self->timeToEnd = (double)left;
    BlockKit_SetWhenDiffers(&self->nextTitle, BlockKit_Text(&self->title));
    _SetInfo(self, "Avslutas om ", left);
    return;
  }
  uint32_t toStart = self->start - now;
  self->hasBooking = 1;
  self->active = 0;
  self->timeToStart = (double)toStart;
  self->timeToEnd = (double)(uint32_t)(self->end - now);
  BlockKit_SetWhenDiffers(&self->nextTitle, BlockKit_Text(&self->title));
  _SetInfo(self, "Bokad om: ", toStart);
  if (self->inputs[LOGICS_KTABOKNING_SETPHIGH] != nullptr)
    self->nextSetpoint = _Setpoint(self);
}

void _Poll(Logics_KTABokning* self)
{
  uint32_t m = SystemMonotonic();
  // Nothing is sent before this moment, so the branches below must each leave nextRequest at a
  // sensible time.
  if (m < self->nextRequest)
    return;
  if (self->inFlight)
  {
    self->nextRequest = _Later(m, LOGICS_KTABOKNING_RETRY_S);
    return;
  }
  // Set before anything can fail, so a missing uuid, a failed body or a URL that is too long waits
  // a full interval and does not warn on each run. At 1000 with an interval of 300 the next try is
  // at 1300.
  self->nextRequest = _Later(m, self->updateInterval);
  if (self->uuid[0] == '\0')
  {
    VLOG_WRN(s_Tag, "Warning! No Schedule-UUID set for Logics_KTABokning!");
    return;
  }
  char* body = nullptr;
  if (Logics_KTABokning_BuildBody(self->uuid, &body) != 0)
  {
    VLOG_WRN(s_Tag, "Warning! Out of memory. Could not allocate data for POST-string for Logics_KTABokning_Work!");
    return;
  }
  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  if (Logics_KTABokning_BuildURL(self->address, self->port, self->url, config.url, sizeof config.url) != 0)
  {
    // A settings fault that no retry mends: said again at every interval, like a missing uuid.
    VLOG_WRN(s_Tag, "Warning! Request URL for Logics_KTABokning does not fit in %u characters!",
             (unsigned)sizeof config.url - 1);
    WAllocator_Free(body);
    return;
  }
  // The instance is both what the callback receives and the key by which _Dispose cancels the
  // request.
  config.userData = self;
  config.callback = Logics_KTABokning_PostStatus;
  config.timeoutMS = LOGICS_KTABOKNING_TIMEOUT_MS;
  config.deadlineMS = LOGICS_KTABOKNING_DEADLINE_MS;
  config.maxBodyBytes = LOGICS_KTABOKNING_REPLY_MAX_BYTES;
  VLOG_DBG(s_Tag, "Logics_KTABokning_Post: \"%s\"", body);
  // The config is a local and the body is freed on the next line, so a function placed in
  // g_Logics_KTABokning_Post must not rely on either after it returns.
  int32_t rc = g_Logics_KTABokning_Post(&config, body, (uint32_t)strlen(body));
  WAllocator_Free(body);
  // A post that is refused at once is tried again after the short retry time. A request that fails
  // later, in the callback, waits for the normal interval instead.
  if (rc != 0)
  {
    self->inFlight = 0;
    self->nextRequest = _Later(m, LOGICS_KTABOKNING_RETRY_S);
    return;
  }
  self->inFlight = 1;
}

void _Work(void* instance, double now, int32_t tick)
{
  (void)now;
  (void)tick;
  Logics_KTABokning* self = (Logics_KTABokning*)instance;
  // The outputs run on the wall clock because start and end are epoch seconds; _Poll reads the
  // monotonic clock itself. The two times must not be mixed.
  _Outputs(self, SystemTime());
  _Poll(self);
}

// Also the clean-up of a failed Initialize, where some strings may still be the zero bytes of the
// calloc.
void _Dispose(void* instance)
{
  Logics_KTABokning* self = (Logics_KTABokning*)instance;
  // A request still out would call back into the freed instance when it ends.
  SimpleHTTPClient_CancelByUserData(self);
  wString_Dispose(&self->nextTitle);
  wString_Dispose(&self->infoText);
  wString_Dispose(&self->title);
  wString_Dispose(&self->scratch);
  WAllocator_Free(self);
}

// The reply's heat. An integer beyond 32 bits is held at the nearest bound rather than cut to its
// low bits, which could turn a huge set point into one of the negative input codes.
int32_t _Heat(json_value* reply)
{
  json_value* node = nullptr;
  // A missing heat becomes 0, which _Setpoint turns into SetpHigh.
  if (json_extend_getNodeByName(reply, "heat", &node) != 0 || node == nullptr)
    return 0;
  if (node->type == json_integer)
  {
    json_int_t value = node->u.integer;
    // Cut to its low 32 bits, 4294967295 would become -1 and select SetpLow; here it becomes
    // 2147483647.
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : (int32_t)value;
  }
  int32_t heat = 0;
  return json_extend_getIntValueByName(reply, "heat", &heat) == 0 ? heat : 0;
}

// Stores what the service told. Here 0 means that a booking follows and 1 that there is none; any
// other code is logged and leaves the stored booking as it was, as does a reply without "success".
void _Reply(Logics_KTABokning* self, json_value* reply)
{
  int32_t success = 0;
  if (json_extend_getIntValueByName(reply, "success", &success) != 0)
    return;
  if (success == 0)
  {
    const char* title = nullptr;
    if (json_extend_getStringValueByName(reply, "title", &title) == 0 && title != nullptr)
      BlockKit_SetWhenDiffers(&self->title, title);
    uint32_t start = 0, end = 0;
    // Both times must be readable before either is stored, so start and end come from the same
    // reply.
    if (json_extend_getUIntValueByName(reply, "start", &start) != 0 ||
        json_extend_getUIntValueByName(reply, "end", &end) != 0)
      VLOG_DBG(s_Tag, "Logics_KTABokning: Server responded with no \"start\"-node or no \"end\"-node!");
    else
    {
      self->start = start;
      self->end = end;
      if (BlockKit_Text(&self->title)[0] == '\0')
        wString_Set(&self->title, s_External);
    }
    self->heat = _Heat(reply);
  }
  else if (success == 1)
  {
    // These values send _Outputs to its "no booking" branch on the next run.
    self->start = LOGICS_KTABOKNING_NONE;
    self->end = LOGICS_KTABOKNING_NONE;
    BlockKit_SetWhenDiffers(&self->title, s_NoBooking);
  }
  else
    VLOG_ERR(s_Tag, "Logics_KTABokning: Failed to fetch data. Server responded with error: %i", (int)success);
}

} // namespace

int32_t Logics_KTABokning_BuildURL(const char* address, uint32_t port, const char* path, char* out, size_t size)
{
  const char* slash = path[0] == '/' ? "" : "/";
  int written = snprintf(out, size, "http://%s:%u%s%s", address, (unsigned)port, slash, path);
  if (written < 0 || (size_t)written >= size)
  {
    if (size > 0)
      out[0] = '\0';
    return -1;
  }
  return 0;
}

void Logics_KTABokning_PostStatus(void* instance, int32_t status, SimpleHTTPClient* request)
{
  Logics_KTABokning* self = (Logics_KTABokning*)instance;
  if (self == nullptr)
    return;
  if (status == SIMPLEHTTPCLIENT_EVENT_ERROR)
  {
    // The flag must be cleared on failure too, or _Poll would put off its request forever.
    self->inFlight = 0;
    VLOG_DBG(s_Tag, "Logics_KTABokning_PostStatus: HTTP error: %s",
             request != nullptr ? SimpleHTTPClient_GetErrorString(request) : "");
    return;
  }
  if (status != SIMPLEHTTPCLIENT_EVENT_DONE)
    return;
  // Cleared before the reply is looked at, so an empty or malformed one cannot block later polls.
  self->inFlight = 0;
  if (request == nullptr)
    return;
  const char* body = (const char*)Buffer_GetReadPtr(&request->response);
  // Without a body the parser gets an empty text of length 0, never a null pointer.
  size_t length = body != nullptr ? request->response.unread : 0;
  if (body == nullptr)
    body = "";
  VLOG_DBG(s_Tag, "%.*s", (int)length, body);
  json_settings settings;
  memset(&settings, 0, sizeof settings);
  // Bounds the memory of the parsed tree, which the limit on reply bytes alone does not do.
  settings.max_memory = LOGICS_KTABOKNING_PARSE_MAX_BYTES;
  char error[json_error_max];
  error[0] = '\0';
  json_value* reply = json_parse_ex(&settings, body, length, error);
  if (reply == nullptr)
  {
    VLOG_ERR(s_Tag, "JSON error: %s", error);
    return;
  }
  _Reply(self, reply);
  json_value_free(reply);
}

int32_t Logics_KTABokning_Initialize(LogicBlock* block, void** instance)
{
  Logics_KTABokning* self = (Logics_KTABokning*)WAllocator_Calloc(sizeof(Logics_KTABokning));
  if (self == nullptr)
    return -1;
  self->block = block;
  if (wString_Initialize(&self->nextTitle, 16) != 0 || wString_Initialize(&self->infoText, 32) != 0 ||
      wString_Initialize(&self->title, 16) != 0 || wString_Initialize(&self->scratch, 32) != 0)
  {
    _Dispose(self);
    return -1;
  }
  // Defaults go in before the constants are read: _Poll reads the first character of uuid, which
  // needs a valid text even when the constant is absent.
  self->address = "";
  self->url = "";
  self->uuid = "";
  LogicBlock_GetConstant_STRING(block, "Address", &self->address);
  LogicBlock_GetConstant_STRING(block, "URL", &self->url);
  LogicBlock_GetConstant_STRING(block, "UUID", &self->uuid);
  double number = 80.0;
  LogicBlock_GetConstant_WLDEC(block, "Port", &number);
  self->port = BlockKit_ToU32(number);
  // The variable is reused, so it must be given the new default first; otherwise a missing
  // UpdateInterval would inherit the port number.
  number = 300.0;
  LogicBlock_GetConstant_WLDEC(block, "UpdateInterval", &number);
  self->updateInterval = BlockKit_ToU32(number);
  // The calloc's zeros would read as a booking long past instead of none.
  self->start = LOGICS_KTABOKNING_NONE;
  self->end = LOGICS_KTABOKNING_NONE;
  self->nextRequest = _Later(SystemMonotonic(), LOGICS_KTABOKNING_FIRST_DELAY_S);
  // The block gets its hooks only after the last step that can fail, so a failed start leaves no
  // pointers to this code in it.
  block->GetOutputPtr = _GetOutputPtr;
  block->GetInputPtr = _GetInputPtr;
  block->Work = _Work;
  block->Dispose = _Dispose;
  block->period = 1;
  *instance = self;
  return 0;
}

int32_t Logics_KTABokning_Register(void)
{
  const LogicBlockType types[] = {{LOGICS_TYPE_KTABOKNING, "KTABokning", Logics_KTABokning_Initialize}};
  return BlockKit_Register(types);
}
