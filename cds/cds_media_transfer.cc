#include "cds/cds_media_transfer.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/packet.h"
#include "http/web_server.h"
#include "runtime/thread_checks.h"
#include "runtime/thread_pool.h"

struct DhTransfer {
  enum RunState {
    kRunPending,   // a work item is queued or running
    kWaitingSend,  // a block waits in the connection; the send-complete notice follows
    kSendFailed,   // a write failed; the disconnect notice follows
  };

  // Set before the transfer is shared; then the file, its position and the
  // count of hurried blocks belong to the one run pending at a time.
  int fd = -1;
  int64_t offset = 0;
  int64_t remaining = 0;
  int blocks_without_waiting = 0;  // after a wait ran out
  QeshWebSessionRef session;       // held until the transfer closes
  QeshThreadPool* pool = nullptr;
  DH_CompletionCallback completion = nullptr;

  QeshMutex lock{QeshLockRank::kMediaTransfer};  // guards everything below
  int last_send_status = 0;
  RunState state = kRunPending;
  bool send_completed = false;  // a send-complete notice came while a run was pending
  bool abort = false;           // the client went away while a run was pending
  bool ended = false;           // one side has taken the end on itself
};

namespace {

using TransferRef = std::shared_ptr<DhTransfer>;
using Lock = std::lock_guard<QeshMutex>;

// The running transfers by session. The send-complete and disconnect
// notices reach a transfer only through this table, so a notice that comes
// after the end finds nothing.
QeshMutex g_transfers_lock{QeshLockRank::kTransferTable};
std::unordered_map<QeshWebSession*, TransferRef> g_transfers;

TransferRef FindTransfer(QeshWebSession* session) {
  Lock guard(g_transfers_lock);
  auto found = g_transfers.find(session);
  return found != g_transfers.end() ? found->second : nullptr;
}

void OnSendComplete(QeshWebSession* session);
void OnDisconnect(QeshWebSession* session);

void QueueRun(const TransferRef& transfer) {
  QeshThreadPool_QueueWork(transfer->pool, new TransferRef(transfer), DH_Pool);
}

// Takes the transfer off its session so that nothing more reaches it; the
// next request on a kept-alive connection may start a transfer of its own.
// By the side that ended the transfer, without its lock.
void Detach(DhTransfer* transfer) {
  QeshWebSession* session = transfer->session.get();
  QeshWebSession_DetachTransfer(session, transfer);
  TransferRef removed;  // the caller holds another reference
  Lock guard(g_transfers_lock);
  auto found = g_transfers.find(session);
  if (found != g_transfers.end() && found->second.get() == transfer) {
    removed = std::move(found->second);
    g_transfers.erase(found);
  }
}

// The last step of every transfer, by the side that ended it; detached already.
void Close(DhTransfer* transfer, int code) {
  if (transfer->completion != nullptr) transfer->completion(code);
  if (transfer->fd >= 0) close(transfer->fd);
  transfer->fd = -1;
  transfer->session.reset();
}

void EndAborted(DhTransfer* transfer) {
  Detach(transfer);
  Close(transfer, kDhAborted);
}

void OnSendComplete(QeshWebSession* session) {
  TransferRef transfer = FindTransfer(session);
  if (!transfer) return;
  {
    Lock guard(transfer->lock);
    if (transfer->ended) return;
    if (transfer->state == DhTransfer::kRunPending) {
      transfer->send_completed = true;  // the pending run queues the next one
      return;
    }
    if (transfer->state != DhTransfer::kWaitingSend) return;
    transfer->state = DhTransfer::kRunPending;
  }
  QueueRun(transfer);
}

void OnDisconnect(QeshWebSession* session) {
  TransferRef transfer = FindTransfer(session);
  if (!transfer) return;
  {
    Lock guard(transfer->lock);
    if (transfer->ended) return;
    if (transfer->state == DhTransfer::kRunPending) {
      transfer->abort = true;  // the pending run ends it
      return;
    }
    transfer->ended = true;
  }
  EndAborted(transfer.get());
}

void SendFixed(QeshWebSession* session, const char* answer) {
  QeshWebSession_SendRaw(session, answer, strlen(answer), kQeshConstant, 1);
}

// Opens the regular file at path for reading, when path names it directly:
// no link on the way (a link swapped in after the path was checked is
// refused), no FIFO or device (whose open or read would block the thread).
// -1 otherwise.
int OpenRegularFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  char opened[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(self.c_str(), opened, sizeof opened);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || n <= 0 ||
      static_cast<size_t>(n) >= sizeof opened || std::string(opened, static_cast<size_t>(n)) != path) {
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool MethodIs(const QeshPacket* head, const char* name) {
  size_t length = strlen(name);
  return static_cast<size_t>(head->method_length) == length &&
         strncasecmp(head->method, name, length) == 0;
}

// A field's value as a text, or null when absent.
const char* Field(QeshPacket* head, const char* name) {
  return QeshPacket_FieldValue(head, name, static_cast<int>(strlen(name)));
}

// A decimal slice as the C library reads it.
int64_t DecimalOf(const QeshToken& token) {
  std::string text(token.data, static_cast<size_t>(token.length));
  return strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

int DH_ActiveTransferCount() {
  Lock guard(g_transfers_lock);
  return static_cast<int>(g_transfers.size());
}

int DH_ParseRange(const char* value, int64_t size, int64_t* start, int64_t* length) {
  if (value == nullptr) return kDhRangeMalformed;
  QeshTokenList unit = QeshText_Split(value, static_cast<int>(strlen(value)), "=", 1);
  if (unit.size() != 2 || unit[0].length != 5 || memcmp(unit[0].data, "bytes", 5) != 0) {
    return kDhRangeMalformed;
  }
  QeshTokenList bounds = QeshText_Split(unit[1].data, unit[1].length, "-", 1);
  if (bounds.size() != 2) return kDhRangeMalformed;
  const bool open_start = bounds[0].length == 0;
  int64_t first = open_start ? 0 : DecimalOf(bounds[0]);
  int64_t count;
  if (bounds[1].length == 0) {
    if (open_start) return kDhRangeUnsatisfiable;
    count = size - first;
  } else {
    int64_t last = DecimalOf(bounds[1]);
    if (open_start) {
      first = size - last;
      count = last;
    } else {
      if (last > size - 1) last = size - 1;
      count = last - first + 1;
    }
  }
  if (first < 0 || count < 0 || first > size) return kDhRangeUnsatisfiable;
  *start = first;
  *length = count;
  return kDhRangeOk;
}

void DH_Pool(QeshThreadPool*, void* data) {
  std::unique_ptr<TransferRef> holder(static_cast<TransferRef*>(data));
  TransferRef transfer = *holder;
  DhTransfer* t = transfer.get();
  bool aborted;
  {
    Lock guard(t->lock);
    if (t->ended) return;
    t->send_completed = false;
    aborted = t->ended = t->abort;
  }
  if (aborted) {
    EndAborted(t);
    return;
  }

  // The block goes to the connection in pieces as long as the connection
  // takes each at once or within a short wait: this thread then does the
  // writing, not the chain, and a fast client costs one work item per block.
  // A piece that has to wait longer ends the item; the send-complete notice
  // queues the next. The connection sends from a descriptor of its own, so
  // the transfer may end (and close its file) while a piece waits.
  // Alone, a transfer keeps its thread for a whole block; beside others it
  // hands over after each piece, so that all of them move on evenly.
  const int64_t block = DH_ActiveTransferCount() > 1 ? kDhPieceSize : kDhBlockSize;
  int wait_ms = kDhSendWaitMs;
  if (t->blocks_without_waiting > 0) {
    --t->blocks_without_waiting;
    wait_ms = 0;
  }
  QeshWebSession* session = t->session.get();
  for (int64_t handed = 0;; ) {
    int64_t count = 0;
    int piece_fd = -1;
    struct stat st;
    if (t->remaining > 0 && fstat(t->fd, &st) == 0 && st.st_size > t->offset) {
      count = std::min({t->remaining, kDhPieceSize, static_cast<int64_t>(st.st_size) - t->offset});
      piece_fd = fcntl(t->fd, F_DUPFD_CLOEXEC, 0);
    }
    if (count <= 0 || piece_fd < 0) {
      printf("Read Error!\r\n");
      // The head promised `remaining` more bytes; a connection that cannot
      // have them must not be kept for another request.
      const bool short_body = t->remaining > 0;
      {
        Lock guard(t->lock);
        t->ended = true;  // a pending run is never ended by the other side
      }
      Detach(t);
      QeshWebSession_SendRaw(session, nullptr, 0, kQeshConstant, 1);
      if (short_body) QeshWebSession_Disconnect(session);
      Close(t, kDhFinished);
      return;
    }
    const int64_t piece_offset = t->offset;
    t->offset += count;
    t->remaining -= count;
    handed += count;

    if (t->remaining == 0) {
      {
        Lock guard(t->lock);
        t->ended = true;
      }
      // Off the session before the exchange ends, so that the next request
      // on the connection finds it free.
      Detach(t);
      QeshWebSession_SendFileBody(session, piece_fd, piece_offset, count, 1);
      Close(t, kDhFinished);
      return;
    }
    const int status =
        QeshWebSession_SendFileBody(session, piece_fd, piece_offset, count, 0, wait_ms);
    if (status == kQeshWebQueued && wait_ms > 0) t->blocks_without_waiting = kDhPatienceBlocks;
    if (status >= 0 && status != kQeshWebQueued && handed < block) continue;

    // The item ends here; what comes next is decided under the lock, against
    // the notices that came in meanwhile.
    bool queue_next = false;
    {
      Lock guard(t->lock);
      t->last_send_status = status;
      if (t->abort) {
        aborted = t->ended = true;
      } else if (status < 0) {
        t->state = DhTransfer::kSendFailed;  // the disconnect notice ends the transfer
      } else if (status == kQeshWebQueued && !t->send_completed) {
        t->state = DhTransfer::kWaitingSend;  // the send-complete notice queues the next
      } else {
        // Taken whole, or already sent on: the next block waits its turn
        // behind other transfers.
        t->send_completed = false;
        queue_next = true;
      }
    }
    if (aborted) {
      EndAborted(t);
    } else if (queue_next) {
      QueueRun(transfer);
    }
    return;
  }
}

void DH_Request(QeshWebSession* session, QeshThreadPool* pool, QeshPacket* head, int done,
                const char* real_path, int allowed_modes, const char* mime_type,
                const char* content_features, DH_CompletionCallback completion,
                const DhExtraFields* extra_fields) {
  QeshWebSession_AssertOnChainThread(session);
  if (!done) return;
  int fd = OpenRegularFile(real_path);
  if (fd < 0) {
    SendFixed(session, "HTTP/1.1 404 File Not Found\r\n\r\n");
    return;
  }
  // Closes the file on every early answer.
  std::unique_ptr<int, void (*)(int*)> file(&fd, [](int* f) {
    if (*f >= 0) close(*f);
  });
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SendFixed(session, "HTTP/1.1 404 File Not Found\r\n\r\n");
    return;
  }
  const int64_t size = st.st_size;
  std::unique_ptr<QeshPacket, void (*)(QeshPacket*)> answer(QeshPacket_New(), QeshPacket_Free);
  QeshPacket_SetProtocolVersion(answer.get(), "1.1", 3);

  const char* features = Field(head, "getcontentFeatures.dlna.org");
  if (features != nullptr && features[0] != '1') {
    SendFixed(session, "HTTP/1.1 400 Bad Request\r\n\r\n");
    return;
  }
  int requested_mode = 0;
  const char* mode_value = Field(head, "transferMode.dlna.org");
  if (mode_value != nullptr) {
    if (strcmp(mode_value, "Streaming") == 0) requested_mode = kDhStreaming;
    if (strcmp(mode_value, "Interactive") == 0) requested_mode = kDhInteractive;
    if (strcmp(mode_value, "Background") == 0) requested_mode = kDhBackground;
  }
  const char* time_seek = Field(head, "TimeSeekRange.dlna.org");
  const char* play_speed = Field(head, "PlaySpeed.dlna.org");
  if ((requested_mode == kDhBackground || requested_mode == kDhInteractive) &&
      (time_seek != nullptr || play_speed != nullptr ||
       Field(head, "realTimeInfo.dlna.org") != nullptr)) {
    SendFixed(session, "HTTP/1.1 400 Bad Request\r\n\r\n");
    return;
  }

  int64_t start = 0, length = size;
  char number[96];
  if (const char* range = Field(head, "Range")) {
    switch (DH_ParseRange(range, size, &start, &length)) {
      case kDhRangeOk:
        break;
      case kDhRangeUnsatisfiable:
        SendFixed(session, "HTTP/1.1 416 Invalid Range\r\n\r\n");
        return;
      default:
        SendFixed(session, "HTTP/1.1 400 Bad Request\r\n\r\n");
        return;
    }
    QeshPacket_SetStatus(answer.get(), 206, "Partial Content", 15);
    if (size == 0) {
      snprintf(number, sizeof number, "bytes */0");
    } else {
      snprintf(number, sizeof number, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, start,
               start + length - 1, size);
    }
    QeshPacket_AddField(answer.get(), "Content-Range", 13, number, static_cast<int>(strlen(number)));
  } else if (time_seek != nullptr) {
    SendFixed(session, "HTTP/1.1 406 Time-based seek not supported\r\n\r\n");
    return;
  } else if (play_speed != nullptr) {
    SendFixed(session, "HTTP/1.1 406 PlaySpeeds not supported\r\n\r\n");
    return;
  } else {
    QeshPacket_SetStatus(answer.get(), 200, "OK", 2);
  }
  snprintf(number, sizeof number, "%" PRId64, length);
  QeshPacket_AddField(answer.get(), "Content-Length", 14, number, static_cast<int>(strlen(number)));

  const char* mode_name = nullptr;
  if (requested_mode != 0) {
    if ((allowed_modes & requested_mode) == 0) {
      SendFixed(session, "HTTP/1.1 406 Not Acceptable\r\n\r\n");
      return;
    }
    mode_name = mode_value;
  } else if (mime_type == nullptr) {
    SendFixed(session, "HTTP/1.1 406 Not Acceptable\r\n\r\n");
    return;
  } else if (strncmp(mime_type, "video/", 6) == 0 || strncmp(mime_type, "audio/", 6) == 0) {
    mode_name = "Streaming";
  } else if (strncmp(mime_type, "image/", 6) == 0) {
    mode_name = "Interactive";
  }
  if (mode_name != nullptr) {
    QeshPacket_AddField(answer.get(), "transferMode.dlna.org", 21, mode_name,
                        static_cast<int>(strlen(mode_name)));
  }
  if (content_features != nullptr) {
    QeshPacket_AddField(answer.get(), "contentFeatures.dlna.org", 24, content_features,
                        static_cast<int>(strlen(content_features)));
  }
  const char* type = mime_type != nullptr ? mime_type : "application/octet-stream";
  QeshPacket_AddField(answer.get(), "Content-Type", 12, type, static_cast<int>(strlen(type)));
  for (size_t i = 0; extra_fields != nullptr && i < extra_fields->size(); ++i) {
    const auto& [name, value] = (*extra_fields)[i];
    QeshPacket_AddField(answer.get(), name.c_str(), static_cast<int>(name.size()), value.c_str(),
                        static_cast<int>(value.size()));
  }

  std::string head_text = QeshPacket_Serialize(answer.get());
  if (MethodIs(head, "HEAD")) {
    QeshWebSession_SendRaw(session, std::move(head_text), 1);
    return;
  }

  auto transfer = std::make_shared<DhTransfer>();
  transfer->fd = fd;
  fd = -1;  // the transfer closes it now
  transfer->offset = start;
  transfer->remaining = length;
  transfer->session = QeshWebSessionRef(session);
  transfer->pool = pool;
  transfer->completion = completion;
  {
    Lock guard(g_transfers_lock);
    g_transfers[session] = transfer;
  }
  QeshWebSession_AttachTransfer(session, transfer.get(), OnSendComplete, OnDisconnect);
  const int status = QeshWebSession_SendRaw(session, std::move(head_text), 0);
  bool aborted = false;
  {
    Lock guard(transfer->lock);
    transfer->last_send_status = status;
    if (status >= 0) {
      transfer->state = DhTransfer::kRunPending;  // a disconnect meanwhile: the run ends it
    } else if (transfer->abort) {
      aborted = transfer->ended = true;
    } else {
      transfer->state = DhTransfer::kSendFailed;  // the disconnect notice ends it
    }
  }
  if (aborted) {
    EndAborted(transfer.get());
  } else if (status >= 0) {
    QueueRun(transfer);
  }
}
