#include "runtime/async_server_socket.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/async_socket.h"
#include "runtime/chain.h"
#include "runtime/thread_checks.h"
#include "runtime/timer.h"

namespace {

// Clients taken from the backlog in one turn at most, so that a burst of
// them does not hold up the connections already served.
constexpr int kAcceptsPerTurn = 64;
// After the system refused a descriptor for an accepted client, the
// listener rests this long unless a connection ends first.
constexpr int kDescriptorShortageRestMs = 100;
// Descriptors the process keeps for everything but client connections.
constexpr int kReservedDescriptors = 64;
// After a burst of at least kBurstConnections at once has ended and no
// more than kKeptRecords connections have been open for kTrimDelayMs, the
// records beyond kKeptRecords go, and the memory the burst left free is
// handed back to the system (the allocator keeps it otherwise).
constexpr int kBurstConnections = 64;
constexpr int kTrimDelayMs = 1000;
constexpr size_t kKeptRecords = 16;

// The connection record's user while a client is connected.
struct PerConnection {
  QeshAsyncServerSocket* server;
  QeshAsyncSocket* connection;
  uint32_t address;  // the peer's, network order
  QeshAsyncServerSocket_OnBufferMoved on_buffer_moved = nullptr;
  void* user = nullptr;
  size_t active_index = 0;  // its place in `active`; guarded by the lock
};

// An accepted client whose address has its fill of connections.
struct WaitingClient {
  int fd;
  sockaddr_in peer;
};

// The data of one of the listening socket's timers; its address tells the
// timers apart.
struct ListenerTimerKey {
  QeshAsyncServerSocket* server;
};

struct PeerSlots {
  int served = 0;                      // connections of the address on records
  std::deque<WaitingClient> waiting;   // in arrival order
};

// Raises the soft limit on open descriptors so that `wanted` fit, as far as
// the hard limit allows; returns how many fit.
int EnsureDescriptors(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t need = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? need : std::min(need, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need) return wanted;
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

struct QeshAsyncServerSocket : public ChainLink {
  QeshChain* chain = nullptr;
  int capacity = 0;
  int initial_buffer_size = 0;
  int listen_handle = -1;
  uint16_t port = 0;
  int listening = 0;
  QeshAsyncServerSocket_OnReceive on_receive = nullptr;
  QeshAsyncServerSocket_OnConnect on_connect = nullptr;
  QeshAsyncServerSocket_OnDisconnect on_disconnect = nullptr;
  QeshAsyncServerSocket_OnInterrupt on_interrupt = nullptr;
  QeshAsyncServerSocket_OnSendOK on_send_ok = nullptr;
  QeshAsyncServerSocket_OnIdleSince on_idle_since = nullptr;
  void* tag = nullptr;
  bool polled = false;   // the listener is in this turn's wait; chain thread only
  ListenerTimerKey rest_key{this};
  ListenerTimerKey trim_key{this};
  ListenerTimerKey hand_back_key{this};
  QeshAsyncServerSocket_OnQuiet on_quiet = nullptr;  // chain thread only
  void* on_quiet_user = nullptr;

  // Connections end on any thread; the chain accepts, admits and makes room.
  QeshMutex lock{QeshLockRank::kListener};
  std::vector<QeshAsyncSocket*> free_records;         // guarded by lock
  std::vector<PerConnection*> active;                 // guarded by lock
  std::unordered_map<uint32_t, PeerSlots> peers;      // guarded by lock
  int open_count = 0;             // on records or waiting; guarded by lock
  int peak_since_trim = 0;        // the most open at once since the last trim; guarded by lock
  bool trim_due = false;          // the trim timer is set; guarded by lock
  bool admission_due = false;     // a waiting client may have a place; guarded by lock
  bool resting = false;           // the listener is not polled; guarded by lock
  bool clients_wait = false;      // the backlog holds clients we had no room for; guarded by lock

  void PreSelect(QeshSocketSet* readset, QeshSocketSet* writeset, QeshSocketSet* errorset,
                 int* wait_ms) override;
  void PostSelect(int ready_count, QeshSocketSet* readset, QeshSocketSet* writeset,
                  QeshSocketSet* errorset) override;
  void Destroy() override;

  // Puts an accepted client on a record and tells the owner.
  void Serve(int fd, const sockaddr_in& peer);
  // Serves waiting clients whose address has a place again.
  void AdmitWaiting();
  // Closes one idle connection (of `address` when not 0); true when it did.
  bool CloseIdle(uint32_t address);
  // Frees one place when every one is taken; true when it did.
  bool MakeRoom();
  // Takes a connection that ended off the books. Lock not held.
  void Forget(PerConnection* record);
  void Rest(bool resting_now);
  bool ClientWaitsInBacklog() const;
};

namespace {

// After the records given back are gone (they go at the chain's next turn).
void HandBackMemory(void*) { malloc_trim(0); }

// The connections of a burst are gone: the records beyond the few kept go,
// the owner lets go of what it holds for busy times, and the memory they
// freed goes back to the system.
void TrimAfterBurst(void* data) {
  QeshAsyncServerSocket* server = static_cast<ListenerTimerKey*>(data)->server;
  std::vector<QeshAsyncSocket*> surplus;
  {
    std::lock_guard<QeshMutex> guard(server->lock);
    server->trim_due = false;
    // Another burst: its end trims.
    if (server->open_count > static_cast<int>(kKeptRecords)) return;
    server->peak_since_trim = server->open_count;
    while (server->free_records.size() > kKeptRecords) {
      surplus.push_back(server->free_records.back());
      server->free_records.pop_back();
    }
    server->free_records.shrink_to_fit();
    server->active.shrink_to_fit();
    server->peers.rehash(0);
  }
  for (QeshAsyncSocket* record : surplus) QeshAsyncSocket_Release(record);
  if (server->on_quiet != nullptr) server->on_quiet(server->on_quiet_user);
  // Later than the records' removal at the next turn.
  QeshTimer_Add(QeshChain_GetTimer(server->chain), &server->hand_back_key, 1, HandBackMemory,
                nullptr);
}

void EndRest(void* data) {
  QeshAsyncServerSocket* server = static_cast<ListenerTimerKey*>(data)->server;
  std::lock_guard<QeshMutex> guard(server->lock);
  server->resting = false;
}

void InterruptAdapter(QeshAsyncSocket* connection, void* user) {
  auto* record = static_cast<PerConnection*>(user);
  if (record == nullptr) return;
  QeshAsyncServerSocket* server = record->server;
  server->Forget(record);
  if (server->on_interrupt != nullptr) server->on_interrupt(server, connection, record->user);
  QeshAsyncSocket_SetUser(connection, nullptr);
  delete record;
}

void DataAdapter(QeshAsyncSocket* connection, char* buffer, int* consumed, int available,
                 QeshAsyncSocket_OnInterrupt* on_interrupt, void** user, int* pause) {
  auto* record = static_cast<PerConnection*>(*user);
  if (record == nullptr) {
    *consumed = available;
    return;
  }
  QeshAsyncServerSocket* server = record->server;
  if (server->on_receive == nullptr) return;
  server->on_receive(server, connection, buffer, consumed, available, &server->on_interrupt,
                     &record->user, pause);
  // A connection closed during the call has no use for what it was offered.
  if (QeshAsyncSocket_IsFree(connection)) *consumed = available;
}

void DisconnectAdapter(QeshAsyncSocket* connection, void* user) {
  auto* record = static_cast<PerConnection*>(user);
  if (record == nullptr) return;
  QeshAsyncServerSocket* server = record->server;
  server->Forget(record);
  if (server->on_disconnect != nullptr) server->on_disconnect(server, connection, record->user);
  // The record goes with the connection; the handle is closed, so no
  // interrupt can follow for it.
  QeshAsyncSocket_SetUser(connection, nullptr);
  delete record;
  // Only now may the chain give the record to another client.
  bool wake;
  bool trim = false;
  {
    std::lock_guard<QeshMutex> guard(server->lock);
    server->free_records.push_back(connection);
    wake = server->admission_due || server->resting;
    server->resting = false;
    if (server->open_count <= static_cast<int>(kKeptRecords) &&
        server->peak_since_trim >= kBurstConnections && !server->trim_due) {
      server->trim_due = trim = true;
    }
  }
  if (wake) QeshChain_Wake(server->chain);
  if (trim) {
    QeshTimer_Add(QeshChain_GetTimer(server->chain), &server->trim_key, kTrimDelayMs, TrimAfterBurst,
                  nullptr);
  }
}

void SendOKAdapter(QeshAsyncSocket* connection, void* user) {
  auto* record = static_cast<PerConnection*>(user);
  if (record == nullptr) return;
  QeshAsyncServerSocket* server = record->server;
  if (server->on_send_ok != nullptr) server->on_send_ok(server, connection, record->user);
}

void BufferMovedAdapter(QeshAsyncSocket* connection, void* user, ptrdiff_t displacement) {
  auto* record = static_cast<PerConnection*>(user);
  if (record == nullptr || record->on_buffer_moved == nullptr) return;
  record->on_buffer_moved(record->server, connection, record->user, displacement);
}

}  // namespace

void QeshAsyncServerSocket::Forget(PerConnection* record) {
  std::lock_guard<QeshMutex> guard(lock);
  if (record->active_index < active.size() && active[record->active_index] == record) {
    PerConnection* last = active.back();
    active[record->active_index] = last;
    last->active_index = record->active_index;
    active.pop_back();
  }
  auto peer = peers.find(record->address);
  if (peer != peers.end()) {
    --peer->second.served;
    if (!peer->second.waiting.empty()) {
      admission_due = true;
    } else if (peer->second.served <= 0) {
      peers.erase(peer);
    }
  }
  --open_count;
}

void QeshAsyncServerSocket::Serve(int fd, const sockaddr_in& peer) {
  QeshAsyncSocket* connection = nullptr;
  {
    std::lock_guard<QeshMutex> guard(lock);
    if (!free_records.empty()) {
      connection = free_records.back();
      free_records.pop_back();
    }
  }
  if (connection == nullptr) {
    connection = QeshAsyncSocket_Create(chain, initial_buffer_size, DataAdapter, nullptr,
                                        DisconnectAdapter, SendOKAdapter);
    QeshAsyncSocket_SetBufferMoved(connection, BufferMovedAdapter);
  }
  auto* record = new PerConnection{this, connection, peer.sin_addr.s_addr};
  {
    std::lock_guard<QeshMutex> guard(lock);
    record->active_index = active.size();
    active.push_back(record);
  }
  QeshAsyncSocket_UseAcceptedSocket(connection, fd, InterruptAdapter, record);
  QeshAsyncSocket_SetRemoteAddress(connection, peer.sin_addr.s_addr, ntohs(peer.sin_port));
  if (on_connect != nullptr) on_connect(this, connection, &record->user);
}

void QeshAsyncServerSocket::AdmitWaiting() {
  for (;;) {
    WaitingClient client{};
    {
      std::lock_guard<QeshMutex> guard(lock);
      if (!admission_due) return;
      bool found = false;
      for (auto& [address, slots] : peers) {
        if (!slots.waiting.empty() && slots.served < kQeshMaxConnectionsPerPeer) {
          client = slots.waiting.front();
          slots.waiting.pop_front();
          ++slots.served;
          found = true;
          break;
        }
      }
      if (!found) {
        admission_due = false;
        return;
      }
    }
    Serve(client.fd, client.peer);
  }
}

bool QeshAsyncServerSocket::CloseIdle(uint32_t address) {
  QeshChain_AssertOnChainThread(chain);
  if (on_idle_since == nullptr) return false;
  // Records in `active` stay allocated while the lock is held; their
  // sockets for as long as the chain runs, and only this thread gives a
  // record to a new client.
  std::vector<std::pair<int64_t, QeshAsyncSocket*>> idle;
  {
    std::lock_guard<QeshMutex> guard(lock);
    for (PerConnection* record : active) {
      if (address != 0 && record->address != address) continue;
      const int64_t since = on_idle_since(this, record->connection, record->user);
      if (since >= 0) idle.emplace_back(since, record->connection);
    }
  }
  std::sort(idle.begin(), idle.end());
  for (const auto& [since, connection] : idle) {
    if (QeshAsyncSocket_IsFree(connection)) return true;  // it ended meanwhile
    // A request already on its way is not cut off.
    if (QeshAsyncSocket_HasUnreadBytes(connection)) continue;
    QeshAsyncSocket_Disconnect(connection);
    return true;
  }
  return false;
}

bool QeshAsyncServerSocket::MakeRoom() {
  if (CloseIdle(0)) return true;
  // The newest waiting client of the address with the most waiting.
  int dropped = -1;
  std::vector<QeshAsyncSocket*> over_share;
  {
    std::lock_guard<QeshMutex> guard(lock);
    auto most = peers.end();
    for (auto it = peers.begin(); it != peers.end(); ++it) {
      if (!it->second.waiting.empty() &&
          (most == peers.end() || it->second.waiting.size() > most->second.waiting.size())) {
        most = it;
      }
    }
    if (most != peers.end()) {
      dropped = most->second.waiting.back().fd;
      most->second.waiting.pop_back();
      if (most->second.waiting.empty() && most->second.served <= 0) peers.erase(most);
      --open_count;
    } else {
      // Connections of addresses that hold more than their share.
      const int share = std::max(1, capacity / std::max(1, static_cast<int>(peers.size())));
      for (PerConnection* record : active) {
        auto slots = peers.find(record->address);
        if (slots != peers.end() && slots->second.served > share) {
          over_share.push_back(record->connection);
        }
      }
    }
  }
  if (dropped >= 0) {
    close(dropped);
    return true;
  }
  // Of those, the one whose peer has taken nothing for the longest.
  QeshAsyncSocket* stalled = nullptr;
  int64_t longest = kQeshStalledPeerMs - 1;
  for (QeshAsyncSocket* connection : over_share) {
    const int64_t stall = QeshAsyncSocket_GetSendStallMs(connection);
    if (stall > longest) {
      longest = stall;
      stalled = connection;
    }
  }
  if (stalled == nullptr) return false;
  QeshAsyncSocket_Disconnect(stalled);
  return true;
}

bool QeshAsyncServerSocket::ClientWaitsInBacklog() const {
  pollfd ready{listen_handle, POLLIN, 0};
  return poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

void QeshAsyncServerSocket::Rest(bool resting_now) {
  std::lock_guard<QeshMutex> guard(lock);
  resting = resting_now;
}

void QeshAsyncServerSocket::PreSelect(QeshSocketSet* readset, QeshSocketSet* writeset,
                                      QeshSocketSet* errorset, int* wait_ms) {
  if (listen_handle < 0 || port == 0) return;
  if (!listening) {
    int flags = fcntl(listen_handle, F_GETFL, 0);
    fcntl(listen_handle, F_SETFL, flags | O_NONBLOCK);
    listen(listen_handle, kQeshListenBacklog);
    listening = 1;
  }
  {
    std::lock_guard<QeshMutex> guard(lock);
    if (admission_due) *wait_ms = 0;
    polled = !resting;
  }
  if (polled) readset->Add(listen_handle);
}

void QeshAsyncServerSocket::PostSelect(int ready_count, QeshSocketSet* readset,
                                       QeshSocketSet* writeset, QeshSocketSet* errorset) {
  if (listen_handle < 0) return;
  AdmitWaiting();
  if (!readset->IsSet(listen_handle)) {
    if (polled) {
      std::lock_guard<QeshMutex> guard(lock);
      clients_wait = false;  // nobody in the backlog
    }
    return;
  }
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    bool full;
    {
      std::lock_guard<QeshMutex> guard(lock);
      full = open_count >= capacity;
      clients_wait = full;
    }
    // Room is made only for a client that is there: after the first accept
    // of the turn the backlog may be empty.
    if (full && (i > 0 && !ClientWaitsInBacklog())) {
      std::lock_guard<QeshMutex> guard(lock);
      clients_wait = false;
      return;
    }
    if (full && !MakeRoom()) {
      Rest(true);
      return;
    }
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    int fd = accept4(listen_handle, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The system has no descriptor to spare: rest a moment rather than
        // be woken at once by the same client again.
        Rest(true);
        QeshTimer_Add(QeshChain_GetTimer(chain), &rest_key, kDescriptorShortageRestMs, EndRest, nullptr);
      }
      break;
    }
    bool serve_now;
    {
      std::lock_guard<QeshMutex> guard(lock);
      clients_wait = false;
      ++open_count;
      peak_since_trim = std::max(peak_since_trim, open_count);
      PeerSlots& slots = peers[peer.sin_addr.s_addr];
      serve_now = slots.served < kQeshMaxConnectionsPerPeer && slots.waiting.empty();
      if (serve_now) {
        ++slots.served;
      } else {
        slots.waiting.push_back(WaitingClient{fd, peer});
      }
    }
    if (serve_now) {
      Serve(fd, peer);
    } else if (CloseIdle(peer.sin_addr.s_addr)) {
      AdmitWaiting();
    }
  }
}

void QeshAsyncServerSocket::Destroy() {
  std::lock_guard<QeshMutex> guard(lock);
  for (auto& [address, slots] : peers) {
    for (const WaitingClient& client : slots.waiting) close(client.fd);
    slots.waiting.clear();
  }
  free_records.clear();
  if (listen_handle >= 0) close(listen_handle);
  listen_handle = -1;
}

QeshAsyncServerSocket* QeshAsyncServerSocket_Create(
    QeshChain* chain, int max_connections, uint16_t port, int initial_buffer_size,
    QeshAsyncServerSocket_OnConnect on_connect, QeshAsyncServerSocket_OnDisconnect on_disconnect,
    QeshAsyncServerSocket_OnReceive on_receive, QeshAsyncServerSocket_OnInterrupt on_interrupt,
    QeshAsyncServerSocket_OnSendOK on_send_ok) {
  auto* server = new QeshAsyncServerSocket;
  server->chain = chain;
  server->initial_buffer_size = initial_buffer_size;
  server->on_connect = on_connect;
  server->on_disconnect = on_disconnect;
  server->on_receive = on_receive;
  server->on_interrupt = on_interrupt;
  server->on_send_ok = on_send_ok;
  const int wanted = std::max(max_connections, 1);
  server->capacity =
      std::clamp(EnsureDescriptors(wanted + kReservedDescriptors) - kReservedDescriptors, 1, wanted);
  QeshChain_AddLink(chain, server);
  server->port = QeshBindTcpSocket(INADDR_ANY, port, &server->listen_handle);
  return server;
}

uint16_t QeshAsyncServerSocket_GetPortNumber(QeshAsyncServerSocket* server) { return server->port; }

int QeshAsyncServerSocket_GetCapacity(QeshAsyncServerSocket* server) { return server->capacity; }

void QeshAsyncServerSocket_SetTag(QeshAsyncServerSocket* server, void* tag) {
  QeshChain_AssertOnChainThread(server->chain);
  server->tag = tag;
}

void* QeshAsyncServerSocket_GetTag(QeshAsyncServerSocket* server) { return server->tag; }

void QeshAsyncServerSocket_SetBufferMoved(QeshAsyncServerSocket* server,
                                          QeshAsyncSocket* connection,
                                          QeshAsyncServerSocket_OnBufferMoved on_buffer_moved) {
  QeshChain_AssertOnChainThread(server->chain);
  auto* record = static_cast<PerConnection*>(QeshAsyncSocket_GetUser(connection));
  if (record != nullptr) record->on_buffer_moved = on_buffer_moved;
}

void QeshAsyncServerSocket_SetOnQuiet(QeshAsyncServerSocket* server,
                                      QeshAsyncServerSocket_OnQuiet on_quiet, void* user) {
  QeshChain_AssertOnChainThread(server->chain);
  server->on_quiet = on_quiet;
  server->on_quiet_user = user;
}

void QeshAsyncServerSocket_SetIdleSince(QeshAsyncServerSocket* server,
                                        QeshAsyncServerSocket_OnIdleSince on_idle_since) {
  QeshChain_AssertOnChainThread(server->chain);
  server->on_idle_since = on_idle_since;
}

bool QeshAsyncServerSocket_RoomWanted(QeshAsyncServerSocket* server, QeshAsyncSocket* connection) {
  const uint32_t address = QeshAsyncSocket_GetRemoteInterface(connection);
  std::lock_guard<QeshMutex> guard(server->lock);
  if (server->clients_wait || server->resting) return true;
  auto slots = server->peers.find(address);
  return slots != server->peers.end() && !slots->second.waiting.empty();
}

int QeshAsyncServerSocket_GetOpenCount(QeshAsyncServerSocket* server) {
  std::lock_guard<QeshMutex> guard(server->lock);
  return server->open_count;
}
