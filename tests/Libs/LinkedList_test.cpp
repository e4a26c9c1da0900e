/*
 * Checks a doubly linked list of untyped pointers through its public functions and its record
 * fields. Each test starts from an empty list, changes it and then mostly hands it to Contents,
 * which verifies the links in both directions and returns the items for comparison. The tests pin
 * down the unusual rule for the last pointer, the changed flag, which rises on real changes and is
 * reset by hand here, and the split of ownership: the list owns its nodes but not the items.
 */
#include "Libs/LinkedList.h"
#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The values stay 0 throughout; tests tell items apart by address alone. Fill can use at most
// these eight.
int s_Items[8];

void* Item(int i)
{
  return &s_Items[i];
}

// Walks both ways and checks the links, count and the rule that last is null below two items.
std::vector<void*> Contents(LinkedList* list)
{
  std::vector<void*> forward;
  LinkedListNode* previous = nullptr;
  for (LinkedListNode* node = list->first; node != nullptr; node = node->next)
  {
    // These are non-fatal checks, so a broken link is reported and the walk still returns what it
    // found.
    EXPECT_EQ(node->previous, previous);
    forward.push_back(node->value);
    previous = node;
  }
  EXPECT_EQ((int32_t)forward.size(), list->count);
  if (list->count < 2)
    EXPECT_EQ(list->last, nullptr);
  else
    EXPECT_EQ(list->last, previous);
  std::vector<void*> backward;
  // Starting at the last node and inserting at the front restores list order: 0, 1, 2 is visited
  // as 2, 1, 0 and compares equal to the forward walk. With one item the start is the first node.
  for (LinkedListNode* node = LinkedList_GetLastNode(list); node != nullptr; node = node->previous)
    backward.insert(backward.begin(), node->value);
  EXPECT_EQ(forward, backward);
  return forward;
}

class LinkedListTest : public ::testing::Test
{
protected:
  void SetUp() override { LinkedList_Initialize(&m_List); }
  // Also runs after the test that disposes the list itself, so a second dispose of an emptied
  // record has to work.
  void TearDown() override { LinkedList_Dispose(&m_List); }
  void Fill(int n)
  {
    // A failed assertion here leaves only Fill, not the calling test.
    for (int i = 0; i < n; i++)
      ASSERT_EQ(LinkedList_AddLast(&m_List, Item(i)), 0);
  }
  LinkedList m_List;
};

} // namespace

TEST_F(LinkedListTest, OneItemHasNoLastNodeAndGettersFallBackToFirst)
{
  EXPECT_EQ(LinkedList_GetFirst(&m_List), nullptr);
  EXPECT_EQ(LinkedList_GetLast(&m_List), nullptr);
  EXPECT_EQ(LinkedList_GetLastNode(&m_List), nullptr);
  EXPECT_EQ(m_List.changed, 0);

  ASSERT_EQ(LinkedList_AddLast(&m_List, Item(0)), 0);
  EXPECT_EQ(m_List.last, nullptr);
  EXPECT_EQ(m_List.changed, 1);
  EXPECT_EQ(LinkedList_GetLast(&m_List), Item(0));
  EXPECT_EQ(LinkedList_GetLastNode(&m_List), m_List.first);
  EXPECT_EQ(LinkedList_Get(&m_List, 0), Item(0));
  EXPECT_EQ(LinkedList_Get(&m_List, 1), nullptr);
  EXPECT_EQ(LinkedList_Get(&m_List, -1), nullptr);
}

TEST_F(LinkedListTest, SecondItemSetsLastWhicheverEndItJoins)
{
  ASSERT_EQ(LinkedList_AddLast(&m_List, Item(0)), 0);
  // Kept to show that the old node itself becomes last, not merely a node with the same item.
  LinkedListNode* oldNode = m_List.first;
  ASSERT_EQ(LinkedList_AddFirst(&m_List, Item(1)), 0);
  EXPECT_EQ(m_List.last, oldNode);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(1), Item(0)}));

  LinkedList_Clear(&m_List);
  ASSERT_EQ(LinkedList_AddFirst(&m_List, Item(0)), 0);
  ASSERT_EQ(LinkedList_AddLast(&m_List, Item(1)), 0);
  EXPECT_EQ(m_List.last->value, Item(1));
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(0), Item(1)}));
}

TEST_F(LinkedListTest, InsertBeforeFirstKeepsLastAndAppendStillGoesBehindIt)
{
  Fill(3);
  LinkedListNode* last = m_List.last;
  ASSERT_EQ(LinkedList_InsertBefore(&m_List, m_List.first, Item(5)), 0);
  EXPECT_EQ(m_List.last, last);
  ASSERT_EQ(LinkedList_AddLast(&m_List, Item(6)), 0);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(5), Item(0), Item(1), Item(2), Item(6)}));

  // The list is 5, 0, 1, 2, 6 here, so the third node holds Item(1) and 7 lands between 0 and 1.
  ASSERT_EQ(LinkedList_InsertBefore(&m_List, m_List.first->next->next, Item(7)), 0);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(5), Item(0), Item(7), Item(1), Item(2), Item(6)}));
  EXPECT_EQ(LinkedList_InsertBefore(&m_List, nullptr, Item(7)), -2);

  // Into a one-item list the old item becomes last.
  LinkedList_Clear(&m_List);
  Fill(1);
  ASSERT_EQ(LinkedList_InsertBefore(&m_List, m_List.first, Item(4)), 0);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(4), Item(0)}));
}

TEST_F(LinkedListTest, AddAtPositions)
{
  // Valid positions run from 0 to count, so an empty list accepts only 0. A refused add must not
  // raise the changed flag.
  EXPECT_EQ(LinkedList_Add(&m_List, Item(0), 1), -2);
  EXPECT_EQ(LinkedList_Add(&m_List, Item(0), -1), -2);
  EXPECT_EQ(m_List.changed, 0);
  // The list grows as 1, then 1 3, then 1 2 3, then 0 1 2 3. Position 4 then equals count and
  // appends, while 6 lies beyond the new count of 5.
  ASSERT_EQ(LinkedList_Add(&m_List, Item(1), 0), 0);
  ASSERT_EQ(LinkedList_Add(&m_List, Item(3), 1), 0);
  ASSERT_EQ(LinkedList_Add(&m_List, Item(2), 1), 0);
  ASSERT_EQ(LinkedList_Add(&m_List, Item(0), 0), 0);
  ASSERT_EQ(LinkedList_Add(&m_List, Item(4), 4), 0);
  EXPECT_EQ(LinkedList_Add(&m_List, Item(4), 6), -2);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(0), Item(1), Item(2), Item(3), Item(4)}));
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(LinkedList_Get(&m_List, i), Item(i));
}

TEST_F(LinkedListTest, RemovalsDownToEmptyKeepTheInvariants)
{
  Fill(5);
  // The adds in Fill raised the flag, so it is lowered to show that out-of-range removals leave it
  // alone.
  m_List.changed = 0;
  EXPECT_EQ(LinkedList_RemoveAt(&m_List, 5), nullptr);
  EXPECT_EQ(LinkedList_RemoveAt(&m_List, -1), nullptr);
  EXPECT_EQ(m_List.changed, 0);

  EXPECT_EQ(LinkedList_RemoveAt(&m_List, 2), Item(2));
  EXPECT_EQ(m_List.changed, 1);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(0), Item(1), Item(3), Item(4)}));
  EXPECT_EQ(LinkedList_RemoveLast(&m_List), Item(4));
  EXPECT_EQ(LinkedList_RemoveFirst(&m_List), Item(0));
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(1), Item(3)}));
  // Going from two items to one has to null the last pointer, which Contents checks.
  EXPECT_EQ(LinkedList_RemoveLast(&m_List), Item(3));
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(1)}));
  EXPECT_EQ(LinkedList_RemoveLast(&m_List), Item(1));
  EXPECT_EQ(m_List.first, nullptr);
  EXPECT_EQ(m_List.count, 0);
  EXPECT_EQ(LinkedList_RemoveFirst(&m_List), nullptr);
  EXPECT_EQ(LinkedList_RemoveLast(&m_List), nullptr);

  // Removing the first of two leaves one item and no last node.
  Fill(2);
  EXPECT_EQ(LinkedList_RemoveFirst(&m_List), Item(0));
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(1)}));
}

TEST_F(LinkedListTest, RemoveByIdentityTakesOnlyTheFirstOccurrence)
{
  int twin = s_Items[1]; // same contents, different pointer
  Fill(3);
  ASSERT_EQ(LinkedList_AddLast(&m_List, Item(1)), 0);
  EXPECT_EQ(LinkedList_IndexOf(&m_List, Item(1)), 1);
  EXPECT_EQ(LinkedList_IndexOf(&m_List, &twin), -1);
  m_List.changed = 0;
  EXPECT_EQ(LinkedList_Remove(&m_List, &twin), nullptr);
  EXPECT_EQ(m_List.changed, 0);
  // The list is 0, 1, 2, 1: the item at index 1 goes and the later duplicate moves from index 3 to
  // 2.
  EXPECT_EQ(LinkedList_Remove(&m_List, Item(1)), Item(1));
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(0), Item(2), Item(1)}));
  EXPECT_EQ(LinkedList_IndexOf(&m_List, Item(1)), 2);
}

TEST_F(LinkedListTest, RemovingDuringAWalkThatReadsNextFirst)
{
  Fill(6);
  LinkedListNode* node = m_List.first;
  while (node != nullptr)
  {
    // Read before the removal, after which node may no longer be used.
    LinkedListNode* next = node->next;
    int index = (int)((int*)node->value - s_Items);
    // Takes out 0, 2, 4 and 5. The neighbours 4 and 5 go one after the other, so the saved next
    // must still be linked properly when its predecessor has gone. Each item is in the list once,
    // so removal by value hits the current node.
    if (index % 2 == 0 || index == 5)
      LinkedList_Remove(&m_List, node->value);
    node = next;
  }
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(1), Item(3)}));
}

TEST_F(LinkedListTest, MovesAndTheChangedFlag)
{
  int absent = 0;
  Fill(3);
  m_List.changed = 0;
  // An item already at the end counts as success without a change; an absent item gives 1.
  EXPECT_EQ(LinkedList_MoveToEnd(&m_List, Item(2)), 0);
  EXPECT_EQ(m_List.changed, 0);
  EXPECT_EQ(LinkedList_MoveToEnd(&m_List, &absent), 1);
  EXPECT_EQ(LinkedList_MoveToStart(&m_List, &absent), 1);
  EXPECT_EQ(m_List.changed, 0);

  EXPECT_EQ(LinkedList_MoveToEnd(&m_List, Item(0)), 0);
  EXPECT_EQ(m_List.changed, 1);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(1), Item(2), Item(0)}));
  // The three moves from here cover a middle item to the end, the last item to the start and a
  // middle item to the start.
  EXPECT_EQ(LinkedList_MoveToEnd(&m_List, Item(2)), 0);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(1), Item(0), Item(2)}));
  EXPECT_EQ(LinkedList_MoveToStart(&m_List, Item(2)), 0);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(2), Item(1), Item(0)}));
  EXPECT_EQ(LinkedList_MoveToStart(&m_List, Item(1)), 0);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(1), Item(2), Item(0)}));

  // A one-item list: its item is already last.
  LinkedList_Clear(&m_List);
  Fill(1);
  m_List.changed = 0;
  // The last pointer is null here, so comparing with it alone would not recognise the item as
  // already at the end.
  EXPECT_EQ(LinkedList_MoveToEnd(&m_List, Item(0)), 0);
  EXPECT_EQ(m_List.changed, 0);
  EXPECT_EQ(LinkedList_MoveToStart(&m_List, Item(0)), 0);
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(0)}));
}

TEST_F(LinkedListTest, DisposeFreesNodesNotItemsAndResetsTheRecord)
{
  // The items are heap blocks owned here: after dispose they must still be ours to free (ASan
  // reports a double free otherwise).
  std::vector<int*> owned;
  for (int i = 0; i < 4; i++)
  {
    owned.push_back(new int(i));
    ASSERT_EQ(LinkedList_AddLast(&m_List, owned.back()), 0);
  }
  LinkedList_Dispose(&m_List);
  EXPECT_EQ(m_List.first, nullptr);
  EXPECT_EQ(m_List.last, nullptr);
  EXPECT_EQ(m_List.count, 0);
  EXPECT_EQ(m_List.changed, 0);
  for (int i = 0; i < 4; i++)
  {
    EXPECT_EQ(*owned[i], i);
    delete owned[i];
  }
  LinkedListNode* node = LinkedList_Create(Item(3));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->value, Item(3));
  EXPECT_EQ(node->previous, nullptr);
  EXPECT_EQ(node->next, nullptr);
  // This node was never linked into a list, so dispose cannot reach it and the test has to free
  // it.
  WAllocator_Free(node);
}

TEST_F(LinkedListTest, InternalInsertLinksAReadyNodeAndLeavesCountToTheCaller)
{
  Fill(1);
  m_List.changed = 0;
  LinkedListNode* node = LinkedList_Create(Item(4));
  ASSERT_NE(node, nullptr);
  // Once linked, the node belongs to the list and TearDown frees it with the rest.
  EXPECT_EQ(LinkedList__Internal_InsertBefore(&m_List, m_List.first, node), 0);
  EXPECT_EQ(m_List.count, 1);
  EXPECT_EQ(m_List.changed, 0);
  EXPECT_EQ(m_List.first, node);
  // The caller's share of the insert. It must come before Contents, which compares count with the
  // nodes walked and, from two items on, expects last to be the old node.
  m_List.count++;
  EXPECT_EQ(Contents(&m_List), (std::vector<void*>{Item(4), Item(0)}));
}
