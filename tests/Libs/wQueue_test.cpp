#include "Libs/wQueue.h"

#include <gtest/gtest.h>

namespace
{
int s_Items[4];
}

TEST(Queue, FirstInFirstOutAndRefillAfterEmpty)
{
  Queue queue;
  Queue_Init(&queue);
  EXPECT_EQ(Queue_Pop(&queue), nullptr);
  EXPECT_EQ(Queue_Peek(&queue), nullptr);
  EXPECT_EQ(Queue_Enqueue(&queue, nullptr), nullptr);
  EXPECT_EQ(queue.count, 0);

  for (int i = 0; i < 3; i++)
    ASSERT_NE(Queue_Enqueue(&queue, &s_Items[i]), nullptr);
  EXPECT_EQ(queue.count, 3);
  EXPECT_EQ(Queue_Peek(&queue), &s_Items[0]);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Queue_Pop(&queue), &s_Items[i]);
  EXPECT_EQ(queue.count, 0);
  EXPECT_EQ(Queue_Pop(&queue), nullptr);
  EXPECT_EQ(queue.count, 0);

  // The emptied queue's tail is stale; the next enqueue must start afresh.
  QueueNode* node = Queue_Enqueue(&queue, &s_Items[3]);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(queue.head, node);
  EXPECT_EQ(queue.tail, node);
  ASSERT_NE(Queue_Enqueue(&queue, &s_Items[1]), nullptr);
  EXPECT_EQ(Queue_Pop(&queue), &s_Items[3]);
  EXPECT_EQ(Queue_Pop(&queue), &s_Items[1]);
  Queue_Dispose(&queue);
}

TEST(Queue, ClearDropsNodesButNotValues)
{
  Queue queue;
  Queue_Init(&queue);
  int* owned = new int(7);
  ASSERT_NE(Queue_Enqueue(&queue, owned), nullptr);
  ASSERT_NE(Queue_Enqueue(&queue, &s_Items[0]), nullptr);
  Queue_Clear(&queue);
  EXPECT_EQ(queue.head, nullptr);
  EXPECT_EQ(queue.tail, nullptr);
  EXPECT_EQ(queue.count, 0);
  EXPECT_EQ(*owned, 7);
  delete owned;
}
