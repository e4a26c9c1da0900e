// The doubly linked list of untyped pointers that nearly every module keeps its records in
// (tasks, timers, sessions, services, peripherals). The list allocates and frees only its own
// nodes; the items belong to whoever added them, and removal goes by pointer identity.
#pragma once

#include <cstdint>

struct LinkedListNode
{
  void* value; // not owned
  LinkedListNode* previous;
  LinkedListNode* next;
};

// last is null while the list holds fewer than two items: read the last item through
// LinkedList_GetLast or LinkedList_GetLastNode, which fall back to first.
// changed becomes 1 on every insertion, removal and move; a user that keeps a node as a cursor
// between passes drops the cursor when it finds the flag set, and clears the flag itself.
struct LinkedList
{
  LinkedListNode* first;
  LinkedListNode* last;
  int32_t count;
  uint8_t changed;
};

int32_t LinkedList_Initialize(LinkedList* list);
// A lone node holding the value; null when no memory.
LinkedListNode* LinkedList_Create(void* value);

// The adders return 0, -1 when no memory (the list unchanged).
int32_t LinkedList_AddFirst(LinkedList* list, void* value);
int32_t LinkedList_AddLast(LinkedList* list, void* value);
// -2 when the position is negative or above count.
int32_t LinkedList_Add(LinkedList* list, void* value, int32_t position);
// node must belong to this list; -2 for a null node.
int32_t LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* value);
// Links a ready node before node, keeping first and last right; count and changed are the caller's.
int32_t LinkedList__Internal_InsertBefore(LinkedList* list, LinkedListNode* node, LinkedListNode* newNode);

// Position of the first node holding that very pointer; -1 when absent.
int32_t LinkedList_IndexOf(LinkedList* list, const void* value);
void* LinkedList_GetFirst(LinkedList* list);
void* LinkedList_GetLast(LinkedList* list);
// Null when the position is negative or not below count.
void* LinkedList_Get(LinkedList* list, int32_t position);
LinkedListNode* LinkedList_GetFirstNode(LinkedList* list);
LinkedListNode* LinkedList_GetLastNode(LinkedList* list);

// The removers free the node and return its value; null with nothing changed when there is none.
void* LinkedList_RemoveFirst(LinkedList* list);
void* LinkedList_RemoveLast(LinkedList* list);
void* LinkedList_RemoveAt(LinkedList* list, int32_t position);
// Only the first occurrence goes. A walk that may remove the item it stands on reads next first.
void* LinkedList_Remove(LinkedList* list, const void* value);

// 1 when the value is not in the list, else 0. The node is relinked, so a move never needs memory.
int32_t LinkedList_MoveToStart(LinkedList* list, void* value);
// As LinkedList_MoveToStart; an item that is already last is left alone and changed untouched.
int32_t LinkedList_MoveToEnd(LinkedList* list, void* value);

// Free the nodes only, never the items.
void LinkedList_Clear(LinkedList* list);
void LinkedList_Dispose(LinkedList* list);
