// The process's clock for intervals, time-outs and expiries: milliseconds of
// CLOCK_MONOTONIC as a 64-bit count. It never steps when the calendar clock
// is set (a first NTP sync, a user changing the date), never wraps, and
// keeps counting while the machine sleeps only as the kernel's monotonic
// clock does. Calendar time (dates in answers, file times) is not read here.
//
// Tests replace the clock with one they move themselves. Any thread.
#pragma once

#include <cstdint>

// Milliseconds since an arbitrary fixed point (the boot, for the real clock).
int64_t QeshClock_NowMs();

// Replaces the clock read by QeshClock_NowMs for the whole process (null
// restores the real one). For tests only.
void QeshClock_SetForTesting(int64_t (*clock)());
