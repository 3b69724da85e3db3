// The pool of media extractors with the real helper program, and with its
// test build that misbehaves on files named for it (dms-extract-faulty).
#include "library/extract_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media_fixtures.h"
#include "tests/support/process.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Signal 0 only checks that the process exists. A zombie child still counts as alive here, which
// is why the idle-helper test reads /proc instead.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string ProcFile(pid_t pid, const char* name) {
  // The Linux /proc file of that process, such as status, limits or stat.
  return dmstest::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

ExtractPoolOptions Options(const std::string& helper, int max_helpers = 2) {
  ExtractPoolOptions o;
  o.helper_path = helper;
  o.max_helpers = max_helpers;
  // Room for a second of CPU time on a loaded machine, under the sanitizers.
  o.time_limit = 10s;
  // Short so the test for ending idle helpers does not wait long.
  o.idle_exit = 300ms;
  return o;
}

TEST(ExtractPool, HelpersStartOnDemandStayWithinTheLimitAndEndWhenIdle) {
  // Six threads extracting five files each is 30 calls. After each call the number of helpers is
  // sampled, and the highest value seen must stay within the limit of 2.
  ExtractPool pool(Options(std::string(DMS_BIN_DIR) + "/dms-extract"));
  EXPECT_TRUE(pool.HelperPids().empty());
  std::atomic<size_t> most{0};
  std::atomic<int> failures{0};
  std::vector<pid_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        MediaFacts facts;
        if (!pool.Extract(libtest::Fixture("cover.mp3"), 120, &facts) ||
            facts.thumbnail_jpeg.empty() || facts.tags.album != "Blue Album") {
          ++failures;
        }
        size_t now = pool.HelperPids().size();
        size_t before = most.load();
        // Raises most to now only when now is larger. On failure compare_exchange_weak reloads
        // before, so the loop ends once another thread has stored a value at least as large.
        while (now > before && !most.compare_exchange_weak(before, now)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(most.load(), 1u);
  EXPECT_LE(most.load(), 2u);
  std::vector<pid_t> pids = pool.HelperPids();
  ASSERT_FALSE(pids.empty());
  // Confined: no new privileges, a filter, its limits.
  const std::string status = ProcFile(pids[0], "status");
  // Seccomp 2 in /proc status is the filter mode.
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
  const std::string limits = ProcFile(pids[0], "limits");
  // These strings match the padded columns of /proc limits up to the soft limit: 8 open files and
  // no core file.
  EXPECT_NE(limits.find("Max open files            8"), std::string::npos) << limits;
  EXPECT_NE(limits.find("Max core file size        0"), std::string::npos) << limits;
  // Idle helpers end, and nothing of them is left.
  ASSERT_TRUE(dmstest::WaitUntil(
      [&] {
        // The pool must both forget the helpers and leave no process behind, not even an unreaped
        // one.
        return pool.HelperPids().empty() &&
               std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return Alive(pid); });
      },
      60000, 5));
  // And start again when needed.
  MediaFacts facts;
  EXPECT_TRUE(pool.Extract(libtest::Fixture("photo.jpg"), 120, &facts));
  EXPECT_EQ(facts.width, 4000);
  EXPECT_EQ(facts.height, 3000);
}

TEST(ExtractPool, FilesThatCannotBeHadAndAMissingHelper) {
  ExtractPool pool(Options(std::string(DMS_BIN_DIR) + "/dms-extract"));
  MediaFacts facts;
  // A missing file and a folder both give the same reason.
  for (const std::string& path : {libtest::Fixture("missing.mp3"), libtest::FixtureDir()}) {
    Status got = pool.Extract(path, 120, &facts);
    EXPECT_EQ(got.reason(), "cannot open the file") << path;
  }
  dmstest::TempDir dir;
  // A FIFO named like a media file is refused with the same reason.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
  EXPECT_EQ(pool.Extract(dir / "pipe.mp3", 120, &facts).reason(), "cannot open the file");

  ExtractPool none(Options(dir / "no-such-extractor"));
  // The reason carries the system error text from failing to start the missing program.
  EXPECT_EQ(none.Extract(libtest::Fixture("tagged.mp3"), 0, &facts).reason(),
            "failed: cannot start the extractor: No such file or directory");
}

// Each way a helper can fail: the file fails with its reason, the helper
// is gone, and the next file is read by a new one.
TEST(ExtractPool, AFailingHelperIsReplacedAndTheFileFailsWithItsReason) {
  dmstest::TempDir dir;
  const std::string mp3 = libtest::ReadAll(libtest::Fixture("tagged.mp3"));
  struct Case {
    const char* file;
    std::string reason;
  } cases[] = {
      {"fault-segv.mp3", "failed: the extractor crashed (SIGSEGV)"},
      {"fault-sigkill.mp3", "failed: the extractor was killed (SIGKILL)"},
      {"fault-hang.mp3", "failed: no answer from the extractor in 10 s"},
      {"fault-garbage.mp3", "failed: the extractor answered garbage (malformed frame header)"},
      {"fault-oversized.mp3", "failed: the extractor answered garbage (oversized frame)"},
      {"fault-memory.mp3", "failed: the extractor went over its memory limit"},
      {"fault-socket.mp3", "failed: the extractor made a forbidden system call"},
      {"fault-spin.mp3", "failed: the extractor went over its CPU time limit"},
  };
  // One helper at most, so the good file and the faulty file go to the same process and HelperPids
  // has exactly one entry.
  ExtractPool pool(Options(DMS_FAULTY_EXTRACTOR, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Same bytes as tagged.mp3; only the name tells the faulty helper how to fail. The hang
    // reason's 10 s is the time_limit from Options.
    libtest::WriteAll(dir / c.file, mp3);
    MediaFacts facts;
    // The previous case left no helper, so this starts a new one for the faulty file to meet.
    ASSERT_TRUE(pool.Extract(libtest::Fixture("tagged.mp3"), 0, &facts));
    std::vector<pid_t> before = pool.HelperPids();
    ASSERT_EQ(before.size(), 1u);
    Status failed = pool.Extract(dir / c.file, 120, &facts);
    EXPECT_EQ(failed.reason(), c.reason);
    EXPECT_TRUE(pool.HelperPids().empty());
    // Not even a zombie remains, so the pool has reaped the failed helper.
    EXPECT_FALSE(Alive(before[0]));
    ASSERT_TRUE(pool.Extract(libtest::Fixture("tagged.mp3"), 0, &facts));
    EXPECT_EQ(facts.tags.album, "Blue Album");
    EXPECT_NE(pool.HelperPids(), before);
  }
}

// A helper that ended while idle is no fault of the next file.
TEST(ExtractPool, AHelperGoneWhileIdleIsReplacedWithoutAFailure) {
  ExtractPoolOptions options = Options(std::string(DMS_BIN_DIR) + "/dms-extract", 1);
  options.idle_exit = 600s;  // it is not the pool that ends this one
  ExtractPool pool(options);
  MediaFacts facts;
  ASSERT_TRUE(pool.Extract(libtest::Fixture("tagged.mp3"), 0, &facts));
  std::vector<pid_t> pids = pool.HelperPids();
  ASSERT_EQ(pids.size(), 1u);
  // Killed from outside the pool. State Z in /proc stat means it has died but is unreaped, and
  // only the pool, its parent, can reap it.
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(dmstest::WaitUntil(
      [&] { return ProcFile(pids[0], "stat").find(") Z ") != std::string::npos; }, 60000, 5));
  EXPECT_TRUE(pool.Extract(libtest::Fixture("tagged.mp3"), 0, &facts));
  // The next extract succeeds, and the old helper has been reaped by then.
  EXPECT_FALSE(Alive(pids[0]));
}

}  // namespace
