#include "runtime/timer.h"

#include <sys/time.h>

#include <atomic>
#include <vector>

#include "runtime/chain.h"
#include "runtime/linked_list.h"
#include "runtime/text_utils.h"

namespace {

struct TimerEntry {
  uint32_t expiry;
  void* data;
  QeshTimer_Callback callback;
  QeshTimer_Callback destroy;
};

std::atomic<uint32_t (*)()> g_clock_override{nullptr};

// Expiries are compared as differences on the wrapping clock, so that the
// order and the test for "due" stay right across the wrap every 49.7 days
// (timers are at most 24 days apart).
inline bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

// The timers, sorted by expiry, and the data of removals that may meet a timer
// already taken out for firing. Lock order: timers, then pending_removals.
struct QeshTimer : public ChainLink {
  QeshChain* chain = nullptr;
  QeshLinkedList* timers = QeshLinkedList_Create(QeshLockRank::kTimerList);
  QeshLinkedList* pending_removals = QeshLinkedList_Create(QeshLockRank::kTimerPendingRemovals);
  bool destroyed = false;  // guarded by the timers lock

  ~QeshTimer() override {
    QeshLinkedList_Destroy(timers);
    QeshLinkedList_Destroy(pending_removals);
  }

  void PreSelect(QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int* wait_ms) override {
    QeshTimer_Turn(this, QeshTimer_Now(), wait_ms);
  }

  void Destroy() override {
    std::vector<TimerEntry*> cancelled;
    QeshLinkedList_Lock(timers);
    destroyed = true;
    while (!QeshLinkedList_IsEmpty(timers)) {
      cancelled.push_back(static_cast<TimerEntry*>(QeshLinkedList_RemoveHead(timers)));
    }
    QeshLinkedList_Unlock(timers);
    // Outside the lock: a destroy function may add or remove timers itself.
    for (TimerEntry* entry : cancelled) {
      if (entry->destroy != nullptr) entry->destroy(entry->data);
      delete entry;
    }
  }
};

uint32_t QeshTimer_Now() {
  if (auto clock = g_clock_override.load()) return clock();
  struct timeval tv;
  QeshGetTimeOfDay(&tv);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                               static_cast<uint64_t>(tv.tv_usec / 1000));
}

void QeshTimer_SetClockForTesting(uint32_t (*clock)()) { g_clock_override.store(clock); }

QeshTimer* QeshTimer_Create(QeshChain* chain) {
  auto* timer = new QeshTimer();
  timer->chain = chain;
  QeshChain_AddLink(chain, timer);
  return timer;
}

void QeshTimer_Add(QeshTimer* timer, void* data, int milliseconds, QeshTimer_Callback callback,
                   QeshTimer_Callback destroy) {
  auto* entry = new TimerEntry{QeshTimer_Now() + static_cast<uint32_t>(milliseconds), data,
                               callback, destroy};
  QeshLinkedList_Lock(timer->timers);
  if (timer->destroyed) {
    // The chain has ended: the timer can never fire.
    QeshLinkedList_Unlock(timer->timers);
    if (destroy != nullptr) destroy(data);
    delete entry;
    return;
  }
  // The new timer goes before every timer with the same or a later expiry.
  // Walking from the tail finds that place at once for the usual case of a
  // delay no shorter than the ones already waiting.
  QeshLinkedListNode* node = QeshLinkedList_GetNode_Tail(timer->timers);
  while (node != nullptr &&
         !Before(static_cast<TimerEntry*>(QeshLinkedList_GetDataFromNode(node))->expiry,
                 entry->expiry)) {
    node = QeshLinkedList_GetPreviousNode(node);
  }
  if (node == nullptr) {
    QeshLinkedList_AddHead(timer->timers, entry);
  } else {
    QeshLinkedList_InsertAfter(node, entry);
  }
  if (QeshLinkedList_PeekHead(timer->timers) == entry) QeshChain_Wake(timer->chain);
  QeshLinkedList_Unlock(timer->timers);
}

void QeshTimer_Remove(QeshTimer* timer, void* data) {
  std::vector<TimerEntry*> cancelled;
  QeshLinkedList_Lock(timer->timers);
  QeshLinkedListNode* node = QeshLinkedList_GetNode_Head(timer->timers);
  while (node != nullptr) {
    auto* entry = static_cast<TimerEntry*>(QeshLinkedList_GetDataFromNode(node));
    if (entry->data == data) {
      cancelled.push_back(entry);
      node = QeshLinkedList_Remove(node);
    } else {
      node = QeshLinkedList_GetNextNode(node);
    }
  }
  if (cancelled.empty() && !timer->destroyed) {
    // A timer with this data may have been taken out by a turn that is firing
    // right now: note the removal so that it gets its destroy function instead.
    // Recorded even when the list is empty, since that is exactly the case when
    // the last timer is being fired. The next turn drops the note.
    QeshLinkedList_Lock(timer->pending_removals);
    QeshLinkedList_AddTail(timer->pending_removals, data);
    QeshLinkedList_Unlock(timer->pending_removals);
  }
  QeshLinkedList_Unlock(timer->timers);
  for (TimerEntry* entry : cancelled) {
    if (entry->destroy != nullptr) entry->destroy(entry->data);
    delete entry;
  }
}

void QeshTimer_Turn(QeshTimer* timer, uint32_t now, int* wait_ms) {
  QeshChain_AssertOnChainThread(timer->chain);
  std::vector<TimerEntry*> expired;
  QeshLinkedList_Lock(timer->timers);
  QeshLinkedList_Lock(timer->pending_removals);
  while (!QeshLinkedList_IsEmpty(timer->pending_removals)) {
    QeshLinkedList_RemoveHead(timer->pending_removals);
  }
  // A timer due exactly now waits for a later turn.
  QeshLinkedListNode* node = QeshLinkedList_GetNode_Head(timer->timers);
  while (node != nullptr) {
    auto* entry = static_cast<TimerEntry*>(QeshLinkedList_GetDataFromNode(node));
    if (Before(entry->expiry, now)) {
      expired.push_back(entry);
      node = QeshLinkedList_Remove(node);
    } else {
      node = QeshLinkedList_GetNextNode(node);
    }
  }
  QeshLinkedList_Unlock(timer->pending_removals);
  QeshLinkedList_Unlock(timer->timers);

  for (TimerEntry* entry : expired) {
    bool removed = false;
    QeshLinkedList_Lock(timer->pending_removals);
    for (QeshLinkedListNode* n = QeshLinkedList_GetNode_Head(timer->pending_removals);
         n != nullptr; n = QeshLinkedList_GetNextNode(n)) {
      if (QeshLinkedList_GetDataFromNode(n) == entry->data) {
        removed = true;
        break;
      }
    }
    QeshLinkedList_Unlock(timer->pending_removals);
    if (removed) {
      if (entry->destroy != nullptr) entry->destroy(entry->data);
    } else {
      entry->callback(entry->data);
    }
    delete entry;
  }

  if (wait_ms == nullptr) return;
  QeshLinkedList_Lock(timer->timers);
  if (!QeshLinkedList_IsEmpty(timer->timers)) {
    auto* first = static_cast<TimerEntry*>(QeshLinkedList_PeekHead(timer->timers));
    int32_t d = static_cast<int32_t>(first->expiry - now);
    // Never below one second: a timer due sooner is fired by a turn that some
    // other event brings, at most about a second late.
    if (d < *wait_ms) *wait_ms = d < 1000 ? 1000 : d;
  }
  QeshLinkedList_Unlock(timer->timers);
}
