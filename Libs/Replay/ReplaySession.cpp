// Streaming sessions of the replay service. The viewer's requests arrive through the session's raw
// callback (through the encrypted spawn its key exchange made, when it made one); the service's
// task calls the work step, which sends the frames.
#include "Libs/Replay/ReplaySession.h"

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "VoroCore/VoroCore.h"

#include <cstring>
#include <string>

// Streams one time series to one viewer, coarse samples first and finer ones after. A "load"
// request acquires a series and returns its header, "SetFrame" turns a time range into a numbered
// row of positions, and ReplaySession_Work then sends a batch of samples per frame interval until
// the row is used up, closing with "EndFrame". The receiving side and the work step meet in
// session->frame, which ReplaySession_SetFrame replaces as a whole. "Heartbeat" requests push the
// deadline on; once it passes, the work step reports 1 and the service disposes of the session.
const char g_ReplaySession_Tag[] = "ReplaySession";
const char g_ReplaySession_SessionType[] = "fdfdfc49-ef74-4e4e-b1a9-aeee8b06c9d4";
static const char* const s_Tag = g_ReplaySession_Tag;
static const char s_SeriesFolder[] = "TS";

/* ------------------------------------------------------------ the order of positions */

static uint64_t _ReplaySession_LastPosition(const ReplaySession_Frame* frame)
{
  // Widened to 64 bits so that comparisons with counter x step are not cut to 32. It needs
  // totalPoints of at least 1, as 0 would wrap; ReplaySession_SetFrame accepts no fewer than 2.
  return (uint64_t)frame->totalPoints - 1;
}

// Stage 2 walks odd multiples k x S below T - 1; past the end of a level the step halves. The first
// step is half the power of two at or above T - 1, so every position 1 .. T - 2 is the odd multiple
// of exactly one step and comes exactly once; when T - 1 is a power of two this is the order
// 0, T - 1, the middle, the quarters, ... that viewers know.
static void _ReplaySession_Settle(ReplaySession_Frame* frame)
{
  uint64_t last = _ReplaySession_LastPosition(frame);
  // Several halvings can follow one another. With 6 points (last = 5), after position 4 the
  // counter is 3 and 3 x 4 = 12 is past the end, so step 2 gives position 2; then 3 x 2 = 6 is
  // past the end too and step 1 gives 1 and 3.
  while (frame->step != 0 && (uint64_t)frame->counter * frame->step >= last)
  {
    frame->step /= 2;
    frame->counter = 1;
  }
  // Halving a step of 1 gives 0, which marks that the finest level has been walked.
  if (frame->step == 0)
    frame->exhausted = 1;
}

// Reads the next position without moving on, so a caller can look, find that the sample does not
// fit and leave it for later. The position place may be null when only the answer "is there one"
// is wanted.
int32_t ReplaySession_PeekPosition(const ReplaySession_Frame* frame, uint32_t* position)
{
  if (frame == nullptr || frame->exhausted || frame->totalPoints < 2)
    return 0;
  uint64_t at = 0;
  // Stage 0 keeps the 0 set above, stage 1 gives the last position and stage 2 the odd multiples.
  if (frame->stage == 1)
    at = _ReplaySession_LastPosition(frame);
  else if (frame->stage >= 2)
    at = (uint64_t)frame->counter * frame->step;
  if (position != nullptr)
    *position = (uint32_t)at;
  return 1;
}

// Moves past the position that ReplaySession_PeekPosition shows. With 9 points the order is 0, 8,
// 4, 2, 6, 1, 3, 5, 7: stage 0, stage 1, then steps 4, 2 and 1.
void ReplaySession_TakePosition(ReplaySession_Frame* frame)
{
  if (frame == nullptr || frame->exhausted)
    return;
  if (frame->stage == 0)
  {
    frame->stage = 1;
    return;
  }
  if (frame->stage == 1)
  {
    uint64_t last = _ReplaySession_LastPosition(frame);
    uint64_t span = 1;
    // Needs 64 bits: for the largest point counts span reaches 2^32, and only its half, 2^31, fits
    // the 32-bit step. With 2 points last is 1, span stays 1 and the step is 0, so the frame is
    // exhausted right after its two ends.
    while (span < last)
      span <<= 1;
    frame->stage = 2;
    frame->step = (uint32_t)(span / 2);
    frame->counter = 1;
  }
  else
    frame->counter += 2;
  _ReplaySession_Settle(frame);
}

/* ------------------------------------------------------------ lifetime */

void ReplaySession_UnitText(const TimeSeries* series, char out[ReplaySession_UnitMax + 1])
{
  // The unit field may fill its whole width without a NUL, hence the bounded length; out needs
  // room for one byte more than ReplaySession_UnitMax.
  size_t length = strnlen(series->unit, ReplaySession_UnitMax);
  memcpy(out, series->unit, length);
  out[length] = '\0';
}

const char* ReplaySession_GetID(const ReplaySession* session)
{
  return session != nullptr ? session->id.text : nullptr;
}

// Makes the record and spawns its session under the core session, with the new uuid as the
// channel. *out is written only on success; a failure after the allocation frees the record again.
// The zeroed heartbeatDeadline tells ReplaySession_Work to start the deadline on its first pass.
int32_t ReplaySession_Initialize(const ComValue* remote, ReplaySession** out)
{
  if (out == nullptr)
    return -1;
  ReplaySession* session = (ReplaySession*)WAllocator_Calloc(sizeof(ReplaySession));
  if (session == nullptr)
    return -2;
  uuid_Generate(&session->id);
  ComValue_Clear(&session->remote);
  // Copied into the record because frames are addressed with it long after the request that
  // brought it is gone.
  if (remote != nullptr)
    session->remote = *remote;
  LinkedList_Initialize(&session->loaded);
  ComValue_Clear(&session->frame.keyFunction);

  ComValue channel;
  ComValue_Clear(&channel);
  channel.type = ComValue_Type_UUID;
  channel.size = 16;
  // The channel carries the 16 raw bytes of the id, while the viewer is told the same id as text
  // in the reply to "NewSession".
  uuid_Export(channel.value.bytes, &session->id);
  wComSession* parent = g_VoroCore.coreSession != nullptr ? g_VoroCore.coreSession->session : nullptr;
  int32_t rc = parent != nullptr ? wComSession_Spawn(parent, g_ReplaySession_SessionType, nullptr, &channel,
                                                     remote != nullptr ? &session->remote : nullptr, &session->session)
                                 : -2;
  // A zero code with no session counts as a failure too, so a successful return guarantees
  // session->session, which Replay_NewSession relies on when it hooks the event.
  if (rc != 0 || session->session == nullptr)
  {
    VLOG_ERR(s_Tag, "wComSession_Spawn failed: %i", rc);
    LinkedList_Dispose(&session->loaded);
    WAllocator_Free(session);
    return -3;
  }
  // The owner is what ReplaySession_BinaryReceived gets back as its record; until both fields are
  // set, no request reaches it.
  session->session->owner = session;
  session->session->messageCallback = ReplaySession_BinaryReceived;
  // The remote's text lives in the shared scratch buffer: copied before the id is logged with it.
  std::string remoteText = ComValue_ToString(&session->remote);
  VLOG_DBG(s_Tag, "ReplaySession_Initialize: Spawned session with ID %s for remote %s", session->id.text,
           remoteText.c_str());
  *out = session;
  return 0;
}

// Releases by the entry's own id text, so the text has to be freed after the release.
static void _ReplaySession_Release(ReplaySession_Loaded* entry)
{
  int32_t rc = TimeSeriesRegistry_Release(entry->id, 0);
  if (rc != 0)
    VLOG_ERR(s_Tag, "ReplaySession: TimeSeriesRegistry_Release failed: %i", rc);
  WAllocator_Free(entry->id);
  WAllocator_Free(entry);
}

void ReplaySession_Dispose(ReplaySession** place)
{
  if (place == nullptr || *place == nullptr)
    return;
  ReplaySession* session = *place;
  // The frame borrows its series from the loaded list, so it lets go before the entries below are
  // released.
  session->frame.series = nullptr;
  session->frame.streaming = 0;
  while (session->loaded.count > 0)
    _ReplaySession_Release((ReplaySession_Loaded*)LinkedList_RemoveFirst(&session->loaded));
  LinkedList_Dispose(&session->loaded);
  wComSession* spawned = session->session;
  // Already null when the network disposed of the session first; then there is nothing left to
  // unspawn.
  session->session = nullptr;
  if (spawned != nullptr)
  {
    // Detached before the unspawn, so that no message arriving on the way down reaches a record
    // about to be freed.
    spawned->owner = nullptr;
    spawned->messageCallback = nullptr;
    wComSession* core = g_VoroCore.coreSession != nullptr ? g_VoroCore.coreSession->session : nullptr;
    // A child of the core session goes through VoroCore_UnSpawnSession, any other straight through
    // its parent.
    if (spawned->parent != nullptr && spawned->parent == core)
      VoroCore_UnSpawnSession(spawned);
    else
      wComSession_Unspawn(spawned->parent, spawned);
  }
  WAllocator_Free(session);
  *place = nullptr;
}

/* ------------------------------------------------------------ loading */

static ReplaySession_Loaded* _ReplaySession_FindLoaded(ReplaySession* session, const char* uuidText)
{
  // Exact comparison of the text. Load and SetFrame requests both write it with uuid_ToString, so
  // the two spellings agree.
  for (LinkedListNode* node = session->loaded.first; node != nullptr; node = node->next)
  {
    ReplaySession_Loaded* entry = (ReplaySession_Loaded*)node->value;
    if (strcmp(entry->id, uuidText) == 0)
      return entry;
  }
  return nullptr;
}

// Acquires the series and records the hold in session->loaded, to be given back by
// ReplaySession_Dispose. Loading the same uuid twice adds a second entry with its own hold, and
// each entry is released once, so the count stays balanced.
TimeSeries* ReplaySession_Load(ReplaySession* session, const char* uuidText)
{
  if (session == nullptr || uuidText == nullptr)
    return nullptr;
  // Opening a series that has no file would leave an empty one behind for every uuid a viewer
  // tries; one the registry holds (a writer that has just made it) is there all the same.
  std::string path = std::string(s_SeriesFolder) + "/" + uuidText + ".ts";
  if (TimeSeriesRegistry_Find(uuidText, nullptr) != 0 && File_Exist(path.c_str()) != 1)
  {
    VLOG_DBG(s_Tag, "ReplaySession: TimeSeries %s does not exist", uuidText);
    return nullptr;
  }
  TimeSeries* series = nullptr;
  int32_t rc = TimeSeriesRegistry_Acquire(uuidText, 0, &series);
  if (rc < 0)
  {
    VLOG_ERR(s_Tag, "ReplaySession: TimeSeriesRegistry_Acquire failed: %i", rc);
    return nullptr;
  }
  // A code of 1 is not an error but still counts as a hold, so it is released here; after the
  // negative codes above there is nothing to release.
  if (rc == 1 || series == nullptr)
  {
    VLOG_DBG(s_Tag, "ReplaySession: TimeSeries %s does not exist", uuidText);
    TimeSeriesRegistry_Release(uuidText, 0);
    return nullptr;
  }
  ReplaySession_Loaded* entry = (ReplaySession_Loaded*)WAllocator_Calloc(sizeof(ReplaySession_Loaded));
  size_t length = strlen(uuidText);
  char* id = (char*)WAllocator_Alloc(length + 1);
  // AddLast stands last in the condition: if an allocation failed the list is never touched, and
  // if AddLast failed the entry is in no list, so both blocks can be freed here.
  if (entry == nullptr || id == nullptr || LinkedList_AddLast(&session->loaded, entry) != 0)
  {
    VLOG_ERR(s_Tag, "ReplaySession: no memory to hold TimeSeries %s", uuidText);
    WAllocator_Free(entry);
    WAllocator_Free(id);
    TimeSeriesRegistry_Release(uuidText, 0);
    return nullptr;
  }
  // The length includes the NUL. The text is copied because the caller's lies on its stack.
  memcpy(id, uuidText, length + 1);
  entry->id = id;
  entry->series = series;
  return series;
}

/* ------------------------------------------------------------ frames */

int8_t ReplaySession_SetFrame(ReplaySession* session, const char* uuidText, uint64_t start, uint64_t end)
{
  if (session == nullptr || uuidText == nullptr)
    return ReplaySession_Frame_Unknown;
  VLOG_DBG(s_Tag, "ReplaySession_SetFrame: ID %s start %llu end %llu", uuidText, (unsigned long long)start,
           (unsigned long long)end);
  int8_t status = ReplaySession_Frame_Accepted;
  // Only a series this session has loaded can be framed; one that merely exists in the registry is
  // Unknown here.
  ReplaySession_Loaded* entry = _ReplaySession_FindLoaded(session, uuidText);
  TimeSeries* series = entry != nullptr ? entry->series : nullptr;
  uint64_t interval = series != nullptr ? series->interval : 0;
  uint64_t first = 0, past = 0, total = 0;
  // The order of the tests matters: the interval is known to be non-zero before anything is
  // divided by it.
  if (series == nullptr)
    status = ReplaySession_Frame_Unknown;
  else if (end < start)
    status = ReplaySession_Frame_BadRequest;
  else if (interval == 0)
    status = ReplaySession_Frame_NoInterval;
  else
  {
    // Rounds start down and takes in the whole slot that holds end. With interval 1000, start 1500
    // and end 3999, first is 1000, slots 4, past 4000 and total 3: the samples at 1000, 2000 and
    // 3000.
    first = start / interval * interval;
    uint64_t slots = end / interval + 1;
    // An end so late that the frame's end is past what 64 bits hold has no frame end.
    if (slots > UINT64_MAX / interval)
      status = ReplaySession_Frame_Empty;
    else
    {
      past = slots * interval;
      // True whenever nothing wrapped, since first <= end < past. With interval 1 and end at the
      // largest 64-bit value slots wraps to 0, past becomes 0 and the frame is Empty.
      if (!(first < past))
        status = ReplaySession_Frame_Empty;
      else
      {
        total = (uint32_t)((past - first) / interval);
        if (total < 2)
          status = ReplaySession_Frame_TooFewPoints;
      }
    }
  }
  if (status != ReplaySession_Frame_Accepted)
  {
    VLOG_DBG(s_Tag, "ReplaySession_SetFrame: %i", (int)status);
    return status;
  }
  ReplaySession_Frame* frame = &session->frame;
  frame->series = series;
  frame->start = first;
  frame->end = past;
  // Zero makes the first batch due on the very next pass.
  frame->nextFrameTime = 0;
  frame->totalPoints = (uint32_t)total;
  // Not used for the first two positions; ReplaySession_TakePosition computes the real step when
  // it enters stage 2.
  frame->step = frame->totalPoints - 1;
  frame->counter = 0;
  frame->stage = 0;
  // Also restarts a frame that had already run to its end, as the position fields and exhausted
  // are reset with it.
  frame->streaming = 1;
  frame->exhausted = 0;
  VLOG_DBG(s_Tag, "ReplaySession_SetFrame: %llu - %llu totalPoints: %u", (unsigned long long)first,
           (unsigned long long)past, (unsigned)frame->totalPoints);
  return status;
}

// The session a frame leaves through: the encrypted spawn it was asked for under, or the session
// itself for a frame asked for RSA-decrypted. Null when that key is gone.
static wComSession* _ReplaySession_Sender(ReplaySession* session)
{
  wComSession* own = session->session;
  if (own == nullptr)
    return nullptr;
  const ComValue* function = &session->frame.keyFunction;
  // NONE marks a frame asked for without AES; _ReplaySession_ReceiveSetFrame clears or sets the
  // function with each accepted frame.
  if (function->type == ComValue_Type_NONE)
    return own;
  for (LinkedListNode* node = own->encryptedSpawns.first; node != nullptr; node = node->next)
  {
    wComSession* spawn = (wComSession*)node->value;
    // A spawn waiting for its disposal or without encryption is passed over even if its function
    // matches.
    if (!spawn->disposePending && wComSession_IsEncrypted(spawn) && ComValue_Compare(&spawn->function, function) == 0)
      return spawn;
  }
  return nullptr;
}

// The failure text is a format with one %i for the code. A message that was not sent still belongs
// to the caller's side and is destroyed here; after a success it must not be touched again.
static int32_t _ReplaySession_Send(wComSession* through, ComMessage* message, const char* failure)
{
  int32_t rc = wComSession_SendMessage(through, message, ReplaySession_SendTimeoutMS, 1, nullptr, nullptr);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, failure, rc);
    wComSession_DestroyMessage(through, message);
  }
  return rc;
}

// Sent without acknowledgement and not repeated: ReplaySession_Work has already cleared streaming
// when it calls this, so a failure here means no "EndFrame" for that frame.
static void _ReplaySession_SendEnd(ReplaySession* session, wComSession* through)
{
  ComMessage* message = nullptr;
  if (wComSession_CreateMessage(through, &session->remote, ComMessage_Type_UnAck, "EndFrame", -1, &message) != 0)
  {
    VLOG_DBG(s_Tag, "ReplaySession_SendEndFrame: %i", -1);
    return;
  }
  if (Buffer_AddUInt8(&message->body, ReplaySession_Version) != 0)
  {
    wComSession_DestroyMessage(through, message);
    return;
  }
  _ReplaySession_Send(through, message, "ReplaySession_SendEndFrame: %i");
}

// The most a frame's payload may take: the transport's limit for this message as the device will
// send it (with its own address in the header), less what the device and the AES layer add.
static int32_t _ReplaySession_FrameLimit(wComSession* through, ComMessage* message)
{
  wComDevice* device = through->device;
  // With a limit of 0 no position fits, and the batch is dropped without using any up.
  if (device == nullptr)
    return 0;
  // The size depends on the header, so the source address is filled in before the transport is
  // asked.
  message->src = device->deviceID;
  int32_t limit = wComTransport_GetMaxSize(device->transport, message) - ReplaySession_DeviceReserve;
  if (wComSession_IsEncrypted(through))
    limit -= ReplaySession_AESOverhead;
  return limit;
}

// Fills one message with as many positions as fit and sends it. The body is the version byte, a
// count byte, then pairs of an 8-byte time and its value.
static void _ReplaySession_SendNextFrame(ReplaySession* session, wComSession* through, uint64_t now)
{
  ReplaySession_Frame* frame = &session->frame;
  // Set before anything can fail, so that a failed attempt also waits a full interval instead of
  // being retried on each pass.
  frame->nextFrameTime = now + ReplaySession_FrameIntervalMS;
  ComMessage* message = nullptr;
  if (wComSession_CreateMessage(through, &session->remote, ComMessage_Type_UnAck, "Frame", -1, &message) != 0)
  {
    VLOG_DBG(s_Tag, "ReplaySession_SendNextFrame: %i", -1);
    return;
  }
  Buffer* body = &message->body;
  // The second byte holds the place of the count, which is known only after the loop.
  if (Buffer_AddUInt8(body, ReplaySession_Version) != 0 || Buffer_AddUInt8(body, 0) != 0)
  {
    wComSession_DestroyMessage(through, message);
    return;
  }
  // A frame that does not leave hands its positions back, so the next one carries them: no sample
  // of the frame is left out.
  const ReplaySession_Frame before = *frame;
  int32_t limit = _ReplaySession_FrameLimit(through, message);
  TimeSeries* series = frame->series;
  uint32_t taken = 0;
  uint32_t position = 0;
  // The cheap margin test comes before the position is looked up; a batch ends at the position
  // limit, at the size limit or when the walk is exhausted.
  while (taken < ReplaySession_MaxPositions && (int32_t)body->length + ReplaySession_PositionMargin <= limit &&
         ReplaySession_PeekPosition(frame, &position) == 1)
  {
    // With start 1000 and interval 1000, position 2 is the time 3000.
    uint64_t time = frame->start + (uint64_t)position * series->interval;
    ComValue value;
    ComValue_Clear(&value);
    value.type = series->type;
    // A slot without a value adds no bytes but still uses up its position.
    bool stored = TimeSeries_GetValue(series, &time, &value, 0) == 0;
    if (stored)
    {
      // A long text takes more than the margin: it waits for the next frame unless it is the first.
      uint32_t pair = 8 + ComValue_GetWireSize(&value);
      // Leaves before ReplaySession_TakePosition, so the same position opens the next frame.
      if (taken > 0 && (int32_t)(body->length + pair) > limit)
        break;
      uint32_t mark = body->length;
      if (Buffer_AddUInt64(body, time) != 0 || Buffer_AddComValue(body, &value) != 0)
      {
        // Takes back a half-written pair, so that the body stays a row of whole pairs. The
        // position is still taken below; otherwise the walk would stop at it for good.
        Buffer_ReverseWrite(body, body->length - mark);
        VLOG_ERR(s_Tag, "ReplaySession_SendNextFrame: value at %llu cannot be written", (unsigned long long)time);
      }
    }
    ReplaySession_TakePosition(frame);
    taken++;
  }
  // Without positions there is nothing to tell the viewer, and the walk has not moved.
  if (taken == 0)
  {
    wComSession_DestroyMessage(through, message);
    return;
  }
  // Counts positions walked, not pairs written: 10 positions of which 3 had no value give the
  // count 10 and 7 pairs.
  Buffer_WriteUInt8(body, 1, (uint8_t)taken);
  if (wComSession_SendMessage(through, message, ReplaySession_SendTimeoutMS, 1, nullptr, nullptr) != 0)
  {
    VLOG_DBG(s_Tag, "ReplaySession_SendNextFrame: %i", -2);
    wComSession_DestroyMessage(through, message);
    ComValue keyFunction = frame->keyFunction;
    *frame = before;
    // The restored copy keeps the walk as it was, while the key and the time of the next attempt
    // are put back on top of it.
    frame->keyFunction = keyFunction;
    frame->nextFrameTime = now + ReplaySession_FrameIntervalMS;
  }
}

// Returns 1 only when the heartbeat deadline has passed, which tells the caller to remove and
// dispose of the session; every other outcome is 0, failed sends included.
int32_t ReplaySession_Work(ReplaySession* session, uint64_t now)
{
  if (session == nullptr)
    return 0;
  // Zero means "not started". That is why the disposed hook sets 1 and not 0 to end a session: 0
  // would grant it a new full period.
  if (session->heartbeatDeadline == 0)
    session->heartbeatDeadline = now + ReplaySession_HeartbeatMS;
  else if (now >= session->heartbeatDeadline)
    return 1;
  ReplaySession_Frame* frame = &session->frame;
  if (!frame->streaming || now < frame->nextFrameTime || frame->series == nullptr)
    return 0;
  wComSession* through = _ReplaySession_Sender(session);
  if (through == nullptr)
  {
    // The viewer's key is gone (released, or its spawn was not kept alive): no frame asked for
    // under it may leave in clear instead.
    frame->streaming = 0;
    VLOG_DBG(s_Tag, "ReplaySession: the frame's encrypted session is gone, streaming stopped");
    return 0;
  }
  // Tested only after the interval has run out, so "EndFrame" follows the last batch at the same
  // distance as another batch would.
  if (frame->exhausted)
  {
    // Cleared before the send, so the end is announced at most once per accepted frame.
    frame->streaming = 0;
    _ReplaySession_SendEnd(session, through);
    return 0;
  }
  _ReplaySession_SendNextFrame(session, through, now);
  return 0;
}

/* ------------------------------------------------------------ receiving */

static bool _ReplaySession_IsMethod(const ComMessage* message, const char* name)
{
  // Reads the method as text, so the caller must first have checked that its type is STRING.
  return strcmp(message->method.value.text, name) == 0;
}

// The reply to a request: the payload bytes after the version byte.
static void _ReplaySession_Reply(ReplaySession* session, const ComMessage* request, const uint8_t* bytes,
                                 uint32_t count, const char* failure)
{
  // Goes out through the session's response path for this request, not through the spawn chosen by
  // _ReplaySession_Sender, which serves the frames.
  ComMessage* response = nullptr;
  int32_t rc = wComSession_CreateResponseMessage(session->session, -1, request, &response);
  if (rc != 0)
  {
    VLOG_ERR(s_Tag, failure, rc);
    return;
  }
  // A count of 0 is allowed with null bytes, as the heartbeat reply uses it: the body is then the
  // version byte alone.
  if (Buffer_AddUInt8(&response->body, ReplaySession_Version) != 0 ||
      (count > 0 && Buffer_AddBuffer(&response->body, bytes, count) != 0))
  {
    VLOG_ERR(s_Tag, failure, -1);
    wComSession_DestroyMessage(session->session, response);
    return;
  }
  _ReplaySession_Send(session->session, response, failure);
}

static void _ReplaySession_LoadReply(ReplaySession* session, const ComMessage* request, TimeSeries* series)
{
  static const char failure[] = "ReplaySession load response send failed: %i";
  if (series == nullptr)
  {
    // The refusal is the single status byte -1, 0xFF on the wire; a success starts with 0 and
    // continues with the header.
    const uint8_t refused[] = {(uint8_t)(int8_t)-1};
    _ReplaySession_Reply(session, request, refused, sizeof refused, failure);
    return;
  }
  uint64_t end = TimeSeries_GetEndTime(series);
  VLOG_DBG(s_Tag, "StartTime: %llu", (unsigned long long)series->start);
  VLOG_DBG(s_Tag, "EndTime: %llu", (unsigned long long)end);
  // The fixed fields take 1 + 3 x 8 + 1 = 26 bytes, which leaves 38 of the 64 for the unit as
  // Buffer_AddString writes it. A new field or a longer unit has to be weighed against that.
  uint8_t storage[64];
  Buffer header;
  Buffer_Set(&header, storage, sizeof storage);
  char unit[ReplaySession_UnitMax + 1];
  ReplaySession_UnitText(series, unit);
  Buffer_AddUInt8(&header, 0);
  Buffer_AddUInt64(&header, series->start);
  Buffer_AddUInt64(&header, end);
  Buffer_AddUInt64(&header, series->interval);
  Buffer_AddUInt8(&header, series->type);
  Buffer_AddString(&header, unit);
  _ReplaySession_Reply(session, request, header.data, header.length, failure);
}

static int32_t _ReplaySession_ReceiveLoad(ReplaySession* session, ComMessage* message)
{
  Buffer* body = &message->body;
  uint8_t version = 0;
  // An unreadable or foreign version returns 0 and gets no reply, unlike "SetFrame", which answers
  // every request with a status.
  if (Buffer_ReadUInt8(body, &version) != 0 || version != ReplaySession_Version)
    return 0;
  uint8_t bytes[16];
  if (Buffer_ReadBuffer(body, bytes, sizeof bytes) != sizeof bytes)
  {
    VLOG_ERR(s_Tag, "ReplaySession_BinaryReceived: Failed to read load ID");
    return -1;
  }
  // 36 characters of uuid text and the NUL.
  char text[37];
  uuid_ToString(bytes, text);
  VLOG_DBG(s_Tag, "ReplaySession_BinaryReceived: Load request for ID %s", text);
  TimeSeries* series = ReplaySession_Load(session, text);
  if (series != nullptr)
    VLOG_INF(s_Tag, "ReplaySession_BinaryReceived: Loaded TimeSeries %s, sending header info", text);
  _ReplaySession_LoadReply(session, message, series);
  return 1;
}

// Each branch only settles the status, so a single reply at the end covers both refusals and
// acceptance.
static int32_t _ReplaySession_ReceiveSetFrame(ReplaySession* session, ComMessage* message)
{
  Buffer* body = &message->body;
  uint8_t version = 0;
  uint8_t bytes[16];
  uint64_t start = 0, end = 0;
  int8_t status = ReplaySession_Frame_Accepted;
  if (Buffer_ReadUInt8(body, &version) != 0)
    status = ReplaySession_Frame_Unknown;
  else if (version != ReplaySession_Version)
    status = ReplaySession_Frame_BadRequest;
  else if (Buffer_ReadBuffer(body, bytes, sizeof bytes) != sizeof bytes || Buffer_ReadUInt64(body, &start) != 0 ||
           Buffer_ReadUInt64(body, &end) != 0)
    status = ReplaySession_Frame_Unknown;
  else
  {
    char text[37];
    uuid_ToString(bytes, text);
    status = ReplaySession_SetFrame(session, text, start, end);
    // The key changes only along with an accepted frame; a refused request must not redirect a
    // frame that is still running.
    if (status == ReplaySession_Frame_Accepted)
    {
      // The frame leaves under the key it was asked for under, through that spawn only.
      if (message->cryptography.AES_Decrypted)
        session->frame.keyFunction = message->function;
      else
        ComValue_Clear(&session->frame.keyFunction);
    }
  }
  const uint8_t reply[] = {(uint8_t)status};
  _ReplaySession_Reply(session, message, reply, sizeof reply, "ReplaySession SetFrame send failed: %i");
  return 1;
}

// Returns 1 for a request that was handled, 0 for one that is not this session's business and -1
// for one refused as undecrypted or too short to load.
int32_t ReplaySession_BinaryReceived(void* owner, ComMessage* message, uint64_t now)
{
  ReplaySession* session = (ReplaySession*)owner;
  if (session == nullptr || message == nullptr || session->session == nullptr)
    return 0;
  ComMessage_Print("ReplaySession_BinaryReceived", message);
  if (message->method.type != ComValue_Type_STRING)
    return 0;
  // Checked before any method, so that an unencrypted heartbeat cannot keep a session going
  // either.
  if (!message->cryptography.AES_Decrypted && !message->cryptography.RSA_Decrypted)
  {
    VLOG_WRN(s_Tag, "ReplaySession_BinaryReceived: Message not decrypted!");
    return -1;
  }
  if (_ReplaySession_IsMethod(message, "Heartbeat"))
  {
    // Counts from the arrival, so the deadline does not pile up: two heartbeats in a row give no
    // more than one full period after the second.
    session->heartbeatDeadline = now + ReplaySession_HeartbeatMS;
    // Only a message sent as a request is answered; other types just move the deadline.
    if (message->type == ComMessage_Type_Request)
      _ReplaySession_Reply(session, message, nullptr, 0, "ReplaySession Heartbeat send failed: %i");
    return 1;
  }
  if (_ReplaySession_IsMethod(message, "load"))
    return _ReplaySession_ReceiveLoad(session, message);
  if (_ReplaySession_IsMethod(message, "SetFrame"))
    return _ReplaySession_ReceiveSetFrame(session, message);
  ComMessage_Print("ReplaySession_BinaryReceived", message);
  return 0;
}
