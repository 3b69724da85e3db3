#include "tests/support/test_clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "runtime/chain.h"
#include "runtime/clock.h"
#include "runtime/timer.h"

namespace dmstest {

namespace {

using Steady = std::chrono::steady_clock;

std::atomic<bool> g_installed{false};
std::atomic<int64_t> g_advanced_ms{0};
uint32_t g_base_ms = 0;           // the calendar clock when the test clock was made
int64_t g_monotonic_base_ms = 0;  // the monotonic clock at that moment
Steady::time_point g_start;       // the steady clock at that moment

int64_t MovedOnMs() {
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - g_start).count();
  return elapsed + g_advanced_ms.load();
}

uint32_t Now() { return g_base_ms + static_cast<uint32_t>(MovedOnMs()); }
int64_t MonotonicNow() { return g_monotonic_base_ms + MovedOnMs(); }

}  // namespace

TestClock::TestClock() {
  if (g_installed.exchange(true)) std::abort();  // one at a time
  g_base_ms = QeshTimer_Now();
  g_monotonic_base_ms = QeshClock_NowMs();
  g_start = Steady::now();
  g_advanced_ms = 0;
  QeshTimer_SetClockForTesting(&Now);
  QeshClock_SetForTesting(&MonotonicNow);
}

TestClock::~TestClock() {
  QeshClock_SetForTesting(nullptr);
  QeshTimer_SetClockForTesting(nullptr);
  g_installed = false;
}

void TestClock::Advance(QeshChain* chain, int ms) {
  g_advanced_ms += ms;
  QeshChain_Wake(chain);
}

bool TestClock::AdvanceUntil(QeshChain* chain, const std::function<bool()>& done, int limit_ms,
                             int step_ms) {
  for (int moved = 0; !done(); moved += step_ms) {
    if (moved >= limit_ms) return false;
    Advance(chain, step_ms);
  }
  return true;
}

}  // namespace dmstest
