#include "runtime/async_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "runtime/chain.h"
#include "runtime/clock.h"
#include "runtime/thread_checks.h"
#include "runtime/timer.h"

namespace {

constexpr int kConnectTimeoutMs = 30000;
// Bytes waiting to be sent with none taken by the peer for this long: the
// peer has stopped reading, and the connection is closed.
constexpr int64_t kSendStallTimeoutMs = 60000;
// How often a connection with waiting bytes looks whether the peer took
// some: a close comes at most this long after the time-out.
constexpr int64_t kSendStallLookMs = 10000;
constexpr int kMinFreeRoom = 1024;
constexpr int kGrowStep = 4096;
constexpr int kBindAttempts = 2000;

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

// A descriptor owned by a queued send; closed with the node.
struct OwnedFile {
  int fd = -1;
  OwnedFile() = default;
  OwnedFile(OwnedFile&& other) noexcept : fd(other.fd) { other.fd = -1; }
  OwnedFile& operator=(OwnedFile&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) close(fd);
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  ~OwnedFile() {
    if (fd >= 0) close(fd);
  }
};

// One buffer, or one range of a file, waiting to be written.
struct SendNode {
  OwnedFile file;                            // a file range: sent from file_offset on
  int64_t file_offset = 0;
  uint64_t file_range_id = 0;                // tells the ranges of all sockets apart
  bool more_follows = false;                 // the sender has more of the stream to come
  std::string owned;                         // ownership 0 given as a string, or a copy
  std::unique_ptr<char, FreeDeleter> malloced;  // ownership 0 given as a malloc'ed buffer
  const char* data = nullptr;                // ownership 1 and 2 (until copied)
  size_t length = 0;
  size_t sent = 0;
  uint32_t address = 0;
  uint16_t port = 0;
  bool use_owned = false;
  bool gathering = false;  // later gathered sends are appended to `owned`

  const char* bytes() const {
    if (use_owned) return owned.data();
    if (malloced) return malloced.get();
    return data;
  }
  // Ownership 2 that must wait: the socket keeps its own copy.
  void TakeCopy() {
    if (use_owned || malloced || file.fd >= 0) return;
    owned.assign(data, length);
    use_owned = true;
  }
};

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void CloseHandle(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// File ranges are read into a buffer of the writing thread's and sent with
// one call of up to this many bytes. Measured on loopback against sendfile
// (whose splice hands the socket 64 KiB at a time): a third more throughput
// at a quarter less CPU per byte, the copy included.
constexpr size_t kFileWriteChunk = 1 << 20;

std::atomic<uint64_t> g_last_file_range_id{0};

// What a thread last read of a file range. The part the connection did not
// take is sent from here at the thread's next write of the same range,
// rather than read again.
struct FileChunk {
  std::unique_ptr<char[]> bytes{new char[kFileWriteChunk]};
  uint64_t range_id = 0;
  int64_t offset = 0;
  size_t length = 0;
};

ssize_t WriteFileRange(int handle, const SendNode& node) {
  thread_local FileChunk chunk;
  if (chunk.range_id != node.file_range_id || node.file_offset < chunk.offset ||
      node.file_offset >= chunk.offset + static_cast<int64_t>(chunk.length)) {
    const size_t want = std::min(node.length - node.sent, kFileWriteChunk);
    chunk.range_id = 0;
    ssize_t got =
        pread(node.file.fd, chunk.bytes.get(), want, static_cast<off_t>(node.file_offset));
    if (got <= 0) return got;
    chunk.range_id = node.file_range_id;
    chunk.offset = node.file_offset;
    chunk.length = static_cast<size_t>(got);
  }
  const size_t skip = static_cast<size_t>(node.file_offset - chunk.offset);
  return send(handle, chunk.bytes.get() + skip, chunk.length - skip, MSG_NOSIGNAL);
}

// One datagram into data[0, length) with its sender. When the handle has
// IP_PKTINFO on, also where it arrived: the interface, and the local address
// a reply to the sender goes out from; both stay 0 otherwise.
ssize_t ReceiveDatagram(int handle, char* data, size_t length, sockaddr_in* from,
                        unsigned* arrival_interface, uint32_t* reply_address) {
  iovec piece{data, length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  message.msg_name = from;
  message.msg_namelen = sizeof *from;
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = recvmsg(handle, &message, 0);
  *arrival_interface = 0;
  *reply_address = 0;
  if (got < 0) return got;
  if (message.msg_namelen < sizeof(sockaddr_in)) from->sin_family = AF_UNSPEC;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    *arrival_interface = static_cast<unsigned>(info.ipi_ifindex);
    *reply_address = info.ipi_spec_dst.s_addr;
  }
  return got;
}

}  // namespace

struct QeshAsyncSocket;

namespace {

// The data of one of a socket's timers on the chain's timer list: its own
// address tells the socket's timers apart, and leads back to the socket.
struct SocketTimerKey {
  QeshAsyncSocket* socket;
};

}  // namespace

struct QeshAsyncSocket : public ChainLink {
  QeshChain* chain = nullptr;
  QeshTimer* timers = nullptr;  // the chain's own timer list
  SocketTimerKey deferred_disconnect_key{this};
  SocketTimerKey connect_timeout_key{this};
  SocketTimerKey send_stall_key{this};
  int64_t pending_bytes = 0;
  int64_t total_sent = 0;
  std::atomic<int64_t> total_received{0};  // bytes read since the connection began
  int64_t last_send_progress_ms = 0;  // when bytes last left or were seen taken, or began to wait
  int64_t bytes_taken = 0;            // of total_sent, those the peer acknowledged when last seen
  int64_t last_look_ms = 0;           // when bytes_taken was last seen
  bool send_stall_timer_armed = false;
  // Mirrors handle != -1, for the cheap test of a free record on every turn.
  std::atomic<bool> open{false};
  int handle = -1;
  bool datagram = false;
  uint32_t remote_address = 0;
  uint16_t remote_port = 0;
  uint32_t local_address = 0;
  uint32_t local_interface = 0;
  unsigned arrival_interface = 0;  // of the last datagram (IP_PKTINFO)
  uint32_t arrival_reply_address = 0;
  QeshAsyncSocket_OnData on_data = nullptr;
  QeshAsyncSocket_OnConnect on_connect = nullptr;
  QeshAsyncSocket_OnDisconnect on_disconnect = nullptr;
  QeshAsyncSocket_OnSendOK on_send_ok = nullptr;
  QeshAsyncSocket_OnInterrupt on_interrupt = nullptr;
  QeshAsyncSocket_OnBufferMoved on_buffer_moved = nullptr;
  void* user = nullptr;
  int pause = 1;  // 0 delivering; 1 paused or closed; -1 resume requested
  int connected = 0;
  int begin = 0;
  int end = 0;
  char* buffer = nullptr;
  int size = 0;
  int initial_size = 0;
  bool gather = false;  // byte sends are joined in the queue, not written at once
  bool sender_writes = false;  // a sending thread writes the queue itself; the chain keeps off
  bool corked = false;         // TCP_CORK is on
  bool end_sending = false;    // the peer gets the end of the stream once the queue is out
  // Just accepted: read in this turn already, as the request has mostly come
  // with the connection, rather than after another wait. Chain thread only.
  bool read_at_once = false;
  uint64_t generation = 0;     // counts the connections this record has carried
  std::deque<SendNode> queue;
  QeshMutex lock{QeshLockRank::kSocket};

  void PreSelect(QeshSocketSet* readset, QeshSocketSet* writeset, QeshSocketSet* errorset,
                 int* wait_ms) override;
  void PostSelect(int ready_count, QeshSocketSet* readset, QeshSocketSet* writeset,
                  QeshSocketSet* errorset) override;
  void Destroy() override;

  // Writes as much of the queue as the handle takes. Lock held. Returns
  // false on a failure other than would-block (the queue is then dropped).
  bool WriteQueue();
  void DropQueue() {
    queue.clear();
    pending_bytes = 0;
    gather = false;
    sender_writes = false;
  }
  void ScheduleDeferredDisconnect();
  // Bytes began to wait: watch that the peer takes some within
  // kSendStallTimeoutMs. Lock held.
  void WatchSendStall(bool queue_was_empty);
  // Counts it as progress when the peer has taken bytes since the last look,
  // also when none of ours was written: the kernel wakes a writer only once
  // a good part of its buffer is free, which a slow reader may take minutes
  // to make. The bytes were taken after the last look, at the earliest:
  // the stall is never taken for shorter than it may be. Lock held.
  void NoteBytesTaken() {
    int unacknowledged = 0;
    if (handle == -1 || datagram || ioctl(handle, SIOCOUTQ, &unacknowledged) != 0) return;
    const int64_t taken = total_sent - unacknowledged;
    if (taken > bytes_taken) {
      bytes_taken = taken;
      last_send_progress_ms = std::max(last_send_progress_ms, last_look_ms);
    }
    last_look_ms = QeshClock_NowMs();
  }
  // The handle is closed (or replaced): set it and its mirror. Lock held.
  void SetHandle(int new_handle) {
    handle = new_handle;
    open.store(new_handle != -1, std::memory_order_relaxed);
  }
  void ReceiveStep(bool readable);
  void DeliveryLoop();
  // True while the connection is open and not paused. Takes the lock.
  bool Delivering();
  // Offers the unconsumed bytes to the owner once.
  void Offer(int* consumed);
  void ResizeBuffer(int new_size);
};

namespace {

QeshAsyncSocket* SocketOf(void* key) { return static_cast<SocketTimerKey*>(key)->socket; }

void DeferredDisconnect(void* key) { QeshAsyncSocket_Disconnect(SocketOf(key)); }

void ConnectTimedOut(void* key) {
  QeshAsyncSocket* socket = SocketOf(key);
  {
    std::lock_guard<QeshMutex> guard(socket->lock);
    if (socket->handle != -1) {
      CloseHandle(socket->handle);
      socket->SetHandle(-1);
    }
    socket->pause = 1;
    socket->DropQueue();
  }
  if (socket->on_connect != nullptr) socket->on_connect(socket, 0, socket->user);
}

}  // namespace

void QeshAsyncSocket::ResizeBuffer(int new_size) {
  char* moved = static_cast<char*>(realloc(buffer, static_cast<size_t>(new_size)));
  if (moved == nullptr) abort();
  buffer = moved;
  size = new_size;
}

void QeshAsyncSocket::ScheduleDeferredDisconnect() {
  if (QeshChain_IsTerminating(chain)) return;
  QeshTimer_Add(timers, &deferred_disconnect_key, 0, DeferredDisconnect, nullptr);
}

namespace {

// The send stall timer: closes a connection whose waiting bytes the peer
// has not taken for kSendStallTimeoutMs, else looks again in
// kSendStallLookMs or when that time would be up, whichever comes first.
void SendStallCheck(void* key) {
  QeshAsyncSocket* socket = SocketOf(key);
  {
    std::lock_guard<QeshMutex> guard(socket->lock);
    socket->send_stall_timer_armed = false;
    if (socket->handle == -1 || socket->queue.empty()) return;
    socket->NoteBytesTaken();
    const int64_t stalled = QeshClock_NowMs() - socket->last_send_progress_ms;
    if (!socket->connected || stalled < kSendStallTimeoutMs) {
      socket->send_stall_timer_armed = true;
      QeshTimer_Add(socket->timers, &socket->send_stall_key,
                    socket->connected ? std::min(kSendStallTimeoutMs - stalled, kSendStallLookMs)
                                      : kSendStallLookMs,
                    SendStallCheck, nullptr);
      return;
    }
  }
  QeshAsyncSocket_Disconnect(socket);
}

}  // namespace

void QeshAsyncSocket::WatchSendStall(bool queue_was_empty) {
  if (datagram || queue.empty()) return;
  if (queue_was_empty) last_send_progress_ms = last_look_ms = QeshClock_NowMs();
  if (send_stall_timer_armed || QeshChain_IsTerminating(chain)) return;
  send_stall_timer_armed = true;
  QeshTimer_Add(timers, &send_stall_key, kSendStallLookMs, SendStallCheck, nullptr);
}

bool QeshAsyncSocket::WriteQueue() {
  while (!queue.empty()) {
    SendNode& node = queue.front();
    if (node.sent >= node.length) {  // an empty (or finished) node
      queue.pop_front();
      continue;
    }
    ssize_t written;
    // While more of a stream is to come, the kernel holds a write's tail
    // that falls short of a whole segment and joins it to the next write,
    // instead of sending it as a short segment of its own.
    const bool cork = node.file.fd >= 0 && node.more_follows;
    if (cork != corked) {
      int on = cork ? 1 : 0;
      setsockopt(handle, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      corked = cork;
    }
    if (node.file.fd >= 0) {
      written = WriteFileRange(handle, node);
      // The file ended before the promised bytes: the peer can never have
      // them, so the connection fails rather than waits.
      if (written == 0) {
        errno = EPIPE;
        written = -1;
      }
      if (written > 0) node.file_offset += written;
    } else if (node.address == 0 && node.port == 0) {
      written = send(handle, node.bytes() + node.sent, node.length - node.sent, MSG_NOSIGNAL);
    } else {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = node.address;
      to.sin_port = htons(node.port);
      written = sendto(handle, node.bytes() + node.sent, node.length - node.sent, MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      DropQueue();
      return false;
    }
    node.sent += static_cast<size_t>(written);
    pending_bytes -= written;
    total_sent += written;
    if (written > 0 && !datagram) last_send_progress_ms = QeshClock_NowMs();
    if (node.sent >= node.length) queue.pop_front();
  }
  if (end_sending && !datagram) {
    // The last byte is out: the peer sees the end now, not when the
    // connection is closed at a later turn.
    if (corked) {
      int off = 0;
      setsockopt(handle, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
      corked = false;
    }
    shutdown(handle, SHUT_WR);
    end_sending = false;
  }
  return true;
}

void QeshAsyncSocket::PreSelect(QeshSocketSet* readset, QeshSocketSet* writeset,
                                QeshSocketSet* errorset, int* wait_ms) {
  // A free record keeps its buffer for the next connection (the listening
  // socket gives surplus records back after a burst).
  if (!open.load(std::memory_order_relaxed)) return;
  std::lock_guard<QeshMutex> guard(lock);
  if (handle == -1) return;
  if (pause < 0) *wait_ms = 0;
  if (!connected) {
    writeset->Add(handle);
    errorset->Add(handle);
  } else if (pause == 0) {
    readset->Add(handle);
    errorset->Add(handle);
  }
  // Bytes still being gathered, or written by their sender, are the sender's.
  if (!queue.empty() && !queue.front().gathering && !sender_writes) writeset->Add(handle);
}

void QeshAsyncSocket::PostSelect(int ready_count, QeshSocketSet* readset, QeshSocketSet* writeset,
                                 QeshSocketSet* errorset) {
  if (!open.load(std::memory_order_relaxed)) return;  // a free record
  // 1. Sending.
  bool send_ok = false;
  {
    std::lock_guard<QeshMutex> guard(lock);
    if (connected && handle != -1 && writeset->IsSet(handle) && !queue.empty() &&
        !sender_writes) {
      if (WriteQueue()) {
        send_ok = queue.empty();
      } else {
        ScheduleDeferredDisconnect();
      }
    }
  }
  if (send_ok && on_send_ok != nullptr) on_send_ok(this, user);

  // 2..4. Connecting, closing, reading.
  std::unique_lock<QeshMutex> guard(lock);
  if (handle == -1) return;
  if (!connected) {
    bool writable = writeset->IsSet(handle);
    bool failed = errorset->IsSet(handle);
    if (!writable && !failed) return;
    int error = 0;
    socklen_t error_length = sizeof error;
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
    bool ok = writable && error == 0;
    if (!QeshChain_IsTerminating(chain)) {
      guard.unlock();
      QeshTimer_Remove(timers, &connect_timeout_key);
      guard.lock();
      if (handle == -1) return;  // closed meanwhile (time-out or disconnect)
    }
    if (ok) {
      sockaddr_in local{};
      socklen_t local_length = sizeof local;
      if (getsockname(handle, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
        local_address = local.sin_addr.s_addr;
      }
      connected = 1;
      pause = 0;
      SetNonBlocking(handle);
    } else {
      CloseHandle(handle);
      SetHandle(-1);
    }
    guard.unlock();
    if (on_connect != nullptr) on_connect(this, ok ? -1 : 0, user);
    return;
  }

  bool closed = false;
  bool readable = false;
  bool resume = false;
  const bool read_now = read_at_once;
  read_at_once = false;
  if (readset->IsSet(handle) || read_now) {
    // Read first: the read reports the peer's close or the error itself,
    // and bytes that arrived before it are not lost.
    readable = true;
  } else if (errorset->IsSet(handle)) {
    CloseHandle(handle);
    SetHandle(-1);
    pause = 1;
    DropQueue();
    closed = true;
  } else if (pause == -1) {
    pause = 0;
    resume = true;
  }
  guard.unlock();
  if (closed) {
    if (on_disconnect != nullptr) on_disconnect(this, user);
    return;
  }
  if (readable || resume) ReceiveStep(readable);
}

bool QeshAsyncSocket::Delivering() {
  std::lock_guard<QeshMutex> guard(lock);
  return handle != -1 && pause <= 0;
}

void QeshAsyncSocket::Offer(int* consumed) {
  // The owner's pause request is merged under the lock: a resume asked for
  // by another thread in the meantime stands.
  int owner_pause = 0;
  on_data(this, buffer + begin, consumed, end - begin, &on_interrupt, &user, &owner_pause);
  if (owner_pause == 0) return;
  std::lock_guard<QeshMutex> guard(lock);
  if (pause == 0) pause = owner_pause;
}

void QeshAsyncSocket::DeliveryLoop() {
  while (begin < end && Delivering()) {
    int consumed = 0;
    Offer(&consumed);
    if (consumed < 0) consumed = 0;
    if (consumed > end - begin) consumed = end - begin;
    begin += consumed;
    if (consumed == 0) break;
  }
}

void QeshAsyncSocket::ReceiveStep(bool readable) {
  if (!readable && begin < end && Delivering()) DeliveryLoop();
  if (begin == end) begin = end = 0;
  if (!readable || !Delivering()) return;

  if (buffer == nullptr || size == 0) ResizeBuffer(initial_size > 0 ? initial_size : kGrowStep);
  if (size - end >= kMinFreeRoom) {
    if (begin != 0) {
      memmove(buffer, buffer + begin, static_cast<size_t>(end - begin));
      end -= begin;
      ptrdiff_t displacement = -static_cast<ptrdiff_t>(begin);
      begin = 0;
      if (on_buffer_moved != nullptr) on_buffer_moved(this, user, displacement);
    }
  } else {
    // Too little room: grow rather than compact (a paused owner's pointers
    // follow either way through OnBufferMoved).
    uintptr_t old_address = reinterpret_cast<uintptr_t>(buffer);
    ResizeBuffer(size + kGrowStep);
    uintptr_t new_address = reinterpret_cast<uintptr_t>(buffer);
    if (new_address != old_address && on_buffer_moved != nullptr) {
      on_buffer_moved(this, user, static_cast<ptrdiff_t>(new_address - old_address));
    }
  }

  std::unique_lock<QeshMutex> guard(lock);
  if (handle == -1) return;
  ssize_t got;
  if (datagram) {
    sockaddr_in from{};
    got = ReceiveDatagram(handle, buffer + end, static_cast<size_t>(size - end), &from,
                          &arrival_interface, &arrival_reply_address);
    if (got >= 0 && from.sin_family == AF_INET) {
      remote_address = from.sin_addr.s_addr;
      remote_port = ntohs(from.sin_port);
    }
    if (got < 0 && errno == EMSGSIZE) got = size - end;
  } else {
    got = recv(handle, buffer + end, static_cast<size_t>(size - end), 0);
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {
    DropQueue();
    CloseHandle(handle);
    SetHandle(-1);
    pause = 1;
    guard.unlock();
    if (on_disconnect != nullptr) on_disconnect(this, user);
    begin = end = 0;  // the buffer stays for the record's next connection
    return;
  }
  guard.unlock();
  end += static_cast<int>(got);
  total_received.fetch_add(got, std::memory_order_relaxed);

  int consumed = 0;
  Offer(&consumed);
  if (consumed < 0) consumed = 0;
  if (consumed > end - begin) consumed = end - begin;
  begin += consumed;
  if (consumed > 0 && begin < end && Delivering()) DeliveryLoop();
  if (begin == end) begin = end = 0;
}

void QeshAsyncSocket::Destroy() {
  int old_handle;
  {
    std::lock_guard<QeshMutex> guard(lock);
    old_handle = handle;
  }
  if (old_handle != -1) {
    if (on_interrupt != nullptr) on_interrupt(this, user);
    std::lock_guard<QeshMutex> guard(lock);
    if (handle != -1) {
      CloseHandle(handle);
      SetHandle(-1);
    }
  }
  std::lock_guard<QeshMutex> guard(lock);
  DropQueue();
  free(buffer);
  buffer = nullptr;
  size = 0;
}

QeshAsyncSocket* QeshAsyncSocket_Create(QeshChain* chain, int initial_size,
                                        QeshAsyncSocket_OnData on_data,
                                        QeshAsyncSocket_OnConnect on_connect,
                                        QeshAsyncSocket_OnDisconnect on_disconnect,
                                        QeshAsyncSocket_OnSendOK on_send_ok) {
  auto* socket = new QeshAsyncSocket;
  socket->chain = chain;
  socket->initial_size = initial_size > 0 ? initial_size : kGrowStep;
  socket->on_data = on_data;
  socket->on_connect = on_connect;
  socket->on_disconnect = on_disconnect;
  socket->on_send_ok = on_send_ok;
  socket->timers = QeshChain_GetTimer(chain);
  QeshChain_AddLink(chain, socket);
  return socket;
}

uint16_t QeshBindTcpSocket(uint32_t local_address, uint16_t port, int* handle) {
  *handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*handle < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = local_address;
  if (port != 0) {
    int on = 1;
    setsockopt(*handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    address.sin_port = htons(port);
    if (bind(*handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    return port;
  }
  // An address that cannot be bound at all would make the search endless.
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    uint16_t candidate = static_cast<uint16_t>(50000 + rand() % 15000);
    address.sin_port = htons(candidate);
    if (bind(*handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return candidate;
    if (errno != EADDRINUSE && errno != EACCES) break;
  }
  return 0;
}

void QeshAsyncSocket_ConnectTo(QeshAsyncSocket* socket, uint32_t local_interface,
                               uint32_t remote_address, uint16_t remote_port,
                               QeshAsyncSocket_OnInterrupt on_interrupt, void* user) {
  QeshChain_AssertOnChainThread(socket->chain);
  // Timers meant for the previous connection must not hit this one.
  QeshTimer_Remove(socket->timers, &socket->deferred_disconnect_key);
  QeshTimer_Remove(socket->timers, &socket->send_stall_key);
  bool start_failed = false;
  {
    std::lock_guard<QeshMutex> guard(socket->lock);
    socket->send_stall_timer_armed = false;
    socket->total_received = 0;
    socket->user = user;
    socket->on_interrupt = on_interrupt;
    socket->remote_address = remote_address;
    socket->remote_port = remote_port;
    socket->pending_bytes = 0;
    socket->total_sent = 0;
    socket->bytes_taken = 0;
    socket->pause = 0;
    socket->DropQueue();
    ++socket->generation;
    socket->corked = false;
    socket->end_sending = false;
    socket->ResizeBuffer(socket->initial_size);
    socket->datagram = false;
    if (socket->handle == -1) {
      int handle = -1;
      if (QeshBindTcpSocket(local_interface, 0, &handle) == 0 && handle >= 0) {
        close(handle);
        handle = -1;
      }
      socket->SetHandle(handle);
    }
    socket->connected = 0;
    socket->begin = socket->end = 0;
    if (socket->handle == -1) {
      start_failed = true;
    } else {
      SetNonBlocking(socket->handle);
      int on = 1;
      setsockopt(socket->handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = remote_address;
      to.sin_port = htons(remote_port);
      connect(socket->handle, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  if (start_failed) {
    // No handle could be made: report at the chain's next timer turn, as a
    // time-out would, so the owner never sees OnConnect inside its own call.
    QeshTimer_Add(socket->timers, &socket->connect_timeout_key, 0, ConnectTimedOut, nullptr);
    return;
  }
  QeshTimer_Add(socket->timers, &socket->connect_timeout_key, kConnectTimeoutMs, ConnectTimedOut,
                nullptr);
  QeshChain_Wake(socket->chain);
}

namespace {

// Takes over a handle whose kind is known. Chain thread.
void UseHandle(QeshAsyncSocket* socket, int handle, bool datagram,
               QeshAsyncSocket_OnInterrupt on_interrupt, void* user) {
  QeshTimer_Remove(socket->timers, &socket->deferred_disconnect_key);
  QeshTimer_Remove(socket->timers, &socket->send_stall_key);
  std::lock_guard<QeshMutex> guard(socket->lock);
  socket->send_stall_timer_armed = false;
  socket->total_received = 0;
  socket->SetHandle(handle);
  socket->on_interrupt = on_interrupt;
  socket->user = user;
  socket->pending_bytes = 0;
  socket->total_sent = 0;
  socket->bytes_taken = 0;
  socket->pause = 0;
  socket->connected = 1;
  socket->DropQueue();
  ++socket->generation;
  socket->corked = false;
  socket->end_sending = false;
  socket->ResizeBuffer(socket->initial_size);
  socket->begin = socket->end = 0;
  socket->datagram = datagram;
}

}  // namespace

void QeshAsyncSocket_UseThisSocket(QeshAsyncSocket* socket, int* handle,
                                   QeshAsyncSocket_OnInterrupt on_interrupt, void* user) {
  QeshChain_AssertOnChainThread(socket->chain);
  int type = 0;
  socklen_t type_length = sizeof type;
  const bool datagram =
      getsockopt(*handle, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_DGRAM;
  SetNonBlocking(*handle);
  UseHandle(socket, *handle, datagram, on_interrupt, user);
}

void QeshAsyncSocket_UseAcceptedSocket(QeshAsyncSocket* socket, int handle,
                                       QeshAsyncSocket_OnInterrupt on_interrupt, void* user) {
  QeshChain_AssertOnChainThread(socket->chain);
  UseHandle(socket, handle, false, on_interrupt, user);
  socket->read_at_once = true;
}

void QeshAsyncSocket_Release(QeshAsyncSocket* socket) {
  QeshChain_AssertOnChainThread(socket->chain);
  // No timer of the record may outlive it.
  QeshTimer_Remove(socket->timers, &socket->deferred_disconnect_key);
  QeshTimer_Remove(socket->timers, &socket->connect_timeout_key);
  QeshTimer_Remove(socket->timers, &socket->send_stall_key);
  QeshChain_SafeRemove(socket->chain, socket);
}

namespace {

// Appends a byte send to the gathered buffer at the end of the queue. Lock
// held. Returns the send's result.
int GatherNode(QeshAsyncSocket* socket, SendNode node) {
  std::deque<SendNode>& queue = socket->queue;
  if (!queue.empty() && queue.back().gathering) {
    queue.back().owned.append(node.bytes(), node.length);
    queue.back().length += node.length;
  } else {
    // Later sends are appended, so the bytes live in a string of the node's own.
    if (!node.use_owned) {
      node.owned.assign(node.bytes(), node.length);
      node.malloced.reset();
      node.use_owned = true;
    }
    node.gathering = true;
    queue.push_back(std::move(node));
  }
  SendNode& last = queue.back();
  if (!socket->connected || last.length - last.sent < kQeshGatherLimit) return kQeshSendQueued;
  last.gathering = false;
  if (!socket->WriteQueue()) {
    socket->ScheduleDeferredDisconnect();
    return kQeshSendFailed;
  }
  return queue.empty() ? kQeshSendDone : kQeshSendQueued;
}

// Writes the queue on the calling thread as the connection takes it, for up
// to wait_ms, while the chain keeps off it. Lock held (released while
// waiting). Returns the send's result.
int WriteWhileWaiting(QeshAsyncSocket* socket, std::unique_lock<QeshMutex>& guard, int wait_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  const uint64_t generation = socket->generation;
  socket->sender_writes = true;
  for (;;) {
    const int handle = socket->handle;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    guard.unlock();
    // The handle may be closed (even reused) meanwhile: the poll then ends
    // early and the generation below tells.
    pollfd ready{handle, POLLOUT, 0};
    poll(&ready, 1, static_cast<int>(left.count()));
    guard.lock();
    if (socket->handle == -1 || socket->generation != generation) return kQeshSendFailed;
    if (!socket->WriteQueue()) {
      socket->ScheduleDeferredDisconnect();
      return kQeshSendFailed;
    }
    if (socket->queue.empty()) {
      socket->sender_writes = false;
      return kQeshSendDone;
    }
  }
  socket->sender_writes = false;
  return kQeshSendQueued;  // the chain takes over
}

int SendNodeNow(QeshAsyncSocket* socket, SendNode node, int wait_ms = 0) {
  int result;
  {
    std::unique_lock<QeshMutex> guard(socket->lock);
    if (socket->handle == -1) return kQeshSendFailed;  // an owned buffer goes with the node
    const bool queue_was_empty = socket->queue.empty();
    socket->pending_bytes += static_cast<int64_t>(node.length);
    if (socket->gather && node.file.fd < 0 && node.address == 0 && node.port == 0) {
      // Written when gathering ends, or by the chain at its next turn.
      result = GatherNode(socket, std::move(node));
      if (result == kQeshSendQueued) socket->WatchSendStall(queue_was_empty);
      return result;
    }
    if (!socket->queue.empty() && socket->queue.back().gathering) {
      socket->queue.back().gathering = false;  // what follows keeps its place after it
    }
    if (!socket->queue.empty()) {
      node.TakeCopy();
      socket->queue.push_back(std::move(node));
      result = kQeshSendQueued;
    } else {
      socket->queue.push_back(std::move(node));
      if (!socket->connected) {
        // Still connecting: the chain writes once the connect completes.
        socket->queue.back().TakeCopy();
        result = kQeshSendQueued;
      } else if (!socket->WriteQueue()) {
        socket->ScheduleDeferredDisconnect();
        return kQeshSendFailed;
      } else if (socket->queue.empty()) {
        result = kQeshSendDone;
      } else {
        socket->queue.front().TakeCopy();
        result = wait_ms > 0 ? WriteWhileWaiting(socket, guard, wait_ms) : kQeshSendQueued;
        if (result == kQeshSendFailed) return result;
      }
    }
    if (result == kQeshSendQueued) socket->WatchSendStall(queue_was_empty);
  }
  if (result == kQeshSendQueued) QeshChain_Wake(socket->chain);
  return result;
}

}  // namespace

int QeshAsyncSocket_SendTo(QeshAsyncSocket* socket, const char* buffer, size_t length,
                           uint32_t remote_address, uint16_t remote_port, QeshOwnership ownership) {
  SendNode node;
  if (ownership == kQeshOwned) {
    node.malloced.reset(const_cast<char*>(buffer));
  } else {
    node.data = buffer;
  }
  node.length = length;
  node.address = remote_address;
  node.port = remote_port;
  return SendNodeNow(socket, std::move(node));
}

int QeshAsyncSocket_SendTo(QeshAsyncSocket* socket, std::string bytes, uint32_t remote_address,
                           uint16_t remote_port) {
  SendNode node;
  node.length = bytes.size();
  node.owned = std::move(bytes);
  node.use_owned = true;
  node.address = remote_address;
  node.port = remote_port;
  return SendNodeNow(socket, std::move(node));
}

int QeshAsyncSocket_Send(QeshAsyncSocket* socket, const char* buffer, size_t length,
                         QeshOwnership ownership) {
  return QeshAsyncSocket_SendTo(socket, buffer, length, 0, 0, ownership);
}

int QeshAsyncSocket_Send(QeshAsyncSocket* socket, std::string bytes) {
  return QeshAsyncSocket_SendTo(socket, std::move(bytes), 0, 0);
}

int QeshAsyncSocket_SendFile(QeshAsyncSocket* socket, int fd, int64_t offset, int64_t length,
                             int wait_ms, bool more_follows) {
  SendNode node;
  node.file.fd = fd;  // closed with the node whatever becomes of it
  node.file_offset = offset;
  node.file_range_id = ++g_last_file_range_id;
  node.more_follows = more_follows;
  node.length = length > 0 ? static_cast<size_t>(length) : 0;
  if (offset < 0) return kQeshSendFailed;
  {
    std::lock_guard<QeshMutex> guard(socket->lock);
    if (socket->datagram) return kQeshSendFailed;
  }
  return SendNodeNow(socket, std::move(node), wait_ms);
}

int QeshAsyncSocket_GatherSends(QeshAsyncSocket* socket, int on) {
  {
    std::lock_guard<QeshMutex> guard(socket->lock);
    if (socket->handle == -1) return kQeshSendFailed;
    socket->gather = on != 0;
    if (on) return kQeshSendDone;
    if (socket->queue.empty()) return kQeshSendDone;
    socket->queue.back().gathering = false;
    // Written by this thread, so that the answer leaves without waiting
    // for the chain, which writes what the connection did not take.
    if (socket->connected) {
      if (!socket->WriteQueue()) {
        socket->ScheduleDeferredDisconnect();
        return kQeshSendFailed;
      }
      if (socket->queue.empty()) return kQeshSendDone;
    }
  }
  QeshChain_Wake(socket->chain);
  return kQeshSendQueued;
}

void QeshAsyncSocket_EndSending(QeshAsyncSocket* socket) {
  std::lock_guard<QeshMutex> guard(socket->lock);
  if (socket->handle == -1 || socket->datagram || !socket->connected) return;
  socket->end_sending = true;
  if (socket->queue.empty()) socket->WriteQueue();  // nothing left: at once
}

void QeshAsyncSocket_Disconnect(QeshAsyncSocket* socket) {
  if (!QeshChain_IsTerminating(socket->chain)) {
    QeshTimer_Remove(socket->timers, &socket->connect_timeout_key);
  }
  void* user;
  {
    std::lock_guard<QeshMutex> guard(socket->lock);
    if (socket->handle == -1) return;
    socket->pause = 1;
    int old_handle = socket->handle;
    socket->SetHandle(-1);
    CloseHandle(old_handle);
    socket->DropQueue();
    user = socket->user;
  }
  if (socket->on_disconnect != nullptr) socket->on_disconnect(socket, user);
}

void QeshAsyncSocket_Resume(QeshAsyncSocket* socket) {
  {
    std::lock_guard<QeshMutex> guard(socket->lock);
    if (socket->handle == -1) return;
    socket->pause = -1;
  }
  QeshChain_Wake(socket->chain);
}

int QeshAsyncSocket_IsFree(QeshAsyncSocket* socket) {
  std::lock_guard<QeshMutex> guard(socket->lock);
  return socket->handle == -1;
}

void QeshAsyncSocket_GetBuffer(QeshAsyncSocket* socket, char** buffer, int* begin, int* end) {
  QeshChain_AssertOnChainThread(socket->chain);
  *buffer = socket->buffer;
  *begin = socket->begin;
  *end = socket->end;
}

uint32_t QeshAsyncSocket_GetRemoteInterface(QeshAsyncSocket* socket) { return socket->remote_address; }
uint16_t QeshAsyncSocket_GetRemotePort(QeshAsyncSocket* socket) { return socket->remote_port; }

uint32_t QeshAsyncSocket_GetLocalInterface(QeshAsyncSocket* socket) {
  if (socket->local_interface != 0) return socket->local_interface;
  std::lock_guard<QeshMutex> guard(socket->lock);
  if (socket->handle == -1) return socket->local_address;
  sockaddr_in local{};
  socklen_t local_length = sizeof local;
  if (getsockname(socket->handle, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return 0;
  return local.sin_addr.s_addr;
}

void QeshAsyncSocket_SetLocalInterface(QeshAsyncSocket* socket, uint32_t address) {
  socket->local_interface = address;
}

void QeshAsyncSocket_GetArrival(QeshAsyncSocket* socket, unsigned* interface_index,
                                uint32_t* reply_address) {
  QeshChain_AssertOnChainThread(socket->chain);
  *interface_index = socket->arrival_interface;
  *reply_address = socket->arrival_reply_address;
}

void QeshAsyncSocket_SetRemoteAddress(QeshAsyncSocket* socket, uint32_t address, uint16_t port) {
  socket->remote_address = address;
  socket->remote_port = port;
}

int* QeshAsyncSocket_GetSocket(QeshAsyncSocket* socket) { return &socket->handle; }
void* QeshAsyncSocket_GetUser(QeshAsyncSocket* socket) { return socket->user; }
void QeshAsyncSocket_SetUser(QeshAsyncSocket* socket, void* user) { socket->user = user; }

void QeshAsyncSocket_SetBufferMoved(QeshAsyncSocket* socket,
                                    QeshAsyncSocket_OnBufferMoved on_buffer_moved) {
  socket->on_buffer_moved = on_buffer_moved;
}

int64_t QeshAsyncSocket_GetPendingBytes(QeshAsyncSocket* socket) {
  std::lock_guard<QeshMutex> guard(socket->lock);
  return socket->pending_bytes;
}

int64_t QeshAsyncSocket_GetReceivedBytes(QeshAsyncSocket* socket) {
  return socket->total_received.load(std::memory_order_relaxed);
}

int64_t QeshAsyncSocket_GetSendStallMs(QeshAsyncSocket* socket) {
  std::lock_guard<QeshMutex> guard(socket->lock);
  if (socket->handle == -1 || socket->queue.empty()) return 0;
  socket->NoteBytesTaken();
  return std::max<int64_t>(QeshClock_NowMs() - socket->last_send_progress_ms, 0);
}

bool QeshAsyncSocket_HasUnreadBytes(QeshAsyncSocket* socket) {
  QeshChain_AssertOnChainThread(socket->chain);
  if (socket->begin < socket->end) return true;
  std::lock_guard<QeshMutex> guard(socket->lock);
  if (socket->handle == -1) return false;
  int waiting = 0;
  return ioctl(socket->handle, FIONREAD, &waiting) == 0 && waiting > 0;
}

QeshChain* QeshAsyncSocket_GetChain(QeshAsyncSocket* socket) { return socket->chain; }
