// Turns the byte stream of one TCP connection into HTTP messages: finds each
// head, parses it into a QeshPacket, frames the body (known length, chunked,
// or until the connection closes on the client side) and hands the head and
// the body bytes to the owner's handler as they arrive.
//
// The connection feeds the reader with its unread bytes; the reader reports
// how many it consumed and the connection feeds again at once while it
// consumes something. The head is parsed in place in the connection's buffer
// and copied only when the body spans several feeds.
//
// Bounds: a head must end within kQeshHttpMaxHead bytes; chunk size lines
// and trailer lines are bounded; with max_body set, a body (declared length
// or held chunk bytes) beyond it is refused. A server-side reader refuses a
// request whose framing another reader could take differently: two
// Content-Length values that differ, Content-Length with Transfer-Encoding,
// a coding list that does not end in chunked (or names it twice). A refusal is reported by
// QeshHttpReader_Feed's result; the owner answers and closes the connection.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct QeshPacket;
struct QeshHttpReader;

// The largest head read, its CR LF CR LF included.
constexpr int kQeshHttpMaxHead = 3072;
// The body size a server-side reader takes by default.
constexpr int kQeshHttpDefaultMaxBody = 4 * 1024 * 1024;

// Results of QeshHttpReader_Feed.
enum : int {
  kQeshHttpReaderOk = 0,
  kQeshHttpReaderBadHead = -1,      // the start line cannot be parsed, or is of the wrong kind
  kQeshHttpReaderHeadTooBig = -2,   // no head end within kQeshHttpMaxHead bytes
  kQeshHttpReaderBodyTooBig = -3,   // declared or held body beyond max_body
  kQeshHttpReaderBadFraming = -4,   // bad or differing Content-Length, a length and a coding
                                    // both, a coding list not ending in chunked, overlong
                                    // chunk or trailer lines
  kQeshHttpReaderUnknownCoding = -5,  // a transfer coding before chunked (none is decoded)
};

// Called with the head, the body bytes buffer[*begin, end), and done = -1 on
// the call that completes the message (else 0). The handler advances *begin
// past what it takes; what it leaves is offered again with what follows. It
// may set *pause to stop reading until the owner resumes the connection.
using QeshHttpReader_Handler = void (*)(QeshHttpReader* reader, QeshPacket* head, char* buffer,
                                        int* begin, int end, int done, void* user1, void* user2,
                                        int* pause);

struct QeshHttpChunkState {
  enum Step { kSizeLine, kData, kDataEnd, kTrailer };
  Step step = kSizeLine;
  std::vector<char> held;  // bytes offered and not taken, re-offered with the next piece
  int64_t left = 0;        // bytes left in the current chunk
  int trailer_bytes = 0;
};

// The reader record. Its fields are public so that owners (the web server's
// sessions, the web client's destination states) can inspect and embed it;
// change them only through the operations below unless stated.
struct QeshHttpReader {
  int server_side = 0;
  int head_complete = 0;
  int chunked = 0;
  int close_seen = 0;
  int length_unknown = 0;
  int64_t body_remaining = 0;  // -1: until the connection closes
  int head_length = 0;
  QeshPacket* message = nullptr;  // head of the current message
  sockaddr_in peer_address{};
  uint32_t local_address = 0;  // network order; put into client-side heads
  std::unique_ptr<QeshHttpChunkState> chunk;
  QeshHttpReader_Handler handler = nullptr;
  void* user1 = nullptr;
  void* user2 = nullptr;

  int finished = 0;  // the current message has been delivered completely
  // Client side, set per request by the owner: the response has no body (a
  // HEAD request), and interim 1xx responses are handed on instead of skipped.
  int head_only = 0;
  int want_interim = 0;
  // Server side: the address (network order) and port that absolute-URL
  // request paths are compared with.
  uint32_t own_address = 0;
  uint16_t own_port = 0;
  int64_t max_body = 0;  // 0: no limit

  // Re-entrancy: a reset or destroy from inside the handler is carried out
  // when the handler has returned.
  int in_handler = 0;
  int reset_pending = 0;
  int destroy_pending = 0;
};

QeshHttpReader* QeshHttpReader_Create(int server_side, QeshHttpReader_Handler handler,
                                      void* user1, void* user2);
void QeshHttpReader_Destroy(QeshHttpReader* reader);
// One step over the unread bytes. *consumed gets the bytes used, *pause the
// handler's pause request. Returns kQeshHttpReaderOk or a refusal (nothing
// consumed; the connection should be answered and closed).
int QeshHttpReader_Feed(QeshHttpReader* reader, char* bytes, int count, int* consumed, int* pause);
// Drops the current message and chunk state and clears the flags, ready for
// the next message on the same connection.
void QeshHttpReader_Reset(QeshHttpReader* reader);
// The connection moved its receive buffer: shift the head's pointers into it.
void QeshHttpReader_BufferMoved(QeshHttpReader* reader, ptrdiff_t displacement);
// True while a message is being read until the connection closes.
int QeshHttpReader_ReadsUntilClose(const QeshHttpReader* reader);
