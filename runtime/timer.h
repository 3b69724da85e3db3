// A timer list: one-shot callbacks run on the chain thread, keyed by their
// data pointer. It is a chain link whose PreSelect fires what has expired and
// lowers the chain's wait (never below 1000 ms) for the next timer. Timers
// are added and removed from any thread, also under other locks: the list's
// locks rank near the end of the lock order, and the callbacks and destroy
// functions run with none of them held.
#pragma once

#include <cstdint>

struct QeshChain;
struct QeshTimer;

using QeshTimer_Callback = void (*)(void* data);

// Milliseconds of the calendar clock as a wrapping 32-bit number.
uint32_t QeshTimer_Now();

// Creates a timer list and adds it to the chain, which owns it.
QeshTimer* QeshTimer_Create(QeshChain* chain);
// Schedules callback(data) in `milliseconds`. destroy (may be null) runs
// instead when the timer is cancelled or discarded. Any thread.
void QeshTimer_Add(QeshTimer* timer, void* data, int milliseconds, QeshTimer_Callback callback,
                   QeshTimer_Callback destroy);
// Cancels every timer whose data is `data`, running their destroy functions
// on the caller's thread. Any thread.
void QeshTimer_Remove(QeshTimer* timer, void* data);

// One timer turn with an explicit clock reading: fires (or, after a removal
// that met it, destroys) every timer due before `now`, then lowers *wait_ms
// (if not null) to the time to the next timer, never below 1000 ms. The
// list's PreSelect is this with QeshTimer_Now(). Chain thread only
// (asserted in debug builds).
void QeshTimer_Turn(QeshTimer* timer, uint32_t now, int* wait_ms);

// Replaces the clock read by QeshTimer_Now (null restores the calendar
// clock). For tests only; affects every timer list of the process.
void QeshTimer_SetClockForTesting(uint32_t (*clock)());
