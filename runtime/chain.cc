#include "runtime/chain.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread_checks.h"
#include "runtime/timer.h"

// ---- QeshSocketSet ----------------------------------------------------------

void QeshSocketSet::Clear() {
  for (int fd : fds_) member_[static_cast<size_t>(fd)] = 0;
  fds_.clear();
}

bool QeshSocketSet::Add(int fd) {
  if (fd < 0) return false;
  const size_t index = static_cast<size_t>(fd);
  if (index >= member_.size()) member_.resize(index + 1 > 2 * member_.size() ? index + 1 : 2 * member_.size());
  if (member_[index] != 0) return true;
  member_[index] = 1;
  fds_.push_back(fd);
  return true;
}

void QeshSocketSet::Remove(int fd) {
  if (!IsSet(fd)) return;
  member_[static_cast<size_t>(fd)] = 0;
  for (size_t i = 0; i < fds_.size(); ++i) {
    if (fds_[i] == fd) {
      fds_[i] = fds_.back();
      fds_.pop_back();
      return;
    }
  }
}

// ---- QeshChain --------------------------------------------------------------

struct QeshChain {
  std::atomic<int> terminate{0};
  int running = 0;
  // The chain thread, recorded when the loop starts; no thread before.
  std::atomic<std::thread::id> thread{};

  // The wake object: an eventfd in every wait. wake_pending mirrors whether
  // the eventfd holds a count; both change only under wake_lock, so a wake that
  // lands after the wait was prepared still leaves the eventfd readable and
  // the wait returns at once.
  QeshMutex wake_lock{QeshLockRank::kChainWake};
  int wake_fd = -1;
  bool wake_pending = false;
  // A wake from the chain thread itself, which is never inside the wait:
  // the next wait must not block, and no byte need pass the eventfd.
  // Chain thread only.
  bool self_wake = false;

  QeshTimer* timers = nullptr;
  ChainLink* timers_link = nullptr;  // the same object, as the chain sees it
  std::list<ChainLink*> links;

  // The wait's descriptors, kept from turn to turn (chain thread only).
  std::vector<pollfd> poll_fds;
  std::vector<int> poll_slot;
};

namespace {

struct SafeRemoveRequest {
  QeshChain* chain;
  ChainLink* link;
};

void SafeRemoveFire(void* data) {
  auto* request = static_cast<SafeRemoveRequest*>(data);
  QeshChain* chain = request->chain;
  for (auto it = chain->links.begin(); it != chain->links.end(); ++it) {
    if (*it == request->link) {
      // The walk of the current turn is inside the chain's own timer list, which
      // is never removed, so erasing another node keeps that walk valid.
      chain->links.erase(it);
      request->link->Destroy();
      delete request->link;
      break;
    }
  }
  delete request;
}

void SafeRemoveDiscard(void* data) { delete static_cast<SafeRemoveRequest*>(data); }

// Calls fn for each link in order. A link appended during the walk is reached
// in the same walk (std::list iterators stay valid across push_back).
template <typename Fn>
void ForEachLink(QeshChain* chain, Fn fn) {
  for (auto it = chain->links.begin(); it != chain->links.end(); ++it) fn(*it);
}

// One wait over the three sets, with select()'s meaning on top of poll():
// afterwards each set holds only its ready descriptors and the result is the
// number of ready entries over all three sets (-1 on error, sets emptied).
// `fds` and `slot` are the chain's, kept from turn to turn.
int WaitForSets(QeshChain* chain, QeshSocketSet* readset, QeshSocketSet* writeset,
                QeshSocketSet* errorset, int wait_ms) {
  std::vector<pollfd>& fds = chain->poll_fds;
  std::vector<int>& slot = chain->poll_slot;  // by descriptor: its index in fds, or -1
  fds.clear();
  auto watch = [&](const QeshSocketSet* set, short events) {
    for (int i = 0; i < set->size(); ++i) {
      const int fd = set->at(i);
      const size_t index = static_cast<size_t>(fd);
      if (index >= slot.size()) slot.resize(index + 1 > 2 * slot.size() ? index + 1 : 2 * slot.size(), -1);
      if (slot[index] < 0) {
        slot[index] = static_cast<int>(fds.size());
        fds.push_back(pollfd{fd, events, 0});
      } else {
        pollfd& entry = fds[static_cast<size_t>(slot[index])];
        entry.events = static_cast<short>(entry.events | events);
      }
    }
  };
  watch(readset, POLLIN);
  watch(writeset, POLLOUT);
  watch(errorset, POLLPRI);
  const size_t watched = fds.size();
  fds.push_back(pollfd{chain->wake_fd, POLLIN, 0});

  int result = poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
  const int poll_errno = errno;
  auto revents = [&](int fd) { return fds[static_cast<size_t>(slot[static_cast<size_t>(fd)])].revents; };
  int count = 0;
  if (result <= 0) {
    readset->Clear();
    writeset->Clear();
    errorset->Clear();
  } else {
    constexpr short kBroken = POLLERR | POLLHUP | POLLNVAL;
    readset->KeepOnly([&](int fd) { return (revents(fd) & (POLLIN | kBroken)) != 0; });
    writeset->KeepOnly([&](int fd) { return (revents(fd) & (POLLOUT | kBroken)) != 0; });
    errorset->KeepOnly([&](int fd) { return (revents(fd) & POLLPRI) != 0; });
    count = readset->size() + writeset->size() + errorset->size();
  }
  for (size_t i = 0; i < watched; ++i) slot[static_cast<size_t>(fds[i].fd)] = -1;
  if (result < 0 && poll_errno != EINTR) return -1;
  return count;
}

void OpenWakeObject(QeshChain* chain) {
  chain->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (chain->wake_fd < 0) {
    std::perror("[QeshChain] eventfd");
    std::exit(1);
  }
}

}  // namespace

QeshChain* QeshChain_Create() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  auto* chain = new QeshChain();
  OpenWakeObject(chain);
  chain->timers = QeshTimer_Create(chain);
  chain->timers_link = chain->links.front();
  return chain;
}

void QeshChain_AddLink(QeshChain* chain, ChainLink* link) {
  QeshChain_AssertOnChainThread(chain);
  chain->links.push_back(link);
}

#ifndef NDEBUG
void QeshChain_AssertOnChainThread(const QeshChain* chain, const char* caller, const char* file,
                                   int line) {
  if (chain == nullptr) return;
  const std::thread::id owner = chain->thread.load(std::memory_order_relaxed);
  if (owner == std::thread::id() || owner == std::this_thread::get_id()) return;
  QeshThreadCheck_Fail(std::string("chain thread only: ") + caller + " (" + file + ":" +
                       std::to_string(line) + ") called on another thread while the chain runs");
}
#endif

void QeshChain_Start(QeshChain* chain) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  chain->thread.store(std::this_thread::get_id());
  chain->running = 1;
  QeshSocketSet readset;
  QeshSocketSet writeset;
  QeshSocketSet errorset;
  while (chain->terminate.load() == 0) {
    readset.Clear();
    writeset.Clear();
    errorset.Clear();
    int wait_ms = kQeshChainIdleWaitMs;
    ForEachLink(chain, [&](ChainLink* link) {
      link->PreSelect(&readset, &writeset, &errorset, &wait_ms);
    });

    bool must_not_block = chain->self_wake;
    chain->self_wake = false;
    {
      std::lock_guard<QeshMutex> guard(chain->wake_lock);
      must_not_block = must_not_block || chain->wake_pending;
    }
    // A negative wait would block poll() for ever; select() refused it.
    if (must_not_block || wait_ms < 0) wait_ms = 0;

    int ready = WaitForSets(chain, &readset, &writeset, &errorset, wait_ms);

    {
      std::lock_guard<QeshMutex> guard(chain->wake_lock);
      if (chain->wake_pending) {
        uint64_t drained;
        while (read(chain->wake_fd, &drained, sizeof(drained)) < 0 && errno == EINTR) {
        }
        chain->wake_pending = false;
      }
    }

    ForEachLink(chain, [&](ChainLink* link) {
      link->PostSelect(ready, &readset, &writeset, &errorset);
    });
  }

  { std::lock_guard<QeshMutex> guard(chain->wake_lock); }  // see QeshChain_Stop

  // Every link's Destroy runs before any link is freed, so a Destroy may still
  // cancel timers on a timer list (a link too) that was added before it.
  for (ChainLink* link : chain->links) link->Destroy();
  for (ChainLink* link : chain->links) delete link;
  chain->links.clear();
  if (chain->wake_fd >= 0) close(chain->wake_fd);
  delete chain;
}

namespace {

// Under wake_lock.
void WakeLocked(QeshChain* chain) {
  if (chain->wake_pending) return;
  uint64_t one = 1;
  while (write(chain->wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  chain->wake_pending = true;
}

}  // namespace

void QeshChain_Wake(QeshChain* chain) {
  if (chain->thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    chain->self_wake = true;
    return;
  }
  std::lock_guard<QeshMutex> guard(chain->wake_lock);
  WakeLocked(chain);
}

void QeshChain_Stop(QeshChain* chain) {
  // terminate is set under the wake lock, and the ending chain takes that lock
  // before it frees itself: a Stop from another thread is done with the chain
  // before the chain can be gone.
  std::lock_guard<QeshMutex> guard(chain->wake_lock);
  chain->terminate.store(1);
  WakeLocked(chain);
}

void QeshChain_SafeRemove(QeshChain* chain, ChainLink* link) {
  if (chain->terminate.load() != 0) return;
  // The chain's own timer list carries the removal; it must stay.
  if (link == nullptr || link == chain->timers_link) return;
  QeshTimer_Add(chain->timers, new SafeRemoveRequest{chain, link}, 0, SafeRemoveFire,
                SafeRemoveDiscard);
}

QeshTimer* QeshChain_GetTimer(QeshChain* chain) { return chain->timers; }

bool QeshChain_IsTerminating(QeshChain* chain) { return chain->terminate.load() != 0; }
