/*
 * Tests the key table and the linked list through their C interfaces: key hashing and case
 * folding, lookups, insertion order across replace, delete and re-add, the empty key and keys with
 * equal hashes, then list insertion, removal and destruction. Keys() is the shared helper that
 * reads a table's keys in enumeration order.
 */
#include "runtime/key_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/linked_list.h"

namespace {

// Walks an enumerator until MoveNext stops returning 0, building each key from pointer and length,
// so keys need not be NUL-terminated; the enumerator is the caller's to free with free().
std::vector<std::string> Keys(QeshKeyTable* table) {
  std::vector<std::string> keys;
  QeshKeyTableEnumerator* e = QeshKeyTable_GetEnumerator(table);
  while (QeshKeyTable_MoveNext(e) == 0) {
    char* key = nullptr;
    int length = 0;
    void* data = nullptr;
    QeshKeyTable_GetValue(e, &key, &length, &data);
    keys.emplace_back(key, static_cast<size_t>(length));
  }
  // Past the last entry MoveNext keeps returning 1 and does not start over.
  EXPECT_EQ(QeshKeyTable_MoveNext(e), 1);  // stays at the end
  free(e);
  return keys;
}

TEST(KeyTable, HashSmallAndLongKeys) {
  // The expected values are the key's bytes packed with the first byte lowest; with a third
  // argument of 1, upper-case letters hash as their lower-case forms, with 0 they hash as
  // themselves.
  EXPECT_EQ(QeshKeyTable_Hash("a", 1), 0x61u);
  EXPECT_EQ(QeshKeyTable_Hash("abcd", 4), 0x64636261u);
  EXPECT_EQ(QeshKeyTable_Hash("ABCD", 4, 1), 0x64636261u);
  EXPECT_EQ(QeshKeyTable_Hash("ABCD", 4, 0), 0x44434241u);
  // 5..9 bytes: first four xor last four.
  EXPECT_EQ(QeshKeyTable_Hash("abcdefgh", 8), 0x64636261u ^ 0x68676665u);
  // 10 bytes: also the four at index 5.
  EXPECT_EQ(QeshKeyTable_Hash("abcdefghij", 10), 0x64636261u ^ 0x6a696867u ^ 0x69686766u);
  // Folded hashing of any spelling equals plain hashing of the lower-case one, which is what lets
  // a case-insensitive lookup find a key added in another case.
  EXPECT_EQ(QeshKeyTable_Hash("Content-Length", 14, 1), QeshKeyTable_Hash("content-length", 14, 0));
}

TEST(KeyTable, CaseInsensitiveLookupKeepsKeyAsAdded) {
  QeshKeyTable* table = QeshKeyTable_Create();
  QeshKeyTable_SetCaseInsensitive(table, 1);
  int value = 42;
  QeshKeyTable_AddEntry(table, "Content-Length", 14, &value);
  EXPECT_TRUE(QeshKeyTable_HasKey(table, "content-length", 14));
  EXPECT_EQ(QeshKeyTable_GetEntry(table, "CONTENT-LENGTH", 14), &value);
  // Enumeration gives back the spelling that was added, not a folded copy.
  EXPECT_EQ(Keys(table), std::vector<std::string>{"Content-Length"});
  QeshKeyTable_Destroy(table);
}

TEST(KeyTable, CaseSensitiveByDefault) {
  QeshKeyTable* table = QeshKeyTable_Create();
  int value = 1;
  QeshKeyTable_AddEntry(table, "Host", 4, &value);
  EXPECT_FALSE(QeshKeyTable_HasKey(table, "host", 4));
  EXPECT_TRUE(QeshKeyTable_HasKey(table, "Host", 4));
  // Length takes part in the match: the prefix "Hos" with length 3 is not found.
  EXPECT_FALSE(QeshKeyTable_HasKey(table, "Hos", 3));
  QeshKeyTable_Destroy(table);
}

TEST(KeyTable, InsertionOrderReplaceAndReAdd) {
  // With 1 here, "BETA" below replaces "beta", the same as turning on case-insensitivity with
  // SetCaseInsensitive.
  QeshKeyTable* table = QeshKeyTable_Create(1);
  int a = 1, b = 2, c = 3, d = 4;
  QeshKeyTable_AddEntry(table, "alpha", 5, &a);
  QeshKeyTable_AddEntry(table, "beta", 4, &b);
  QeshKeyTable_AddEntry(table, "gamma", 5, &c);
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // Replacing keeps the place and the original key spelling.
  QeshKeyTable_AddEntry(table, "BETA", 4, &d);
  EXPECT_EQ(QeshKeyTable_GetEntry(table, "beta", 4), &d);
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(QeshKeyTable_GetCount(table), 3);
  // Delete and add again: at the end.
  EXPECT_EQ(QeshKeyTable_DeleteEntry(table, "alpha", 5), 0);
  EXPECT_EQ(QeshKeyTable_DeleteEntry(table, "alpha", 5), 1);
  QeshKeyTable_AddEntry(table, "alpha", 5, &a);
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"beta", "gamma", "alpha"}));
  QeshKeyTable_Destroy(table);
}

TEST(KeyTable, EmptyKeyNeverStoredOrFound) {
  QeshKeyTable* table = QeshKeyTable_Create();
  int a = 1;
  // A zero-length key is ignored: the count stays 0 and no lookup finds it.
  QeshKeyTable_AddEntry(table, "", 0, &a);
  EXPECT_EQ(QeshKeyTable_GetCount(table), 0);
  EXPECT_FALSE(QeshKeyTable_HasKey(table, "", 0));
  EXPECT_EQ(QeshKeyTable_GetEntry(table, "", 0), nullptr);
  EXPECT_TRUE(Keys(table).empty());
  QeshKeyTable_Destroy(table);
}

TEST(KeyTable, SameHashDifferentBytes) {
  QeshKeyTable* table = QeshKeyTable_Create();
  // "abcdXabcd" and "abcdYabcd" share first and last four bytes: same hash.
  ASSERT_EQ(QeshKeyTable_Hash("abcdXabcd", 9), QeshKeyTable_Hash("abcdYabcd", 9));
  int a = 1, b = 2;
  QeshKeyTable_AddEntry(table, "abcdXabcd", 9, &a);
  QeshKeyTable_AddEntry(table, "abcdYabcd", 9, &b);
  EXPECT_EQ(QeshKeyTable_GetEntry(table, "abcdXabcd", 9), &a);
  EXPECT_EQ(QeshKeyTable_GetEntry(table, "abcdYabcd", 9), &b);
  QeshKeyTable_Lock(table);
  QeshKeyTable_Unlock(table);
  QeshKeyTable_Destroy(table);
}

TEST(LinkedList, RemoveHeadOfEmptyListIsNull) {
  QeshLinkedList* list = QeshLinkedList_Create();
  EXPECT_TRUE(QeshLinkedList_IsEmpty(list));
  EXPECT_EQ(QeshLinkedList_RemoveHead(list), nullptr);
  EXPECT_EQ(QeshLinkedList_PeekHead(list), nullptr);
  EXPECT_EQ(QeshLinkedList_GetCount(list), 0);
  QeshLinkedList_Destroy(list);
}

TEST(LinkedList, OrderInsertRemove) {
  QeshLinkedList* list = QeshLinkedList_Create();
  int v[5] = {0, 1, 2, 3, 4};
  QeshLinkedList_AddTail(list, &v[1]);
  QeshLinkedList_AddTail(list, &v[3]);
  QeshLinkedListNode* head = QeshLinkedList_GetNode_Head(list);
  // InsertBefore on the head node makes the new value the head, so GetNode_Head then returns it.
  QeshLinkedList_InsertBefore(head, &v[0]);  // becomes the head
  QeshLinkedList_InsertBefore(QeshLinkedList_GetNode_Tail(list), &v[2]);
  // The same pointer may be added twice; both entries are kept.
  QeshLinkedList_AddTail(list, &v[1]);
  EXPECT_EQ(QeshLinkedList_GetCount(list), 5);
  std::vector<int> seen;
  for (QeshLinkedListNode* n = QeshLinkedList_GetNode_Head(list); n != nullptr;
       n = QeshLinkedList_GetNextNode(n)) {
    seen.push_back(*static_cast<int*>(QeshLinkedList_GetDataFromNode(n)));
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 1}));
  // Entries are matched by pointer: both nodes holding &v[1] go, leaving 0, 2, 3.
  EXPECT_EQ(QeshLinkedList_RemoveAllEqual(list, &v[1]), 2);
  EXPECT_EQ(QeshLinkedList_GetCount(list), 3);
  EXPECT_EQ(QeshLinkedList_PeekHead(list), &v[0]);
  // Remove returns the node after the one removed, here the node holding v[2].
  QeshLinkedListNode* next = QeshLinkedList_Remove(QeshLinkedList_GetNode_Head(list));
  EXPECT_EQ(QeshLinkedList_GetDataFromNode(next), &v[2]);
  EXPECT_EQ(QeshLinkedList_RemoveHead(list), &v[2]);
  EXPECT_EQ(QeshLinkedList_RemoveHead(list), &v[3]);
  EXPECT_TRUE(QeshLinkedList_IsEmpty(list));
  // Once the list is empty the tail node is null, as the head is.
  EXPECT_EQ(QeshLinkedList_GetNode_Tail(list), nullptr);
  QeshLinkedList_Destroy(list);
}

TEST(LinkedList, DestroyNeverFreesData) {
  QeshLinkedList* list = QeshLinkedList_Create();
  int* data = new int(7);
  QeshLinkedList_AddTail(list, data);
  QeshLinkedList_Lock(list);
  QeshLinkedList_Unlock(list);
  QeshLinkedList_Destroy(list);
  // Destroy frees only the list and its nodes; the data pointers stay owned by the caller.
  EXPECT_EQ(*data, 7);  // still ours (ASan would flag a use after free)
  delete data;
}

}  // namespace
