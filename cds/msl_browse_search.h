// The Browse and Search actions: their entry points, which check the call
// and wrap it in a request for the action dispatch, and the request
// processor, which streams the SOAP answer: the Result argument one object
// at a time as the library yields it, then NumberReturned, TotalMatches and
// UpdateID. The entry points run on the chain thread within the stack's
// call; the processor hands the reading and writing to the thread pool.
#pragma once

#include <cstdint>
#include <memory>

#include "cds/cds_request.h"

struct MslServiceBinding;
struct QeshWebSession;
class QeshWebSessionRef;

void MSL_HandleBrowse(QeshWebSession* session, char* object_id, char* browse_flag, char* filter,
                      uint32_t starting_index, uint32_t requested_count, char* sort_criteria);
void MSL_HandleSearch(QeshWebSession* session, char* container_id, char* search_criteria,
                      char* filter, uint32_t starting_index, uint32_t requested_count,
                      char* sort_criteria);

// The processor of one Browse or Search request, run by the action dispatch.
// It owns the request, and keeps the session reference the dispatch took
// until the answer is written (on a pool thread; at once on the caller when
// the logic has no pool).
void MSL_ProcessBrowseSearch(MslServiceBinding* binding, QeshWebSessionRef session,
                             std::unique_ptr<CdsRequest> request);
