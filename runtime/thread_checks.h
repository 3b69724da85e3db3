// Debug checks of the threading contract (ARCHITECTURE.md, "Threads and
// locks"). Every mutex of the program has a rank in QeshLockRank, the one
// lock order of the whole program; a thread may take a lock only while every
// lock it holds has a lower rank (a recursive lock it holds may be taken
// again). QeshMutex and QeshRecursiveMutex check that on every lock in debug
// builds (compiled without NDEBUG) and are the bare standard mutexes
// otherwise. Functions that belong to the chain thread check their thread
// with QeshChain_AssertOnChainThread (runtime/chain.h). A broken rule is
// reported through QeshThreadCheck_Fail, which by default prints the report
// and aborts.
#pragma once

#include <mutex>
#include <string>

// The lock order, outermost first: a lock of a higher rank may be taken while
// one of a lower rank is held, never the other way round. The owners are
// named by module; the leaves at the end never have another lock taken under
// them, so any lock may be held when one of them is taken.
enum class QeshLockRank : int {
  // host/
  kControlFrame = 100,  // ControlChannel::handling_mu_: held while a control frame's actions run
  kServerStop = 110,    // server_host.cc ServerProcess::stop_mutex: start-up against StopServer
  kFolderWatch = 120,   // LibraryControl::watch_mu_: the watcher plug-in of added folders

  // http/: held by the web server while a request is read, routed and
  // handled, so every lock a handler takes ranks above it.
  kWebSession = 200,  // QeshWebSession::lock (recursive)

  // cds/: the media-server logic
  kLogicBinding = 300,  // media_server_logic.cc g_binding_lock: the process's service binding
  kLogicState = 320,    // MediaServerLogic::lock: SystemUpdateID, answer texts, addresses

  // upnp/
  kMediaServerStack = 400,  // MediaServer_Lock(): subscribers, evented values, friendly name

  // http/
  kWebClient = 500,  // QeshWebClient::lock: destination states and their request queues

  // library/
  kLibraryWrite = 600,       // MediaDatabase::write_mutex_: the write connection and its batch
  kLibraryReaders = 610,     // MediaDatabase::readers_mutex_: the pool of read connections
  kLibraryStatements = 620,  // MediaDatabase::StatementCache::mutex: idle prepared statements

  // runtime/
  kSocket = 700,                // QeshAsyncSocket::lock: the connection and its send queue
  kTimerList = 710,             // QeshTimer: the list of timers
  kTimerPendingRemovals = 720,  // QeshTimer: removals that may meet a timer being fired
  kListener = 730,              // QeshAsyncServerSocket::lock: its connections and waiting clients

  // Leaves.
  kThreadPool = 800,         // QeshThreadPool::lock: the work queue and the idle threads
  kMediaTransfer = 810,      // DhTransfer::lock: one transfer's run state
  kTransferTable = 820,      // cds_media_transfer.cc: the running transfers by session
  kBrowseMatchLists = 840,   // cds_browse.cc g_match_lists_lock: cached Search matches
  kControlActions = 860,     // ControlChannel::actions_mu_: the installed control actions
  kFolderQueue = 870,        // FolderCommandQueue::mu_: the queue of folder commands
  kFolderTally = 875,        // folder_commands.cc AddTally::mu_: how the files of a walk fared
  kLibraryHandler = 880,     // SharedFolders::handler_mutex_: the content-changed handler
  kDirectoryWatcher = 890,   // the inotify watcher's mu_ (in the plug-in): its watch maps and roots
  kContainer = 900,          // the own lock of a QeshLinkedList or QeshKeyTable used as a leaf
  kChainWake = 990,          // QeshChain::wake_lock: taken by wakes from under any lock
};

// The rank's name as the reports give it, e.g. "kWebSession".
const char* QeshLockRank_Name(QeshLockRank rank);

// Reports a broken rule through the handler (by default: print to standard
// error with a stack trace, and abort).
void QeshThreadCheck_Fail(const std::string& report);
// Replaces the handler (null restores the default). For tests only; a
// handler that returns lets the checked operation go on.
using QeshThreadCheck_Handler = void (*)(const std::string& report);
void QeshThreadCheck_SetHandlerForTesting(QeshThreadCheck_Handler handler);

// The per-thread record of held locks behind the checks (debug builds).
// `lock` is the mutex's address, for reports and recursion.
void QeshLockOrder_WillLock(const void* lock, QeshLockRank rank, bool recursive);
void QeshLockOrder_Unlocked(const void* lock);

// A standard mutex with a rank. Use it like the mutex it wraps
// (std::lock_guard, std::unique_lock, std::condition_variable_any).
template <typename Native, bool kRecursive>
class QeshRankedMutex {
 public:
  explicit constexpr QeshRankedMutex(QeshLockRank rank) : rank_(rank) {}
  QeshRankedMutex(const QeshRankedMutex&) = delete;
  QeshRankedMutex& operator=(const QeshRankedMutex&) = delete;

  void lock() {
#ifndef NDEBUG
    QeshLockOrder_WillLock(this, rank_, kRecursive);
#endif
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
#ifndef NDEBUG
    QeshLockOrder_Unlocked(this);
#endif
  }
  QeshLockRank rank() const { return rank_; }

 private:
  Native mutex_;
  const QeshLockRank rank_;
};

using QeshMutex = QeshRankedMutex<std::mutex, false>;
// The thread that holds it may take it again whatever else it took meanwhile.
using QeshRecursiveMutex = QeshRankedMutex<std::recursive_mutex, true>;
