/*
 * Returns CLOCK_MONOTONIC milliseconds, or the result of a test-installed function when one is
 * stored; the acquire load pairs with the release store in QeshClock_SetForTesting.
 */
#include "runtime/clock.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<int64_t (*)()> g_clock_override{nullptr};
}  // namespace

int64_t QeshClock_NowMs() {
  if (auto clock = g_clock_override.load(std::memory_order_acquire)) return clock();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void QeshClock_SetForTesting(int64_t (*clock)()) {
  g_clock_override.store(clock, std::memory_order_release);
}
