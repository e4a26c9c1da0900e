// First-in-first-out queue of untyped pointers, used where work arrives faster than it is served
// (the bus interfaces queue their outgoing messages here). The queue frees only its own nodes;
// the owner pops and disposes every queued value before it disposes the queue.
#pragma once

#include <cstdint>

struct QueueNode
{
  void* value; // never null, not owned
  QueueNode* next;
};

// tail means something only while head is set. The owner reads count directly.
struct Queue
{
  QueueNode* head;
  QueueNode* tail;
  int32_t count;
};

void Queue_Init(Queue* queue);
// The new node; null when no memory or for a null value (a null pop means empty), queue unchanged.
QueueNode* Queue_Enqueue(Queue* queue, void* value);
// The head's value; null when the queue is empty.
void* Queue_Pop(Queue* queue);
void* Queue_Peek(Queue* queue);
// Drops every node; the values are not freed.
void Queue_Clear(Queue* queue);
// Does nothing: the owner has popped and disposed the values before.
void Queue_Dispose(Queue* queue);
