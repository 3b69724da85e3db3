// Test support: a clock that the test moves on, so that a test waits for a
// time-out by moving the clock instead of sleeping. While a TestClock exists
// it stands in for the process's monotonic clock (runtime/clock.h), which
// every timer list, interval and expiry reads; it runs on with real time,
// and Advance adds to it.
//
// A chain sleeps until its next timer is due by the clock as it was when it
// went to sleep, so the clock wakes the chain whenever it moves: timers that
// are due then fire on that very turn. One TestClock at a time; make it
// before the chains it drives and let it go after them, so that no timer
// list outlives the clock its expiries were taken from.
#pragma once

#include <functional>

struct QeshChain;

namespace dmstest {

class TestClock {
 public:
  TestClock();
  ~TestClock();  // the real clock again
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // Moves the clock on by `ms` and wakes the chain.
  void Advance(QeshChain* chain, int ms);

  // Moves the clock on by `step_ms` at a time, waking the chain each time,
  // until `done` holds; false when `limit_ms` of clock time went by first.
  // `done` is asked after every step and should itself wait a little (a
  // poll of a few milliseconds), so that the chain has a moment to act.
  bool AdvanceUntil(QeshChain* chain, const std::function<bool()>& done, int limit_ms,
                    int step_ms = 250);
};

}  // namespace dmstest
