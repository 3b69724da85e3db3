/*
 * Checks the lock order per thread. Each ranked lock is noted in a thread-local record before it
 * is taken and dropped from it after release. A non-recursive lock taken again, or a lock whose
 * rank is not above every held lock's rank, is reported through one process-wide handler. The
 * record holds 32 entries; a lock refused for lack of room is never noted, so its release is
 * ignored.
 */
#include "runtime/thread_checks.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Null selects DefaultHandler; atomic because a test may swap it while other threads report.
std::atomic<QeshThreadCheck_Handler> g_handler{nullptr};

void DefaultHandler(const std::string& report) {
  std::fprintf(stderr, "[QeshThreadCheck] %s\n", report.c_str());
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  std::abort();
}

// The locks this thread holds, in the order it took them. A recursive lock
// taken again counts its depth in its one entry.
struct HeldLock {
  const void* lock;
  QeshLockRank rank;
  int depth;
};

constexpr int kMaxHeld = 32;

struct HeldLocks {
  HeldLock entries[kMaxHeld];
  int count = 0;

  HeldLock* Find(const void* lock) {
    for (int i = count - 1; i >= 0; --i) {
      if (entries[i].lock == lock) return &entries[i];
    }
    return nullptr;
  }
  // The held lock of the highest rank, or null.
  const HeldLock* Highest() const {
    const HeldLock* highest = nullptr;
    for (int i = 0; i < count; ++i) {
      if (highest == nullptr || entries[i].rank > highest->rank) highest = &entries[i];
    }
    return highest;
  }
};

thread_local HeldLocks t_held;

std::string Describe(const void* lock, QeshLockRank rank) {
  char text[96];
  std::snprintf(text, sizeof text, "%s (rank %d, %p)", QeshLockRank_Name(rank),
                static_cast<int>(rank), lock);
  return text;
}

}  // namespace

// Values outside the enum, such as a cast integer, fall through to the text after the switch.
const char* QeshLockRank_Name(QeshLockRank rank) {
  switch (rank) {
    case QeshLockRank::kControlFrame: return "kControlFrame";
    case QeshLockRank::kServerStop: return "kServerStop";
    case QeshLockRank::kFolderWatch: return "kFolderWatch";
    case QeshLockRank::kWebSession: return "kWebSession";
    case QeshLockRank::kLogicBinding: return "kLogicBinding";
    case QeshLockRank::kLogicState: return "kLogicState";
    case QeshLockRank::kMediaServerStack: return "kMediaServerStack";
    case QeshLockRank::kWebClient: return "kWebClient";
    case QeshLockRank::kLibraryWrite: return "kLibraryWrite";
    case QeshLockRank::kLibraryReaders: return "kLibraryReaders";
    case QeshLockRank::kLibraryStatements: return "kLibraryStatements";
    case QeshLockRank::kSocket: return "kSocket";
    case QeshLockRank::kTimerList: return "kTimerList";
    case QeshLockRank::kTimerPendingRemovals: return "kTimerPendingRemovals";
    case QeshLockRank::kListener: return "kListener";
    case QeshLockRank::kThreadPool: return "kThreadPool";
    case QeshLockRank::kMediaTransfer: return "kMediaTransfer";
    case QeshLockRank::kTransferTable: return "kTransferTable";
    case QeshLockRank::kBrowseMatchLists: return "kBrowseMatchLists";
    case QeshLockRank::kControlActions: return "kControlActions";
    case QeshLockRank::kFolderQueue: return "kFolderQueue";
    case QeshLockRank::kFolderTally: return "kFolderTally";
    case QeshLockRank::kLibraryHandler: return "kLibraryHandler";
    case QeshLockRank::kDirectoryWatcher: return "kDirectoryWatcher";
    case QeshLockRank::kContainer: return "kContainer";
    case QeshLockRank::kChainWake: return "kChainWake";
  }
  return "unknown rank";
}

// When a test handler returns, the caller goes on as if the check had passed.
void QeshThreadCheck_Fail(const std::string& report) {
  QeshThreadCheck_Handler handler = g_handler.load();
  (handler != nullptr ? handler : DefaultHandler)(report);
}

void QeshThreadCheck_SetHandlerForTesting(QeshThreadCheck_Handler handler) {
  g_handler.store(handler);
}

void QeshLockOrder_WillLock(const void* lock, QeshLockRank rank, bool recursive) {
  HeldLocks& held = t_held;
  // A held recursive lock taken again skips the order check, even after locks of higher rank were
  // taken meanwhile.
  if (HeldLock* entry = held.Find(lock)) {
    if (recursive) {
      ++entry->depth;
      return;
    }
    QeshThreadCheck_Fail("lock " + Describe(lock, rank) +
                         " taken again by the thread that holds it");
    return;
  }
  const HeldLock* highest = held.Highest();
  // Equal ranks also fail, so two locks of one rank never nest. Holding kWebSession (200) and then
  // taking kLogicState (320) passes; holding kSocket (700) and then taking kLibraryWrite (600)
  // fails.
  if (highest != nullptr && highest->rank >= rank) {
    QeshThreadCheck_Fail("lock order: " + Describe(lock, rank) + " taken while holding " +
                         Describe(highest->lock, highest->rank));
  }
  if (held.count == kMaxHeld) {
    QeshThreadCheck_Fail("more than 32 locks held by one thread");
    return;
  }
  // Depth starts at 1. A recursive lock taken twice has depth 2, and only the second release
  // removes the entry.
  held.entries[held.count++] = HeldLock{lock, rank, 1};
}

void QeshLockOrder_Unlocked(const void* lock) {
  HeldLocks& held = t_held;
  HeldLock* entry = held.Find(lock);
  if (entry == nullptr) return;  // not noted: the thread held too many
  if (--entry->depth > 0) return;
  // Locks may be released in any order: close the gap.
  for (HeldLock* next = entry + 1; next < held.entries + held.count; ++next) next[-1] = *next;
  // Entries stay in the order they were taken, which the shift above keeps.
  --held.count;
}
