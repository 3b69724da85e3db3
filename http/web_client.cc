#include "http/web_client.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "http/http_reader.h"
#include "http/packet.h"
#include "runtime/async_socket.h"
#include "runtime/chain.h"
#include "runtime/key_table.h"
#include "runtime/linked_list.h"
#include "runtime/thread_checks.h"
#include "runtime/timer.h"

namespace {

constexpr int kReceiveBufferSize = 32768;
constexpr int kIdleCloseMs = 3000;
constexpr int kMaxParkedStates = 20;
// The back-off at which an unreachable destination is given up: after
// attempts with pauses of 0, 1, 2, 4 and 8 seconds.
constexpr int kGiveUpBackoff = 16;

// Close markers: why the connection of a state is going away.
constexpr int kCloseNone = 0;
constexpr int kCloseIdle = 1;
constexpr int kCloseFailedConnect = 2;
constexpr int kCloseFreeing = -1;

}  // namespace

struct QeshWebRequest {
  struct Buffer {
    char* data = nullptr;
    size_t length = 0;
    int ownership = 1;
  };
  Buffer buffers[2];
  int buffer_count = 0;
  std::string text;  // the request when it was handed over as a string
  int head_only = 0;
  QeshWebClient_OnResponse on_response = nullptr;
  void* user1 = nullptr;
  void* user2 = nullptr;
  uint32_t address = 0;
  uint16_t port = 0;
};

struct QeshWebClientState {
  QeshHttpReader* reader = nullptr;
  QeshWebClient* owner = nullptr;
  uint32_t address = 0;  // network order
  uint16_t port = 0;
  std::string key;
  // Guarded by the client's lock: the queue (the first request is the one
  // being exchanged), the connection, the guard and the backlog mark, since
  // QeshWebClient_PipelineRequest looks at them from other threads.
  QeshLinkedList* requests = QeshLinkedList_Create();
  QeshAsyncSocket* connection = nullptr;  // connecting or connected record
  int completion_guard = 0;
  int in_backlog = 0;
  // Chain thread only.
  uint32_t local_address = 0;
  int backoff = 0;
  int close_marker = kCloseNone;
  int responses_on_connection = 0;
};

struct QeshWebClient : public ChainLink {
  std::vector<QeshAsyncSocket*> connections;  // links of the chain, not owned
  QeshKeyTable* states = QeshKeyTable_Create();
  QeshKeyTable* idle = QeshKeyTable_Create();
  int idle_count = 0;
  QeshLinkedList* backlog = QeshLinkedList_Create();
  QeshTimer* timers = nullptr;
  QeshChain* chain = nullptr;
  QeshMutex lock{QeshLockRank::kWebClient};

  void PreSelect(QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int*) override;
  void Destroy() override;
};

namespace {

void FreeRequest(QeshWebRequest* request) {
  for (int i = 0; i < request->buffer_count; ++i) {
    if (request->buffers[i].ownership == 0) std::free(request->buffers[i].data);
  }
  delete request;
}

// Sends every buffer of the request on the state's connection. The request
// keeps its buffers until it is finished, but a peer may answer before it has
// read the whole request, so bytes that must wait are copied. Under the lock.
void SendRequest(QeshWebClientState* state, QeshWebRequest* request) {
  // Written only when it changes: the reader belongs to the chain thread,
  // and this may run on another one while the connection is idle.
  if (state->reader->head_only != request->head_only) state->reader->head_only = request->head_only;
  for (int i = 0; i < request->buffer_count; ++i) {
    const QeshWebRequest::Buffer& b = request->buffers[i];
    if (QeshAsyncSocket_Send(state->connection, b.data, b.length, kQeshCopyIfQueued) ==
        kQeshSendFailed) {
      break;  // the disconnect handler deals with the request
    }
  }
}

void AppendToBacklog(QeshWebClient* client, QeshWebClientState* state) {
  if (state->in_backlog) return;
  state->in_backlog = 1;
  QeshLinkedList_AddTail(client->backlog, state);
}

// A connection record has become free: a state waiting in the backlog can
// have it on the next turn. The record may have been freed after this turn's
// PreSelect (by a timer), so the chain must not go to sleep on it.
void OfferFreedRecord(QeshWebClient* client) {
  bool waiting;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    waiting = client->backlog != nullptr && !QeshLinkedList_IsEmpty(client->backlog);
  }
  if (waiting && !QeshChain_IsTerminating(client->chain)) QeshChain_Wake(client->chain);
}

void FinishRequest(QeshWebClientState* state, QeshWebRequest* request, int error) {
  int begin = 0;
  int pause = 0;
  if (request->on_response != nullptr) {
    request->on_response(state, error, nullptr, nullptr, &begin, 0, -1, request->user1,
                         request->user2, &pause);
  }
  FreeRequest(request);
}

// Frees a state: its connection is closed, every queued request gets its
// final call with error 5. The state must be out of both tables.
void FreeState(QeshWebClientState* state) {
  QeshChain_AssertOnChainThread(state->owner->chain);
  if (state->close_marker < 0) return;
  QeshWebClient* client = state->owner;
  state->close_marker = kCloseFreeing;
  QeshAsyncSocket* socket;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    socket = state->connection;
  }
  if (socket != nullptr) QeshAsyncSocket_Disconnect(socket);
  QeshTimer_Remove(client->timers, state);
  std::vector<QeshWebRequest*> abandoned;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    if (state->in_backlog) QeshLinkedList_RemoveAllEqual(client->backlog, state);
    while (!QeshLinkedList_IsEmpty(state->requests)) {
      abandoned.push_back(static_cast<QeshWebRequest*>(QeshLinkedList_RemoveHead(state->requests)));
    }
  }
  for (QeshWebRequest* request : abandoned) FinishRequest(state, request, kQeshWebClientGaveUp);
  QeshHttpReader_Destroy(state->reader);
  QeshLinkedList_Destroy(state->requests);
  delete state;
}

void IdleTimerFired(void* data);

// Parks a state whose queue is empty: it stays in the connection table, so a
// later request reuses it, and its connection (if any) is closed. With the
// parking lot full, the oldest parked state makes room. Under the lock;
// returns the evicted state (to be freed) and the connection to be closed.
void ParkLocked(QeshWebClientState* state, QeshWebClientState** evicted,
                QeshAsyncSocket** to_close) {
  QeshWebClient* client = state->owner;
  *evicted = nullptr;
  *to_close = nullptr;
  int key_length = static_cast<int>(state->key.size());
  if (QeshKeyTable_HasKey(client->idle, state->key.data(), key_length)) return;
  if (client->idle_count >= kMaxParkedStates) {
    QeshKeyTableEnumerator* cursor = QeshKeyTable_GetEnumerator(client->idle);
    if (QeshKeyTable_MoveNext(cursor) == 0) {
      const char* key = nullptr;
      int length = 0;
      void* oldest = nullptr;
      QeshKeyTable_GetValue(cursor, &key, &length, &oldest);
      std::string oldest_key(key, static_cast<size_t>(length));
      QeshKeyTable_DeleteEntry(client->idle, oldest_key.data(), length);
      QeshKeyTable_DeleteEntry(client->states, oldest_key.data(), length);
      --client->idle_count;
      *evicted = static_cast<QeshWebClientState*>(oldest);
    }
    QeshKeyTable_DestroyEnumerator(cursor);
  }
  if (state->connection != nullptr) {
    state->close_marker = kCloseIdle;
    *to_close = state->connection;
    state->connection = nullptr;
  }
  QeshKeyTable_AddEntry(client->idle, state->key.data(), key_length, state);
  ++client->idle_count;
}

void IdleTimerFired(void* data) {
  auto* state = static_cast<QeshWebClientState*>(data);
  QeshWebClient* client = state->owner;
  QeshWebClientState* evicted = nullptr;
  QeshAsyncSocket* to_close = nullptr;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    if (!QeshLinkedList_IsEmpty(state->requests)) return;
    ParkLocked(state, &evicted, &to_close);
  }
  if (evicted != nullptr) FreeState(evicted);
  if (to_close != nullptr) QeshAsyncSocket_Disconnect(to_close);
}

void RetryTimerFired(void* data) {
  auto* state = static_cast<QeshWebClientState*>(data);
  QeshWebClient* client = state->owner;
  QeshChain_AssertOnChainThread(client->chain);
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    state->backoff = state->backoff == 0 ? 1 : state->backoff * 2;
    AppendToBacklog(client, state);
  }
  if (!QeshChain_IsTerminating(client->chain)) QeshChain_Wake(client->chain);
}

// After a request has left the queue on a live connection: send the next one,
// or start the idle time. Under the lock.
void ContinueLocked(QeshWebClientState* state) {
  QeshWebClient* client = state->owner;
  auto* next = static_cast<QeshWebRequest*>(QeshLinkedList_PeekHead(state->requests));
  if (next != nullptr) {
    SendRequest(state, next);
  } else if (!QeshChain_IsTerminating(client->chain)) {
    QeshTimer_Add(client->timers, state, kIdleCloseMs, IdleTimerFired, nullptr);
  }
}

// The reader's handler: hands the response on to the request's callback and,
// after the last call, finishes the request.
void OnReaderMessage(QeshHttpReader* reader, QeshPacket* head, char* buffer, int* begin, int end,
                     int done, void* user1, void* user2, int* pause) {
  auto* state = static_cast<QeshWebClientState*>(user1);
  QeshWebClient* client = state->owner;
  QeshChain_AssertOnChainThread(client->chain);
  QeshWebRequest* request;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    request = static_cast<QeshWebRequest*>(QeshLinkedList_PeekHead(state->requests));
  }
  if (request == nullptr) {
    // A response nobody asked for: pass over it.
    *begin = end;
    if (done == -1) QeshHttpReader_Reset(reader);
    return;
  }
  if (request->on_response != nullptr) {
    request->on_response(state, 0, head, buffer, begin, end, done, request->user1, request->user2,
                         pause);
  }
  if (done != -1) return;
  QeshHttpReader_Reset(reader);  // carried out when this handler returns
  ++state->responses_on_connection;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    QeshLinkedList_RemoveHead(state->requests);
    if (state->connection != nullptr) ContinueLocked(state);
  }
  FreeRequest(request);
}

void OnSocketData(QeshAsyncSocket* socket, char* buffer, int* consumed, int available,
                  QeshAsyncSocket_OnInterrupt*, void** user, int* pause) {
  auto* state = static_cast<QeshWebClientState*>(*user);
  int result = QeshHttpReader_Feed(state->reader, buffer, available, consumed, pause);
  if (result != kQeshHttpReaderOk) {
    // Not a response this client can read: the connection is of no further use.
    *consumed = 0;
    QeshAsyncSocket_Disconnect(socket);
  }
}

void OnSocketBufferMoved(QeshAsyncSocket*, void* user, ptrdiff_t displacement) {
  auto* state = static_cast<QeshWebClientState*>(user);
  if (state != nullptr) QeshHttpReader_BufferMoved(state->reader, displacement);
}

void OnSocketSendOK(QeshAsyncSocket*, void*) {}

void GiveUp(QeshWebClientState* state) {
  QeshWebClient* client = state->owner;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    int length = static_cast<int>(state->key.size());
    QeshKeyTable_DeleteEntry(client->states, state->key.data(), length);
    if (QeshKeyTable_DeleteEntry(client->idle, state->key.data(), length) == 0) {
      --client->idle_count;
    }
  }
  FreeState(state);
}

void OnSocketConnect(QeshAsyncSocket* socket, int result, void* user) {
  auto* state = static_cast<QeshWebClientState*>(user);
  QeshWebClient* client = state->owner;
  QeshChain_AssertOnChainThread(client->chain);
  QeshHttpReader_Reset(state->reader);
  state->responses_on_connection = 0;
  if (result != 0) {
    state->local_address = QeshAsyncSocket_GetLocalInterface(socket);
    state->reader->local_address = state->local_address;
    state->backoff = 1;
    std::lock_guard<QeshMutex> hold(client->lock);
    state->connection = socket;
    state->completion_guard = 0;
    auto* first = static_cast<QeshWebRequest*>(QeshLinkedList_PeekHead(state->requests));
    if (first != nullptr) {
      SendRequest(state, first);
    } else if (!QeshChain_IsTerminating(client->chain)) {
      QeshTimer_Add(client->timers, state, kIdleCloseMs, IdleTimerFired, nullptr);
    }
    return;
  }
  // The record is free again already; make sure nothing of this attempt
  // reaches the disconnect handler.
  state->close_marker = kCloseFailedConnect;
  QeshAsyncSocket_Disconnect(socket);
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    state->connection = nullptr;
    state->completion_guard = 0;
  }
  state->close_marker = kCloseNone;
  OfferFreedRecord(client);
  if (state->backoff >= kGiveUpBackoff) {
    GiveUp(state);
  } else {
    QeshTimer_Add(client->timers, state, state->backoff * 1000, RetryTimerFired, nullptr);
  }
}

void OnSocketDisconnect(QeshAsyncSocket* socket, void* user) {
  auto* state = static_cast<QeshWebClientState*>(user);
  if (state == nullptr) return;
  QeshWebClient* client = state->owner;
  QeshChain_AssertOnChainThread(client->chain);
  OfferFreedRecord(client);
  bool until_close;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    if (state->completion_guard) return;
    if (state->connection != socket && state->connection != nullptr) return;  // not ours
    until_close = !QeshLinkedList_IsEmpty(state->requests) &&
                  QeshHttpReader_ReadsUntilClose(state->reader);
    if (until_close) state->completion_guard = 1;
    state->connection = nullptr;
  }

  if (until_close) {
    // A response without a length ends with its connection: it is complete.
    QeshWebRequest* request;
    {
      std::lock_guard<QeshMutex> hold(client->lock);
      request = static_cast<QeshWebRequest*>(QeshLinkedList_RemoveHead(state->requests));
    }
    char* buffer = nullptr;
    int begin = 0;
    int end = 0;
    QeshAsyncSocket_GetBuffer(socket, &buffer, &begin, &end);
    int pause = 0;
    if (request->on_response != nullptr) {
      request->on_response(state, 0, state->reader->message, buffer, &begin, end, -1,
                           request->user1, request->user2, &pause);
    }
    QeshHttpReader_Reset(state->reader);
    ++state->responses_on_connection;
    {
      std::lock_guard<QeshMutex> hold(client->lock);
      state->completion_guard = 0;
    }
    FreeRequest(request);
  } else {
    QeshHttpReader_Reset(state->reader);
  }

  if (state->close_marker != kCloseNone) return;  // idle close, failed connect, freeing

  QeshWebRequest* failed = nullptr;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    if (!QeshLinkedList_IsEmpty(state->requests) && state->responses_on_connection == 0) {
      // The connection ended before the first response on it: the request in
      // progress is over. Those behind it were never sent and go out again.
      failed = static_cast<QeshWebRequest*>(QeshLinkedList_RemoveHead(state->requests));
    }
  }
  if (failed != nullptr) FinishRequest(state, failed, 0);

  bool wake = false;
  QeshWebClientState* evicted = nullptr;
  QeshAsyncSocket* to_close = nullptr;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    if (state->connection == nullptr && !state->in_backlog) {
      if (!QeshLinkedList_IsEmpty(state->requests)) {
        AppendToBacklog(client, state);
        wake = true;
      } else {
        // Nothing left to send and no connection: park the state now.
        ParkLocked(state, &evicted, &to_close);
      }
    }
  }
  if (!wake) QeshTimer_Remove(client->timers, state);
  if (evicted != nullptr) FreeState(evicted);
  if (wake && !QeshChain_IsTerminating(client->chain)) QeshChain_Wake(client->chain);
}

QeshWebRequest* MakeRequest(uint32_t address, uint16_t port, QeshWebClient_OnResponse on_response,
                            void* user1, void* user2) {
  auto* request = new QeshWebRequest;
  request->address = address;
  request->port = port;
  request->on_response = on_response;
  request->user1 = user1;
  request->user2 = user2;
  return request;
}

QeshWebRequest* Queue(QeshWebClient* client, QeshWebRequest* request) {
  const QeshWebRequest::Buffer& first = request->buffers[0];
  request->head_only =
      first.length > 5 && strncasecmp(first.data, "HEAD ", 5) == 0 ? 1 : 0;

  char dotted[INET_ADDRSTRLEN] = {0};
  in_addr in{};
  in.s_addr = request->address;
  inet_ntop(AF_INET, &in, dotted, sizeof dotted);
  char key[64];
  int key_length = std::snprintf(key, sizeof key, "%s:%d:%d", dotted, request->port, 0);

  bool wake = false;
  {
    std::lock_guard<QeshMutex> hold(client->lock);
    auto* state = static_cast<QeshWebClientState*>(QeshKeyTable_GetEntry(client->states, key, key_length));
    if (state != nullptr) {
      bool was_empty = QeshLinkedList_IsEmpty(state->requests) != 0;
      QeshLinkedList_AddTail(state->requests, request);
      if (was_empty) {
        if (QeshKeyTable_DeleteEntry(client->idle, key, key_length) == 0) --client->idle_count;
        QeshTimer_Remove(client->timers, state);
        if (state->connection != nullptr) {
          SendRequest(state, request);
        } else if (!state->completion_guard) {
          AppendToBacklog(client, state);
          wake = true;
        }
      }
    } else {
      state = new QeshWebClientState;
      state->owner = client;
      state->address = request->address;
      state->port = request->port;
      state->key.assign(key, static_cast<size_t>(key_length));
      state->reader = QeshHttpReader_Create(0, OnReaderMessage, state, nullptr);
      state->reader->peer_address.sin_family = AF_INET;
      state->reader->peer_address.sin_addr.s_addr = request->address;
      state->reader->peer_address.sin_port = htons(request->port);
      QeshLinkedList_AddTail(state->requests, request);
      QeshKeyTable_AddEntry(client->states, key, key_length, state);
      AppendToBacklog(client, state);
      wake = true;
    }
  }
  if (wake) QeshChain_Wake(client->chain);
  return request;
}

}  // namespace

void QeshWebClient::PreSelect(QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int*) {
  std::vector<std::pair<QeshAsyncSocket*, QeshWebClientState*>> starts;
  {
    std::lock_guard<QeshMutex> hold(lock);
    for (QeshAsyncSocket* record : connections) {
      if (QeshLinkedList_IsEmpty(backlog)) break;
      if (!QeshAsyncSocket_IsFree(record)) continue;
      bool taken = false;
      for (auto& start : starts) taken = taken || start.first == record;
      if (taken) continue;
      auto* state = static_cast<QeshWebClientState*>(QeshLinkedList_RemoveHead(backlog));
      state->in_backlog = 0;
      state->close_marker = kCloseNone;
      state->connection = record;
      starts.emplace_back(record, state);
    }
  }
  for (auto& [record, state] : starts) {
    QeshAsyncSocket_ConnectTo(record, 0, state->address, state->port, nullptr, state);
  }
}

void QeshWebClient::Destroy() {
  std::vector<QeshWebClientState*> all;
  {
    std::lock_guard<QeshMutex> hold(lock);
    QeshKeyTableEnumerator* cursor = QeshKeyTable_GetEnumerator(states);
    while (QeshKeyTable_MoveNext(cursor) == 0) {
      void* data = nullptr;
      QeshKeyTable_GetValue(cursor, static_cast<const char**>(nullptr), nullptr, &data);
      all.push_back(static_cast<QeshWebClientState*>(data));
    }
    QeshKeyTable_DestroyEnumerator(cursor);
  }
  for (QeshWebClientState* state : all) FreeState(state);
  QeshKeyTable_Destroy(states);
  QeshKeyTable_Destroy(idle);
  QeshLinkedList_Destroy(backlog);
  states = idle = nullptr;
  backlog = nullptr;
  connections.clear();
}

QeshWebClient* QeshWebClient_Create(int connections, QeshChain* chain) {
  auto* client = new QeshWebClient;
  client->chain = chain;
  QeshChain_AddLink(chain, client);
  client->timers = QeshTimer_Create(chain);
  for (int i = 0; i < connections; ++i) {
    QeshAsyncSocket* record = QeshAsyncSocket_Create(chain, kReceiveBufferSize, OnSocketData,
                                                     OnSocketConnect, OnSocketDisconnect,
                                                     OnSocketSendOK);
    QeshAsyncSocket_SetBufferMoved(record, OnSocketBufferMoved);
    client->connections.push_back(record);
  }
  return client;
}

QeshWebRequest* QeshWebClient_PipelineRequest(QeshWebClient* client, uint32_t address,
                                              uint16_t port, char* buffer1, size_t length1,
                                              int ownership1, char* buffer2, size_t length2,
                                              int ownership2, QeshWebClient_OnResponse on_response,
                                              void* user1, void* user2) {
  QeshWebRequest* request = MakeRequest(address, port, on_response, user1, user2);
  request->buffers[0] = {buffer1, length1, ownership1};
  request->buffer_count = 1;
  if (buffer2 != nullptr) {
    request->buffers[1] = {buffer2, length2, ownership2};
    request->buffer_count = 2;
  }
  return Queue(client, request);
}

QeshWebRequest* QeshWebClient_PipelineRequest(QeshWebClient* client, uint32_t address,
                                              uint16_t port, std::string text,
                                              QeshWebClient_OnResponse on_response, void* user1,
                                              void* user2) {
  QeshWebRequest* request = MakeRequest(address, port, on_response, user1, user2);
  request->text = std::move(text);
  request->buffers[0] = {request->text.data(), request->text.size(), 1};
  request->buffer_count = 1;
  return Queue(client, request);
}

uint32_t QeshWebClient_GetLocalAddress(QeshWebClientState* state) {
  QeshChain_AssertOnChainThread(state->owner->chain);
  return state->local_address;
}

void QeshWebClient_GetStateCounts(QeshWebClient* client, int* states, int* parked) {
  std::lock_guard<QeshMutex> hold(client->lock);
  if (states != nullptr) *states = QeshKeyTable_GetCount(client->states);
  if (parked != nullptr) *parked = client->idle_count;
}
