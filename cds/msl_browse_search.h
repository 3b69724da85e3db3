// The Browse and Search actions: their entry points, which check the call
// and wrap it in a request for the action dispatch, and the request
// processor, which streams the SOAP answer: the Result argument one object
// at a time as the library yields it, then NumberReturned, TotalMatches and
// UpdateID. The entry points run on the chain thread (asserted in debug
// builds) within the stack's call; the processor hands the reading and
// writing to the thread pool.
#pragma once

#include <cstdint>

struct MslServiceBinding;
struct QeshWebSession;
class QeshWebSessionRef;

void MSL_HandleBrowse(QeshWebSession* session, char* ObjectID, char* BrowseFlag, char* Filter,
                      uint32_t StartingIndex, uint32_t RequestedCount, char* SortCriteria);
void MSL_HandleSearch(QeshWebSession* session, char* ContainerID, char* SearchCriteria,
                      char* Filter, uint32_t StartingIndex, uint32_t RequestedCount,
                      char* SortCriteria);

// The processor of one Browse or Search request (a CdsRequest* passed as the
// action item's argument). It owns the request and frees it, and keeps the
// session reference the dispatch took until the answer is written (on a
// pool thread; at once on the caller when the pool has no thread).
void _MSL_ProcessQueue(MslServiceBinding* binding, QeshWebSessionRef session, uint64_t request);
