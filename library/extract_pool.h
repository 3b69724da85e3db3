// The media extractors: a small pool of dms-extract processes (extract/),
// which read media files for the importer, so that the server itself never
// parses a media file and maps none of the media libraries. A crafted file
// can at worst take down its extractor, which runs sandboxed (no new
// privileges, a system-call filter, resource limits) and is replaced.
//
// Helpers start on demand, at most max_helpers at once (one per core, at
// most 4, by default), and end after idle_exit of idleness, so an idle
// server has none. Each serves one file at a time: the server opens the
// file read-only, hands over the descriptor and waits for the answer at
// most time_limit of wall-clock time (extract_protocol.h). A helper that
// ends, is killed, goes over a limit, outlasts the wall clock or answers
// anything but a well-formed frame is killed, the file fails with the
// reason ("failed: the extractor crashed (SIGSEGV)"), and the next file
// gets a new helper.
//
// Thread safety: Extract may be called from any number of threads at once;
// a caller waits while every helper is busy. Never call it on the chain
// thread (it waits for a process). Takes the pool's lock (kExtractPool, a
// leaf) and nothing under it. A thread of its own, started with the first
// helper, ends idle helpers and otherwise sleeps.
//
// A process made by fork() without exec gets a pool of its own from
// Shared(): the helpers of its parent stay the parent's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "library/media_facts.h"
#include "runtime/status.h"
#include "runtime/thread_checks.h"

// The wall-clock limit on one file: 30 s, four times that in builds with
// AddressSanitizer or ThreadSanitizer, whose helpers run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kExtractTimeLimit{120000};
#else
inline constexpr std::chrono::milliseconds kExtractTimeLimit{30000};
#endif

struct ExtractPoolOptions {
  // The helper program; empty: dms-extract beside the running executable.
  std::string helper_path;
  // 0: one per core, at most kDefaultMaxHelpers.
  int max_helpers = 0;
  // Longest wall-clock wait for the answer on one file.
  std::chrono::milliseconds time_limit{kExtractTimeLimit};
  // A helper idle this long ends.
  std::chrono::milliseconds idle_exit{3000};
};

inline constexpr int kDefaultMaxExtractors = 4;

class ExtractPool {
 public:
  explicit ExtractPool(ExtractPoolOptions options = {});
  // Ends every helper, waiting for the calls under way to end first.
  ~ExtractPool();
  ExtractPool(const ExtractPool&) = delete;
  ExtractPool& operator=(const ExtractPool&) = delete;

  // The facts of the file at path, with a preview fitting thumbnail_box by
  // thumbnail_box pixels (0: none). "cannot open the file" when it is no
  // regular file this process may read; "failed: <why>" when no helper
  // could be had or the helper failed on it.
  Status Extract(const std::string& path, int thumbnail_box, MediaFacts* facts);

  // The helpers that run now, busy or idle.
  std::vector<pid_t> HelperPids() const;

  // Ends the idle helpers now, and the thread that watches them once no
  // helper is left (a new helper starts it again): for a process about to
  // fork, and for tests.
  void EndIdleHelpersNow();

  const ExtractPoolOptions& options() const { return options_; }

  // The process's pool, made with the default options at the first call.
  // Never ended: when the process ends, its helpers find their channel
  // closed and end too.
  static ExtractPool& Shared();

 private:
  struct Helper {
    pid_t pid = -1;
    int fd = -1;  // our end of the socket pair
    bool busy = false;
    std::chrono::steady_clock::time_point idle_since;
  };

  // A helper for one file, started when none is idle and there is room;
  // waits otherwise. Null (with *reason) when none could be started.
  Helper* Acquire(std::string* reason);
  void Release(Helper* helper);
  // Kills the helper, waits for its end, and tells why it ended.
  std::string Discard(Helper* helper, const std::string& what_went_wrong);
  Status Start(Helper* helper);
  // One request and its answer on the helper: Ok with the facts, or the
  // reason the helper must go; *retry when the helper was gone before it
  // saw the request, so that another may take it.
  Status Exchange(Helper* helper, int file_fd, const std::string& path, int thumbnail_box,
                  MediaFacts* facts, bool* retry, bool* gone);
  // The watching thread: ends helpers idle for idle_exit; ends itself at
  // the end of the pool, or when told to rest and no helper is left.
  void WatchIdleHelpers();
  // Kills the helpers and waits for their ends.
  static void EndHelpers(const std::vector<Helper*>& helpers);

  const ExtractPoolOptions options_;
  const int max_helpers_;
  mutable QeshMutex mu_{QeshLockRank::kExtractPool};
  std::condition_variable_any cv_;  // a helper became free, a slot opened, the end
  std::vector<Helper*> helpers_;    // guarded by mu_; owned
  int in_use_ = 0;                  // guarded by mu_: helpers plus those being started
  bool ending_ = false;             // guarded by mu_
  bool watching_ = false;           // guarded by mu_: the watching thread runs
  bool resting_ = false;            // guarded by mu_: it is to end once no helper is left
  std::thread watcher_;             // guarded by mu_
  const pid_t owner_pid_;
};
