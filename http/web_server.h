// The HTTP/1.1 server: a listening socket with a fixed pool of connections,
// one QeshWebSession with its own QeshHttpReader per connection, routing of
// each request to a prefix handler bound to the first path segment or to the
// session's receive handler, and the operations with which handlers answer.
//
// Reading and routing run on the chain thread (asserted in debug builds).
// The write operations, and the end of an exchange they bring, may also run
// on other threads, which hold the session with a QeshWebSessionRef; each
// session's lock orders them. The server holds that lock while it calls the
// receive handler and the prefix handlers, so a handler takes only locks
// ranked above the session's (runtime/thread_checks.h); the disconnect and
// send-complete handlers are called without it.
//
// Keep-alive: after a response to an HTTP/1.1 request without
// "Connection: close" the connection stays open for the next request and is
// closed after 3000 ms without one; otherwise it is closed right after the
// response, whose head then says "Connection: close". A kept-alive
// connection whose record another client wants (the listening socket's
// rules, runtime/async_server_socket.h) is let go after its exchange, or,
// when idle, at once.
//
// Time limits: the whole head of a request must arrive within 10 seconds of
// its first byte, and its body at 10 KiB in every 10 seconds at least (or
// complete sooner); a connection that misses either is closed, and so is
// one whose peer stops taking the answer for 60 seconds.
//
// Requests whose Host does not name this machine (http/host_check.h: its
// addresses as the owner gives them and the connection's own, localhost,
// its host name) are answered "403 Forbidden" and the connection closed,
// before any handler sees them.
//
// A response with a known length and no chunking (HTTP/1.1 clients accept it
// on a kept-alive connection) is written with QeshWebSession_SendRaw: the
// serialized head first, then the body pieces, the last one with done set.
//
// Bounds on what a client may send: a head of more than kQeshHttpMaxHead
// bytes, or a body beyond kQeshHttpDefaultMaxBody bytes, is answered with
// "413 Request Too Big"; a start line that does not parse, a malformed
// Content-Length, two that differ, Content-Length together with
// Transfer-Encoding, a transfer coding that does not end in chunked, or
// overlong chunk lines with "400 Bad Request"; a coding other than chunked
// before it with "501 Not Implemented"; the connection is then closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/async_socket.h"
#include "runtime/thread_checks.h"

struct QeshChain;
struct QeshPacket;
struct QeshHttpReader;
struct QeshWebServer;
struct QeshWebSession;
struct DhTransfer;  // cds/cds_media_transfer.h

// The reader's handler contract seen through a session: body bytes are
// buffer[*begin, end); done is -1 on the call that completes the request.
using QeshWebSession_OnReceive = void (*)(QeshWebSession* session, QeshPacket* head, char* buffer,
                                          int* begin, int end, int done);
using QeshWebServer_PrefixHandler = void (*)(QeshWebSession* session, QeshPacket* head,
                                             char* buffer, int* begin, int end, int done,
                                             void* user);
using QeshWebSession_OnDisconnect = void (*)(QeshWebSession* session);
using QeshWebSession_OnSendComplete = void (*)(QeshWebSession* session);
// Called for every accepted connection; the owner sets the session's handlers.
using QeshWebServer_OnSession = void (*)(QeshWebSession* session, void* user);

// Results of the session operations.
constexpr int kQeshWebSent = 0;       // every byte was handed to the connection
constexpr int kQeshWebQueued = 1;     // bytes wait; the send-complete handler follows
constexpr int kQeshWebClosing = -2;   // the exchange ended and the connection is closing
constexpr int kQeshWebClosed = -3;    // the session is closed; nothing was sent
constexpr int kQeshWebFailed = -4;    // the connection failed

// A counted reference to a session, for work that outlives the call that
// handed the session over (an answer written on another thread, a timer):
// the session stays allocated until its last reference goes, though its
// connection may close meanwhile (writes then answer kQeshWebClosed). The
// connection holds a reference of its own from accept to close. Any thread.
class QeshWebSessionRef {
 public:
  QeshWebSessionRef() = default;
  // A new reference to session (null gives an empty holder).
  explicit QeshWebSessionRef(QeshWebSession* session);
  QeshWebSessionRef(const QeshWebSessionRef& other) : QeshWebSessionRef(other.session_) {}
  QeshWebSessionRef(QeshWebSessionRef&& other) noexcept : session_(other.session_) {
    other.session_ = nullptr;
  }
  QeshWebSessionRef& operator=(QeshWebSessionRef other) noexcept {
    std::swap(session_, other.session_);
    return *this;
  }
  ~QeshWebSessionRef() { reset(); }

  QeshWebSession* get() const { return session_; }
  QeshWebSession* operator->() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }
  // Gives the reference up now; the last one frees the session.
  void reset();

 private:
  QeshWebSession* session_ = nullptr;
};

struct QeshWebSession {
  // Set by the owner in the session-created callback. The two notices are
  // also set and cleared by QeshWebSession_AttachTransfer and _DetachTransfer
  // from other threads; the server reads them under `lock`.
  QeshWebSession_OnReceive on_receive = nullptr;
  QeshWebSession_OnDisconnect on_disconnect = nullptr;
  QeshWebSession_OnSendComplete on_send_complete = nullptr;

  // Slots of the modules that serve requests on the connection; the server
  // never reads them.
  bool expect_checked = false;     // the stack's front door has seen the Expect field
  DhTransfer* transfer = nullptr;  // the media transfer writing the body; guarded by `lock`

  // Read-only for the owner.
  QeshWebServer* server = nullptr;
  void* user = nullptr;  // the server's user value
  QeshAsyncSocket* connection = nullptr;
  QeshHttpReader* reader = nullptr;
  // The body bytes and done flag of the latest reader call.
  char* current_data = nullptr;
  int current_length = 0;
  int current_done = 0;

  // The server's own state; guarded by `lock`.
  void* prefix_entry = nullptr;  // the prefix handler that took the current request
  int finish_after_send = 0;
  int finished = 0;
  int request_started = 0;
  int force_close = 0;
  int closed = 0;     // the connection is gone: every write fails
  int torn_down = 0;  // the chain ended under it: timers and reader are gone
  int phase = 0;      // where the connection is between and within requests
  int64_t phase_since_ms = 0;
  int64_t body_window_since_ms = 0;  // the body's rate is measured per window
  int64_t body_window_bytes = 0;     // the connection's received bytes then
  int answer_head_pending = 0;       // the current answer's head is still to go out
  int reference_count = 0;                  // QeshWebSessionRef holders
  QeshWebSessionRef connection_reference;   // the connection's own, from accept to close
  uint32_t local_address = 0;  // network order
  // What the current request asked for, kept for answers from other threads.
  std::string request_version;
  int request_is_head = 0;
  int request_asks_close = 0;
  // Since when the connection has been kept alive with no request begun
  // (QeshClock_NowMs), or -1; read without the lock.
  std::atomic<int64_t> idle_since_ms{-1};
  QeshRecursiveMutex lock{QeshLockRank::kWebSession};
};

// Creates the server with its listening socket (port 0: a random free port
// from 50000 to 64999) on the chain, which owns it.
QeshWebServer* QeshWebServer_Create(QeshChain* chain, int max_connections, uint16_t port,
                                    QeshWebServer_OnSession on_session, void* user);
// Binds the first path segment to a handler: 1 when it is already bound
// (nothing changes), else 0. Before the chain runs, or on the chain thread.
int QeshWebServer_AddPrefixHandler(QeshWebServer* server, const char* segment, int length,
                                   QeshWebServer_PrefixHandler handler, void* user);
uint16_t QeshWebServer_GetPort(QeshWebServer* server);
// Connections open now, those waiting their turn included. Any thread.
int QeshWebServer_GetOpenCount(QeshWebServer* server);
// Called on the chain thread once a burst of connections is over, so that
// the owner can let go of memory it keeps for busy times (the server gives
// back its own records and then the allocator's free memory). Before the
// chain runs, or on the chain thread.
using QeshWebServer_OnQuiet = void (*)(void* user);
void QeshWebServer_SetOnQuiet(QeshWebServer* server, QeshWebServer_OnQuiet on_quiet, void* user);
// The machine's IPv4 addresses (network order) that a request's Host may
// name, besides the address the request came in on and loopback. Chain
// thread only (asserted in debug builds).
void QeshWebServer_SetLocalAddresses(QeshWebServer* server, const std::vector<uint32_t>& addresses);

// Status line (always HTTP/1.1), chunked coding unless the request was
// HTTP/1.0, the header text (lines each preceded by CR LF; 800 bytes or more
// are folded and lines without a colon dropped), and the empty line. The
// header text may be null; with kQeshOwned it is a malloc'ed text.
int QeshWebSession_BeginResponse(QeshWebSession* session, int status_code, const char* status_text,
                                 const char* headers, QeshOwnership ownership);
int QeshWebSession_BeginResponse(QeshWebSession* session, int status_code, const char* status_text,
                                 std::string headers);
// A body piece: a chunk for HTTP/1.1, raw bytes for HTTP/1.0. done ends the
// exchange (after the closing chunk). Answers to HEAD carry no body bytes.
int QeshWebSession_WriteBody(QeshWebSession* session, const char* bytes, size_t count,
                             QeshOwnership ownership, int done);
int QeshWebSession_WriteBody(QeshWebSession* session, std::string bytes, int done);
// Sends a response head; for HTTP/1.1 requests its Content-Length is replaced
// by chunked coding (the body follows through QeshWebSession_WriteBody).
// The packet is consumed.
int QeshWebSession_SendPacket(QeshWebSession* session, QeshPacket* head);
// Bytes as they stand; done ends the exchange once they have gone out.
int QeshWebSession_SendRaw(QeshWebSession* session, const char* bytes, size_t count,
                           QeshOwnership ownership, int done);
int QeshWebSession_SendRaw(QeshWebSession* session, std::string bytes, int done);
// Body bytes as they stand, taken from the file open in fd: `length` bytes
// from `offset` on, read as the connection takes them. The session takes fd
// and closes it once the bytes are written or dropped. An answer to HEAD
// sends none of them; done ends the exchange as with SendRaw, and without it
// the body goes on, so the connection may hold back a short last segment
// for the next piece (see QeshAsyncSocket_SendFile).
// wait_ms > 0: what the connection does not take at once is written on this
// thread for up to wait_ms; kQeshWebSent then means it all went, and no
// send-complete notice follows for it. The session stays locked meanwhile,
// so that its connection cannot be torn down under the writer.
int QeshWebSession_SendFileBody(QeshWebSession* session, int fd, int64_t offset, int64_t length,
                                int done, int wait_ms = 0);

// Joins the writes of an answer made of many small pieces into few writes
// to the connection (same bytes) between on and off; see
// QeshAsyncSocket_GatherSends. An answer that ended while gathering ends its
// exchange when gathering is turned off and its bytes are all out, on the
// calling thread; else when the chain has written the rest. A closed
// session is left alone. Any thread.
void QeshWebSession_GatherWrites(QeshWebSession* session, int on);

void QeshWebSession_Disconnect(QeshWebSession* session);
// The connection ends with the current exchange: the answer's head, still to
// be written, says "Connection: close", and the connection closes right
// after the answer. For answers that must not leave the connection open.
// Any thread.
void QeshWebSession_CloseAfterAnswer(QeshWebSession* session);
// The local IPv4 address (network order) of the session's connection.
uint32_t QeshWebSession_GetLocalAddress(QeshWebSession* session);

// A media transfer that goes on writing the body after its handler has
// returned takes the session's send-complete and disconnect notices: Attach
// sets the transfer slot and both handlers together; Detach clears all three
// if the slot still holds `transfer`. Any thread; the session's lock is held
// only inside.
void QeshWebSession_AttachTransfer(QeshWebSession* session, DhTransfer* transfer,
                                   QeshWebSession_OnSendComplete on_send_complete,
                                   QeshWebSession_OnDisconnect on_disconnect);
void QeshWebSession_DetachTransfer(QeshWebSession* session, const DhTransfer* transfer);

// QeshChain_AssertOnChainThread (runtime/chain.h) for a function that
// belongs to the chain thread of the session's server.
#ifdef NDEBUG
inline void QeshWebSession_AssertOnChainThread(const QeshWebSession*, const char* = nullptr,
                                               const char* = nullptr, int = 0) {}
#else
void QeshWebSession_AssertOnChainThread(const QeshWebSession* session,
                                        const char* caller = __builtin_FUNCTION(),
                                        const char* file = __builtin_FILE(),
                                        int line = __builtin_LINE());
#endif
