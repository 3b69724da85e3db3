#include "http/web_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/http_reader.h"
#include "http/packet.h"
#include "runtime/async_server_socket.h"
#include "runtime/chain.h"
#include "runtime/key_table.h"
#include "runtime/timer.h"

namespace {

constexpr int kIdleTimeoutMs = 3000;
// A request body must have arrived this long after its head; a client that
// stalls or trickles would otherwise hold a connection record for ever.
constexpr int kBodyTimeoutMs = 15000;
constexpr int kConnectionBufferSize = 32768;
constexpr int kHeaderFoldLimit = 800;
// Body pieces up to this size are copied together with their chunk framing.
constexpr size_t kCoalesceLimit = 16384;

constexpr char kMissingHost[] = "HTTP/1.1 400 Bad Request (Missing Host Field)\r\n\r\n";
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr char kTooBig[] = "HTTP/1.1 413 Request Too Big (MaxHeader=3072)\r\n\r\n";
constexpr char kBodyTooBig[] = "HTTP/1.1 413 Request Too Big\r\n\r\n";
constexpr char kNoHandler[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

struct PrefixEntry {
  QeshWebServer_PrefixHandler handler;
  void* user;
};

using Lock = std::lock_guard<QeshRecursiveMutex>;

}  // namespace

struct QeshWebServer : public ChainLink {
  QeshChain* chain = nullptr;
  QeshAsyncServerSocket* listener = nullptr;
  QeshTimer* timers = nullptr;
  void* user = nullptr;
  QeshKeyTable* prefix_handlers = nullptr;
  QeshWebServer_OnSession on_session = nullptr;

  void Destroy() override {
    if (prefix_handlers == nullptr) return;
    QeshKeyTableEnumerator* cursor = QeshKeyTable_GetEnumerator(prefix_handlers);
    while (QeshKeyTable_MoveNext(cursor) == 0) {
      void* data;
      QeshKeyTable_GetValue(cursor, static_cast<const char**>(nullptr), nullptr, &data);
      delete static_cast<PrefixEntry*>(data);
    }
    QeshKeyTable_DestroyEnumerator(cursor);
    QeshKeyTable_Destroy(prefix_handlers);
    prefix_handlers = nullptr;
  }
};

namespace {

double VersionNumber(const std::string& version) { return strtod(version.c_str(), nullptr); }

void IdleExpired(void* data) {
  auto* session = static_cast<QeshWebSession*>(data);
  QeshAsyncSocket* connection;
  {
    Lock guard(session->lock);
    session->body_timer_armed = 0;
    if (session->closed) return;
    connection = session->connection;
  }
  QeshAsyncSocket_Disconnect(connection);
}

void CloseConnection(void* data) { QeshAsyncSocket_Disconnect(static_cast<QeshAsyncSocket*>(data)); }

void ArmIdleTimer(QeshWebSession* session) {
  QeshTimer_Add(session->server->timers, session, kIdleTimeoutMs, IdleExpired, nullptr);
}

int MapSend(int result) {
  if (result == kQeshSendFailed) return kQeshWebFailed;
  return result == kQeshSendQueued ? kQeshWebQueued : kQeshWebSent;
}

// Ends the current exchange: keeps the connection for the next request or
// schedules its close. Session lock held.
int Finish(QeshWebSession* session) {
  session->prefix_entry = nullptr;
  if (session->finished) return kQeshWebSent;
  session->finished = 1;
  session->request_started = 0;
  session->finish_after_send = 0;
  if (session->closed) return kQeshWebClosing;
  bool keep_alive = !session->force_close && session->request_version.size() == 3 &&
                    session->request_version != "1.0" && !session->request_asks_close;
  if (keep_alive) {
    ArmIdleTimer(session);
    QeshHttpReader_Reset(session->reader);
    QeshAsyncSocket_Resume(session->connection);
    return kQeshWebSent;
  }
  // Closed at a later turn, after what has been written.
  QeshTimer_Add(session->server->timers, session->connection, 0, CloseConnection, nullptr);
  return kQeshWebClosing;
}

// Sends one buffer; session lock held.
int SendLocked(QeshWebSession* session, const char* bytes, size_t count, QeshOwnership ownership) {
  if (session->closed) {
    if (ownership == kQeshOwned) free(const_cast<char*>(bytes));
    return kQeshWebClosed;
  }
  return MapSend(QeshAsyncSocket_Send(session->connection, bytes, count, ownership));
}

int SendLocked(QeshWebSession* session, std::string bytes) {
  if (session->closed) return kQeshWebClosed;
  return MapSend(QeshAsyncSocket_Send(session->connection, std::move(bytes)));
}

// Folds of several sends: a failure wins, then a queue.
int Combine(int a, int b) {
  if (a == kQeshWebFailed || b == kQeshWebFailed) return kQeshWebFailed;
  if (a == kQeshWebClosed || b == kQeshWebClosed) return kQeshWebClosed;
  return (a == kQeshWebQueued || b == kQeshWebQueued) ? kQeshWebQueued : kQeshWebSent;
}

// The end of a response whose last bytes gave `sent`: the exchange ends now
// when they went out, else when the queue has drained.
int EndAfter(QeshWebSession* session, int sent) {
  if (sent == kQeshWebQueued) {
    session->finish_after_send = 1;
    return kQeshWebQueued;
  }
  if (sent < 0) return sent;
  return Finish(session);
}

// A request the server will not read: answer it and close the connection.
void Refuse(QeshWebSession* session, const char* answer) {
  Lock guard(session->lock);
  if (session->closed) return;
  session->prefix_entry = nullptr;
  session->finished = 1;
  session->request_started = 0;
  session->force_close = 1;
  SendLocked(session, answer, strlen(answer), kQeshConstant);
  QeshTimer_Add(session->server->timers, session->connection, 0, CloseConnection, nullptr);
}

void RememberRequest(QeshWebSession* session, QeshPacket* head) {
  session->request_version.assign(head->version != nullptr ? head->version : "",
                                  static_cast<size_t>(head->version_length));
  session->request_is_head = head->method_length == 4 && memcmp(head->method, "HEAD", 4) == 0;
  session->request_asks_close = 0;
  for (QeshPacketField* f = head->first_field; f != nullptr; f = f->next) {
    if (f->name_length == 10 && strncasecmp(f->name, "CONNECTION", 10) == 0 &&
        f->value_length == 5 && strncasecmp(f->value, "CLOSE", 5) == 0) {
      session->request_asks_close = 1;
    }
  }
}

// Cuts the bound first segment off the path; the head keeps the allocation.
void CutPrefix(QeshPacket* head, int offset) {
  if (offset > head->path_length) offset = head->path_length;
  if (head->owns_start_line && head->full_path == nullptr) head->full_path = head->path;
  head->path += offset;
  head->path_length -= offset;
}

void ReaderHandler(QeshHttpReader* reader, QeshPacket* head, char* buffer, int* begin, int end,
                   int done, void* user1, void* user2, int* pause) {
  auto* server = static_cast<QeshWebServer*>(user1);
  auto* session = static_cast<QeshWebSession*>(user2);
  QeshChain_AssertOnChainThread(server->chain);
  Lock guard(session->lock);
  if (session->finish_after_send || !session->request_started) {
    session->finish_after_send = 0;
    session->request_started = 1;
    session->finished = 0;
    QeshTimer_Remove(server->timers, session);
    RememberRequest(session, head);
    if (!done) {
      QeshTimer_Add(server->timers, session, kBodyTimeoutMs, IdleExpired, nullptr);
      session->body_timer_armed = 1;
    }
  }
  if (done && session->body_timer_armed) {
    session->body_timer_armed = 0;
    QeshTimer_Remove(server->timers, session);
  }
  session->current_data = buffer + *begin;
  session->current_length = end - *begin;
  session->current_done = done;

  if (done && VersionNumber(session->request_version) > 1.0 &&
      QeshPacket_FieldValue(head, "host", 4) == nullptr) {
    QeshWebSession_SendRaw(session, kMissingHost, sizeof kMissingHost - 1, kQeshConstant, -1);
    if (!session->finished) *pause = 1;
    return;
  }

  PrefixEntry* entry = static_cast<PrefixEntry*>(session->prefix_entry);
  if (entry == nullptr && server->prefix_handlers != nullptr && head->path != nullptr) {
    QeshTokenList segments = QeshText_Split(head->path, head->path_length, "/", 1);
    size_t index = (head->path_length > 0 && head->path[0] == '/') ? 1 : 0;
    if (index < segments.size()) {
      const QeshToken& key = segments[index];
      entry = static_cast<PrefixEntry*>(
          QeshKeyTable_GetEntry(server->prefix_handlers, key.data, key.length));
      if (entry != nullptr) {
        CutPrefix(head, static_cast<int>(index) + key.length);
        session->prefix_entry = entry;
      }
    }
  }
  if (entry != nullptr) {
    entry->handler(session, head, buffer, begin, end, done, entry->user);
  } else if (session->on_receive != nullptr) {
    session->on_receive(session, head, buffer, begin, end, done);
  } else if (done) {
    QeshWebSession_SendRaw(session, kNoHandler, sizeof kNoHandler - 1, kQeshConstant, -1);
  }
  if (done && !session->finished && !session->closed) *pause = 1;
}

void FreeSession(QeshWebSession* session) {
  if (!session->torn_down) QeshHttpReader_Destroy(session->reader);
  delete session;
}

// --- Listening-socket callbacks -------------------------------------------

void OnBufferMoved(QeshAsyncServerSocket*, QeshAsyncSocket*, void* user, ptrdiff_t displacement) {
  auto* session = static_cast<QeshWebSession*>(user);
  if (session == nullptr) return;
  Lock guard(session->lock);
  if (session->reader != nullptr) QeshHttpReader_BufferMoved(session->reader, displacement);
}

void OnConnect(QeshAsyncServerSocket* listener, QeshAsyncSocket* connection, void** user) {
  auto* server = static_cast<QeshWebServer*>(QeshAsyncServerSocket_GetTag(listener));
  auto* session = new QeshWebSession;
  session->server = server;
  session->user = server->user;
  session->connection = connection;
  session->local_address = QeshAsyncSocket_GetLocalInterface(connection);
  session->reader = QeshHttpReader_Create(1, ReaderHandler, server, session);
  session->reader->peer_address.sin_family = AF_INET;
  session->reader->peer_address.sin_addr.s_addr = QeshAsyncSocket_GetRemoteInterface(connection);
  session->reader->peer_address.sin_port = htons(QeshAsyncSocket_GetRemotePort(connection));
  session->reader->own_address = session->local_address;
  session->reader->own_port = QeshAsyncServerSocket_GetPortNumber(listener);
  session->connection_reference = QeshWebSessionRef(session);
  *user = session;
  // Heads and bodies go out as separate writes; waiting for the peer's
  // delayed acknowledgement between them would stall every response.
  int on = 1;
  setsockopt(*QeshAsyncSocket_GetSocket(connection), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  QeshAsyncServerSocket_SetBufferMoved(listener, connection, OnBufferMoved);
  ArmIdleTimer(session);
  if (server->on_session != nullptr) server->on_session(session, server->user);
}

void OnReceive(QeshAsyncServerSocket*, QeshAsyncSocket*, char* buffer, int* consumed,
               int available, QeshAsyncServerSocket_OnInterrupt*, void** user, int* pause) {
  auto* session = static_cast<QeshWebSession*>(*user);
  if (session == nullptr) {
    *consumed = available;
    return;
  }
  QeshWebSession_AssertOnChainThread(session);
  QeshWebSessionRef hold(session);  // a handler may close the connection
  int result;
  int reader_pause = 0;
  {
    Lock guard(session->lock);
    if (session->closed || session->reader == nullptr) {
      result = kQeshHttpReaderOk;
      *consumed = available;
    } else {
      result = QeshHttpReader_Feed(session->reader, buffer, available, consumed, &reader_pause);
    }
    // Under the lock: an exchange finished by another thread resumes the
    // connection only after this pause, never before it.
    if (reader_pause) *pause = 1;
  }
  if (result != kQeshHttpReaderOk) {
    *consumed = available;
    *pause = 1;
    const char* answer = kBadRequest;
    if (result == kQeshHttpReaderHeadTooBig) answer = kTooBig;
    if (result == kQeshHttpReaderBodyTooBig) answer = kBodyTooBig;
    Refuse(session, answer);
  }
}

void OnDisconnect(QeshAsyncServerSocket*, QeshAsyncSocket* connection, void* user) {
  auto* session = static_cast<QeshWebSession*>(user);
  if (session == nullptr) return;
  QeshTimer* timers = session->server->timers;
  QeshTimer_Remove(timers, connection);
  QeshTimer_Remove(timers, session);
  QeshWebSessionRef connection_reference;  // goes last
  QeshWebSession_OnDisconnect on_disconnect;
  {
    Lock guard(session->lock);
    session->finish_after_send = 0;
    session->closed = 1;
    on_disconnect = session->on_disconnect;
    connection_reference = std::move(session->connection_reference);
  }
  if (on_disconnect != nullptr) on_disconnect(session);
}

void OnInterrupt(QeshAsyncServerSocket*, QeshAsyncSocket*, void* user) {
  auto* session = static_cast<QeshWebSession*>(user);
  if (session == nullptr) return;
  QeshWebSessionRef connection_reference;
  {
    Lock guard(session->lock);
    session->closed = 1;
    session->torn_down = 1;
    QeshHttpReader_Destroy(session->reader);
    session->reader = nullptr;
    connection_reference = std::move(session->connection_reference);
  }
}

void OnSendOK(QeshAsyncServerSocket*, QeshAsyncSocket*, void* user) {
  auto* session = static_cast<QeshWebSession*>(user);
  if (session == nullptr) return;
  QeshWebSessionRef hold(session);
  int result = kQeshWebSent;
  QeshWebSession_OnSendComplete on_send_complete;
  {
    Lock guard(session->lock);
    if (session->finish_after_send) result = Finish(session);
    on_send_complete = session->on_send_complete;
  }
  if (result != kQeshWebClosing && on_send_complete != nullptr) on_send_complete(session);
}

}  // namespace

QeshWebServer* QeshWebServer_Create(QeshChain* chain, int max_connections, uint16_t port,
                                    QeshWebServer_OnSession on_session, void* user) {
  auto* server = new QeshWebServer;
  server->chain = chain;
  server->timers = QeshChain_GetTimer(chain);
  server->user = user;
  server->on_session = on_session;
  server->listener =
      QeshAsyncServerSocket_Create(chain, max_connections, port, kConnectionBufferSize, OnConnect,
                                   OnDisconnect, OnReceive, OnInterrupt, OnSendOK);
  QeshAsyncServerSocket_SetTag(server->listener, server);
  QeshChain_AddLink(chain, server);
  return server;
}

int QeshWebServer_AddPrefixHandler(QeshWebServer* server, const char* segment, int length,
                                   QeshWebServer_PrefixHandler handler, void* user) {
  QeshChain_AssertOnChainThread(server->chain);
  if (server->prefix_handlers == nullptr) server->prefix_handlers = QeshKeyTable_Create(0);
  if (QeshKeyTable_HasKey(server->prefix_handlers, segment, length)) return 1;
  QeshKeyTable_AddEntry(server->prefix_handlers, segment, length, new PrefixEntry{handler, user});
  return 0;
}

uint16_t QeshWebServer_GetPort(QeshWebServer* server) {
  return QeshAsyncServerSocket_GetPortNumber(server->listener);
}

int QeshWebSession_BeginResponse(QeshWebSession* session, int status_code, const char* status_text,
                                 const char* headers, QeshOwnership ownership) {
  std::string text = headers != nullptr ? std::string(headers) : std::string();
  if (headers != nullptr && ownership == kQeshOwned) free(const_cast<char*>(headers));
  return QeshWebSession_BeginResponse(session, status_code, status_text, std::move(text));
}

int QeshWebSession_BeginResponse(QeshWebSession* session, int status_code, const char* status_text,
                                 std::string headers) {
  Lock guard(session->lock);
  if (session->closed) return kQeshWebClosed;
  char line[64];
  snprintf(line, sizeof line, "HTTP/1.1 %d ", status_code);
  std::string out = line;
  out += status_text != nullptr ? status_text : "";
  if (session->request_version == "1.0") {
    session->force_close = 1;
  } else {
    out += "\r\nTransfer-Encoding: chunked";
  }
  if (headers.size() < static_cast<size_t>(kHeaderFoldLimit)) {
    out += headers;
  } else {
    QeshTokenList lines =
        QeshText_Split(headers.data(), static_cast<int>(headers.size()), "\r\n", 2);
    for (const QeshToken& header_line : lines) {
      const char* colon =
          static_cast<const char*>(memchr(header_line.data, ':', static_cast<size_t>(header_line.length)));
      if (colon == nullptr) continue;
      int name_length = static_cast<int>(colon - header_line.data) + 1;
      int value_length = header_line.length - name_length;
      out += "\r\n";
      out.append(header_line.data, static_cast<size_t>(name_length));
      size_t at = out.size();
      out.resize(at + static_cast<size_t>(QeshText_FoldedSize(value_length, 3, kHeaderFoldLimit)));
      int written = QeshText_Fold(colon + 1, value_length, "\r\n ", 3, kHeaderFoldLimit, out.data() + at);
      out.resize(at + static_cast<size_t>(written));
    }
  }
  out += "\r\n\r\n";
  return SendLocked(session, std::move(out));
}

namespace {

// "<count in hex>\r\n" into line (room for 19 bytes); returns its length.
// Called for every piece of a streamed answer, so no printf.
int ChunkSizeLine(size_t count, char* line) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[count & 15];
    count >>= 4;
  } while (count != 0);
  int length = 0;
  while (n > 0) line[length++] = digits[--n];
  line[length++] = '\r';
  line[length++] = '\n';
  return length;
}

// The body piece is sent by `send_piece` (which takes care of its buffer's
// ownership); `drop_piece` releases the buffer when it is not sent.
template <typename SendPiece, typename DropPiece, typename CopyPiece>
int WriteBodyLocked(QeshWebSession* session, size_t count, int done, SendPiece send_piece,
                    DropPiece drop_piece, CopyPiece copy_piece) {
  if (session->closed) {
    drop_piece();
    return kQeshWebClosed;
  }
  if (session->request_is_head) {
    // A HEAD answer has no body on the wire whatever the handler writes.
    drop_piece();
    return done ? Finish(session) : kQeshWebSent;
  }
  if (session->request_version == "1.0") {
    int sent = kQeshWebSent;
    if (count > 0) {
      sent = send_piece();
    } else {
      drop_piece();
    }
    return done ? EndAfter(session, sent) : sent;
  }
  char size_line[24];
  int size_length = ChunkSizeLine(count, size_line);
  if (count > 0 && count <= kCoalesceLimit) {
    // A small piece goes out as one write with its framing (and the closing
    // chunk): fewer, fuller segments on the wire.
    std::string chunk;
    chunk.reserve(count + 32);
    chunk.append(size_line, static_cast<size_t>(size_length));
    size_t at = chunk.size();
    chunk.resize(at + count);
    copy_piece(chunk.data() + at);
    chunk += "\r\n";
    if (done) chunk += "0\r\n\r\n";
    int sent = SendLocked(session, std::move(chunk));
    return done ? EndAfter(session, sent) : sent;
  }
  int sent = kQeshWebSent;
  if (count > 0) {
    sent = SendLocked(session, std::string(size_line, static_cast<size_t>(size_length)));
    if (sent >= 0) {
      sent = Combine(sent, send_piece());
    } else {
      drop_piece();
    }
    if (sent >= 0) sent = Combine(sent, SendLocked(session, "\r\n", 2, kQeshConstant));
  } else {
    drop_piece();
  }
  if (!done || sent < 0) return sent;
  sent = Combine(sent, SendLocked(session, "0\r\n\r\n", 5, kQeshConstant));
  return EndAfter(session, sent);
}

}  // namespace

int QeshWebSession_WriteBody(QeshWebSession* session, const char* bytes, size_t count,
                             QeshOwnership ownership, int done) {
  Lock guard(session->lock);
  return WriteBodyLocked(
      session, count, done, [&] { return SendLocked(session, bytes, count, ownership); },
      [&] {
        if (ownership == kQeshOwned) free(const_cast<char*>(bytes));
      },
      [&](char* out) {
        memcpy(out, bytes, count);
        if (ownership == kQeshOwned) free(const_cast<char*>(bytes));
      });
}

int QeshWebSession_WriteBody(QeshWebSession* session, std::string bytes, int done) {
  Lock guard(session->lock);
  size_t count = bytes.size();
  return WriteBodyLocked(
      session, count, done, [&] { return SendLocked(session, std::move(bytes)); }, [] {},
      [&](char* out) { memcpy(out, bytes.data(), count); });
}

int QeshWebSession_SendPacket(QeshWebSession* session, QeshPacket* head) {
  Lock guard(session->lock);
  if (session->closed) {
    QeshPacket_Free(head);
    return kQeshWebClosed;
  }
  if (session->request_version != "1.0") {
    QeshPacket_RemoveField(head, "Content-Length", 14);
    QeshPacket_AddField(head, "Transfer-Encoding", 17, "chunked", 7);
  }
  std::string text = QeshPacket_Serialize(head);
  QeshPacket_Free(head);
  return SendLocked(session, std::move(text));
}

int QeshWebSession_SendRaw(QeshWebSession* session, const char* bytes, size_t count,
                           QeshOwnership ownership, int done) {
  Lock guard(session->lock);
  int sent = SendLocked(session, bytes, count, ownership);
  if (!done) return sent;
  return EndAfter(session, sent);
}

int QeshWebSession_SendRaw(QeshWebSession* session, std::string bytes, int done) {
  Lock guard(session->lock);
  int sent = SendLocked(session, std::move(bytes));
  if (!done) return sent;
  return EndAfter(session, sent);
}

int QeshWebSession_SendFileBody(QeshWebSession* session, int fd, int64_t offset, int64_t length,
                                int done, int wait_ms) {
  Lock guard(session->lock);
  if (session->closed) {
    close(fd);
    return kQeshWebClosed;
  }
  if (session->request_is_head) {
    close(fd);
    return done ? Finish(session) : kQeshWebSent;
  }
  int sent = MapSend(
      QeshAsyncSocket_SendFile(session->connection, fd, offset, length, wait_ms, done == 0));
  if (!done) return sent;
  return EndAfter(session, sent);
}

void QeshWebSession_GatherWrites(QeshWebSession* session, int on) {
  Lock guard(session->lock);
  if (!session->closed) QeshAsyncSocket_GatherSends(session->connection, on);
}

void QeshWebSession_Disconnect(QeshWebSession* session) {
  QeshAsyncSocket* connection;
  {
    Lock guard(session->lock);
    if (session->closed) return;
    connection = session->connection;
  }
  QeshAsyncSocket_Disconnect(connection);
}

QeshWebSessionRef::QeshWebSessionRef(QeshWebSession* session) : session_(session) {
  if (session_ == nullptr) return;
  Lock guard(session_->lock);
  ++session_->reference_count;
}

void QeshWebSessionRef::reset() {
  QeshWebSession* session = session_;
  if (session == nullptr) return;
  session_ = nullptr;
  bool last;
  {
    Lock guard(session->lock);
    last = --session->reference_count == 0;
  }
  // The timers of a session were cancelled when its connection went.
  if (last) FreeSession(session);
}

uint32_t QeshWebSession_GetLocalAddress(QeshWebSession* session) { return session->local_address; }

void QeshWebSession_AttachTransfer(QeshWebSession* session, DhTransfer* transfer,
                                   QeshWebSession_OnSendComplete on_send_complete,
                                   QeshWebSession_OnDisconnect on_disconnect) {
  Lock guard(session->lock);
  session->transfer = transfer;
  session->on_send_complete = on_send_complete;
  session->on_disconnect = on_disconnect;
}

void QeshWebSession_DetachTransfer(QeshWebSession* session, const DhTransfer* transfer) {
  Lock guard(session->lock);
  if (session->transfer != transfer) return;
  session->transfer = nullptr;
  session->on_send_complete = nullptr;
  session->on_disconnect = nullptr;
}

#ifndef NDEBUG
void QeshWebSession_AssertOnChainThread(const QeshWebSession* session, const char* caller,
                                        const char* file, int line) {
  const QeshWebServer* server = session != nullptr ? session->server : nullptr;
  QeshChain_AssertOnChainThread(server != nullptr ? server->chain : nullptr, caller, file, line);
}
#endif
