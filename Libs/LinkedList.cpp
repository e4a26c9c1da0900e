/*
 * Keeps a doubly linked list whose last pointer is set only from two items on, which is why the
 * code asks LinkedList_GetLastNode for the tail. Adders make a node with LinkedList_Create and
 * link it at the end, at the start or before another node. Removers find a node, unlink it, free
 * it and return its value. Moves unlink and relink the same node, so they cannot fail for lack of
 * memory.
 */
#include "Libs/LinkedList.h"

#include "Libs/WAllocator.h"

// The node at a position below count, reached from the nearer end.
static LinkedListNode* _LinkedList_NodeAt(LinkedList* list, int32_t position)
{
  // Needs a position from 0 to count - 1. With 5 items, position 2 is reached from last in two
  // steps and position 1 from first in one. The count test keeps a one-item list, where last is
  // null, on the other path.
  if (position >= list->count / 2 && list->count > 1)
  {
    LinkedListNode* node = list->last;
    for (int32_t i = list->count - 1; i > position; i--)
      node = node->previous;
    return node;
  }
  LinkedListNode* node = list->first;
  for (int32_t i = 0; i < position; i++)
    node = node->next;
  return node;
}

// Unlinks a node of the list and keeps first, last (null below two items) and count right.
static void _LinkedList_Unlink(LinkedList* list, LinkedListNode* node)
{
  // The tail is read before any link changes: in a one-item list it comes from first, which the
  // next lines overwrite.
  LinkedListNode* tail = LinkedList_GetLastNode(list);
  if (node->previous != nullptr)
    node->previous->next = node->next;
  else
    list->first = node->next;
  if (node->next != nullptr)
    node->next->previous = node->previous;
  else
    tail = node->previous;
  node->previous = nullptr;
  node->next = nullptr;
  list->count--;
  // Decided after count has dropped. Removing B from A, B makes A the tail, but one item is left,
  // so last becomes null.
  list->last = list->count >= 2 ? tail : nullptr;
  list->changed = 1;
}

// Appends a ready node; count and changed follow.
static void _LinkedList_Append(LinkedList* list, LinkedListNode* node)
{
  // For an empty list the tail is null and only first is set; last is filled when the second item
  // arrives.
  LinkedListNode* tail = LinkedList_GetLastNode(list);
  node->next = nullptr;
  node->previous = tail;
  if (tail == nullptr)
    list->first = node;
  else
  {
    tail->next = node;
    list->last = node;
  }
  list->count++;
  list->changed = 1;
}

static void _LinkedList_Prepend(LinkedList* list, LinkedListNode* node)
{
  if (list->first == nullptr)
  {
    // InsertBefore needs a node to stand before, so an empty list takes the append path, which
    // updates count and changed itself.
    _LinkedList_Append(list, node);
    return;
  }
  LinkedList__Internal_InsertBefore(list, list->first, node);
  list->count++;
  list->changed = 1;
}

int32_t LinkedList_Initialize(LinkedList* list)
{
  // Frees nothing: on a list that still has nodes their memory would be lost, so
  // LinkedList_Dispose clears first.
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
  list->changed = 0;
  return 0;
}

LinkedListNode* LinkedList_Create(void* value)
{
  LinkedListNode* node = (LinkedListNode*)WAllocator_Alloc(sizeof(LinkedListNode));
  if (node == nullptr)
    return nullptr;
  node->value = value;
  node->previous = nullptr;
  node->next = nullptr;
  return node;
}

int32_t LinkedList_AddFirst(LinkedList* list, void* value)
{
  LinkedListNode* node = LinkedList_Create(value);
  if (node == nullptr)
    return -1;
  _LinkedList_Prepend(list, node);
  return 0;
}

int32_t LinkedList_AddLast(LinkedList* list, void* value)
{
  LinkedListNode* node = LinkedList_Create(value);
  if (node == nullptr)
    return -1;
  _LinkedList_Append(list, node);
  return 0;
}

int32_t LinkedList_Add(LinkedList* list, void* value, int32_t position)
{
  if (position < 0 || position > list->count)
    return -2;
  // Both ends are handled before the general case because _LinkedList_NodeAt accepts only
  // positions below count. With 3 items, position 3 appends and position 1 inserts before the
  // second item.
  if (position == 0)
    return LinkedList_AddFirst(list, value);
  if (position == list->count)
    return LinkedList_AddLast(list, value);
  return LinkedList_InsertBefore(list, _LinkedList_NodeAt(list, position), value);
}

int32_t LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* value)
{
  if (node == nullptr)
    return -2;
  // The node is made before any link is touched, so a failed allocation leaves the list as it was.
  LinkedListNode* newNode = LinkedList_Create(value);
  if (newNode == nullptr)
    return -1;
  LinkedList__Internal_InsertBefore(list, node, newNode);
  list->count++;
  list->changed = 1;
  return 0;
}

int32_t LinkedList__Internal_InsertBefore(LinkedList* list, LinkedListNode* node, LinkedListNode* newNode)
{
  // With one item the list has no last node yet: that item becomes last now that it has a predecessor.
  if (list->last == nullptr && list->first == node)
    list->last = node;
  // The new node must copy node->previous before that field is redirected to it below; otherwise
  // the predecessor would be lost.
  newNode->next = node;
  newNode->previous = node->previous;
  if (node->previous != nullptr)
    node->previous->next = newNode;
  else
    list->first = newNode;
  node->previous = newNode;
  return 0;
}

int32_t LinkedList_IndexOf(LinkedList* list, const void* value)
{
  int32_t position = 0;
  for (LinkedListNode* node = list->first; node != nullptr; node = node->next, position++)
  {
    if (node->value == value)
      return position;
  }
  return -1;
}

void* LinkedList_GetFirst(LinkedList* list)
{
  return list->first != nullptr ? list->first->value : nullptr;
}

void* LinkedList_GetLast(LinkedList* list)
{
  // A null result means an empty list or a stored null value; count tells them apart.
  LinkedListNode* node = LinkedList_GetLastNode(list);
  return node != nullptr ? node->value : nullptr;
}

void* LinkedList_Get(LinkedList* list, int32_t position)
{
  if (list->first == nullptr || position < 0 || position >= list->count)
    return nullptr;
  return _LinkedList_NodeAt(list, position)->value;
}

LinkedListNode* LinkedList_GetFirstNode(LinkedList* list)
{
  return list->first;
}

LinkedListNode* LinkedList_GetLastNode(LinkedList* list)
{
  return list->last != nullptr ? list->last : list->first;
}

static void* _LinkedList_RemoveNode(LinkedList* list, LinkedListNode* node)
{
  // The value is read out first because the node is gone after the free. The node must be non-null
  // and belong to this list.
  void* value = node->value;
  _LinkedList_Unlink(list, node);
  WAllocator_Free(node);
  return value;
}

void* LinkedList_RemoveFirst(LinkedList* list)
{
  if (list->first == nullptr)
    return nullptr;
  return _LinkedList_RemoveNode(list, list->first);
}

void* LinkedList_RemoveLast(LinkedList* list)
{
  if (list->first == nullptr)
    return nullptr;
  return _LinkedList_RemoveNode(list, LinkedList_GetLastNode(list));
}

void* LinkedList_RemoveAt(LinkedList* list, int32_t position)
{
  if (list->first == nullptr || position < 0 || position >= list->count)
    return nullptr;
  return _LinkedList_RemoveNode(list, _LinkedList_NodeAt(list, position));
}

void* LinkedList_Remove(LinkedList* list, const void* value)
{
  int32_t position = LinkedList_IndexOf(list, value);
  if (position < 0)
    return nullptr;
  return LinkedList_RemoveAt(list, position);
}

int32_t LinkedList_MoveToStart(LinkedList* list, void* value)
{
  int32_t position = LinkedList_IndexOf(list, value);
  if (position < 0)
    return 1;
  LinkedListNode* node = _LinkedList_NodeAt(list, position);
  // An item already at the start is relinked as well, so changed becomes 1 even though the order
  // stays the same. A lone item empties the list for a moment and returns through the append path.
  _LinkedList_Unlink(list, node);
  _LinkedList_Prepend(list, node);
  return 0;
}

int32_t LinkedList_MoveToEnd(LinkedList* list, void* value)
{
  int32_t position = LinkedList_IndexOf(list, value);
  if (position < 0)
    return 1;
  // This also covers the one-item list. With duplicates the position is that of the first
  // occurrence, so an equal pointer at the end does not stop the move.
  if (position == list->count - 1)
    return 0;
  LinkedListNode* node = _LinkedList_NodeAt(list, position);
  _LinkedList_Unlink(list, node);
  _LinkedList_Append(list, node);
  return 0;
}

void LinkedList_Clear(LinkedList* list)
{
  // Each removal sets changed; clearing a list that is already empty leaves the flag alone.
  while (list->count > 0 && list->first != nullptr)
    LinkedList_RemoveFirst(list);
}

void LinkedList_Dispose(LinkedList* list)
{
  LinkedList_Clear(list);
  // Resets changed to 0 as well, and the list can be filled again afterwards.
  LinkedList_Initialize(list);
}
