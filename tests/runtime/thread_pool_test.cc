/*
 * Tests the worker pool: with no thread added, QueueWork runs the item on the caller before
 * returning; a thread joins by calling QeshThreadPool_AddThread, which returns only once it leaves
 * the pool. Queued items run in order on pool threads, a throwing item is caught with a fixed
 * stderr line, and Destroy lets the running item finish, drops the queued ones and ends idle
 * threads. Board records which item ran on which thread, and its gate holds a pool thread inside
 * an item so that work can pile up behind it.
 */
#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// What the work items did, and a gate that holds the pool thread in an item.
struct Board {
  // Guards every field of the Board; changed is signalled on each change so the waits below can
  // recheck.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  // Open by default; a test closes it before queueing GatedItem to hold the pool thread.
  bool gate_open = true;
  bool in_gate = false;

  void Record(int id) {
    std::lock_guard<std::mutex> guard(lock);
    ran.push_back(id);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  bool WaitForRuns(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    // Gives up after 10 s and returns false rather than hanging the test.
    return changed.wait_for(guard, 10s, [&] { return ran.size() >= n; });
  }
  void OpenGate() {
    std::lock_guard<std::mutex> guard(lock);
    gate_open = true;
    changed.notify_all();
  }
  bool WaitInGate() {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, 10s, [&] { return in_gate; });
  }
};

struct Item {
  Board* board;
  int id;
};

void RecordItem(QeshThreadPool*, void* data) {
  auto* item = static_cast<Item*>(data);
  item->board->Record(item->id);
}

// Marks the pool thread as busy so the test knows it is held, then blocks until OpenGate, and only
// then records its id.
void GatedItem(QeshThreadPool*, void* data) {
  auto* item = static_cast<Item*>(data);
  Board* board = item->board;
  {
    std::unique_lock<std::mutex> guard(board->lock);
    board->in_gate = true;
    board->changed.notify_all();
    board->changed.wait(guard, [&] { return board->gate_open; });
  }
  board->Record(item->id);
}

void ThrowingItem(QeshThreadPool*, void*) { throw std::runtime_error("boom"); }

class PoolThread {
 public:
  // The new thread calls QeshThreadPool_AddThread, which keeps it in the pool; the constructor
  // waits until the thread count changes, so work queued afterwards goes to the thread instead of
  // running inline.
  explicit PoolThread(QeshThreadPool* pool) {
    // Work queued before the thread has joined would run inline: wait for it.
    int before = QeshThreadPool_GetThreadCount(pool);
    std::promise<void> left;
    left_ = left.get_future();
    // The promise is moved into the lambda, which must be mutable because set_value changes it.
    thread_ = std::thread([pool, left = std::move(left)]() mutable {
      QeshThreadPool_AddThread(pool);
      left.set_value();
    });
    EXPECT_TRUE(dmstest::WaitUntil([&] { return QeshThreadPool_GetThreadCount(pool) != before; }));
    id_ = thread_.get_id();
  }
  // True once the thread has left the pool (QeshThreadPool_AddThread
  // returned) within the time.
  bool Left(std::chrono::milliseconds timeout) {
    return left_.wait_for(timeout) == std::future_status::ready;
  }
  void Join() { thread_.join(); }
  std::thread::id id() const { return id_; }

 private:
  std::thread thread_;
  std::thread::id id_;
  std::future<void> left_;
};

TEST(ThreadPool, WithoutThreadsWorkRunsAtOnceOnTheCaller) {
  QeshThreadPool* pool = QeshThreadPool_Create();
  Board board;
  Item item{&board, 1};
  QeshThreadPool_QueueWork(pool, &item, RecordItem);
  // Checked without waiting: the item already ran inside QueueWork.
  ASSERT_EQ(board.ran, std::vector<int>{1});  // before QueueWork returned
  EXPECT_EQ(board.threads[0], std::this_thread::get_id());
  QeshThreadPool_Destroy(pool);
}

TEST(ThreadPool, ItemsRunInQueueOrderOnThePoolThread) {
  QeshThreadPool* pool = QeshThreadPool_Create();
  PoolThread thread(pool);
  Board board;
  std::vector<Item> items;
  for (int i = 0; i < 5; ++i) items.push_back(Item{&board, i});
  // All items exist before any is queued, because the pool holds their addresses and a later
  // push_back could move them.
  for (Item& item : items) QeshThreadPool_QueueWork(pool, &item, RecordItem);
  ASSERT_TRUE(board.WaitForRuns(5));
  EXPECT_EQ(board.ran, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : board.threads) EXPECT_EQ(id, thread.id());
  QeshThreadPool_Destroy(pool);
  thread.Join();
}

// Far more than 64 items wait while the thread is busy: every one is taken.
TEST(ThreadPool, EveryQueuedItemIsTakenBeyondSixtyFour) {
  QeshThreadPool* pool = QeshThreadPool_Create();
  PoolThread thread(pool);
  Board board;
  // The gate item occupies the only thread, so all 200 items below queue up behind it.
  board.gate_open = false;
  Item gate{&board, -1};
  QeshThreadPool_QueueWork(pool, &gate, GatedItem);
  ASSERT_TRUE(board.WaitInGate());
  std::vector<Item> items;
  for (int i = 0; i < 200; ++i) items.push_back(Item{&board, i});
  for (Item& item : items) QeshThreadPool_QueueWork(pool, &item, RecordItem);
  board.OpenGate();
  // 201 runs: the gate item plus the 200 queued ones, the last being 199.
  ASSERT_TRUE(board.WaitForRuns(201));
  EXPECT_EQ(board.ran.size(), 201u);
  EXPECT_EQ(board.ran.back(), 199);
  QeshThreadPool_Destroy(pool);
  thread.Join();
}

// Destroy while the thread is inside an item, with more queued: the running
// item finishes, the queued ones never run, and Destroy returns after the
// thread has left.
TEST(ThreadPool, DestroyWithQueuedItemsRunsNoneOfThem) {
  QeshThreadPool* pool = QeshThreadPool_Create();
  PoolThread thread(pool);
  Board board;
  board.gate_open = false;
  Item gate{&board, 0};
  Item later1{&board, 1};
  Item later2{&board, 2};
  QeshThreadPool_QueueWork(pool, &gate, GatedItem);
  ASSERT_TRUE(board.WaitInGate());
  QeshThreadPool_QueueWork(pool, &later1, RecordItem);
  QeshThreadPool_QueueWork(pool, &later2, RecordItem);
  std::atomic<bool> destroyed{false};
  // Destroy runs on its own thread because it does not return while the gate item is still
  // running.
  std::thread destroyer([&] {
    QeshThreadPool_Destroy(pool);
    destroyed = true;
  });
  EXPECT_TRUE(dmstest::WaitUntil([&] { return QeshThreadPool_IsShuttingDown(pool); }));
  // The pool reports that it is shutting down, yet Destroy has not returned while the gate is
  // closed.
  EXPECT_FALSE(destroyed.load());
  board.OpenGate();
  destroyer.join();
  thread.Join();
  // Only the gate item ran; both queued items were dropped.
  EXPECT_EQ(board.ran, std::vector<int>{0});
}

TEST(ThreadPool, ThrowingItemWritesTheDebugLineAndTheNextStillRuns) {
  QeshThreadPool* pool = QeshThreadPool_Create();
  PoolThread thread(pool);
  Board board;
  Item after{&board, 7};
  testing::internal::CaptureStderr();
  // Null data is fine here because ThrowingItem ignores it.
  QeshThreadPool_QueueWork(pool, nullptr, ThrowingItem);
  QeshThreadPool_QueueWork(pool, &after, RecordItem);
  ASSERT_TRUE(board.WaitForRuns(1));
  std::string err = testing::internal::GetCapturedStderr();
  // The whole stderr output is this one line, so the exception was caught and reported once.
  EXPECT_EQ(err, "[QeshThreadPool_AddThread] wi->Callback error!!\n");
  EXPECT_EQ(board.ran, std::vector<int>{7});
  QeshThreadPool_Destroy(pool);
  thread.Join();
}

TEST(ThreadPool, DestroyEndsSeveralIdleThreads) {
  QeshThreadPool* pool = QeshThreadPool_Create();
  PoolThread a(pool);
  PoolThread b(pool);
  PoolThread c(pool);
  EXPECT_EQ(QeshThreadPool_GetThreadCount(pool), 3);
  // Left(0ms) only polls: no thread may have left before Destroy.
  EXPECT_FALSE(a.Left(0ms) || b.Left(0ms) || c.Left(0ms)) << "an idle thread left on its own";
  QeshThreadPool_Destroy(pool);
  // Every thread comes back out of the pool; none stays waiting for work.
  EXPECT_TRUE(a.Left(10s));
  EXPECT_TRUE(b.Left(10s));
  EXPECT_TRUE(c.Left(10s));
  a.Join();
  b.Join();
  c.Join();
}

}  // namespace
