#include "runtime/timer.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/chain.h"
#include "runtime/clock.h"
#include "runtime/thread_checks.h"

namespace {

struct TimerEntry {
  void* data;
  QeshTimer_Callback callback;
  QeshTimer_Callback destroy;
};

// Timers in firing order: by expiry, and among equal expiries the newest
// first (a falling sequence number).
using TimerKey = std::pair<int64_t, int64_t>;
using TimerMap = std::map<TimerKey, TimerEntry>;

}  // namespace

// The timers, and the data of removals that may meet a timer already taken
// out for firing. Lock order: `lock`, then `pending_lock`.
struct QeshTimer : public ChainLink {
  QeshChain* chain = nullptr;

  QeshMutex lock{QeshLockRank::kTimerList};
  TimerMap timers;                                        // guarded by lock
  std::unordered_multimap<void*, TimerMap::iterator> by_data;  // guarded by lock
  int64_t next_sequence = 0;                              // guarded by lock
  bool destroyed = false;                                 // guarded by lock
  bool firing = false;  // a turn has taken timers out and runs them; guarded by lock

  QeshMutex pending_lock{QeshLockRank::kTimerPendingRemovals};
  std::vector<void*> pending_removals;  // guarded by pending_lock

  void PreSelect(QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int* wait_ms) override {
    QeshTimer_Turn(this, QeshClock_NowMs(), wait_ms);
  }

  void Destroy() override {
    std::vector<TimerEntry> cancelled;
    {
      std::lock_guard<QeshMutex> guard(lock);
      destroyed = true;
      for (auto& [key, entry] : timers) cancelled.push_back(entry);
      timers.clear();
      by_data.clear();
    }
    // Outside the lock: a destroy function may add or remove timers itself.
    for (const TimerEntry& entry : cancelled) {
      if (entry.destroy != nullptr) entry.destroy(entry.data);
    }
  }

  // Takes the timer out of both indexes. Lock held.
  void Erase(TimerMap::iterator it) {
    auto range = by_data.equal_range(it->second.data);
    for (auto index = range.first; index != range.second; ++index) {
      if (index->second == it) {
        by_data.erase(index);
        break;
      }
    }
    timers.erase(it);
  }
};

QeshTimer* QeshTimer_Create(QeshChain* chain) {
  auto* timer = new QeshTimer();
  timer->chain = chain;
  QeshChain_AddLink(chain, timer);
  return timer;
}

void QeshTimer_Add(QeshTimer* timer, void* data, int64_t milliseconds, QeshTimer_Callback callback,
                   QeshTimer_Callback destroy) {
  const int64_t expiry = QeshClock_NowMs() + std::max<int64_t>(milliseconds, 0);
  {
    std::lock_guard<QeshMutex> guard(timer->lock);
    if (!timer->destroyed) {
      TimerKey key{expiry, -++timer->next_sequence};
      auto it = timer->timers.emplace(key, TimerEntry{data, callback, destroy}).first;
      timer->by_data.emplace(data, it);
      // The first timer decides the chain's wait: let it recompute.
      if (it == timer->timers.begin()) QeshChain_Wake(timer->chain);
      return;
    }
  }
  // The chain has ended: the timer can never fire.
  if (destroy != nullptr) destroy(data);
}

void QeshTimer_Remove(QeshTimer* timer, void* data) {
  std::vector<TimerEntry> cancelled;
  {
    std::lock_guard<QeshMutex> guard(timer->lock);
    auto range = timer->by_data.equal_range(data);
    for (auto index = range.first; index != range.second; ++index) {
      cancelled.push_back(index->second->second);
      timer->timers.erase(index->second);
    }
    timer->by_data.erase(range.first, range.second);
    if (timer->firing) {
      // A timer with this data may have been taken out by the turn that is
      // firing right now: note the removal so that it gets its destroy
      // function instead. The turn drops its notes when it is done.
      std::lock_guard<QeshMutex> pending(timer->pending_lock);
      timer->pending_removals.push_back(data);
    }
  }
  for (const TimerEntry& entry : cancelled) {
    if (entry.destroy != nullptr) entry.destroy(entry.data);
  }
}

void QeshTimer_Turn(QeshTimer* timer, int64_t now, int* wait_ms) {
  QeshChain_AssertOnChainThread(timer->chain);
  std::vector<TimerEntry> due;
  {
    std::lock_guard<QeshMutex> guard(timer->lock);
    while (!timer->timers.empty() && timer->timers.begin()->first.first <= now) {
      due.push_back(timer->timers.begin()->second);
      timer->Erase(timer->timers.begin());
    }
    timer->firing = !due.empty();
  }

  for (const TimerEntry& entry : due) {
    bool removed;
    {
      std::lock_guard<QeshMutex> pending(timer->pending_lock);
      removed = std::find(timer->pending_removals.begin(), timer->pending_removals.end(),
                          entry.data) != timer->pending_removals.end();
    }
    if (removed) {
      if (entry.destroy != nullptr) entry.destroy(entry.data);
    } else {
      entry.callback(entry.data);
    }
  }

  std::lock_guard<QeshMutex> guard(timer->lock);
  if (timer->firing) {
    timer->firing = false;
    std::lock_guard<QeshMutex> pending(timer->pending_lock);
    timer->pending_removals.clear();
  }
  if (wait_ms == nullptr || timer->timers.empty()) return;
  // A timer added by a callback above may be due already: wait 0, so that
  // the next turn comes at once and fires it.
  const int64_t until = std::max<int64_t>(timer->timers.begin()->first.first - now, 0);
  if (until < *wait_ms) *wait_ms = static_cast<int>(until);
}
