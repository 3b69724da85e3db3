// A doubly linked list of data pointers with a lock of its own.
// The list never owns the data. The operations do not lock by themselves:
// callers that share a list between threads take its lock around them.
#pragma once

#include "runtime/thread_checks.h"

struct QeshLinkedList;
struct QeshLinkedListNode;

// `rank` places the list's lock in the program's lock order; by default it
// is a leaf, taken with no other lock taken under it.
QeshLinkedList* QeshLinkedList_Create(QeshLockRank rank = QeshLockRank::kContainer);
// Frees the nodes and the lock, never the data.
void QeshLinkedList_Destroy(QeshLinkedList* list);

void QeshLinkedList_Lock(QeshLinkedList* list);
void QeshLinkedList_Unlock(QeshLinkedList* list);

// Non-zero when the list holds no node.
int QeshLinkedList_IsEmpty(QeshLinkedList* list);
int QeshLinkedList_GetCount(QeshLinkedList* list);

// Appends data; returns the new node.
QeshLinkedListNode* QeshLinkedList_AddTail(QeshLinkedList* list, void* data);
// Prepends data; returns the new node.
QeshLinkedListNode* QeshLinkedList_AddHead(QeshLinkedList* list, void* data);
// Removes the first node and returns its data; null when the list is empty.
void* QeshLinkedList_RemoveHead(QeshLinkedList* list);
// The first node's data, or null when the list is empty.
void* QeshLinkedList_PeekHead(QeshLinkedList* list);
// Inserts data before node (the new node becomes the head if node was);
// returns the new node.
QeshLinkedListNode* QeshLinkedList_InsertBefore(QeshLinkedListNode* node, void* data);
// Inserts data after node; returns the new node.
QeshLinkedListNode* QeshLinkedList_InsertAfter(QeshLinkedListNode* node, void* data);
// Unlinks and frees node; returns the node that followed it (or null).
QeshLinkedListNode* QeshLinkedList_Remove(QeshLinkedListNode* node);
// Removes every node whose data equals data; returns how many were removed.
int QeshLinkedList_RemoveAllEqual(QeshLinkedList* list, void* data);

// Node walking.
QeshLinkedListNode* QeshLinkedList_GetNode_Head(QeshLinkedList* list);
QeshLinkedListNode* QeshLinkedList_GetNode_Tail(QeshLinkedList* list);
QeshLinkedListNode* QeshLinkedList_GetNextNode(QeshLinkedListNode* node);
QeshLinkedListNode* QeshLinkedList_GetPreviousNode(QeshLinkedListNode* node);
void* QeshLinkedList_GetDataFromNode(QeshLinkedListNode* node);
QeshLinkedList* QeshLinkedList_GetListFromNode(QeshLinkedListNode* node);
