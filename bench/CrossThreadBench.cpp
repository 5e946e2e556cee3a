// The UI thread (this program's main thread) runs Qt's event loop; a worker thread
// hands it procedures. Every figure is measured in the same run as its baselines:
//   - Qt's own cross-thread calls (QMetaObject::invokeMethod, queued and blocking),
//   - the floor: a bare handshake between two threads with no event loop for the round
//     trip, and a plain second thread draining a swapped list for the queued throughput.
// Run it under taskset for the one-CPU round trip, and with QT_NO_GLIB=1 for Qt's own
// event dispatcher instead of glib's.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "forms/TApplication.h"
#include "threads/TThread.h"

using tolvane::TThread;

namespace {

QObject* gUiObject = nullptr;  // lives on the UI thread; target of Qt's calls

// Runs work on a new thread while the UI thread spins its event loop, and returns the
// wall time from the worker's start to its end.
template <class Work>
double runAgainstEventLoop(Work work) {
  QEventLoop loop;
  std::chrono::steady_clock::duration elapsed{};
  std::thread worker([&] {
    const auto start = std::chrono::steady_clock::now();
    work();
    elapsed = std::chrono::steady_clock::now() - start;
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  return std::chrono::duration<double>(elapsed).count();
}

// Queued work is done when the UI thread has run all of it, not when the worker has
// handed it over; so the last procedure also stops the clock.
template <class Post>
double runQueued(std::int64_t count, Post post) {
  QEventLoop loop;
  std::int64_t ran = 0;  // UI thread only
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
  auto proc = [&] {
    if (++ran == count) {
      end = std::chrono::steady_clock::now();
      loop.quit();
    }
  };
  std::atomic<bool> go{false};
  std::thread worker([&] {
    while (!go.load()) std::this_thread::yield();
    for (std::int64_t i = 0; i < count; ++i) post(proc);
  });
  start = std::chrono::steady_clock::now();
  go = true;
  loop.exec();
  worker.join();
  return std::chrono::duration<double>(end - start).count();
}

constexpr std::int64_t kCalls = 2000;

void BM_RoundTrip_Synchronize(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(runAgainstEventLoop([] {
      int value = 0;
      for (std::int64_t i = 0; i < kCalls; ++i) {
        TThread::Synchronize(nullptr, [&value] { ++value; });
      }
      benchmark::DoNotOptimize(value);
    }));
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_RoundTrip_QtBlockingQueued(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(runAgainstEventLoop([] {
      int value = 0;
      for (std::int64_t i = 0; i < kCalls; ++i) {
        QMetaObject::invokeMethod(
            gUiObject, [&value] { ++value; }, Qt::BlockingQueuedConnection);
      }
      benchmark::DoNotOptimize(value);
    }));
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

// The floor: one mutex and two condition variables, a thread on each side, no loop.
void BM_RoundTrip_BareHandshake(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable toServer;
  std::condition_variable toClient;
  bool request = false;
  bool quit = false;
  int value = 0;
  std::thread server([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      toServer.wait(lock, [&] { return request || quit; });
      if (quit) return;
      ++value;
      request = false;
      toClient.notify_one();
    }
  });
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kCalls; ++i) {
      std::unique_lock lock(mutex);
      request = true;
      toServer.notify_one();
      toClient.wait(lock, [&] { return !request; });
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  {
    std::lock_guard lock(mutex);
    quit = true;
  }
  toServer.notify_one();
  server.join();
  state.SetItemsProcessed(state.iterations() * kCalls);
}

constexpr std::int64_t kQueued = 1000000;

void BM_Queued_Queue(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(
        runQueued(kQueued, [](auto& proc) { TThread::Queue(nullptr, [&proc] { proc(); }); }));
  }
  state.SetItemsProcessed(state.iterations() * kQueued);
}

void BM_Queued_QtQueued(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(runQueued(kQueued, [](auto& proc) {
      QMetaObject::invokeMethod(
          gUiObject, [&proc] { proc(); }, Qt::QueuedConnection);
    }));
  }
  state.SetItemsProcessed(state.iterations() * kQueued);
}

// The floor: the same procedures handed to a plain second thread that swaps the whole
// list out under a mutex and runs it outside, with no event loop.
void BM_Queued_PlainDrain(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::function<void()>> pending;
    std::int64_t ran = 0;  // drainer only
    auto proc = [&ran] { ++ran; };
    std::chrono::steady_clock::time_point end;
    std::thread drainer([&] {
      std::vector<std::function<void()>> batch;
      while (ran < kQueued) {
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] { return !pending.empty(); });
          batch.swap(pending);
        }
        for (auto& f : batch) f();
        batch.clear();
      }
      end = std::chrono::steady_clock::now();
    });
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kQueued; ++i) {
      std::unique_lock lock(mutex);
      const bool wasEmpty = pending.empty();
      pending.emplace_back([&proc] { proc(); });
      lock.unlock();
      if (wasEmpty) wake.notify_one();
    }
    drainer.join();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kQueued);
}

BENCHMARK(BM_RoundTrip_Synchronize)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_QtBlockingQueued)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_BareHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Queued_Queue)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queued_QtQueued)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queued_PlainDrain)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  tolvane::Application.Initialize(argc, argv);
  QObject uiObject;
  gUiObject = &uiObject;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gUiObject = nullptr;
  tolvane::Application.Shutdown();
  return 0;
}
