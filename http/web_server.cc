#include "http/web_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "http/host_check.h"
#include "http/http_reader.h"
#include "http/packet.h"
#include "runtime/async_server_socket.h"
#include "runtime/chain.h"
#include "runtime/clock.h"
#include "runtime/key_table.h"
#include "runtime/timer.h"

namespace {

constexpr int kIdleTimeoutMs = 3000;
// The whole head of a request must arrive within this time of its first byte.
constexpr int kHeadTimeoutMs = 10000;
// A request body must keep coming: at least kBodyMinBytes in every window of
// kBodyWindowMs (1 KiB a second), or arrive whole before the window ends. A
// client that stalls or trickles would otherwise hold its record for ever.
constexpr int kBodyWindowMs = 10000;
constexpr int64_t kBodyMinBytes = 10 * 1024;
constexpr int kConnectionBufferSize = 32768;
constexpr int kHeaderFoldLimit = 800;
// Body pieces up to this size are copied together with their chunk framing.
constexpr size_t kCoalesceLimit = 16384;

constexpr char kMissingHost[] = "HTTP/1.1 400 Bad Request (Missing Host Field)\r\n\r\n";
// Answers after which the connection closes.
constexpr char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr char kTooBig[] =
    "HTTP/1.1 413 Request Too Big (MaxHeader=3072)\r\nConnection: close\r\n\r\n";
constexpr char kBodyTooBig[] = "HTTP/1.1 413 Request Too Big\r\nConnection: close\r\n\r\n";
constexpr char kNotImplemented[] = "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n";
constexpr char kForeignHost[] =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kNoHandler[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

struct PrefixEntry {
  QeshWebServer_PrefixHandler handler;
  void* user;
};

// Where a connection is (QeshWebSession::phase), and the time limit of each.
enum Phase : int {
  kPhaseWaiting = 0,  // no byte of a request yet: kIdleTimeoutMs
  kPhaseHead,         // a head is arriving: kHeadTimeoutMs from its first byte
  kPhaseBody,         // a body is arriving: kBodyMinBytes per kBodyWindowMs
  kPhaseAnswer,       // the request is in; the answer is the handler's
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
  std::vector<uint32_t> local_addresses;  // chain thread only
  std::vector<uint32_t> host_addresses;   // the host check's list; chain thread only
  QeshWebServer_OnQuiet on_quiet = nullptr;  // chain thread only
  void* on_quiet_user = nullptr;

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

void FreeSession(QeshWebSession* session);

// Gives up one reference; the last frees the session.
void ReleaseSession(QeshWebSession* session) {
  bool last;
  {
    Lock guard(session->lock);
    last = --session->reference_count == 0;
  }
  if (last) FreeSession(session);
}

void SessionTimerFired(void* data);
void SessionTimerDropped(void* data) { ReleaseSession(static_cast<QeshWebSession*>(data)); }

// The session's one timer, holding a reference of its own: replaces the
// one set before. Session lock held.
void ArmSessionTimer(QeshWebSession* session, int64_t ms) {
  QeshTimer_Remove(session->server->timers, session);
  if (session->closed) return;
  ++session->reference_count;
  QeshTimer_Add(session->server->timers, session, ms, SessionTimerFired, SessionTimerDropped);
}

// Moves the session to `phase`, with its time limit. Session lock held.
void EnterPhase(QeshWebSession* session, Phase phase) {
  session->phase = phase;
  session->phase_since_ms = QeshClock_NowMs();
  switch (phase) {
    case kPhaseWaiting:
      ArmSessionTimer(session, kIdleTimeoutMs);
      break;
    case kPhaseHead:
      ArmSessionTimer(session, kHeadTimeoutMs);
      break;
    case kPhaseBody:
      session->body_window_since_ms = session->phase_since_ms;
      session->body_window_bytes = QeshAsyncSocket_GetReceivedBytes(session->connection);
      ArmSessionTimer(session, kBodyWindowMs);
      break;
    case kPhaseAnswer:
      QeshTimer_Remove(session->server->timers, session);
      break;
  }
}

// The time limit of the session's phase came: close the connection when it
// was missed, else look again when it would be.
void SessionTimerFired(void* data) {
  auto* session = static_cast<QeshWebSession*>(data);
  QeshAsyncSocket* to_close = nullptr;
  {
    Lock guard(session->lock);
    const int64_t now = QeshClock_NowMs();
    int64_t left = 1;
    switch (session->phase) {
      case kPhaseWaiting:
        left = session->phase_since_ms + kIdleTimeoutMs - now;
        break;
      case kPhaseHead:
        left = session->phase_since_ms + kHeadTimeoutMs - now;
        break;
      case kPhaseBody:
        left = session->body_window_since_ms + kBodyWindowMs - now;
        if (left <= 0) {
          const int64_t received = QeshAsyncSocket_GetReceivedBytes(session->connection);
          if (received - session->body_window_bytes >= kBodyMinBytes) {
            session->body_window_since_ms = now;
            session->body_window_bytes = received;
            left = kBodyWindowMs;
          }
        }
        break;
      default:
        left = -1;
        break;
    }
    if (session->closed || session->phase == kPhaseAnswer) {
      // Nothing to watch.
    } else if (left <= 0) {
      to_close = session->connection;
    } else {
      ArmSessionTimer(session, left);
    }
  }
  if (to_close != nullptr) QeshAsyncSocket_Disconnect(to_close);
  ReleaseSession(session);  // the timer's reference
}

void CloseConnection(void* data) { QeshAsyncSocket_Disconnect(static_cast<QeshAsyncSocket*>(data)); }

// Whether the connection ends with the current exchange. Session lock held.
bool EndsWithExchange(const QeshWebSession* session) {
  return session->force_close || session->request_version.size() != 3 ||
         session->request_version == "1.0" || session->request_asks_close;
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
  // A kept-alive connection whose record another client wants goes now,
  // before it idles: closing it between requests cuts nothing.
  if (!EndsWithExchange(session) &&
      !QeshAsyncServerSocket_RoomWanted(session->server->listener, session->connection)) {
    EnterPhase(session, kPhaseWaiting);
    session->idle_since_ms = session->phase_since_ms;
    QeshHttpReader_Reset(session->reader);
    QeshAsyncSocket_Resume(session->connection);
    return kQeshWebSent;
  }
  // The peer sees the end right after the last byte; the connection is
  // closed at the chain's next turn.
  QeshAsyncSocket_EndSending(session->connection);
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

// Called with the first bytes of the current answer: when they begin its
// head (an interim 1xx head does not count) and the connection ends with
// this exchange, true when the head must be given "Connection: close". The
// exchange ends the connection also when another client wants its record.
// Session lock held.
bool HeadMustSayClose(QeshWebSession* session, const char* bytes, size_t count) {
  if (!session->answer_head_pending) return false;
  if (count < 12 || memcmp(bytes, "HTTP/", 5) != 0) {
    session->answer_head_pending = 0;  // not a head the server can read
    return false;
  }
  const char* space = static_cast<const char*>(memchr(bytes, ' ', std::min<size_t>(count, 16)));
  if (space != nullptr && space + 1 < bytes + count && space[1] == '1') return false;  // 1xx
  session->answer_head_pending = 0;
  if (!EndsWithExchange(session) &&
      QeshAsyncServerSocket_RoomWanted(session->server->listener, session->connection)) {
    session->force_close = 1;
  }
  if (!EndsWithExchange(session)) return false;
  // A head that says it already keeps its word.
  std::string_view head(bytes, count);
  head = head.substr(0, head.find("\r\n\r\n"));
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (head.size() - at >= 13 && strncasecmp(head.data() + at + 2, "connection:", 11) == 0) return false;
  }
  return true;
}

// Puts "Connection: close" right after the status line.
void InsertCloseField(std::string* head) {
  const size_t line_end = head->find("\r\n");
  if (line_end != std::string::npos) head->insert(line_end + 2, "Connection: close\r\n");
}

// Sends the bytes of an answer, giving its head "Connection: close" when
// the connection ends with it. Session lock held.
int SendAnswerBytes(QeshWebSession* session, std::string bytes) {
  // A closed session's connection record may carry another client by now.
  if (!session->closed && HeadMustSayClose(session, bytes.data(), bytes.size())) {
    InsertCloseField(&bytes);
  }
  return SendLocked(session, std::move(bytes));
}

int SendAnswerBytes(QeshWebSession* session, const char* bytes, size_t count,
                    QeshOwnership ownership) {
  if (!session->closed && HeadMustSayClose(session, bytes, count)) {
    std::string copy(bytes, count);
    if (ownership == kQeshOwned) free(const_cast<char*>(bytes));
    InsertCloseField(&copy);
    return SendLocked(session, std::move(copy));
  }
  return SendLocked(session, bytes, count, ownership);
}

// A request the server will not read: answer it (the answer says
// "Connection: close") and close the connection.
void Refuse(QeshWebSession* session, const char* answer) {
  Lock guard(session->lock);
  if (session->closed) return;
  session->prefix_entry = nullptr;
  session->finished = 1;
  session->request_started = 0;
  session->force_close = 1;
  session->answer_head_pending = 0;
  EnterPhase(session, kPhaseAnswer);
  SendLocked(session, answer, strlen(answer), kQeshConstant);
  QeshAsyncSocket_EndSending(session->connection);
  QeshTimer_Add(session->server->timers, session->connection, 0, CloseConnection, nullptr);
}

// True when the request's Host fields (if any) all name this machine. The
// host name is asked for only when a Host is not an address: clients
// mostly name the address they found the server at. Chain thread.
bool HostIsThisMachine(QeshWebServer* server, const QeshWebSession* session,
                       const QeshPacket* head) {
  std::vector<uint32_t>& addresses = server->host_addresses;
  addresses.assign(server->local_addresses.begin(), server->local_addresses.end());
  addresses.push_back(session->local_address);
  char name[256] = {0};
  bool named = false;
  for (const QeshPacketField* f = head->first_field; f != nullptr; f = f->next) {
    if (f->name_length != 4 || strncasecmp(f->name, "host", 4) != 0) continue;
    const std::string_view host(f->value, static_cast<size_t>(f->value_length));
    if (QeshHost_IsThisMachine(host, addresses, std::string_view())) continue;
    if (!named) {
      if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
      named = true;
    }
    if (name[0] == '\0' || !QeshHost_IsThisMachine(host, addresses, name)) return false;
  }
  return true;
}

// True when a Connection field's value lists the option close.
bool ListsClose(const char* value, int length) {
  std::string_view rest(value, static_cast<size_t>(length));
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view option = rest.substr(0, comma);
    while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) option.remove_prefix(1);
    while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) option.remove_suffix(1);
    if (option.size() == 5 && strncasecmp(option.data(), "close", 5) == 0) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

void RememberRequest(QeshWebSession* session, QeshPacket* head) {
  session->request_version.assign(head->version != nullptr ? head->version : "",
                                  static_cast<size_t>(head->version_length));
  session->request_is_head = head->method_length == 4 && memcmp(head->method, "HEAD", 4) == 0;
  session->request_asks_close = 0;
  for (QeshPacketField* f = head->first_field; f != nullptr; f = f->next) {
    if (f->name_length == 10 && strncasecmp(f->name, "CONNECTION", 10) == 0 &&
        ListsClose(f->value, f->value_length)) {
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
    session->answer_head_pending = 1;
    session->idle_since_ms = -1;
    RememberRequest(session, head);
    EnterPhase(session, done ? kPhaseAnswer : kPhaseBody);
    // Before routing: no handler sees a request for another name.
    if (!HostIsThisMachine(server, session, head)) {
      Refuse(session, kForeignHost);
      *pause = 1;
      return;
    }
  } else if (done) {
    EnterPhase(session, kPhaseAnswer);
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
  {
    Lock guard(session->lock);
    EnterPhase(session, kPhaseWaiting);
  }
  // Heads and bodies go out as separate writes; waiting for the peer's
  // delayed acknowledgement between them would stall every response.
  int on = 1;
  setsockopt(*QeshAsyncSocket_GetSocket(connection), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  QeshAsyncServerSocket_SetBufferMoved(listener, connection, OnBufferMoved);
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
      if (session->phase == kPhaseWaiting && available > 0) {
        // The first bytes of a request: the head's time begins.
        session->idle_since_ms = -1;
        EnterPhase(session, kPhaseHead);
      }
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
    if (result == kQeshHttpReaderUnknownCoding) answer = kNotImplemented;
    Refuse(session, answer);
  }
}

void OnDisconnect(QeshAsyncServerSocket*, QeshAsyncSocket* connection, void* user) {
  auto* session = static_cast<QeshWebSession*>(user);
  if (session == nullptr) return;
  QeshWebSessionRef connection_reference;  // goes last
  QeshWebSession_OnDisconnect on_disconnect;
  {
    Lock guard(session->lock);
    session->finish_after_send = 0;
    session->closed = 1;  // no timer is set from now on
    session->idle_since_ms = -1;
    on_disconnect = session->on_disconnect;
    connection_reference = std::move(session->connection_reference);
  }
  QeshTimer* timers = session->server->timers;
  QeshTimer_Remove(timers, connection);
  QeshTimer_Remove(timers, session);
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

// For the listening socket: a kept-alive connection with no request begun
// may be closed to make room. No lock: the listening socket holds its own.
int64_t IdleSince(QeshAsyncServerSocket*, QeshAsyncSocket*, void* user) {
  const auto* session = static_cast<const QeshWebSession*>(user);
  return session != nullptr ? session->idle_since_ms.load(std::memory_order_relaxed) : -1;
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
  QeshAsyncServerSocket_SetIdleSince(server->listener, IdleSince);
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

namespace {

void OnQuiet(void* data) {
  auto* server = static_cast<QeshWebServer*>(data);
  if (server->on_quiet != nullptr) server->on_quiet(server->on_quiet_user);
}

}  // namespace

void QeshWebServer_SetOnQuiet(QeshWebServer* server, QeshWebServer_OnQuiet on_quiet, void* user) {
  QeshChain_AssertOnChainThread(server->chain);
  server->on_quiet = on_quiet;
  server->on_quiet_user = user;
  QeshAsyncServerSocket_SetOnQuiet(server->listener, OnQuiet, server);
}

uint16_t QeshWebServer_GetPort(QeshWebServer* server) {
  return QeshAsyncServerSocket_GetPortNumber(server->listener);
}

int QeshWebServer_GetOpenCount(QeshWebServer* server) {
  return QeshAsyncServerSocket_GetOpenCount(server->listener);
}

void QeshWebServer_SetLocalAddresses(QeshWebServer* server, const std::vector<uint32_t>& addresses) {
  QeshChain_AssertOnChainThread(server->chain);
  if (server->local_addresses != addresses) server->local_addresses = addresses;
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
  return SendAnswerBytes(session, std::move(out));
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
  return SendAnswerBytes(session, std::move(text));
}

int QeshWebSession_SendRaw(QeshWebSession* session, const char* bytes, size_t count,
                           QeshOwnership ownership, int done) {
  Lock guard(session->lock);
  int sent = SendAnswerBytes(session, bytes, count, ownership);
  if (!done) return sent;
  return EndAfter(session, sent);
}

int QeshWebSession_SendRaw(QeshWebSession* session, std::string bytes, int done) {
  Lock guard(session->lock);
  int sent = SendAnswerBytes(session, std::move(bytes));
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
  if (session->closed) return;
  const int sent = QeshAsyncSocket_GatherSends(session->connection, on);
  // No send-complete notice follows for bytes that are all out: the
  // exchange ends here, without a turn of the chain.
  if (on == 0 && sent == kQeshSendDone && session->finish_after_send) Finish(session);
}

void QeshWebSession_CloseAfterAnswer(QeshWebSession* session) {
  Lock guard(session->lock);
  session->force_close = 1;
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
  ReleaseSession(session);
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
