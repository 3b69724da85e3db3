// A timer list: one-shot callbacks run on the chain thread, keyed by their
// data pointer. It is a chain link whose PreSelect fires what is due and
// lowers the chain's wait to the time until the next timer, so the chain
// sleeps exactly until then (a 0 ms timer fires on the next turn). Expiries
// are milliseconds of the process's monotonic clock (runtime/clock.h): a
// change of the calendar clock moves no timer, and nothing wraps.
//
// Timers are added and removed from any thread, also under other locks: the
// list's locks rank near the end of the lock order, and the callbacks and
// destroy functions run with none of them held.
#pragma once

#include <cstdint>

struct QeshChain;
struct QeshTimer;

using QeshTimer_Callback = void (*)(void* data);

// Creates a timer list and adds it to the chain, which owns it.
QeshTimer* QeshTimer_Create(QeshChain* chain);
// Schedules callback(data) in `milliseconds` (a negative delay counts as 0).
// Among timers due at the same millisecond the one added last fires first.
// destroy (may be null) runs instead when the timer is cancelled or
// discarded. Any thread.
void QeshTimer_Add(QeshTimer* timer, void* data, int64_t milliseconds, QeshTimer_Callback callback,
                   QeshTimer_Callback destroy);
// Cancels every timer whose data is `data`, running their destroy functions
// on the caller's thread. A timer with that data which the chain has already
// taken out for firing gets its destroy function instead of its callback.
// Any thread.
void QeshTimer_Remove(QeshTimer* timer, void* data);

// One timer turn with an explicit clock reading: fires (or, after a removal
// that met it, destroys) every timer due at `now` or before, then lowers
// *wait_ms (if not null) to the time from `now` to the next timer. The
// list's PreSelect is this with QeshClock_NowMs(). Chain thread only
// (asserted in debug builds).
void QeshTimer_Turn(QeshTimer* timer, int64_t now, int* wait_ms);
