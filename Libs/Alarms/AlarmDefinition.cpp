// Alarm definitions: building them and their condition trees from JSON, evaluating them against
// the points, and their JSON forms.
#include "Libs/Alarms/AlarmDefinition.h"

#include "Libs/JSON/JSON.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/strlib.h"
#include "Libs/uuid.h"

#include <jansson.h>

#include <cmath>
#include <cstring>
#include <strings.h>

// Turns an alarm's JSON into a record with a tree of comparisons, steps that record through its
// life cycle and turns it back into JSON. AlarmDefinition_Evaluate drives it: the tree is walked
// down to its leaves, a leaf reads its point through VirtualManager, and the result lands in
// state, from which alarming, the running delay and the counter follow. A node is owned by the one
// above it, so disposing the definition frees the whole tree. Activation, ending, signing,
// blocking and JSON updates set dirty; writing the file and clearing the mark is the caller's
// part. The table below is indexed by AlarmCondition_Operator, so both must keep the same order.
static const char* const s_OperatorTexts[] = {">", "<", "==", "!=", ">=", "<="};
static const uint32_t s_OperatorCount = sizeof s_OperatorTexts / sizeof s_OperatorTexts[0];

const char* AlarmCondition_OperatorText(uint8_t op)
{
  return op < s_OperatorCount ? s_OperatorTexts[op] : nullptr;
}

// Anything outside the table compares for equality.
static uint8_t _AlarmCondition_OperatorCode(const char* text)
{
  // The match is exact and the index is the code: ">=" is found at 4,
  // AlarmCondition_Operator_GreaterEqual, while "=" or "> " match nothing and end up as "==".
  for (uint32_t i = 0; i < s_OperatorCount; i++)
    if (strcmp(text, s_OperatorTexts[i]) == 0)
      return (uint8_t)i;
  return AlarmCondition_Operator_Equal;
}

/* ------------------------------------------------------------ the condition tree */

static void _AlarmConditionLeaf_Dispose(AlarmConditionLeaf* leaf)
{
  if (leaf == nullptr)
    return;
  WAllocator_Free(leaf->point);
  WAllocator_Free(leaf);
}

// Null for an element that cannot be a leaf: it is skipped.
static AlarmConditionLeaf* _AlarmConditionLeaf_Create(json_t* json)
{
  const char* point = JSON_getString(json, "point", nullptr, nullptr);
  const char* op = JSON_getString(json, "operator", nullptr, nullptr);
  const char* value = JSON_getString(json, "value", nullptr, nullptr);
  // All three members have to be texts, the constant too: it is parsed from its text form below.
  if (point == nullptr || op == nullptr || value == nullptr)
    return nullptr;
  ComValue reference;
  ComValue_Clear(&reference);
  if (ComValue_Parse(value, &reference) <= 0)
    return nullptr;
  AlarmConditionLeaf* leaf = (AlarmConditionLeaf*)WAllocator_Calloc(sizeof(AlarmConditionLeaf));
  if (leaf == nullptr)
    return nullptr;
  // The leaf needs its own copy, because the text read above belongs to the JSON document, which
  // the caller may release after the build.
  leaf->point = strdup_(point);
  if (leaf->point == nullptr)
  {
    WAllocator_Free(leaf);
    return nullptr;
  }
  leaf->op = _AlarmCondition_OperatorCode(op);
  leaf->reference = reference;
  return leaf;
}

static void _AlarmConditionMember_Dispose(AlarmConditionMember* member)
{
  if (member == nullptr)
    return;
  if (member->isGroup)
    AlarmConditionGroup_Dispose(member->group);
  else
    _AlarmConditionLeaf_Dispose(member->leaf);
  WAllocator_Free(member);
}

// Builds one element of a "conditions" array, or returns null so that the group skips it. Together
// with AlarmConditionGroup_Create it recurses as deep as the document nests.
static AlarmConditionMember* _AlarmConditionMember_Create(json_t* json)
{
  if (!json_is_object(json))
    return nullptr;
  AlarmConditionGroup* group = nullptr;
  AlarmConditionLeaf* leaf = nullptr;
  // The mere presence of "logic" makes the element a group. If that group then fails to build, for
  // instance for want of a "conditions" array, the element is dropped and not tried as a leaf.
  if (json_object_get(json, "logic") != nullptr)
  {
    if (AlarmConditionGroup_Create(json, &group) != 0)
      return nullptr;
  }
  else if ((leaf = _AlarmConditionLeaf_Create(json)) == nullptr)
    return nullptr;
  AlarmConditionMember* member = (AlarmConditionMember*)WAllocator_Calloc(sizeof(AlarmConditionMember));
  if (member == nullptr)
  {
    // At most one of the two is set here, and both disposers accept null.
    AlarmConditionGroup_Dispose(group);
    _AlarmConditionLeaf_Dispose(leaf);
    return nullptr;
  }
  member->isGroup = group != nullptr;
  member->group = group;
  member->leaf = leaf;
  return member;
}

// The result is stored in out on success only; on an error the caller's pointer keeps its value.
int32_t AlarmConditionGroup_Create(json_t* json, AlarmConditionGroup** out)
{
  if (json == nullptr || out == nullptr)
    return -1;
  const char* logic = JSON_getString(json, "logic", nullptr, nullptr);
  if (logic == nullptr)
    return -2;
  json_t* conditions = JSON_getArray(json, "conditions", nullptr, nullptr);
  if (conditions == nullptr)
    return -3;
  AlarmConditionGroup* group = (AlarmConditionGroup*)WAllocator_Calloc(sizeof(AlarmConditionGroup));
  if (group == nullptr)
    return -4;
  LinkedList_Initialize(&group->members);
  // Case does not matter for "AND", and any other text means OR: "and" gives AND, "xor" gives OR.
  group->mode = strcasecmp(logic, "AND") == 0 ? AlarmConditionGroup_Mode_AND : AlarmConditionGroup_Mode_OR;
  size_t index;
  json_t* element;
  json_array_foreach(conditions, index, element)
  {
    AlarmConditionMember* member = _AlarmConditionMember_Create(element);
    // The list takes over the member only when the add succeeds; otherwise it is still ours to
    // free.
    if (member != nullptr && LinkedList_AddLast(&group->members, member) != 0)
      _AlarmConditionMember_Dispose(member);
  }
  *out = group;
  return 0;
}

void AlarmConditionGroup_Dispose(AlarmConditionGroup* group)
{
  if (group == nullptr)
    return;
  // Members are taken out before they are freed, so the list holds no pointer to a freed one.
  // Nested groups come back here through the member's disposer.
  while (group->members.count > 0)
    _AlarmConditionMember_Dispose((AlarmConditionMember*)LinkedList_RemoveFirst(&group->members));
  LinkedList_Dispose(&group->members);
  WAllocator_Free(group);
}

static uint8_t _AlarmConditionLeaf_Evaluate(const AlarmConditionLeaf* leaf)
{
  VirtualPoint* point = nullptr;
  // A point that cannot be found makes the leaf false whatever the operator, so "!=" does not hold
  // for a missing point either.
  if (VirtualManager_GetPoint(leaf->point, &point) != 0 || point == nullptr)
    return 0;
  // Read, never adopt: adopting is the owner's step (a received value would replace what the owner
  // wrote to an output, and the owner would miss the change of an input).
  ComValue value;
  ComValue_Clear(&value);
  VirtualPoint_PeekValue(point, &value);
  const ComValue& reference = leaf->reference;
  // Two texts are compared as texts and know only "==" and "!="; an ordering such as ">" between
  // them is false. A text against a number is not caught here and goes through the numeric
  // comparison below.
  if (value.type == ComValue_Type_STRING && reference.type == ComValue_Type_STRING)
  {
    bool same = strcmp(value.value.text, reference.value.text) == 0;
    if (leaf->op == AlarmCondition_Operator_Equal)
      return same;
    return leaf->op == AlarmCondition_Operator_NotEqual && !same;
  }
  if (value.type == ComValue_Type_BOOL && reference.type == ComValue_Type_BOOL)
  {
    // Both sides are reduced to "is 1" first, so two booleans that hold different values other
    // than 1 still count as the same.
    bool same = (value.value.boolean == 1) == (reference.value.boolean == 1);
    if (leaf->op == AlarmCondition_Operator_Equal)
      return same;
    return leaf->op == AlarmCondition_Operator_NotEqual && !same;
  }
  // Everything else is compared as doubles. The tolerance applies to "==" and "!=" only, the
  // orderings are exact: with a reference of 20, a value of 20.00005 is both "==" (the difference
  // 0.00005 is below 0.0001) and ">". If either side is NaN, all six operators give false.
  double a = ComValue_ToDouble(&value);
  double b = ComValue_ToDouble(&reference);
  switch (leaf->op)
  {
  case AlarmCondition_Operator_Greater:
    return a > b;
  case AlarmCondition_Operator_Less:
    return a < b;
  case AlarmCondition_Operator_Equal:
    return std::fabs(a - b) < AlarmCondition_Epsilon;
  case AlarmCondition_Operator_NotEqual:
    return std::fabs(a - b) >= AlarmCondition_Epsilon;
  case AlarmCondition_Operator_GreaterEqual:
    return a >= b;
  case AlarmCondition_Operator_LessEqual:
    return a <= b;
  default:
    return 0;
  }
}

uint8_t AlarmConditionGroup_Evaluate(const AlarmConditionGroup* group)
{
  // Without this test an empty AND group would fall through the loop and return 1, an alarm
  // condition that holds with nothing to check.
  if (group == nullptr || group->members.count == 0)
    return 0;
  // The walk stops at the first member that decides the result: a true one for OR, a false one for
  // AND. Members after it are not evaluated. Reaching the end means that no member decided, hence
  // 0 for OR and 1 for AND.
  bool isOr = group->mode == AlarmConditionGroup_Mode_OR;
  for (LinkedListNode* node = group->members.first; node != nullptr; node = node->next)
  {
    const AlarmConditionMember* member = (const AlarmConditionMember*)node->value;
    uint8_t result =
      member->isGroup ? AlarmConditionGroup_Evaluate(member->group) : _AlarmConditionLeaf_Evaluate(member->leaf);
    if (isOr && result)
      return 1;
    if (!isOr && !result)
      return 0;
  }
  return isOr ? 0 : 1;
}

// Writes the form that AlarmConditionGroup_Create reads, nested groups included. What was
// normalised while reading is written normalised: a "logic" of "xor" comes back as "OR", an
// unknown operator as "==".
json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group)
{
  if (group == nullptr)
    return nullptr;
  json_t* members = json_array();
  json_t* out = json_object();
  if (members == nullptr || out == nullptr)
  {
    // Either of the two may be null here; json_decref accepts that.
    json_decref(members);
    json_decref(out);
    return nullptr;
  }
  json_object_set_new(out, "logic", json_string(group->mode == AlarmConditionGroup_Mode_AND ? "AND" : "OR"));
  for (LinkedListNode* node = group->members.first; node != nullptr; node = node->next)
  {
    const AlarmConditionMember* member = (const AlarmConditionMember*)node->value;
    json_t* entry = nullptr;
    if (member->isGroup)
      entry = AlarmConditionGroup_ToJSON(member->group);
    else
    {
      entry = json_object();
      if (entry != nullptr)
      {
        json_object_set_new(entry, "point", json_string(member->leaf->point));
        json_object_set_new(entry, "operator", json_string(AlarmCondition_OperatorText(member->leaf->op)));
        // The text lives in the shared scratch buffer: the JSON string copies it at once.
        json_object_set_new(entry, "value", json_string(ComValue_ToString(&member->leaf->reference)));
      }
    }
    if (entry != nullptr)
      json_array_append_new(members, entry);
  }
  // The _new calls hand the reference over, so from here on the array belongs to out and must not
  // be released separately.
  json_object_set_new(out, "conditions", members);
  return out;
}

/* ------------------------------------------------------------ definitions */

void AlarmDefinition_Dispose(AlarmDefinition* definition)
{
  // Also frees a record that AlarmDefinition_Create gave up on halfway: its memory starts zeroed,
  // so the tree that was not built yet is null.
  if (definition == nullptr)
    return;
  AlarmConditionGroup_Dispose(definition->conditions);
  WAllocator_Free(definition->id);
  WAllocator_Free(definition->title);
  WAllocator_Free(definition->description);
  WAllocator_Free(definition);
}

// A tree that fails to build leaves none.
static AlarmConditionGroup* _AlarmDefinition_Conditions(json_t* json)
{
  // The key occurs on two levels: the definition's "conditions" is an object, the top group, which
  // has its own "logic" and its own "conditions" array.
  json_t* conditions = JSON_getObject(json, "conditions");
  if (!json_is_object(conditions))
    return nullptr;
  AlarmConditionGroup* group = nullptr;
  return AlarmConditionGroup_Create(conditions, &group) == 0 ? group : nullptr;
}

int32_t AlarmDefinition_Create(json_t* json, AlarmDefinition** out)
{
  if (json == nullptr || out == nullptr)
    return -1;
  // Zeroed memory is the start state of the fields that are not in the JSON: no delay is running,
  // nothing is dirty, and a nextEval of 0 makes the definition due at once.
  AlarmDefinition* definition = (AlarmDefinition*)WAllocator_Calloc(sizeof(AlarmDefinition));
  if (definition == nullptr)
    return -2;
  const char* id = JSON_getString(json, "id", nullptr, nullptr);
  // Declared outside the block because id may point into its text until the copy below is made.
  uuid generated;
  if (id == nullptr)
  {
    uuid_Generate(&generated);
    id = generated.text;
  }
  definition->id = strdup_(id);
  // A missing text becomes "", which keeps the rule that title and description are not null.
  definition->title = strdup_(JSON_getString(json, "title", "", nullptr));
  definition->description = strdup_(JSON_getString(json, "description", "", nullptr));
  if (definition->id == nullptr || definition->title == nullptr || definition->description == nullptr)
  {
    AlarmDefinition_Dispose(definition);
    return -3;
  }
  definition->dynamic = JSON_getBool(json, "dynamic", 0, nullptr);
  definition->priority = JSON_getUInt8(json, "priority", 0, nullptr);
  definition->aid = JSON_getUInt8(json, "aid", 0, nullptr);
  definition->delay = JSON_getUInt32(json, "delay", 0, nullptr);
  definition->evalInterval = JSON_getUInt32(json, "eval_interval", AlarmDefinition_DefaultEvalIntervalMS, nullptr);
  // The life cycle is restored along with the settings, so an alarm that was active and signed
  // when it was saved goes on from there.
  definition->state = JSON_getBool(json, "state", 0, nullptr);
  definition->alarming = JSON_getBool(json, "alarming", 0, nullptr);
  definition->isSigned = JSON_getBool(json, "signed", 0, nullptr);
  definition->blocked = JSON_getBool(json, "blocked", 0, nullptr);
  definition->counter = JSON_getUInt32(json, "counter", 0, nullptr);
  definition->conditions = _AlarmDefinition_Conditions(json);
  *out = definition;
  return 0;
}

// Refreshes state, then makes at most one step of the life cycle. A step depends on the flags left
// by the previous call, so an activation takes at least two calls, even with a delay of 0: one
// starts the delay, a later one finds it over.
void AlarmDefinition_Evaluate(AlarmDefinition* definition, uint64_t now)
{
  if (definition == nullptr)
    return;
  AlarmDefinition* d = definition;
  // A dynamic definition, or one without a tree, keeps the state that was last set from outside or
  // loaded.
  if (!d->dynamic && d->conditions != nullptr)
    d->state = AlarmConditionGroup_Evaluate(d->conditions);
  if (d->alarming)
  {
    // An active alarm stays active until it is signed, whatever its condition does.
    if (d->isSigned && !d->state)
    {
      // Signed and no longer true: the alarm ends. The signature goes with it, so the next
      // activation has to be signed anew.
      d->alarming = 0;
      d->isSigned = 0;
      d->delayRunning = 0;
      d->dirty = 1;
    }
    else if (!d->isSigned && !d->state)
      d->delayRunning = 0;
  }
  else if (d->state)
  {
    // Blocking holds back an activation but does not end an active alarm. The delay is dropped, so
    // after unblocking it runs again in full.
    if (d->blocked)
      d->delayRunning = 0;
    else if (!d->delayRunning)
    {
      // The delay must be unbroken: any evaluation with a false state resets it. Its end is
      // noticed only at an evaluation. With a delay of 2500 and evaluations each 1000 ms from
      // 10000 on, it is over at 12500 and the alarm becomes active at 13000.
      d->delayStart = now;
      d->delayRunning = 1;
    }
    else if (now >= d->delayStart + d->delay)
    {
      d->alarming = 1;
      d->delayRunning = 0;
      // Counted at the change to active only, not at each evaluation while the alarm stays active.
      d->counter++;
      d->dirty = 1;
    }
  }
  else
    d->delayRunning = 0;
  // Measured from this evaluation, so a late pass shifts the following ones. An interval of 0
  // makes the definition due at every pass.
  d->nextEval = now + d->evalInterval;
}

// Any nonzero value is stored as 1. It starts no step by itself; the next AlarmDefinition_Evaluate
// acts on it, and overwrites it first if the definition is not dynamic and has a tree.
void AlarmDefinition_SetState(AlarmDefinition* definition, uint8_t state)
{
  if (definition != nullptr)
    definition->state = state != 0;
}

int32_t AlarmDefinition_Sign(AlarmDefinition* definition)
{
  if (definition == nullptr)
    return -1;
  if (!definition->alarming)
    return -2;
  // The alarm stays active for now. It ends at the first evaluation that finds the signature set
  // and the state false.
  definition->isSigned = 1;
  definition->counter = 0;
  definition->dirty = 1;
  return 0;
}

// The flag is given as a pointer to member, so the three operations below share one null check.
// The record becomes dirty even if the flag had that value already.
static int32_t _AlarmDefinition_SetFlag(AlarmDefinition* definition, uint8_t AlarmDefinition::*flag, uint8_t value)
{
  if (definition == nullptr)
    return -1;
  definition->*flag = value;
  definition->dirty = 1;
  return 0;
}

// An active alarm needs a new signature afterwards before it can end; the counter that signing
// cleared stays at 0.
int32_t AlarmDefinition_Unsign(AlarmDefinition* definition)
{
  return _AlarmDefinition_SetFlag(definition, &AlarmDefinition::isSigned, 0);
}

int32_t AlarmDefinition_Block(AlarmDefinition* definition)
{
  return _AlarmDefinition_SetFlag(definition, &AlarmDefinition::blocked, 1);
}

int32_t AlarmDefinition_Unblock(AlarmDefinition* definition)
{
  return _AlarmDefinition_SetFlag(definition, &AlarmDefinition::blocked, 0);
}

void AlarmDefinition_SetDelay(AlarmDefinition* definition, uint32_t ms)
{
  if (definition != nullptr)
    definition->delay = ms;
}

static void _AlarmDefinition_UpdateText(char** owned, json_t* json, const char* key)
{
  // A missing key leaves the text alone, while an empty text is a value and replaces it.
  const char* text = JSON_getString(json, key, nullptr, nullptr);
  if (text != nullptr)
    strset(owned, text);
}

int32_t AlarmDefinition_UpdateFromJSON(AlarmDefinition* definition, json_t* json)
{
  if (definition == nullptr || json == nullptr)
    return -1;
  // The members of a dynamic definition belong to the logic block that made it, so the refusal
  // comes before anything is changed.
  if (definition->dynamic)
    return -2;
  AlarmDefinition* d = definition;
  _AlarmDefinition_UpdateText(&d->title, json, "title");
  _AlarmDefinition_UpdateText(&d->description, json, "description");
  // A member of the wrong kind keeps the old value: the getters hand the current one back.
  d->priority = JSON_getUInt8(json, "priority", d->priority, nullptr);
  d->aid = JSON_getUInt8(json, "aid", (uint8_t)d->aid, nullptr);
  d->delay = JSON_getUInt32(json, "delay", d->delay, nullptr);
  d->evalInterval = JSON_getUInt32(json, "eval_interval", d->evalInterval, nullptr);
  d->state = JSON_getBool(json, "state", d->state, nullptr);
  d->alarming = JSON_getBool(json, "alarming", d->alarming, nullptr);
  d->isSigned = JSON_getBool(json, "signed", d->isSigned, nullptr);
  d->blocked = JSON_getBool(json, "blocked", d->blocked, nullptr);
  d->counter = JSON_getUInt32(json, "counter", d->counter, nullptr);
  // Only an object touches the tree, so a write without "conditions" keeps it. A new tree replaces
  // the old one as a whole; nothing is merged.
  if (json_is_object(JSON_getObject(json, "conditions")))
  {
    AlarmConditionGroup_Dispose(d->conditions);
    d->conditions = _AlarmDefinition_Conditions(json);
  }
  // nextEval is left as it is: a changed interval counts from the next evaluation on.
  d->dirty = 1;
  return 0;
}

const char* AlarmDefinition_GetID(const AlarmDefinition* definition)
{
  // The text stays owned by the definition and is valid until that is disposed.
  return definition != nullptr ? definition->id : nullptr;
}
uint8_t AlarmDefinition_IsDynamic(const AlarmDefinition* definition)
{
  return definition != nullptr ? definition->dynamic : 0;
}
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* definition)
{
  return definition != nullptr ? definition->nextEval : 0;
}
uint8_t AlarmDefinition_IsDirty(const AlarmDefinition* definition)
{
  return definition != nullptr ? definition->dirty : 0;
}
void AlarmDefinition_ClearDirty(AlarmDefinition* definition)
{
  if (definition != nullptr)
    definition->dirty = 0;
}
uint8_t AlarmDefinition_IsAlarming(const AlarmDefinition* definition)
{
  return definition != nullptr ? definition->alarming : 0;
}
uint8_t AlarmDefinition_IsSigned(const AlarmDefinition* definition)
{
  return definition != nullptr ? definition->isSigned : 0;
}
uint8_t AlarmDefinition_IsBlocked(const AlarmDefinition* definition)
{
  return definition != nullptr ? definition->blocked : 0;
}
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition* definition)
{
  return definition != nullptr ? definition->counter : 0;
}

uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition* definition, uint64_t now)
{
  if (definition == nullptr || !definition->delayRunning)
    return 0;
  uint64_t end = definition->delayStart + definition->delay;
  // The comparison guards the unsigned subtraction, which would wrap to a huge number once the end
  // has passed. With a start of 10000 and a delay of 5000, 3000 is left at 12000 and 0 at 16000.
  return end > now ? end - now : 0;
}

json_t* AlarmDefinition_ToJSON(const AlarmDefinition* definition)
{
  if (definition == nullptr)
    return nullptr;
  const AlarmDefinition* d = definition;
  // The casts matter: json_pack reads variable arguments, "b" and "i" as int and "I" as
  // json_int_t. Format and arguments must be changed together, pair by pair.
  json_t* out = json_pack("{s:s s:b s:i s:i s:s s:s s:I s:I s:b s:b s:b s:b s:I}", "id", d->id, "dynamic",
                          (int)d->dynamic, "priority", (int)d->priority, "aid", (int)d->aid, "title", d->title,
                          "description", d->description, "delay", (json_int_t)d->delay, "eval_interval",
                          (json_int_t)d->evalInterval, "state", (int)d->state, "alarming", (int)d->alarming, "signed",
                          (int)d->isSigned, "blocked", (int)d->blocked, "counter", (json_int_t)d->counter);
  if (out == nullptr)
    return nullptr;
  if (d->conditions != nullptr)
  {
    json_t* conditions = AlarmConditionGroup_ToJSON(d->conditions);
    if (conditions == nullptr)
    {
      // A file without its conditions would lose them at the next load.
      json_decref(out);
      return nullptr;
    }
    json_object_set_new(out, "conditions", conditions);
  }
  return out;
}

// The short form for an overview of many alarms: conditions, texts other than the title, timing
// and state are left to AlarmDefinition_ToJSON.
json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* definition)
{
  if (definition == nullptr)
    return nullptr;
  const AlarmDefinition* d = definition;
  return json_pack("{s:s s:i s:i s:s s:b s:b s:b s:I}", "id", d->id, "priority", (int)d->priority, "aid", (int)d->aid,
                   "title", d->title, "alarming", (int)d->alarming, "signed", (int)d->isSigned, "blocked",
                   (int)d->blocked, "counter", (json_int_t)d->counter);
}
