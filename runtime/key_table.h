// A string-keyed table in insertion order. The table owns copies of
// the keys, never the data. The operations do not lock by themselves: owners
// that share a table between threads take its lock around them, and take no
// other lock under it (QeshLockRank::kContainer).
#pragma once

#include <cstdint>

struct QeshKeyTable;
struct QeshKeyTableEnumerator;

// A new empty table. The case-insensitive flag is 0 unless given here or set
// with QeshKeyTable_SetCaseInsensitive right after creation.
QeshKeyTable* QeshKeyTable_Create(int case_insensitive = 0);
// Frees every entry with its key copy, the lock and the table; not the data.
void QeshKeyTable_Destroy(QeshKeyTable* table);
// Sets the case-insensitive flag (1: ASCII letters compare ignoring case).
// Only while the table is empty.
void QeshKeyTable_SetCaseInsensitive(QeshKeyTable* table, int case_insensitive);
int QeshKeyTable_IsCaseInsensitive(QeshKeyTable* table);

void QeshKeyTable_Lock(QeshKeyTable* table);
void QeshKeyTable_Unlock(QeshKeyTable* table);

// The 32-bit hash of a key; with case_insensitive, 'A'..'Z' count
// as 'a'..'z'.
uint32_t QeshKeyTable_Hash(const char* key, int length, int case_insensitive = 0);

// Non-zero when the key is present. A key of length 0 is never found.
int QeshKeyTable_HasKey(QeshKeyTable* table, const char* key, int length);
// Adds the key at the end, or replaces the data of the existing entry (the
// old data is not freed). A key of length 0 stores nothing.
void QeshKeyTable_AddEntry(QeshKeyTable* table, const char* key, int length, void* data);
// The data of the key, or null.
void* QeshKeyTable_GetEntry(QeshKeyTable* table, const char* key, int length);
// Removes the entry; returns 0 when it was present, 1 otherwise.
int QeshKeyTable_DeleteEntry(QeshKeyTable* table, const char* key, int length);
// Number of entries.
int QeshKeyTable_GetCount(QeshKeyTable* table);

// A cursor placed before the first entry, allocated with malloc: the caller
// frees it with free() or QeshKeyTable_DestroyEnumerator. The table must not
// change while a cursor walks it.
QeshKeyTableEnumerator* QeshKeyTable_GetEnumerator(QeshKeyTable* table);
void QeshKeyTable_DestroyEnumerator(QeshKeyTableEnumerator* cursor);
// Moves onto the next entry: 0 when it moved onto one, 1 at the end.
int QeshKeyTable_MoveNext(QeshKeyTableEnumerator* cursor);
// The key as it was added (terminated), its length and the data of the
// cursor's entry. Any out pointer may be null.
void QeshKeyTable_GetValue(QeshKeyTableEnumerator* cursor, char** key, int* key_length,
                           void** data);
void QeshKeyTable_GetValue(QeshKeyTableEnumerator* cursor, const char** key, int* key_length,
                           void** data);
