// The UI thread (this program's main thread) runs Qt's event loop; a worker thread
// hands it procedures. Every figure is measured in the same run as its baselines:
//   - Qt's own cross-thread calls (QMetaObject::invokeMethod, queued and blocking),
//   - the floor: a bare handshake between two threads with no event loop for the round
//     trip, and a plain second thread draining a swapped list for the queued throughput.
// Round trips are timed back to back (the best case: the UI thread is still awake when
// the next call comes) and spaced 2 ms apart, as the program's worker calls (the UI thread
// asleep at each call). Run it under taskset for the one-CPU round trip, and with
// QT_NO_GLIB=1 for Qt's own event dispatcher instead of glib's. Each benchmark reports the
// number of calls one iteration makes as its "calls" counter.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BareFutex.h"
#include "forms/TApplication.h"
#include "threads/TThread.h"

using tolvane::TThread;

namespace {

using Clock = std::chrono::steady_clock;

QObject* gUiObject = nullptr;  // lives on the UI thread; target of Qt's calls

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

clockid_t cpuClockOf(std::thread& thread) {
  clockid_t clock{};
  pthread_getcpuclockid(thread.native_handle(), &clock);
  return clock;
}

void setCalls(benchmark::State& state, std::int64_t calls) {
  state.counters["calls"] = static_cast<double>(calls);
}

// Runs work on a new thread while the UI thread spins its event loop, and returns the
// wall time from the worker's start to its end.
template <class Work>
double runAgainstEventLoop(Work work) {
  QEventLoop loop;
  Clock::duration elapsed{};
  std::thread worker([&] {
    const auto start = Clock::now();
    work();
    elapsed = Clock::now() - start;
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  return seconds(elapsed);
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
  setCalls(state, kCalls);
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
  setCalls(state, kCalls);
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
  setCalls(state, kCalls);
}

// Spaced calls: each one after a 2 ms pause, as the program's worker makes them every few
// milliseconds; only the calls are timed. Besides the time per call, the counters split
// it into the hand-over (call to the procedure's start, which holds the UI thread's
// wake-up) and the way back (the procedure's start to the caller's return), give the
// median and 99th percentile of a call, and the CPU time per call of the caller and of the
// serving thread.
constexpr std::int64_t kSpacedCalls = 400;
constexpr auto kSpacing = std::chrono::milliseconds(2);

struct SpacedRun {
  double callSeconds = 0;
  double callerCpuSeconds = 0;
  std::vector<double> handOver;
  std::vector<double> back;
};

// call(ran) makes one round trip whose procedure stores its start in ran.
template <class Call>
SpacedRun spacedCalls(Call call) {
  SpacedRun run;
  run.handOver.reserve(kSpacedCalls);
  run.back.reserve(kSpacedCalls);
  for (std::int64_t i = 0; i < kSpacedCalls; ++i) {
    std::this_thread::sleep_for(kSpacing);
    Clock::time_point ran{};
    const double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const Clock::time_point start = Clock::now();
    call(ran);
    const Clock::time_point end = Clock::now();
    run.callerCpuSeconds += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    run.callSeconds += seconds(end - start);
    run.handOver.push_back(seconds(ran - start));
    run.back.push_back(seconds(end - ran));
  }
  return run;
}

double quantileUs(std::vector<double> values, double q) {
  const auto k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
  return values[k] * 1e6;
}

void reportSpaced(benchmark::State& state, const SpacedRun& run, double serverCpuSeconds) {
  state.SetIterationTime(run.callSeconds);
  setCalls(state, kSpacedCalls);
  state.counters["hand_over_us"] = quantileUs(run.handOver, 0.5);
  state.counters["back_us"] = quantileUs(run.back, 0.5);
  std::vector<double> calls(run.handOver.size());
  for (std::size_t i = 0; i < calls.size(); ++i) calls[i] = run.handOver[i] + run.back[i];
  state.counters["median_us"] = quantileUs(calls, 0.5);
  state.counters["p99_us"] = quantileUs(calls, 0.99);
  state.counters["caller_cpu_us"] = run.callerCpuSeconds / kSpacedCalls * 1e6;
  state.counters["server_cpu_us"] = serverCpuSeconds / kSpacedCalls * 1e6;
}

// The serving thread is the UI thread in its event loop; its CPU time includes the loop's
// own work for each wake.
template <class Call>
void spacedAgainstEventLoop(benchmark::State& state, Call call) {
  for (auto _ : state) {
    SpacedRun run;
    const double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    runAgainstEventLoop([&] { run = spacedCalls(call); });
    reportSpaced(state, run, cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0);
  }
}

void BM_RoundTripSpaced_Synchronize(benchmark::State& state) {
  spacedAgainstEventLoop(state, [](Clock::time_point& ran) {
    TThread::Synchronize(nullptr, [&ran] { ran = Clock::now(); });
  });
}

void BM_RoundTripSpaced_QtBlockingQueued(benchmark::State& state) {
  spacedAgainstEventLoop(state, [](Clock::time_point& ran) {
    QMetaObject::invokeMethod(
        gUiObject, [&ran] { ran = Clock::now(); }, Qt::BlockingQueuedConnection);
  });
}

// The least any Qt program pays for the same call: an eventfd watched by a QSocketNotifier
// on the UI thread, the answer by futex.
void BM_RoundTripSpaced_MinimalQt(benchmark::State& state) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bench::BareFutex answered;
  std::atomic<Clock::time_point*> ran{nullptr};
  {
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, gUiObject, [&] {
      std::uint64_t count = 0;
      if (read(fd, &count, sizeof count) < 0) return;
      *ran.load() = Clock::now();
      answered.Set();
    });
    spacedAgainstEventLoop(state, [&](Clock::time_point& callRan) {
      answered.Reset();
      ran.store(&callRan);
      const std::uint64_t one = 1;
      if (write(fd, &one, sizeof one) < 0) std::abort();
      answered.Wait();
    });
  }
  close(fd);
}

// The serving half of a spaced handshake: a thread that sleeps on a condition variable
// until a call comes, notes when it ran and answers through answer() (under the mutex).
class SpacedServer {
 public:
  explicit SpacedServer(std::function<void()> answer)
      : answer_(std::move(answer)), thread_([this] { serve(); }) {}
  ~SpacedServer() {
    {
      std::lock_guard lock(mutex);
      quit_ = true;
    }
    toServer_.notify_one();
    thread_.join();
  }
  // Under the mutex: asks for the next call.
  void Request() { request = true; }
  void Notify() { toServer_.notify_one(); }
  clockid_t CpuClock() { return cpuClockOf(thread_); }

  std::mutex mutex;
  bool request = false;
  Clock::time_point ran{};  // written under the mutex, before answer()

 private:
  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      toServer_.wait(lock, [&] { return request || quit_; });
      if (quit_) return;
      ran = Clock::now();
      request = false;
      answer_();
    }
  }

  std::function<void()> answer_;
  std::condition_variable toServer_;
  bool quit_ = false;
  std::thread thread_;
};

// The floor with the same spacing: the serving thread sleeps on the condition variable
// at every call.
void BM_RoundTripSpaced_BareHandshake(benchmark::State& state) {
  std::condition_variable toClient;
  SpacedServer server([&] { toClient.notify_one(); });
  const clockid_t serverClock = server.CpuClock();
  for (auto _ : state) {
    const double cpu0 = cpuSeconds(serverClock);
    const SpacedRun run = spacedCalls([&](Clock::time_point& callRan) {
      std::unique_lock lock(server.mutex);
      server.Request();
      server.Notify();
      toClient.wait(lock, [&] { return !server.request; });
      callRan = server.ran;
    });
    reportSpaced(state, run, cpuSeconds(serverClock) - cpu0);
  }
}

// The same handshake with the caller waiting on std::atomic::wait: the difference in the
// caller's CPU time is that wait's cost (libstdc++ spins and yields before it sleeps).
void BM_RoundTripSpaced_AtomicWaitHandshake(benchmark::State& state) {
  std::atomic<bool> answered{false};
  SpacedServer server([&] {
    answered.store(true);
    answered.notify_one();
  });
  const clockid_t serverClock = server.CpuClock();
  for (auto _ : state) {
    const double cpu0 = cpuSeconds(serverClock);
    const SpacedRun run = spacedCalls([&](Clock::time_point& callRan) {
      answered.store(false);
      {
        std::lock_guard lock(server.mutex);
        server.Request();
      }
      server.Notify();
      answered.wait(false);
      callRan = server.ran;  // ran was written before answered was set
    });
    reportSpaced(state, run, cpuSeconds(serverClock) - cpu0);
  }
}

constexpr std::int64_t kQueued = 1000000;

void BM_Queued_Queue(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(
        runQueued(kQueued, [](auto& proc) { TThread::Queue(nullptr, [&proc] { proc(); }); }));
  }
  setCalls(state, kQueued);
}

void BM_Queued_QtQueued(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(runQueued(kQueued, [](auto& proc) {
      QMetaObject::invokeMethod(
          gUiObject, [&proc] { proc(); }, Qt::QueuedConnection);
    }));
  }
  setCalls(state, kQueued);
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
  setCalls(state, kQueued);
}

BENCHMARK(BM_RoundTrip_Synchronize)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_QtBlockingQueued)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_BareHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripSpaced_Synchronize)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripSpaced_QtBlockingQueued)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripSpaced_MinimalQt)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripSpaced_BareHandshake)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripSpaced_AtomicWaitHandshake)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Queued_Queue)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queued_QtQueued)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queued_PlainDrain)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The wake in use cannot be asked for; the eventfds the process holds tell it apart from a
// fallback that needs none of its own.
int eventfdCount() {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code readError;
    const auto target = std::filesystem::read_symlink(entry.path(), readError);
    if (!readError && target.string() == "anon_inode:[eventfd]") ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  tolvane::Application.Initialize(argc, argv);
  QObject uiObject;
  gUiObject = &uiObject;
  benchmark::Initialize(&argc, argv);
  const char* wake = std::getenv("TOLVANE_WAKE");
  benchmark::AddCustomContext("tolvane_wake", wake && *wake ? wake : "default");
  benchmark::AddCustomContext("eventfds", std::to_string(eventfdCount()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gUiObject = nullptr;
  tolvane::Application.Shutdown();
  return 0;
}
