#include "runtime/timer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/chain.h"
#include "runtime/clock.h"
#include "tests/support/wait_until.h"

// The calendar clock as this program reads it, stepped by the tests as a
// first NTP sync steps a board without a real-time clock (by months), or a
// user setting the date back does. Every reading of CLOCK_REALTIME in this
// executable comes through clock_gettime below, which adds the step; the
// other clocks pass untouched.
namespace calendar {
std::atomic<int64_t> g_step_seconds{0};
}  // namespace calendar

extern "C" int clock_gettime(clockid_t id, timespec* now) noexcept {
  const long result = syscall(SYS_clock_gettime, id, now);
  if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    now->tv_sec += static_cast<time_t>(calendar::g_step_seconds.load());
  }
  return static_cast<int>(result);
}

namespace {

using namespace std::chrono_literals;

std::atomic<int64_t> g_now{0};
int64_t FakeClock() { return g_now.load(); }

std::vector<std::string>* g_log = nullptr;

// A timer's data: its name, and what its callbacks do to the list.
struct Probe {
  std::string name;
  QeshTimer* timer = nullptr;
  void* remove_on_fire = nullptr;
};

void Fire(void* data) { g_log->push_back("fire " + static_cast<Probe*>(data)->name); }
void Discard(void* data) { g_log->push_back("destroy " + static_cast<Probe*>(data)->name); }
void FireAndRemove(void* data) {
  auto* probe = static_cast<Probe*>(data);
  g_log->push_back("fire " + probe->name);
  QeshTimer_Remove(probe->timer, probe->remove_on_fire);
}

// A timer list on a chain that never runs: the test drives the turns with a
// clock of its own.
class TimerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    QeshClock_SetForTesting(FakeClock);
    g_log = &log_;
    chain_ = QeshChain_Create();
    timer_ = QeshChain_GetTimer(chain_);
  }
  void TearDown() override {
    if (chain_ != nullptr) EndChain();
    QeshClock_SetForTesting(nullptr);
    g_log = nullptr;
  }
  void EndChain() {
    QeshChain_Stop(chain_);
    QeshChain_Start(chain_);  // no turn: straight to the final pass
    chain_ = nullptr;
  }
  int Turn(int64_t now, int wait = kQeshChainIdleWaitMs) {
    QeshTimer_Turn(timer_, now, &wait);
    return wait;
  }

  std::vector<std::string> log_;
  QeshChain* chain_ = nullptr;
  QeshTimer* timer_ = nullptr;
};

TEST_F(TimerListTest, FiresInExpiryOrderNewestFirstAmongEquals) {
  Probe a{"a"}, b{"b"}, c{"c"}, d{"d"};
  QeshTimer_Add(timer_, &a, 100, Fire, Discard);
  QeshTimer_Add(timer_, &b, 100, Fire, Discard);
  QeshTimer_Add(timer_, &c, 50, Fire, Discard);
  QeshTimer_Add(timer_, &d, 300, Fire, Discard);
  Turn(g_now + 200);
  EXPECT_EQ(log_, (std::vector<std::string>{"fire c", "fire b", "fire a"}));
  Turn(g_now + 400);
  EXPECT_EQ(log_.back(), "fire d");
}

// A timer fires at the turn that sees its expiry, and the wait left for the
// chain is the time until the next one, however short: 0 for a timer that
// is due already.
TEST_F(TimerListTest, DueTimersFireAndTheWaitReachesTheNextExactly) {
  Probe a{"a"}, b{"b"}, zero{"zero"};
  int64_t start = g_now;
  QeshTimer_Add(timer_, &a, 10, Fire, Discard);
  EXPECT_EQ(Turn(start), 10);
  EXPECT_EQ(Turn(start + 9), 1);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(Turn(start + 10), kQeshChainIdleWaitMs);  // fired, list empty: wait untouched
  EXPECT_EQ(log_, (std::vector<std::string>{"fire a"}));

  QeshTimer_Add(timer_, &zero, 0, Fire, Discard);
  EXPECT_EQ(Turn(start), kQeshChainIdleWaitMs);
  EXPECT_EQ(log_.back(), "fire zero");

  QeshTimer_Add(timer_, &b, 5000, Fire, Discard);
  EXPECT_EQ(Turn(start), 5000);
  EXPECT_EQ(Turn(start, 300), 300);  // a lower wait of another link stays
  EXPECT_EQ(Turn(start + 4999), 1);
  EndChain();  // while b still exists
}

// A callback cancels a timer that the same turn has already taken out for
// firing (the list is empty by then): it gets its destroy function instead.
TEST_F(TimerListTest, RemovalOfATimerBeingFiredRunsItsDestroy) {
  Probe b{"b"};
  Probe a{"a", timer_, &b};
  QeshTimer_Add(timer_, &b, 20, Fire, Discard);
  QeshTimer_Add(timer_, &a, 10, FireAndRemove, Discard);
  Turn(g_now + 100);
  EXPECT_EQ(log_, (std::vector<std::string>{"fire a", "destroy b"}));
}

TEST_F(TimerListTest, RemovalFromAnotherThreadDuringFiring) {
  Probe b{"b"}, keep{"keep"};
  Probe a{"a"};
  QeshTimer_Add(timer_, &b, 20, Fire, Discard);
  QeshTimer_Add(timer_, &keep, 100000, Fire, Discard);
  static QeshTimer* list;
  static Probe* victim;
  list = timer_;
  victim = &b;
  QeshTimer_Add(timer_, &a, 10,
                [](void* data) {
                  g_log->push_back("fire a");
                  std::thread other([] { QeshTimer_Remove(list, victim); });
                  other.join();
                },
                Discard);
  Turn(g_now + 100);
  EXPECT_EQ(log_, (std::vector<std::string>{"fire a", "destroy b"}));
  EndChain();
}

// A removal that met nothing leaves a note that the next turn drops, so a
// later timer with the same data fires normally.
TEST_F(TimerListTest, UnmatchedRemovalIsDroppedAtTheNextTurn) {
  Probe a{"a"}, other{"other"};
  QeshTimer_Add(timer_, &other, 100000, Fire, Discard);
  QeshTimer_Remove(timer_, &a);
  EXPECT_TRUE(log_.empty());
  Turn(g_now);
  QeshTimer_Add(timer_, &a, 10, Fire, Discard);
  Turn(g_now + 20);
  EXPECT_EQ(log_, (std::vector<std::string>{"fire a"}));
  EndChain();
}

TEST_F(TimerListTest, RemoveCancelsEveryTimerOfTheData) {
  Probe a{"a"}, b{"b"};
  QeshTimer_Add(timer_, &a, 10, Fire, Discard);
  QeshTimer_Add(timer_, &b, 20, Fire, Discard);
  QeshTimer_Add(timer_, &a, 30, Fire, nullptr);
  QeshTimer_Add(timer_, &a, 40, Fire, Discard);
  QeshTimer_Remove(timer_, &a);
  EXPECT_EQ(log_, (std::vector<std::string>{"destroy a", "destroy a"}));
  Turn(g_now + 100);
  EXPECT_EQ(log_.back(), "fire b");
  EXPECT_EQ(log_.size(), 3u);
}

// Callbacks may add and remove timers of the list they run on.
TEST_F(TimerListTest, CallbacksMayChangeTheirOwnList) {
  static QeshTimer* list;
  list = timer_;
  static Probe later{"later"}, cancelled{"cancelled"};
  Probe a{"a"};
  QeshTimer_Add(timer_, &cancelled, 50, Fire, Discard);
  QeshTimer_Add(timer_, &a, 10,
                [](void*) {
                  g_log->push_back("fire a");
                  QeshTimer_Add(list, &later, 10, Fire, Discard);
                  QeshTimer_Remove(list, &cancelled);
                },
                Discard);
  int64_t start = g_now;
  g_now = start + 20;
  Turn(start + 20);
  EXPECT_EQ(log_, (std::vector<std::string>{"fire a", "destroy cancelled"}));
  Turn(start + 40);
  EXPECT_EQ(log_.back(), "fire later");
}

// Expiries are 64-bit: a timer whose expiry lies past 2^32 ms fires when it
// is due, after one that is due before that point.
TEST_F(TimerListTest, NoWrapPast32Bits) {
  Probe a{"a"}, b{"b"};
  g_now = 0xFFFFFF00;
  QeshTimer_Add(timer_, &a, 3000, Fire, Discard);  // expiry 0x1'0000'0AB8
  QeshTimer_Add(timer_, &b, 100, Fire, Discard);   // expiry 0xFFFFFF64
  EXPECT_EQ(Turn(0xFFFFFF01), 99);
  EXPECT_TRUE(log_.empty());
  Turn(0x100000010);
  EXPECT_EQ(log_, (std::vector<std::string>{"fire b"}));
  EXPECT_EQ(Turn(0x100000020), 0xAB8 - 0x20);
  Turn(0x100000AB7);
  EXPECT_EQ(log_.size(), 1u);
  Turn(0x100000AB8);
  EXPECT_EQ(log_, (std::vector<std::string>{"fire b", "fire a"}));
}

// At the end of the chain every remaining timer gets its destroy function,
// none its callback; a timer added after that is destroyed at once.
TEST_F(TimerListTest, ChainEndDestroysRemainingTimers) {
  Probe a{"a"}, b{"b"}, late{"late"};
  QeshTimer_Add(timer_, &a, 10, Fire, Discard);
  QeshTimer_Add(timer_, &b, 20, Fire, Discard);
  struct LateLink : ChainLink {
    QeshTimer* timer;
    Probe* probe;
    void Destroy() override { QeshTimer_Add(timer, probe, 0, Fire, Discard); }
  };
  auto* link = new LateLink();
  link->timer = timer_;
  link->probe = &late;
  QeshChain_AddLink(chain_, link);
  g_now += 100;  // all due, but no turn runs any more
  EndChain();
  EXPECT_EQ(log_, (std::vector<std::string>{"destroy a", "destroy b", "destroy late"}));
}

// Real clock, real chain: a 0 ms timer added from another thread to an idle
// chain wakes it and fires on the chain thread.
TEST(TimerOnChain, ZeroTimerFromAnotherThreadFires) {
  QeshChain* chain = QeshChain_Create();
  QeshTimer* timer = QeshTimer_Create(chain);
  std::atomic<pid_t> tid{0};
  std::thread runner([chain, &tid] {
    tid = gettid();
    QeshChain_Start(chain);
  });
  // The chain settles into its long wait.
  ASSERT_TRUE(dmstest::WaitUntil([&] { return tid.load() != 0; }) &&
              dmstest::WaitUntilAsleepInPoll(tid.load()));
  struct Flag {
    std::mutex lock;
    std::condition_variable cv;
    bool fired = false;
    std::thread::id thread;
  } flag;
  QeshTimer_Add(timer, &flag, 0,
                [](void* data) {
                  auto* f = static_cast<Flag*>(data);
                  std::lock_guard<std::mutex> guard(f->lock);
                  f->fired = true;
                  f->thread = std::this_thread::get_id();
                  f->cv.notify_all();
                },
                nullptr);
  {
    std::unique_lock<std::mutex> guard(flag.lock);
    EXPECT_TRUE(flag.cv.wait_for(guard, 10s, [&] { return flag.fired; }));
    EXPECT_EQ(flag.thread, runner.get_id());
  }
  QeshChain_Stop(chain);
  runner.join();
}

// Real clock, real chain: while a timer is pending, the chain never sleeps
// longer than the time left to it (no floor of a second, as there once
// was), which the time-out of its poll() in /proc shows whatever the load.
TEST(TimerOnChain, TheChainSleepsNoLongerThanUntilItsNextTimer) {
#ifndef SYS_poll
  GTEST_SKIP() << "the C library waits in ppoll() here";
#endif
  QeshChain* chain = QeshChain_Create();
  QeshTimer* timer = QeshTimer_Create(chain);
  std::atomic<pid_t> tid{0};
  std::thread runner([chain, &tid] {
    tid = gettid();
    QeshChain_Start(chain);
  });
  // Idle, the chain waits long (a day); that wait is left when the add
  // wakes it.
  std::optional<long> idle;
  EXPECT_TRUE(dmstest::WaitUntil([&] { return tid.load() != 0; }) &&
              dmstest::WaitUntilAsleepInPoll(tid.load()));
  idle = dmstest::PollTimeoutOf(tid.load());
  EXPECT_TRUE(idle.has_value() && *idle > 200);
  std::atomic<bool> fired{false};
  QeshTimer_Add(timer, &fired, 200,
                [](void* data) { static_cast<std::atomic<bool>*>(data)->store(true); }, nullptr);
  long longest = -1;
  EXPECT_TRUE(dmstest::WaitUntil([&] {
    if (fired.load()) return true;
    std::optional<long> ms = dmstest::PollTimeoutOf(tid.load());
    if (ms && ms != idle) longest = std::max(longest, *ms);
    return false;
  }, 60000));
  EXPECT_LE(longest, 200);
  QeshChain_Stop(chain);
  runner.join();
}

// The clock stands still: a 0 ms timer fires at the chain's next turn, and
// so does each 0 ms timer that a callback adds, without the chain waiting
// for the clock to move.
struct Relay {
  QeshTimer* timer = nullptr;
  std::mutex lock;
  std::condition_variable cv;
  int fired = 0;
  static constexpr int kTimes = 100;
  static void Fire(void* data) {
    auto* relay = static_cast<Relay*>(data);
    std::lock_guard<std::mutex> guard(relay->lock);
    if (++relay->fired < kTimes) QeshTimer_Add(relay->timer, relay, 0, &Relay::Fire, nullptr);
    relay->cv.notify_all();
  }
};

TEST(TimerOnChain, ZeroTimersFireTurnAfterTurnWhileTheClockStandsStill) {
  g_now = 1000000;
  QeshClock_SetForTesting(FakeClock);
  QeshChain* chain = QeshChain_Create();
  Relay relay;
  relay.timer = QeshTimer_Create(chain);
  std::thread runner([chain] { QeshChain_Start(chain); });
  QeshTimer_Add(relay.timer, &relay, 0, &Relay::Fire, nullptr);
  {
    std::unique_lock<std::mutex> guard(relay.lock);
    EXPECT_TRUE(relay.cv.wait_for(guard, 60s, [&] { return relay.fired == Relay::kTimes; }))
        << relay.fired << " fired";
  }
  EXPECT_EQ(g_now.load(), 1000000);
  QeshChain_Stop(chain);
  runner.join();
  QeshClock_SetForTesting(nullptr);
}

// Real clocks, real chain: a step of the calendar clock moves no timer. A
// year ahead fires none early; a month back holds none back.
TEST(TimerOnChain, ACalendarClockStepMovesNoTimer) {
  struct StepUndone {
    ~StepUndone() { calendar::g_step_seconds = 0; }
  } undo;
  QeshChain* chain = QeshChain_Create();
  QeshTimer* timer = QeshTimer_Create(chain);
  std::thread runner([chain] { QeshChain_Start(chain); });
  std::atomic<bool> later{false}, probe{false}, soon{false};
  auto set = [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); };

  QeshTimer_Add(timer, &later, 600000, set, nullptr);  // ten minutes
  calendar::g_step_seconds = 365 * 86400;
  // A timer due at once gives the chain its turn: whatever it takes to be
  // due fires then.
  QeshTimer_Add(timer, &probe, 0, set, nullptr);
  ASSERT_TRUE(dmstest::WaitUntil([&] { return probe.load(); }, 60000));
  EXPECT_FALSE(later.load());

  QeshTimer_Add(timer, &soon, 300, set, nullptr);
  calendar::g_step_seconds = (365 - 30) * 86400;
  EXPECT_TRUE(dmstest::WaitUntil([&] { return soon.load(); }, 60000));
  EXPECT_FALSE(later.load());

  QeshChain_Stop(chain);
  runner.join();
}

}  // namespace
