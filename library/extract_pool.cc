/*
 * Runs media parsing in separate helper processes and passes each file to a helper over a Unix
 * socket pair. Extract opens and checks the file, then makes at most two passes through Acquire,
 * Exchange, and then Release or Discard. Acquire reuses the helper that went idle most recently,
 * or spawns one through Start while in_use_ is below max_helpers_. Exchange sends one request
 * frame with the file descriptor and reads until it has one whole answer frame. All pool state
 * sits under mu_, and cv_ wakes waiters whenever a helper frees up, a slot opens or the pool ends.
 * A watcher thread, started with the first spawn, ends helpers that stay idle past idle_exit.
 */
#include "library/extract_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "library/extract_protocol.h"
#include "runtime/program_folders.h"

// posix_spawn is handed this process's environment, so the helper inherits it unchanged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor the helper finds its end of the socket pair at.
constexpr int kHelperChannelFd = 3;
// How long a helper that closed its end may take to be gone, before it is
// killed: its exit status tells why it went.
constexpr auto kExitGrace = std::chrono::seconds(2);
// Bytes taken per read from the helper: 64 << 10 is 65536, and the buffer lives on the stack of
// Exchange.
constexpr size_t kReadChunk = 64 << 10;

// The helper program is looked for in the folder of the running executable unless the options name
// another path.
std::string DefaultHelperPath() { return ExecutableFolder() + "/dms-extract"; }

// sysconf returns -1 when the core count is unknown; the clamp turns that into 1, and turns a
// count of 16 into kDefaultMaxExtractors.
int DefaultMaxHelpers() {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp<long>(cores, 1, kDefaultMaxExtractors));
}

// sigabbrev_np gives the name without its SIG prefix, or null for a number it does not know, which
// is then shown as "signal 99" and the like.
std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// Why a helper that ended by itself ended, from its wait status.
std::string EndReason(int status) {
  // Signals are checked first: SIGXCPU comes from a CPU-time limit and SIGSYS from a system call
  // the kernel filter refused, so both get their own wording.
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGXCPU) return "the extractor went over its CPU time limit";
    if (sig == SIGSYS) return "the extractor made a forbidden system call";
    if (sig == SIGKILL || sig == SIGTERM) return "the extractor was killed (" + SignalName(sig) + ")";
    return "the extractor crashed (" + SignalName(sig) + ")";
  }
  // An allocation failure is reported with the protocol's own exit code, which tells it apart from
  // any other exit status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kExtractExitOutOfMemory) {
    return "the extractor went over its memory limit";
  }
  if (WIFEXITED(status)) {
    return "the extractor ended (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }
  return "the extractor ended";
}

// %g drops trailing zeros: 30000 ms prints as 30 and 1500 ms as 1.5.
std::string SecondsText(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// Retries waitpid when a signal interrupts it. Returns the pid, or 0 under WNOHANG while the child
// still runs, or -1 with errno set.
pid_t WaitForEnd(pid_t pid, int* status, int options) {
  pid_t got;
  do {
    got = ::waitpid(pid, status, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Sends all of bytes, the descriptor file_fd with the first of them. False
// with errno on failure.
bool SendWithDescriptor(int fd, const std::string& bytes, int file_fd) {
  struct iovec iov;
  iov.iov_base = const_cast<char*>(bytes.data());
  iov.iov_len = bytes.size();
  // Ancillary space for exactly one SCM_RIGHTS descriptor; alignas keeps the header that
  // CMSG_FIRSTHDR points into properly aligned.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &file_fd, sizeof(int));
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a write to a helper that closed its end fail with EPIPE, instead of
    // raising SIGPIPE in the server.
    sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  // A stream socket may accept only part of the bytes. The rest go out with plain send, because
  // the descriptor already travelled with the first chunk.
  size_t done = static_cast<size_t>(sent);
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The lambda fills in the default helper path before options_ becomes const. max_helpers_ then
// reads options_, which is declared first, so the initialization order holds.
ExtractPool::ExtractPool(ExtractPoolOptions options)
    : options_([&options] {
        if (options.helper_path.empty()) options.helper_path = DefaultHelperPath();
        return options;
      }()),
      max_helpers_(options_.max_helpers > 0 ? options_.max_helpers : DefaultMaxHelpers()),
      owner_pid_(::getpid()) {}

// Setting ending_ makes waiting and later Acquire calls fail and lets the watcher leave. The wait
// then lasts until no helper is busy and none is being started (in_use_ equals the list size), so
// no Extract still holds a Helper.
ExtractPool::~ExtractPool() {
  std::vector<Helper*> left;
  std::thread watcher;
  {
    std::unique_lock<QeshMutex> lock(mu_);
    ending_ = true;
    cv_.notify_all();
    // Calls under way use their helpers until they return.
    cv_.wait(lock, [this] { return in_use_ == static_cast<int>(helpers_.size()) &&
                                   std::none_of(helpers_.begin(), helpers_.end(),
                                                [](Helper* h) { return h->busy; }); });
    left.swap(helpers_);
    watcher = std::move(watcher_);
  }
  // Joined outside the lock, because the watcher needs mu_ to see ending_ and return.
  if (watcher.joinable()) watcher.join();
  EndHelpers(left);
}

// The helpers passed in must already be out of helpers_, so no other thread can reach them while
// they are killed and deleted.
void ExtractPool::EndHelpers(const std::vector<Helper*>& helpers) {
  for (Helper* helper : helpers) {
    // Closing its end ends it; the kill makes sure of it.
    ::close(helper->fd);
    ::kill(helper->pid, SIGKILL);
    int status = 0;
    // A blocking wait reaps the child after the kill, so no zombie is left.
    WaitForEnd(helper->pid, &status, 0);
    delete helper;
  }
}

// Made lazily and never freed. After fork, owner_pid_ no longer matches, so the child makes a pool
// of its own. compare_exchange lets just one racing thread install its pool; a loser deletes its
// pool and uses the one now stored in pool.
ExtractPool& ExtractPool::Shared() {
  static std::atomic<ExtractPool*> shared{nullptr};
  ExtractPool* pool = shared.load(std::memory_order_acquire);
  // A forked child leaves its parent's pool alone.
  if (pool != nullptr && pool->owner_pid_ == ::getpid()) return *pool;
  auto* made = new ExtractPool();
  if (shared.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *pool;
}

// Busy helpers stay; idle ones are taken out and their slots freed under the lock. Because the
// watcher leaves only once in_use_ reaches 0, the join below also waits until any busy helpers
// have gone idle and expired.
void ExtractPool::EndIdleHelpersNow() {
  std::vector<Helper*> idle;
  std::thread watcher;
  {
    std::lock_guard<QeshMutex> lock(mu_);
    for (auto it = helpers_.begin(); it != helpers_.end();) {
      if ((*it)->busy) {
        ++it;
        continue;
      }
      idle.push_back(*it);
      it = helpers_.erase(it);
      --in_use_;
    }
    // Set under the same lock that erased the helpers, so the watcher, once woken, sees the
    // shorter list and the flag together.
    resting_ = true;
    watcher = std::move(watcher_);
    cv_.notify_all();
  }
  EndHelpers(idle);
  // It leaves as soon as no helper is left.
  if (watcher.joinable()) watcher.join();
  // Until this point a watcher that finds no helper leaves; from here on, watchers wait for
  // helpers again.
  std::lock_guard<QeshMutex> lock(mu_);
  resting_ = false;
}

std::vector<pid_t> ExtractPool::HelperPids() const {
  std::lock_guard<QeshMutex> lock(mu_);
  std::vector<pid_t> pids;
  for (const Helper* helper : helpers_) pids.push_back(helper->pid);
  return pids;
}

// The pair is close-on-exec. dup2 onto descriptor 3 gives the child a copy without that flag, and
// closefrom drops everything above 3, so the helper keeps only its channel and descriptors 0 to 2.
Status ExtractPool::Start(Helper* helper) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Status::Error(std::string("cannot start the extractor: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // Only its end of the pair and the standard descriptors go with it.
  ::posix_spawn_file_actions_adddup2(&actions, pair[1], kHelperChannelFd);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kHelperChannelFd + 1);
  // Our threads block the stop signals for the one that waits for them; the
  // helper gets every signal as a new process has it (SIGXCPU above all).
  sigset_t none, all;
  // An empty mask unblocks every signal in the helper, and the full default set resets every
  // handler to its default action.
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // argv[0] is this fixed name whatever helper_path says; the channel number tells the helper
  // where its socket is.
  std::string name = "dms-extract";
  std::string channel = "--channel=" + std::to_string(kHelperChannelFd);
  char* argv[] = {name.data(), channel.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options_.helper_path.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(pair[1]);
  // posix_spawn returns the error number itself rather than -1 with errno, so strerror takes rc.
  // Our end is closed too, so a failed start keeps no descriptor.
  if (rc != 0) {
    ::close(pair[0]);
    return Status::Error("cannot start the extractor: " + std::string(std::strerror(rc)));
  }
  // The helper gets its pid and descriptor only on success; Acquire deletes a helper whose Start
  // failed.
  helper->pid = pid;
  helper->fd = pair[0];
  return Status::Ok();
}

// Loops under the lock. It fails once ending_ is set, reuses an idle helper when there is one,
// leaves the loop when in_use_ leaves room, and otherwise waits on cv_ for a Release, a Discard or
// the end. The slot is counted before the lock is dropped for Start, so racing callers never spawn
// more than max_helpers_ helpers.
ExtractPool::Helper* ExtractPool::Acquire(std::string* reason) {
  std::unique_lock<QeshMutex> lock(mu_);
  for (;;) {
    if (ending_) {
      *reason = "the server is stopping";
      return nullptr;
    }
    // The helper idle the shortest time: the others may then end.
    Helper* idle = nullptr;
    for (Helper* helper : helpers_) {
      // The latest idle_since wins. With helpers idle for 1 s and 2.5 s, the one idle for 1 s is
      // taken, and the other can reach idle_exit and end.
      if (!helper->busy && (idle == nullptr || helper->idle_since > idle->idle_since)) {
        idle = helper;
      }
    }
    if (idle != nullptr) {
      idle->busy = true;
      return idle;
    }
    if (in_use_ < max_helpers_) break;
    cv_.wait(lock);
  }
  ++in_use_;
  // The watcher starts with the first spawn, or after an earlier watcher has left; only the
  // watcher itself clears watching_.
  if (!watching_) {
    watching_ = true;
    watcher_ = std::thread([this] { WatchIdleHelpers(); });
  }
  // The spawn runs without the lock, so other callers can take or release helpers meanwhile.
  lock.unlock();
  auto* helper = new Helper;
  Status started = Start(helper);
  lock.lock();
  // A failed start gives its slot back and wakes a waiter, which may now start a helper of its
  // own.
  if (!started) {
    --in_use_;
    cv_.notify_all();
    delete helper;
    *reason = started.reason();
    return nullptr;
  }
  helper->busy = true;
  helpers_.push_back(helper);
  return helper;
}

// idle_since starts the idle_exit countdown that the watcher checks. The notify wakes waiting
// Acquire calls, the watcher and a waiting destructor.
void ExtractPool::Release(Helper* helper) {
  std::lock_guard<QeshMutex> lock(mu_);
  helper->busy = false;
  helper->idle_since = Clock::now();
  cv_.notify_all();
}

// Runs without the lock while the helper is still marked busy, so the watcher and Acquire leave it
// alone as it is killed. An empty what_went_wrong means the helper closed its channel; its exit is
// then polled every 5 ms for up to kExitGrace, so EndReason can tell which limit stopped it.
std::string ExtractPool::Discard(Helper* helper, const std::string& what_went_wrong) {
  ::close(helper->fd);
  int status = 0;
  bool ended = false;
  if (what_went_wrong.empty()) {
    // It closed its end: most likely it is ending, and how tells why.
    const auto give_up = Clock::now() + kExitGrace;
    while (!(ended = WaitForEnd(helper->pid, &status, WNOHANG) == helper->pid) &&
           Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // A helper that has not ended by then, or one dropped for any other failure, is killed and
  // reaped with a blocking wait.
  if (!ended) {
    ::kill(helper->pid, SIGKILL);
    WaitForEnd(helper->pid, &status, 0);
  }
  {
    std::lock_guard<QeshMutex> lock(mu_);
    // The helper leaves the list only after the process is reaped; dropping in_use_ lets a waiting
    // Acquire spawn a replacement.
    helpers_.erase(std::find(helpers_.begin(), helpers_.end(), helper));
    --in_use_;
    cv_.notify_all();
  }
  delete helper;
  if (!what_went_wrong.empty()) return what_went_wrong;
  // A helper that ended by itself is explained by its status; one killed after the grace period
  // leaves only the closed channel to report.
  return ended ? EndReason(status) : "the extractor closed its channel";
}

// A send failure means the helper had already closed its end. Setting retry and gone, with an
// empty reason, makes Extract ask Discard for the exit status and try another helper.
Status ExtractPool::Exchange(Helper* helper, int file_fd, const std::string& path,
                             int thumbnail_box, MediaFacts* facts, bool* retry, bool* gone) {
  *retry = false;
  *gone = false;
  ExtractRequest request;
  request.path = path;
  request.thumbnail_box = thumbnail_box;
  const std::string body = ExtractBody_Request(request);
  if (!SendWithDescriptor(helper->fd, ExtractFrame_Header(ExtractFrameType::kRequest, body.size()) + body,
                          file_fd)) {
    // It was gone before it saw this file.
    *retry = true;
    *gone = true;
    return Status::Error("");
  }
  // One deadline covers the whole answer however many reads it takes; each poll waits only for the
  // time that remains.
  const auto deadline = Clock::now() + options_.time_limit;
  std::string answer;
  ExtractFrameType type = ExtractFrameType::kError;
  std::string_view frame_body;
  size_t frame_size = 0;
  for (;;) {
    // Parsing runs before each read: frame_size stays 0 until a whole header and body are
    // buffered, and a bad header fails at once without waiting for more bytes.
    Status parsed = ExtractFrame_Parse(answer, &type, &frame_body, &frame_size);
    if (!parsed) return Status::Error("the extractor answered garbage (" + parsed.reason() + ")");
    if (frame_size > 0) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd p = {helper->fd, POLLIN, 0};
    // Once the deadline has passed, poll is skipped and ready is 0, which reports the time limit.
    // The timeout is capped to fit poll's int argument.
    int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return Status::Error("no answer from the extractor in " + SecondsText(options_.time_limit) +
                           " s");
    }
    char chunk[kReadChunk];
    ssize_t n = ::read(helper->fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the helper closed its end; gone makes Discard look at how the
    // process ended.
    if (n <= 0) {
      *gone = true;
      return Status::Error("");
    }
    answer.append(chunk, static_cast<size_t>(n));
  }
  // Bytes past the first frame mean the helper sent more than one answer to one request.
  if (answer.size() != frame_size) {
    return Status::Error("the extractor answered garbage (more than one answer)");
  }
  if (type == ExtractFrameType::kFacts) {
    Status parsed = ExtractBody_ParseFacts(frame_body, facts);
    if (!parsed) return Status::Error("the extractor answered garbage (" + parsed.reason() + ")");
    return Status::Ok();
  }
  // A well-formed error frame counts against the file, not the helper: Extract matches this exact
  // reason string and releases the helper for reuse.
  if (type == ExtractFrameType::kError) {
    std::string reason;
    if (!ExtractBody_ParseError(frame_body, &reason)) {
      return Status::Error("the extractor answered garbage (malformed error)");
    }
    // Its own words stay out of the summary: a helper may have been taken over.
    *retry = false;
    return Status::Error("the extractor could not read the file");
  }
  return Status::Error("the extractor answered garbage (a request)");
}

Status ExtractPool::Extract(const std::string& path, int thumbnail_box, MediaFacts* facts) {
  // Non-blocking, so that a FIFO or device named like a media file cannot
  // stall the add; only regular files are media.
  int file_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file_fd < 0) return Status::Error("cannot open the file");
  // fstat runs on the opened descriptor, so the check applies to the very file the helper will
  // read.
  struct stat st;
  if (::fstat(file_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(file_fd);
    return Status::Error("cannot open the file");
  }
  Status result;
  // A helper found gone before it saw the file (it ended while idle) is no
  // fault of the file: the next one takes it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string reason;
    Helper* helper = Acquire(&reason);
    if (helper == nullptr) {
      result = Status::Error("failed: " + reason);
      break;
    }
    bool retry = false, gone = false;
    result = Exchange(helper, file_fd, path, thumbnail_box, facts, &retry, &gone);
    if (result) {
      Release(helper);
      break;
    }
    // The helper stays usable after an error answer, so it is released rather than killed.
    if (!gone && result.reason() == "the extractor could not read the file") {
      Release(helper);
      result = Status::Error("failed: " + result.reason());
      break;
    }
    // Any other failure ends the helper; when it is gone, an empty reason lets Discard report how
    // the process ended.
    std::string why = Discard(helper, gone ? std::string() : result.reason());
    result = Status::Error("failed: " + why);
    if (!retry) break;
  }
  ::close(file_fd);
  return result;
}

// Each pass takes idle helpers past idle_exit out of the list and ends them. Otherwise it sleeps
// until the earliest one would expire, or with no deadline when none is idle. With idle_exit at 3
// s, a helper idle since 1 s ago sets a wake-up 2 s away; busy helpers set none, and Release wakes
// the thread.
void ExtractPool::WatchIdleHelpers() {
  std::unique_lock<QeshMutex> lock(mu_);
  while (!ending_ && !(resting_ && in_use_ == 0)) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<Helper*> expired;
    for (auto it = helpers_.begin(); it != helpers_.end();) {
      Helper* helper = *it;
      if (!helper->busy && now - helper->idle_since >= options_.idle_exit) {
        expired.push_back(helper);
        it = helpers_.erase(it);
        --in_use_;
        continue;
      }
      if (!helper->busy) next = std::min(next, helper->idle_since + options_.idle_exit);
      ++it;
    }
    if (!expired.empty()) {
      // Freed slots are announced before the slow kill and reap, so waiting callers can start new
      // helpers right away.
      cv_.notify_all();
      lock.unlock();
      EndHelpers(expired);
      lock.lock();
      continue;
    }
    if (next == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
  }
  // The thread clears watching_ itself, so the next Acquire starts a fresh watcher.
  watching_ = false;
  cv_.notify_all();
}
