// The debug checks of the threading contract: the lock order each thread
// keeps, and the chain-thread assertion. Both exist in debug builds only.
#include "runtime/thread_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_socket.h"
#include "runtime/chain.h"

namespace {

// Reports caught by the test handler; the lock is needed because a check can report from any
// thread, such as the extra thread in the cross-thread case.
std::mutex g_reports_lock;
std::vector<std::string> g_reports;

void Collect(const std::string& report) {
  std::lock_guard<std::mutex> guard(g_reports_lock);
  g_reports.push_back(report);
}

// Returns the reports and empties the list in one step, so each case sees only what its own steps
// produced.
std::vector<std::string> TakeReports() {
  std::lock_guard<std::mutex> guard(g_reports_lock);
  return std::exchange(g_reports, {});
}

class ThreadChecksTest : public ::testing::Test {
 protected:
  // Installing Collect turns each violation into a stored report instead of the abort that the
  // null handler gives, as the death test relies on.
  void SetUp() override {
#ifdef NDEBUG
    GTEST_SKIP() << "the checks are compiled in debug builds only";
#endif
    TakeReports();
    QeshThreadCheck_SetHandlerForTesting(Collect);
  }
  // Restores the default handler so that no later test keeps reporting into the vector.
  void TearDown() override { QeshThreadCheck_SetHandlerForTesting(nullptr); }
};

TEST_F(ThreadChecksTest, EachThreadTakesLocksInRisingRankOrder) {
  // Every case has locks of its own, so that ThreadSanitizer, which watches
  // the same locks, never sees one pair taken in both orders.
  struct Locks {
    // From the expected reports, kWebSession has rank 200 and kSocket has rank 700; the "rising"
    // case shows that kChainWake ranks above kSocket.
    QeshMutex session{QeshLockRank::kWebSession};
    QeshRecursiveMutex recursive_session{QeshLockRank::kWebSession};
    QeshMutex socket{QeshLockRank::kSocket};
    QeshMutex other_socket{QeshLockRank::kSocket};
    QeshMutex wake{QeshLockRank::kChainWake};
  };
  struct Case {
    const char* name;
    std::function<void(Locks&)> steps;
    // A substring the single report must contain; the report names the lock that is being taken.
    const char* report;  // a part of the expected report; null: none
  };
  const std::vector<Case> cases = {
      {"rising", [](Locks& l) {
         std::lock_guard a(l.session);
         std::lock_guard b(l.socket);
         std::lock_guard c(l.wake);
       }, nullptr},
      {"falling", [](Locks& l) {
         std::lock_guard a(l.socket);
         std::lock_guard b(l.session);
       }, "kWebSession (rank 200"},
      {"two locks of one rank", [](Locks& l) {
         // Two locks of equal rank count as a violation: the rank must strictly rise.
         std::lock_guard a(l.socket);
         std::lock_guard b(l.other_socket);
       }, "kSocket (rank 700"},
      {"a held recursive lock again, under a higher one", [](Locks& l) {
         std::lock_guard a(l.recursive_session);
         std::lock_guard b(l.socket);
         // Taking a recursive lock again that the thread already holds is accepted even with a
         // higher-ranked lock held in between.
         std::lock_guard c(l.recursive_session);
       }, nullptr},
      {"the order starts over once released", [](Locks& l) {
         { std::lock_guard a(l.wake); }
         // Once wake is released nothing is held, so a lower rank may be taken.
         std::lock_guard b(l.session);
       }, nullptr},
      {"released out of order", [](Locks& l) {
         std::unique_lock a(l.session);
         std::unique_lock b(l.socket);
         // Session is released first while socket stays held; wake is still above socket, and
         // after socket is released other_socket starts a new order.
         a.unlock();
         { std::lock_guard c(l.wake); }  // still above the socket
         b.unlock();
         std::lock_guard d(l.other_socket);
       }, nullptr},
      {"a lock held on another thread does not count", [](Locks& l) {
         std::lock_guard a(l.wake);
         // Ranks are tracked per thread: session, below wake, is taken on a new thread while this
         // thread holds wake.
         std::thread([&] { std::lock_guard b(l.session); }).join();
       }, nullptr},
  };
  std::vector<Locks> locks(cases.size());  // all alive at once: no address is reused
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    c.steps(locks[i]);
    std::vector<std::string> reports = TakeReports();
    if (c.report == nullptr) {
      // The stream after the check is evaluated only on failure, which is when reports is not
      // empty, so front() never reads an empty vector.
      EXPECT_TRUE(reports.empty()) << c.name << ": " << reports.front();
    } else {
      // ASSERT ends the test on a wrong count, so reports[0] is only read when it exists.
      ASSERT_EQ(reports.size(), 1u) << c.name;
      EXPECT_NE(reports[0].find(c.report), std::string::npos) << c.name << ": " << reports[0];
    }
  }
}

TEST_F(ThreadChecksTest, AWrongOrderAbortsWithBothLocksNamed) {
  // With the null handler a violation aborts; 'threadsafe' makes the death-test child start the
  // program anew rather than only fork this one.
  QeshThreadCheck_SetHandlerForTesting(nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QeshMutex socket(QeshLockRank::kSocket);
  QeshMutex session(QeshLockRank::kWebSession);
  EXPECT_DEATH(
      {
        std::lock_guard a(socket);
        std::lock_guard b(session);
      },
      "lock order: kWebSession .* taken while holding kSocket");
}

// A link that runs a step on the chain thread at its first turn.
class FirstTurn : public ChainLink {
 public:
  explicit FirstTurn(std::function<void()> step) : step_(std::move(step)) {}
  void PreSelect(QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int*) override {
    // exchange empties step_ before the call, so the step runs at the first turn only, even though
    // PreSelect runs at every turn.
    if (step_) std::exchange(step_, nullptr)();
  }

 private:
  std::function<void()> step_;
};

TEST_F(ThreadChecksTest, ChainThreadOnlyFunctionsReportCallsFromOtherThreads) {
  QeshChain* chain = QeshChain_Create();
  QeshAsyncSocket* socket = QeshAsyncSocket_Create(chain, 64, nullptr, nullptr, nullptr, nullptr);
  // Before the chain runs, any thread may set it up.
  std::thread([&] { QeshChain_AssertOnChainThread(chain); }).join();
  EXPECT_TRUE(TakeReports().empty());

  std::promise<void> running;
  // The step calls the chain-thread-only getter from PreSelect, on the chain thread, and then lets
  // the test go on.
  QeshChain_AddLink(chain, new FirstTurn([&] {
                      char* buffer;
                      int begin, end;
                      QeshAsyncSocket_GetBuffer(socket, &buffer, &begin, &end);
                      running.set_value();
                    }));
  std::thread chain_thread([chain] { QeshChain_Start(chain); });
  // Waiting here means the chain thread is fixed before the next call from this thread.
  running.get_future().wait();
  EXPECT_TRUE(TakeReports().empty()) << "on the chain thread";

  char* buffer;
  int begin, end;
  // The same call from the test thread must give exactly one report naming the function.
  QeshAsyncSocket_GetBuffer(socket, &buffer, &begin, &end);
  std::vector<std::string> reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("chain thread only: "), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("QeshAsyncSocket_GetBuffer"), std::string::npos) << reports[0];

  QeshChain_Stop(chain);
  chain_thread.join();
}

}  // namespace
