/*
 * Replaces the runtime's clock with Now, which adds the real time at install, the steady time
 * passed since, and whatever Advance added. The globals are shared by the constructor, Now and the
 * destructor.
 */
#include "tests/support/test_clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "runtime/chain.h"
#include "runtime/clock.h"

namespace dmstest {

namespace {

using Steady = std::chrono::steady_clock;

std::atomic<bool> g_installed{false};
std::atomic<int64_t> g_advanced_ms{0};
int64_t g_base_ms = 0;       // the real clock when the test clock was made
Steady::time_point g_start;  // the steady clock at that moment

int64_t Now() {
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - g_start).count();
  // Example: base 1000, 30 ms elapsed, 500 advanced gives 1530.
  return g_base_ms + elapsed + g_advanced_ms.load();
}

}  // namespace

TestClock::TestClock() {
  // exchange returns the old flag, so a second live TestClock aborts.
  if (g_installed.exchange(true)) std::abort();  // one at a time
  g_base_ms = QeshClock_NowMs();
  g_start = Steady::now();
  g_advanced_ms = 0;
  // Installed last, so Now never reads a base or start not yet set.
  QeshClock_SetForTesting(&Now);
}

TestClock::~TestClock() {
  QeshClock_SetForTesting(nullptr);
  g_installed = false;
}

void TestClock::Advance(QeshChain* chain, int ms) {
  g_advanced_ms += ms;
  QeshChain_Wake(chain);
}

bool TestClock::AdvanceUntil(QeshChain* chain, const std::function<bool()>& done, int limit_ms,
                             int step_ms) {
  // With limit 1000 and step 250, done is asked up to five times, and false comes back after the
  // clock has moved 1000.
  for (int moved = 0; !done(); moved += step_ms) {
    if (moved >= limit_ms) return false;
    Advance(chain, step_ms);
  }
  return true;
}

}  // namespace dmstest
