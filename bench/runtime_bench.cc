// Speed of the runtime's hot paths: the sorted timer list (schedule and fire
// many timers in one turn) and the chain's wake-up round trip between threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "runtime/chain.h"
#include "runtime/clock.h"
#include "runtime/timer.h"

namespace {

void CountFire(void* data) { ++*static_cast<int64_t*>(data); }

void EndUnstartedChain(QeshChain* chain) {
  QeshChain_Stop(chain);
  QeshChain_Start(chain);
}

// Adds n timers with the given delays, then fires them all in one turn.
void RunTimers(benchmark::State& state, const std::vector<int>& delays) {
  QeshChain* chain = QeshChain_Create();
  QeshTimer* timer = QeshChain_GetTimer(chain);
  int64_t fired = 0;
  for (auto _ : state) {
    for (int delay : delays) QeshTimer_Add(timer, &fired, delay, CountFire, nullptr);
    int wait = kQeshChainIdleWaitMs;
    QeshTimer_Turn(timer, QeshClock_NowMs() + 10000000, &wait);
  }
  if (fired != static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(delays.size())) {
    state.SkipWithError("not every timer fired");
  }
  state.SetItemsProcessed(fired);
  EndUnstartedChain(chain);
}

// Delays in random order.
void BM_TimerAddAndFire_Random(benchmark::State& state) {
  std::vector<int> delays(static_cast<size_t>(state.range(0)));
  std::mt19937 random(42);
  for (int& d : delays) d = static_cast<int>(random() % 3600000);
  RunTimers(state, delays);
}
BENCHMARK(BM_TimerAddAndFire_Random)->Arg(10000)->Unit(benchmark::kMillisecond);

// Growing delays: every timer goes in last.
void BM_TimerAddAndFire_Ascending(benchmark::State& state) {
  std::vector<int> delays(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < delays.size(); ++i) delays[i] = static_cast<int>(i) + 1000;
  RunTimers(state, delays);
}
BENCHMARK(BM_TimerAddAndFire_Ascending)->Arg(10000)->Unit(benchmark::kMillisecond);

// Shrinking delays: every timer goes in first (and wakes the chain, which
// is not running here).
void BM_TimerAddAndFire_Descending(benchmark::State& state) {
  std::vector<int> delays(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < delays.size(); ++i) delays[i] = static_cast<int>(delays.size() - i) + 1000;
  RunTimers(state, delays);
}
BENCHMARK(BM_TimerAddAndFire_Descending)->Arg(10000)->Unit(benchmark::kMillisecond);

// Counts the chain's turns and lets the waker see each one.
class TurnCounter : public ChainLink {
 public:
  explicit TurnCounter(std::atomic<uint64_t>* turns) : turns_(turns) {}
  void PostSelect(int, QeshSocketSet*, QeshSocketSet*, QeshSocketSet*) override {
    turns_->fetch_add(1);
    turns_->notify_all();
  }

 private:
  std::atomic<uint64_t>* turns_;
};

// Another thread wakes the idle chain and waits until the chain thread has
// finished the turn that the wake caused.
void BM_ChainWakeRoundTrip(benchmark::State& state) {
  std::atomic<uint64_t> turns{0};
  QeshChain* chain = QeshChain_Create();
  QeshChain_AddLink(chain, new TurnCounter(&turns));
  QeshChain_Wake(chain);  // the first turn
  std::thread runner([chain] { QeshChain_Start(chain); });
  while (turns.load() == 0) turns.wait(0);
  for (auto _ : state) {
    uint64_t before = turns.load();
    QeshChain_Wake(chain);
    uint64_t now = turns.load();
    while (now == before) {
      turns.wait(now);
      now = turns.load();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  QeshChain_Stop(chain);
  runner.join();
}
BENCHMARK(BM_ChainWakeRoundTrip)->UseRealTime();

}  // namespace
