#include "runtime/chain.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/timer.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// What the links of a test saw, in order, with a way to wait for it.
class Journal {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  int Count(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const auto& e : events_) n += e == event ? 1 : 0;
    return n;
  }
  // Generous bound: only a broken chain ever gets near it.
  bool WaitFor(const std::string& event, int times = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
      int n = 0;
      for (const auto& e : events_) n += e == event ? 1 : 0;
      return n >= times;
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class TestLink : public ChainLink {
 public:
  TestLink(Journal* journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  ~TestLink() override { journal_->Add("delete " + name_); }

  std::function<void(QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int*)> pre;
  std::function<void(int, QeshSocketSet*, QeshSocketSet*, QeshSocketSet*)> post;

  void PreSelect(QeshSocketSet* r, QeshSocketSet* w, QeshSocketSet* e, int* wait_ms) override {
    if (pre) pre(r, w, e, wait_ms);
  }
  void PostSelect(int slct, QeshSocketSet* r, QeshSocketSet* w, QeshSocketSet* e) override {
    if (post) post(slct, r, w, e);
    journal_->Add("post " + name_);
  }
  void Destroy() override { journal_->Add("destroy " + name_); }

 private:
  Journal* journal_;
  std::string name_;
};

// Runs a chain on a thread of its own; the destructor stops it and joins.
class RunningChain {
 public:
  explicit RunningChain(QeshChain* chain) : chain_(chain) {
    thread_ = std::thread([this, chain] {
      tid_ = gettid();
      QeshChain_Start(chain);
    });
  }
  ~RunningChain() { StopAndJoin(); }
  void StopAndJoin() {
    if (!thread_.joinable()) return;
    QeshChain_Stop(chain_);
    thread_.join();
  }
  // True once the chain thread sleeps in its wait.
  bool WaitUntilWaiting() {
    return dmstest::WaitUntil([&] { return tid_.load() != 0; }) &&
           dmstest::WaitUntilAsleepInPoll(tid_.load());
  }

 private:
  QeshChain* chain_;
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

TEST(SocketSet, HoldsEveryDescriptorOnceAndKeepsOnlyTheReady) {
  QeshSocketSet set;
  for (int fd = 100; fd < 1100; ++fd) ASSERT_TRUE(set.Add(fd));
  EXPECT_TRUE(set.Add(100));  // already there: unchanged
  EXPECT_EQ(set.size(), 1000);
  EXPECT_FALSE(set.Add(-1));
  set.Remove(130);
  EXPECT_FALSE(set.IsSet(130));
  EXPECT_TRUE(set.IsSet(1099));
  set.KeepOnly([](int fd) { return fd % 100 == 0; });
  EXPECT_EQ(set.size(), 10);
  EXPECT_TRUE(set.IsSet(500));
  EXPECT_FALSE(set.IsSet(501));
  set.Clear();
  EXPECT_EQ(set.size(), 0);
  EXPECT_FALSE(set.IsSet(500));
}

// Hundreds of descriptors in one wait: the one that becomes ready is seen,
// whichever place it was added in.
TEST(Chain, EveryWatchedDescriptorIsPolled) {
  constexpr int kPipes = 300;
  std::vector<int> read_ends, write_ends;
  for (int i = 0; i < kPipes; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0) << i;
    read_ends.push_back(fds[0]);
    write_ends.push_back(fds[1]);
  }
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* link = new TestLink(&journal, "a");
  std::atomic<int> ready_fd{-1};
  link->pre = [&](QeshSocketSet* r, QeshSocketSet*, QeshSocketSet*, int*) {
    for (int fd : read_ends) r->Add(fd);
  };
  link->post = [&](int slct, QeshSocketSet* r, QeshSocketSet*, QeshSocketSet*) {
    if (slct > 0 && r->size() == 1) {
      ready_fd = r->at(0);
      char byte;
      EXPECT_EQ(read(r->at(0), &byte, 1), 1);
      journal.Add("ready");
    }
  };
  QeshChain_AddLink(chain, link);
  {
    RunningChain running(chain);
    ASSERT_TRUE(running.WaitUntilWaiting());
    ASSERT_EQ(write(write_ends.back(), "x", 1), 1);
    EXPECT_TRUE(journal.WaitFor("ready"));
    EXPECT_EQ(ready_fd.load(), read_ends.back());
  }
  for (int fd : read_ends) close(fd);
  for (int fd : write_ends) close(fd);
}

// The idle chain waits (a day) until another thread wakes it; the turn
// then completes with nothing ready.
TEST(Chain, WakeFromAnotherThreadEndsTheIdleWait) {
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* link = new TestLink(&journal, "a");
  std::atomic<int> seen_wait{0};
  std::atomic<int> seen_ready{-2};
  link->pre = [&](QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int* wait_ms) {
    seen_wait = *wait_ms;
  };
  link->post = [&](int slct, QeshSocketSet*, QeshSocketSet*, QeshSocketSet*) { seen_ready = slct; };
  QeshChain_AddLink(chain, link);
  RunningChain running(chain);
  // The first turn was already under way; after that the chain sleeps.
  ASSERT_TRUE(running.WaitUntilWaiting());
  int turns = journal.Count("post a");
  EXPECT_EQ(seen_wait.load(), kQeshChainIdleWaitMs);
  QeshChain_Wake(chain);
  EXPECT_TRUE(journal.WaitFor("post a", turns + 1));
  EXPECT_EQ(seen_ready.load(), 0);
}

// A wake that arrives after the links prepared the wait is not lost: the
// next wait returns at once instead of sleeping the day.
TEST(Chain, WakeDuringPreparationMakesTheWaitReturn) {
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* link = new TestLink(&journal, "a");
  std::atomic<int> pre_calls{0};
  link->pre = [&](QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int*) {
    if (++pre_calls == 2) QeshChain_Wake(chain);
  };
  QeshChain_AddLink(chain, link);
  QeshChain_Wake(chain);  // the first turn does not block either
  RunningChain running(chain);
  EXPECT_TRUE(journal.WaitFor("post a", 2));
}

TEST(Chain, ZeroWaitMakesEveryTurnAPoll) {
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* link = new TestLink(&journal, "a");
  link->pre = [](QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int* wait_ms) { *wait_ms = 0; };
  QeshChain_AddLink(chain, link);
  RunningChain running(chain);
  EXPECT_TRUE(journal.WaitFor("post a", 20));
}

// Stop from another thread: the turn finishes, then every link (the chain's
// own timer list first) is destroyed once, in order, and then freed.
TEST(Chain, StopDestroysEveryLinkOnceInOrder) {
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  for (const char* name : {"a", "b", "c"}) QeshChain_AddLink(chain, new TestLink(&journal, name));
  {
    RunningChain running(chain);
    QeshChain_Wake(chain);
    EXPECT_TRUE(journal.WaitFor("post c"));
    running.StopAndJoin();
  }
  std::vector<std::string> ending;
  for (const auto& e : journal.events()) {
    if (e.rfind("post", 0) != 0) ending.push_back(e);
  }
  EXPECT_EQ(ending, (std::vector<std::string>{"destroy a", "destroy b", "destroy c", "delete a",
                                              "delete b", "delete c"}));
}

TEST(Chain, StopBeforeStartRunsNoTurn) {
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  QeshChain_AddLink(chain, new TestLink(&journal, "a"));
  QeshChain_Stop(chain);
  EXPECT_TRUE(QeshChain_IsTerminating(chain));
  QeshChain_Start(chain);
  EXPECT_EQ(journal.events(), (std::vector<std::string>{"destroy a", "delete a"}));
}

// A pipe: the read end becomes ready when the other thread writes, and only
// ready descriptors are left in the sets.
TEST(Chain, ReadyDescriptorsAreReportedInTheirSets) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int idle[2];
  ASSERT_EQ(pipe(idle), 0);
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* link = new TestLink(&journal, "a");
  std::atomic<bool> saw_data{false};
  std::atomic<bool> sets_right{false};
  link->pre = [&](QeshSocketSet* r, QeshSocketSet* w, QeshSocketSet* e, int*) {
    r->Add(fds[0]);
    r->Add(idle[0]);
    e->Add(fds[0]);
  };
  link->post = [&](int slct, QeshSocketSet* r, QeshSocketSet* w, QeshSocketSet* e) {
    if (slct > 0 && !saw_data) {
      sets_right = slct == 1 && r->size() == 1 && r->IsSet(fds[0]) && !r->IsSet(idle[0]) &&
                   w->size() == 0 && e->size() == 0;
      char c;
      EXPECT_EQ(read(fds[0], &c, 1), 1);
      saw_data = true;
      journal.Add("data");
    }
  };
  QeshChain_AddLink(chain, link);
  RunningChain running(chain);
  ASSERT_TRUE(running.WaitUntilWaiting());
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(journal.WaitFor("data"));
  EXPECT_TRUE(sets_right.load());
  running.StopAndJoin();
  for (int fd : {fds[0], fds[1], idle[0], idle[1]}) close(fd);
}

// A hung-up descriptor asked for reading is ready, as select() reports it.
TEST(Chain, HangUpCountsAsReadable) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* link = new TestLink(&journal, "a");
  std::atomic<int> ready{-2};
  link->pre = [&](QeshSocketSet* r, QeshSocketSet*, QeshSocketSet*, int*) { r->Add(fds[0]); };
  link->post = [&](int slct, QeshSocketSet* r, QeshSocketSet*, QeshSocketSet*) {
    if (r->IsSet(fds[0])) ready = slct;
  };
  QeshChain_AddLink(chain, link);
  RunningChain running(chain);
  EXPECT_TRUE(journal.WaitFor("post a"));
  running.StopAndJoin();
  EXPECT_EQ(ready.load(), 1);
  close(fds[0]);
}

// A failing wait (here: more descriptors than the process may have open, so
// that poll() refuses) empties the sets and reports -1; the loop goes on.
TEST(Chain, FailedWaitEmptiesTheSetsAndReportsMinusOne) {
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    fds.push_back(p[0]);
    fds.push_back(p[1]);
  }
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* link = new TestLink(&journal, "a");
  std::atomic<int> turn{0};
  std::atomic<int> first_ready{-2};
  std::atomic<int> first_sizes{-1};
  std::atomic<int> second_ready{-2};
  link->pre = [&](QeshSocketSet* r, QeshSocketSet*, QeshSocketSet*, int* wait_ms) {
    if (turn == 0) {
      for (int fd : fds) r->Add(fd);
      struct rlimit low = saved;
      low.rlim_cur = 4;
      setrlimit(RLIMIT_NOFILE, &low);
    } else {
      r->Add(fds[0]);  // readable: the next turn reports it
    }
    *wait_ms = 0;
  };
  link->post = [&](int slct, QeshSocketSet* r, QeshSocketSet* w, QeshSocketSet* e) {
    if (turn == 0) {
      setrlimit(RLIMIT_NOFILE, &saved);
      first_ready = slct;
      first_sizes = r->size() + w->size() + e->size();
    } else if (turn == 1) {
      second_ready = slct;
    }
    ++turn;
  };
  QeshChain_AddLink(chain, link);
  {
    RunningChain running(chain);
    EXPECT_TRUE(journal.WaitFor("post a", 2));
  }
  EXPECT_EQ(first_ready.load(), -1);
  EXPECT_EQ(first_sizes.load(), 0);
  EXPECT_EQ(second_ready.load(), 1);
  for (int fd : fds) close(fd);
}

// SafeRemove goes through a 0 ms timer of the chain's own list: the link is
// destroyed once, at a safe point, and is not in the final pass.
TEST(Chain, SafeRemoveDestroysTheLinkOnce) {
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* a = new TestLink(&journal, "a");
  auto* b = new TestLink(&journal, "b");
  QeshChain_AddLink(chain, a);
  QeshChain_AddLink(chain, b);
  RunningChain running(chain);
  QeshChain_SafeRemove(chain, a);
  EXPECT_TRUE(journal.WaitFor("delete a"));
  running.StopAndJoin();
  EXPECT_EQ(journal.Count("destroy a"), 1);
  EXPECT_EQ(journal.Count("delete a"), 1);
  EXPECT_EQ(journal.Count("destroy b"), 1);
}

TEST(Chain, SafeRemoveWhileTerminatingLeavesTheLinkToTheFinalPass) {
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* a = new TestLink(&journal, "a");
  QeshChain_AddLink(chain, a);
  QeshChain_Stop(chain);
  QeshChain_SafeRemove(chain, a);
  QeshChain_Start(chain);
  EXPECT_EQ(journal.events(), (std::vector<std::string>{"destroy a", "delete a"}));
}

// A link added from the chain thread during a turn takes part in that turn.
TEST(Chain, LinkAddedDuringATurnJoinsIt) {
  Journal journal;
  QeshChain* chain = QeshChain_Create();
  auto* a = new TestLink(&journal, "a");
  bool added = false;
  a->pre = [&](QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int* wait_ms) {
    if (!added) {
      added = true;
      QeshChain_AddLink(chain, new TestLink(&journal, "b"));
    }
    *wait_ms = 0;
  };
  QeshChain_AddLink(chain, a);
  RunningChain running(chain);
  EXPECT_TRUE(journal.WaitFor("post b"));
  running.StopAndJoin();
  std::vector<std::string> events = journal.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "post a");
  EXPECT_EQ(events[1], "post b");
}

}  // namespace
