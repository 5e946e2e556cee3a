// The worker's pacing: one count over N = 100 (the first N:… message to the sum's
// message, both sent from the worker's own thread) against the kernel's own period, 100
// bare 5 ms sleeps at the least timer slack, measured in the same run. No Qt: the
// worker's handlers answer it on its own thread.

#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "uCountThread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kN = 100;

void BM_CountPacing_DoCount(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool asked = false;  // worker only
    Clock::time_point begin;
    Clock::time_point end;  // both written on the worker before done is set
    auto worker = TCountThread::Create();
    worker->SetOnMsg(
        [&](const std::string& AMsg) { (AMsg.rfind("N:", 0) == 0 ? begin : end) = Clock::now(); });
    worker->SetOnCountAction([&](TCountThread* Sender, TCountAction ACountAction) {
      if (ACountAction == TCountAction::caNeedANum && !asked) {
        asked = true;
        Sender->Num = kN;
      } else if (ACountAction == TCountAction::caCountResult) {
        Sender->AllowedCount = false;
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_one();
      }
    });
    worker->AllowedCount = true;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done; });
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    worker.reset();
  }
}

void BM_CountPacing_KernelPeriod(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = 0;
    std::thread probe([&seconds] {
      prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kN; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    probe.join();
    state.SetIterationTime(seconds);
  }
}

BENCHMARK(BM_CountPacing_DoCount)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountPacing_KernelPeriod)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
