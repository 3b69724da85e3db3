// The HTTP/1.1 server: a listening socket with a fixed pool of connections,
// one QeshWebSession with its own QeshHttpReader per connection, routing of
// each request to a prefix handler bound to the first path segment or to the
// session's receive handler, and the operations with which handlers answer.
//
// Reading, routing and finishing run on the chain thread. The write
// operations may also be called from other threads (a session is then held
// with QeshWebSession_Retain); each session's lock orders them.
//
// Keep-alive: after a response to an HTTP/1.1 request without
// "Connection: close" the connection stays open for the next request and is
// closed after 3000 ms without one; otherwise it is closed after the response.
//
// A response with a known length and no chunking (HTTP/1.1 clients accept it
// on a kept-alive connection) is written with QeshWebSession_SendRaw: the
// serialized head first, then the body pieces, the last one with done set.
//
// Bounds on what a client may send: a head of more than kQeshHttpMaxHead
// bytes, or a body beyond kQeshHttpDefaultMaxBody bytes, is answered with
// "413 Request Too Big"; a start line that does not parse, a malformed
// Content-Length or overlong chunk lines with "400 Bad Request"; the
// connection is then closed. A request body must arrive within 15 seconds of
// its head, else the connection is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/async_socket.h"

struct QeshChain;
struct QeshPacket;
struct QeshHttpReader;
struct QeshWebServer;
struct QeshWebSession;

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

struct QeshWebSession {
  // Set by the owner in the session-created callback.
  QeshWebSession_OnReceive on_receive = nullptr;
  QeshWebSession_OnDisconnect on_disconnect = nullptr;
  QeshWebSession_OnSendComplete on_send_complete = nullptr;
  void* owner_words[2] = {nullptr, nullptr};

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
  int body_timer_armed = 0;
  int reference_count = 1;
  uint32_t local_address = 0;  // network order
  // What the current request asked for, kept for answers from other threads.
  std::string request_version;
  int request_is_head = 0;
  int request_asks_close = 0;
  std::recursive_mutex lock;
};

// Creates the server with its listening socket (port 0: a random free port
// from 50000 to 64999) on the chain, which owns it.
QeshWebServer* QeshWebServer_Create(QeshChain* chain, int max_connections, uint16_t port,
                                    QeshWebServer_OnSession on_session, void* user);
// Binds the first path segment to a handler: 1 when it is already bound
// (nothing changes), else 0.
int QeshWebServer_AddPrefixHandler(QeshWebServer* server, const char* segment, int length,
                                   QeshWebServer_PrefixHandler handler, void* user);
uint16_t QeshWebServer_GetPort(QeshWebServer* server);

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
// QeshAsyncSocket_GatherSends. A closed session is left alone. Any thread.
void QeshWebSession_GatherWrites(QeshWebSession* session, int on);

void QeshWebSession_Disconnect(QeshWebSession* session);
// Holds the session across work on another thread; the last release frees it.
void QeshWebSession_Retain(QeshWebSession* session);
void QeshWebSession_Release(QeshWebSession* session);
// The local IPv4 address (network order) of the session's connection.
uint32_t QeshWebSession_GetLocalAddress(QeshWebSession* session);
