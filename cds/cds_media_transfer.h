// Media transfer over HTTP: given the file behind a request of the "content"
// virtual directory (found by MSL_HandleContentRequest, cds/msl_content.h),
// checks the DLNA request headers, answers with the response head and hands
// the body to the thread pool, where it goes out one block per work item
// until the end of the file or of the requested range.
//
// Bodies have a known length and are never chunked: a 200 answer carries
// Content-Length with the file size, a 206 answer Content-Range and
// Content-Length with the range's length, for HTTP/1.0 and HTTP/1.1 alike.
// Sizes, offsets and lengths are 64-bit.
//
// Each transfer has at most one work item queued or running, which owns the
// file and its position while it runs. The transfer ends on the pool thread
// when its last block was handed over, or on whichever side sees the client
// gone last; its lock, which guards only that decision (a leaf of the lock
// order), says which side that is. The transfer talks to its session only
// through the session's functions, never under its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct QeshPacket;
struct QeshThreadPool;
struct QeshWebSession;
// One running transfer; the session's transfer slot points at it while it runs.
struct DhTransfer;

// Transfer modes, as bits.
enum DhTransferMode {
  kDhBackground = 1,
  kDhInteractive = 2,
  kDhStreaming = 4,
};

// Completion codes.
enum {
  kDhFinished = 0,
  kDhAborted = 20,
};
using DH_CompletionCallback = void (*)(int code);

// Results of DH_ParseRange.
enum {
  kDhRangeOk = 0,
  kDhRangeUnsatisfiable = 1,
  kDhRangeMalformed = 2,
};

// Header fields an answer carries after Content-Type, name and value.
using DhExtraFields = std::vector<std::pair<std::string, std::string>>;

// Starts one transfer of the file at real_path for the request; on the chain
// thread (asserted in debug builds), on the request's last call. real_path is
// the file's real path (absolute, no link on the way); anything else, and a
// file that is not a regular one, is answered 404. The head of a 200 or 206
// answer ends with extra_fields (nullptr: none).
void DH_Request(QeshWebSession* session, QeshThreadPool* pool, QeshPacket* head, int done,
                const char* real_path, int allowed_modes, const char* mime_type,
                const char* content_features, DH_CompletionCallback completion,
                const DhExtraFields* extra_fields = nullptr);

// A Range value ("bytes=first-last", "bytes=first-", "bytes=-suffix") against
// a file of `size` bytes: kDhRangeOk with *start and *length,
// kDhRangeUnsatisfiable or kDhRangeMalformed.
int DH_ParseRange(const char* value, int64_t size, int64_t* start, int64_t* length);

// The work item that sends a transfer's next block: pieces while the
// connection takes them at once or within kDhSendWaitMs, up to kDhBlockSize
// bytes, or a single piece while other transfers are running.
void DH_Pool(QeshThreadPool* pool, void* transfer);

// Bytes handed to the connection per work item at most, in pieces. A piece
// is read from the file only as the connection takes it, so a transfer holds
// no buffer of its own while it waits. A megabyte per piece keeps the write
// calls large (fewer and larger sends cost less CPU per byte). Transfers
// that run side by side hand their thread over after every piece, so that
// none holds a thread for longer than a piece while others wait for one.
constexpr int64_t kDhBlockSize = 4194304;
constexpr int64_t kDhPieceSize = 1048576;

// How long a work item keeps writing a piece the connection did not take at
// once before it hands the piece to the chain. A fast client is then served
// by the pool thread alone (the chain serves every connection and would
// bound all transfers together); after a wait that ran out, the transfer's
// next kDhPatienceBlocks work items hand over at once, so a slow client
// costs no waiting.
constexpr int kDhSendWaitMs = 5;
constexpr int kDhPatienceBlocks = 8;

// Running transfers (for tests: every one must end, however its client went).
int DH_ActiveTransferCount();
