/*
 * Keeps string keys and data pointers on a circular doubly linked list headed by a sentinel node,
 * so new entries go at the tail and walking runs in insertion order. Each lookup hashes the key
 * with QeshKeyTable_Hash, then scans every node comparing hash, length and bytes, so its cost
 * grows with the entry count. The case-insensitive flag feeds both hashing and comparison, so
 * stored hashes match later lookups only while the flag stays unchanged. An enumerator holds a
 * node pointer and starts on the sentinel, which also marks the end.
 */
#include "runtime/key_table.h"

#include <cstdlib>
#include <cstring>

#include "runtime/thread_checks.h"

namespace {

// One entry; hash is computed once at insertion with the table's flag at that time, and key is a
// malloc'd, terminated copy released with free().
struct Node {
  Node* next;
  Node* previous;
  uint32_t hash;
  char* key;
  int key_length;
  void* data;
};

inline unsigned char Fold(unsigned char c, int case_insensitive) {
  if (case_insensitive && c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + ('a' - 'A'));
  return c;
}

// Packs four bytes with the first in the low eight bits, folding case when asked; the caller must
// supply four readable bytes.
uint32_t Word(const char* p, int case_insensitive) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<uint32_t>(Fold(static_cast<unsigned char>(p[i]), case_insensitive)) << (8 * i);
  }
  return v;
}

bool SameBytes(const char* a, const char* b, int length, int case_insensitive) {
  if (!case_insensitive) return std::memcmp(a, b, static_cast<size_t>(length)) == 0;
  for (int i = 0; i < length; ++i) {
    if (Fold(static_cast<unsigned char>(a[i]), 1) != Fold(static_cast<unsigned char>(b[i]), 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The sentinel is both head and tail: its next is the first entry, its previous the last, and in
// an empty table both point at itself.
struct QeshKeyTable {
  Node sentinel;
  int case_insensitive;
  int count;
  QeshMutex lock{QeshLockRank::kContainer};  // a leaf: its owners take nothing under it
};

// Once MoveNext has run off the end, ended stays 1, so later calls keep answering 1 without
// walking again.
struct QeshKeyTableEnumerator {
  QeshKeyTable* table;
  Node* node;
  int ended;
};

// Keys of 1 to 4 bytes are packed whole, e.g. "abc" gives 0x00636261; longer keys XOR the first
// and last four bytes, which overlap for lengths 5 to 7, and from 10 bytes on also the four
// starting at length/2.
uint32_t QeshKeyTable_Hash(const char* key, int length, int case_insensitive) {
  if (key == nullptr || length <= 0) return 0;
  if (length <= 4) {
    uint32_t v = 0;
    for (int i = 0; i < length; ++i) {
      v |= static_cast<uint32_t>(Fold(static_cast<unsigned char>(key[i]), case_insensitive))
           << (8 * i);
    }
    return v;
  }
  uint32_t v = Word(key, case_insensitive) ^ Word(key + length - 4, case_insensitive);
  if (length >= 10) v ^= Word(key + length / 2, case_insensitive);
  return v;
}

QeshKeyTable* QeshKeyTable_Create(int case_insensitive) {
  auto* table = new QeshKeyTable();
  table->sentinel.next = &table->sentinel;
  table->sentinel.previous = &table->sentinel;
  table->sentinel.key = nullptr;
  table->sentinel.key_length = 0;
  table->sentinel.data = nullptr;
  table->sentinel.hash = 0;
  table->case_insensitive = case_insensitive ? 1 : 0;
  table->count = 0;
  return table;
}

void QeshKeyTable_Destroy(QeshKeyTable* table) {
  if (table == nullptr) return;
  Node* node = table->sentinel.next;
  while (node != &table->sentinel) {
    Node* next = node->next;
    std::free(node->key);
    delete node;
    node = next;
  }
  delete table;
}

void QeshKeyTable_SetCaseInsensitive(QeshKeyTable* table, int case_insensitive) {
  table->case_insensitive = case_insensitive ? 1 : 0;
}
int QeshKeyTable_IsCaseInsensitive(QeshKeyTable* table) { return table->case_insensitive; }

void QeshKeyTable_Lock(QeshKeyTable* table) { table->lock.lock(); }
void QeshKeyTable_Unlock(QeshKeyTable* table) { table->lock.unlock(); }

// Hash and length are compared first, so most non-matching nodes are rejected without a byte
// comparison.
static Node* Find(QeshKeyTable* table, const char* key, int length) {
  if (key == nullptr || length <= 0) return nullptr;
  uint32_t hash = QeshKeyTable_Hash(key, length, table->case_insensitive);
  for (Node* node = table->sentinel.next; node != &table->sentinel; node = node->next) {
    if (node->hash == hash && node->key_length == length &&
        SameBytes(node->key, key, length, table->case_insensitive)) {
      return node;
    }
  }
  return nullptr;
}

int QeshKeyTable_HasKey(QeshKeyTable* table, const char* key, int length) {
  return Find(table, key, length) != nullptr ? 1 : 0;
}

void QeshKeyTable_AddEntry(QeshKeyTable* table, const char* key, int length, void* data) {
  if (key == nullptr || length <= 0) return;
  // An existing key keeps its position, its original spelling and its hash; only the data pointer
  // changes.
  Node* node = Find(table, key, length);
  if (node == nullptr) {
    node = new Node();
    node->hash = QeshKeyTable_Hash(key, length, table->case_insensitive);
    node->key = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    std::memcpy(node->key, key, static_cast<size_t>(length));
    node->key[length] = '\0';
    node->key_length = length;
    // Links the new node between the current last node and the sentinel, which makes it the new
    // tail.
    node->next = &table->sentinel;
    node->previous = table->sentinel.previous;
    table->sentinel.previous->next = node;
    table->sentinel.previous = node;
    ++table->count;
  }
  node->data = data;
}

void* QeshKeyTable_GetEntry(QeshKeyTable* table, const char* key, int length) {
  Node* node = Find(table, key, length);
  return node != nullptr ? node->data : nullptr;
}

int QeshKeyTable_DeleteEntry(QeshKeyTable* table, const char* key, int length) {
  Node* node = Find(table, key, length);
  // A missing key leaves the table and its count unchanged.
  if (node == nullptr) return 1;
  node->previous->next = node->next;
  node->next->previous = node->previous;
  std::free(node->key);
  delete node;
  --table->count;
  return 0;
}

int QeshKeyTable_GetCount(QeshKeyTable* table) { return table->count; }

QeshKeyTableEnumerator* QeshKeyTable_GetEnumerator(QeshKeyTable* table) {
  auto* cursor = static_cast<QeshKeyTableEnumerator*>(std::malloc(sizeof(QeshKeyTableEnumerator)));
  cursor->table = table;
  // Because the cursor starts on the sentinel, GetValue before the first MoveNext yields a null
  // key, length 0 and null data.
  cursor->node = &table->sentinel;
  cursor->ended = 0;
  return cursor;
}

void QeshKeyTable_DestroyEnumerator(QeshKeyTableEnumerator* cursor) { std::free(cursor); }

int QeshKeyTable_MoveNext(QeshKeyTableEnumerator* cursor) {
  // The walk ends when the next node is the sentinel, so an empty table ends on the first call.
  if (cursor->ended || cursor->node->next == &cursor->table->sentinel) {
    cursor->node = &cursor->table->sentinel;
    cursor->ended = 1;
    return 1;
  }
  cursor->node = cursor->node->next;
  return 0;
}

void QeshKeyTable_GetValue(QeshKeyTableEnumerator* cursor, char** key, int* key_length,
                           void** data) {
  Node* node = cursor->node;
  if (key != nullptr) *key = node->key;
  if (key_length != nullptr) *key_length = node->key_length;
  if (data != nullptr) *data = node->data;
}

void QeshKeyTable_GetValue(QeshKeyTableEnumerator* cursor, const char** key, int* key_length,
                           void** data) {
  // Forwards to the char** overload through a local, returning the same node fields as const.
  char* k = nullptr;
  QeshKeyTable_GetValue(cursor, &k, key_length, data);
  if (key != nullptr) *key = k;
}
