/*
 * Keeps data pointers on a doubly linked list with explicit head and tail pointers and a running
 * count. Every node records the list it belongs to, so insertions and removal work from a node
 * alone and still update that list's head, tail and count. Removal returns the following node,
 * which lets a walker delete while iterating, as RemoveAllEqual does. The mutex is held only
 * between the Lock and Unlock calls; no other operation takes it.
 */
#include "runtime/linked_list.h"

#include "runtime/thread_checks.h"

// list is the back pointer that lets InsertBefore, InsertAfter and Remove reach the head, tail and
// count without a list argument.
struct QeshLinkedListNode {
  void* data;
  QeshLinkedList* list;
  QeshLinkedListNode* next;
  QeshLinkedListNode* previous;
};

// head and tail are null together when the list is empty; every add and remove adjusts count, so
// GetCount needs no walk.
struct QeshLinkedList {
  explicit QeshLinkedList(QeshLockRank rank) : lock(rank) {}
  QeshMutex lock;
  int count = 0;
  QeshLinkedListNode* head = nullptr;
  QeshLinkedListNode* tail = nullptr;
};

QeshLinkedList* QeshLinkedList_Create(QeshLockRank rank) { return new QeshLinkedList(rank); }

void QeshLinkedList_Destroy(QeshLinkedList* list) {
  if (list == nullptr) return;
  QeshLinkedListNode* node = list->head;
  while (node != nullptr) {
    QeshLinkedListNode* next = node->next;
    delete node;
    node = next;
  }
  delete list;
}

void QeshLinkedList_Lock(QeshLinkedList* list) { list->lock.lock(); }
void QeshLinkedList_Unlock(QeshLinkedList* list) { list->lock.unlock(); }

int QeshLinkedList_IsEmpty(QeshLinkedList* list) { return list->head == nullptr ? 1 : 0; }
int QeshLinkedList_GetCount(QeshLinkedList* list) { return list->count; }

QeshLinkedListNode* QeshLinkedList_AddTail(QeshLinkedList* list, void* data) {
  // The new node's previous is the old tail and its next is null; in an empty list it also becomes
  // the head.
  auto* node = new QeshLinkedListNode{data, list, nullptr, list->tail};
  if (list->tail != nullptr) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  list->tail = node;
  ++list->count;
  return node;
}

QeshLinkedListNode* QeshLinkedList_AddHead(QeshLinkedList* list, void* data) {
  auto* node = new QeshLinkedListNode{data, list, list->head, nullptr};
  if (list->head != nullptr) {
    list->head->previous = node;
  } else {
    list->tail = node;
  }
  list->head = node;
  ++list->count;
  return node;
}

// The data is read before Remove frees the node.
void* QeshLinkedList_RemoveHead(QeshLinkedList* list) {
  if (list->head == nullptr) return nullptr;
  void* data = list->head->data;
  QeshLinkedList_Remove(list->head);
  return data;
}

void* QeshLinkedList_PeekHead(QeshLinkedList* list) {
  return list->head != nullptr ? list->head->data : nullptr;
}

QeshLinkedListNode* QeshLinkedList_InsertBefore(QeshLinkedListNode* node, void* data) {
  QeshLinkedList* list = node->list;
  auto* added = new QeshLinkedListNode{data, list, node, node->previous};
  // A node without a previous is the head, so the new node takes over the list's head pointer.
  if (node->previous != nullptr) {
    node->previous->next = added;
  } else {
    list->head = added;
  }
  node->previous = added;
  ++list->count;
  return added;
}

QeshLinkedListNode* QeshLinkedList_InsertAfter(QeshLinkedListNode* node, void* data) {
  QeshLinkedList* list = node->list;
  auto* added = new QeshLinkedListNode{data, list, node->next, node};
  if (node->next != nullptr) {
    node->next->previous = added;
  } else {
    list->tail = added;
  }
  node->next = added;
  ++list->count;
  return added;
}

// A null node is ignored and gives null; removing the tail leaves its predecessor as the new tail.
QeshLinkedListNode* QeshLinkedList_Remove(QeshLinkedListNode* node) {
  if (node == nullptr) return nullptr;
  QeshLinkedList* list = node->list;
  QeshLinkedListNode* next = node->next;
  if (node->previous != nullptr) {
    node->previous->next = next;
  } else {
    list->head = next;
  }
  if (next != nullptr) {
    next->previous = node->previous;
  } else {
    list->tail = node->previous;
  }
  --list->count;
  delete node;
  // next was saved before the delete, so the returned pointer stays valid.
  return next;
}

// Compares pointers, not contents; advancing through Remove's return value never touches the freed
// node, e.g. [x, y, x] with data x removes two and leaves [y].
int QeshLinkedList_RemoveAllEqual(QeshLinkedList* list, void* data) {
  int removed = 0;
  QeshLinkedListNode* node = list->head;
  while (node != nullptr) {
    if (node->data == data) {
      node = QeshLinkedList_Remove(node);
      ++removed;
    } else {
      node = node->next;
    }
  }
  return removed;
}

QeshLinkedListNode* QeshLinkedList_GetNode_Head(QeshLinkedList* list) { return list->head; }
QeshLinkedListNode* QeshLinkedList_GetNode_Tail(QeshLinkedList* list) { return list->tail; }
QeshLinkedListNode* QeshLinkedList_GetNextNode(QeshLinkedListNode* node) {
  return node != nullptr ? node->next : nullptr;
}
QeshLinkedListNode* QeshLinkedList_GetPreviousNode(QeshLinkedListNode* node) {
  return node != nullptr ? node->previous : nullptr;
}
void* QeshLinkedList_GetDataFromNode(QeshLinkedListNode* node) {
  return node != nullptr ? node->data : nullptr;
}
QeshLinkedList* QeshLinkedList_GetListFromNode(QeshLinkedListNode* node) {
  return node != nullptr ? node->list : nullptr;
}
