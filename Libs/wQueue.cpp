#include "Libs/wQueue.h"

#include "Libs/WAllocator.h"

void Queue_Init(Queue* queue)
{
  queue->head = nullptr;
  queue->tail = nullptr;
  queue->count = 0;
}

QueueNode* Queue_Enqueue(Queue* queue, void* value)
{
  // A null value could never be told from an empty queue by the popper.
  if (value == nullptr)
    return nullptr;
  QueueNode* node = (QueueNode*)WAllocator_Alloc(sizeof(QueueNode));
  if (node == nullptr)
    return nullptr;
  node->value = value;
  node->next = nullptr;
  if (queue->head == nullptr)
    queue->head = node;
  else
    queue->tail->next = node;
  queue->tail = node;
  queue->count++;
  return node;
}

void* Queue_Pop(Queue* queue)
{
  QueueNode* node = queue->head;
  if (node == nullptr)
    return nullptr;
  void* value = node->value;
  queue->head = node->next;
  queue->count--;
  WAllocator_Free(node);
  return value;
}

void* Queue_Peek(Queue* queue)
{
  return queue->head != nullptr ? queue->head->value : nullptr;
}

void Queue_Clear(Queue* queue)
{
  while (Queue_Pop(queue) != nullptr)
  {
  }
  Queue_Init(queue);
}

void Queue_Dispose(Queue* queue)
{
}
