// One alarm: a condition over point values (a tree of AND/OR groups whose leaves compare a point's
// current value with a constant) and the alarm's life cycle quiet, pending, active, acknowledged.
// The alarm registry (Alarms.h) owns every definition, builds them from the stored files, the
// ALARMS session and the Alarm logic block, evaluates them on its task and writes the dirty ones
// back. A definition a logic block made is "dynamic": it has no conditions, its state is set from
// outside and the cloud may not edit or delete it.
#pragma once

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"

#include <cstdint>

struct json_t;

enum AlarmCondition_Operator : uint8_t
{
  AlarmCondition_Operator_Greater = 0,      // ">"
  AlarmCondition_Operator_Less = 1,         // "<"
  AlarmCondition_Operator_Equal = 2,        // "=="
  AlarmCondition_Operator_NotEqual = 3,     // "!="
  AlarmCondition_Operator_GreaterEqual = 4, // ">="
  AlarmCondition_Operator_LessEqual = 5,    // "<="
};

enum AlarmConditionGroup_Mode : uint8_t
{
  AlarmConditionGroup_Mode_AND = 0,
  AlarmConditionGroup_Mode_OR = 1,
};

struct AlarmConditionLeaf
{
  char* point; // owned point address "<device uuid>.<name>"
  uint8_t op;  // AlarmCondition_Operator
  ComValue reference;
};

struct AlarmConditionGroup;

// A member of a group: a nested group or a leaf, owned by the group.
struct AlarmConditionMember
{
  uint8_t isGroup;
  AlarmConditionGroup* group;
  AlarmConditionLeaf* leaf;
};

struct AlarmConditionGroup
{
  uint8_t mode; // AlarmConditionGroup_Mode
  LinkedList members; // of AlarmConditionMember, in the document's order
};

struct AlarmDefinition
{
  char* id; // owned; also the file name
  uint8_t dynamic;
  uint8_t priority;
  uint16_t aid; // the low 8 bits of the document's integer
  char* title;       // owned, never null
  char* description; // owned, never null
  uint32_t delay;         // ms
  uint32_t evalInterval;  // ms
  uint8_t state;
  uint8_t alarming;
  uint8_t isSigned;
  uint8_t blocked;
  uint32_t counter; // activations since the last signing
  AlarmConditionGroup* conditions; // owned; null: none
  // In memory only: a delay that was running starts again after a restart.
  uint64_t nextEval;   // monotonic ms; 0: at the next pass
  uint64_t delayStart; // monotonic ms
  uint8_t delayRunning;
  uint8_t dirty;
};

constexpr uint32_t AlarmDefinition_DefaultEvalIntervalMS = 1000;
// Two numbers closer than this are equal for "==" and "!=".
constexpr double AlarmCondition_Epsilon = 0.0001;

// Construction. The JSON stays the caller's.
// 0; -1 null argument; -2 no memory for the record; -3 the id (or a text) cannot be copied.
int32_t AlarmDefinition_Create(json_t* json, AlarmDefinition** out);
void AlarmDefinition_Dispose(AlarmDefinition* definition);

// The life cycle.
// One evaluation at monotonic now: the condition, then the alarm's step (see the source).
void AlarmDefinition_Evaluate(AlarmDefinition* definition, uint64_t now);
// Not marked dirty: a block sets it on every cycle.
void AlarmDefinition_SetState(AlarmDefinition* definition, uint8_t state);
// 0; -1 null; -2 not alarming (nothing changes).
int32_t AlarmDefinition_Sign(AlarmDefinition* definition);
// 0; -1 null. None of them touches alarming.
int32_t AlarmDefinition_Unsign(AlarmDefinition* definition);
int32_t AlarmDefinition_Block(AlarmDefinition* definition);
int32_t AlarmDefinition_Unblock(AlarmDefinition* definition);
// Not marked dirty; a running delay is measured against the new value at the next evaluation.
void AlarmDefinition_SetDelay(AlarmDefinition* definition, uint32_t ms);
// Partial update from the session's "write"; the id never changes. 0; -1 null; -2 dynamic.
int32_t AlarmDefinition_UpdateFromJSON(AlarmDefinition* definition, json_t* json);

// Accessors: 0 or false for a null definition.
const char* AlarmDefinition_GetID(const AlarmDefinition* definition);
uint8_t AlarmDefinition_IsDynamic(const AlarmDefinition* definition);
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* definition);
uint8_t AlarmDefinition_IsDirty(const AlarmDefinition* definition);
void AlarmDefinition_ClearDirty(AlarmDefinition* definition);
uint8_t AlarmDefinition_IsAlarming(const AlarmDefinition* definition);
uint8_t AlarmDefinition_IsSigned(const AlarmDefinition* definition);
uint8_t AlarmDefinition_IsBlocked(const AlarmDefinition* definition);
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition* definition);
// ms until a running delay ends; 0 when none runs or it has passed.
uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition* definition, uint64_t now);

// JSON forms: new objects, or null.
// The file form (also "read" and "write"), members in the file's order.
json_t* AlarmDefinition_ToJSON(const AlarmDefinition* definition);
// The session's "list" entry.
json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* definition);

// The condition tree.
// 0; -1 null argument; -2 "logic" missing or no string; -3 "conditions" missing or no array;
// -4 no memory. Bad members are skipped.
int32_t AlarmConditionGroup_Create(json_t* json, AlarmConditionGroup** out);
// 1 or 0; an empty group is false.
uint8_t AlarmConditionGroup_Evaluate(const AlarmConditionGroup* group);
json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group);
void AlarmConditionGroup_Dispose(AlarmConditionGroup* group);

// "<", ">=", ...; null outside the table.
const char* AlarmCondition_OperatorText(uint8_t op);
