#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

// The calling thread's CPU time (MinGW's winpthreads reads the thread's times on Windows).
inline std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The share of its wall time that the calling thread spent on a CPU while it ran wait:
// near 0 for a thread that sleeps, near 1 for one that spins.
template <class Wait>
double cpuShareOf(Wait&& wait) {
  const auto cpu = threadCpu();
  const auto wall = std::chrono::steady_clock::now();
  wait();
  const double busy = std::chrono::duration<double>(threadCpu() - cpu).count();
  const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  return all > 0 ? busy / all : 0;
}

// A waiter spinning through a wait of a fifth of a second is on a CPU for most of it even
// on a loaded machine; one that sleeps, for well under a thousandth.
inline constexpr double kSleepingShare = 0.25;
inline constexpr auto kLongWait = std::chrono::milliseconds(200);

// The least share of up to three waits (wait returns its share), fewer once one was
// clearly asleep: on a loaded machine a sleeping waiter can look busy once, by its
// wake-ups, not three times.
template <class Wait>
double leastCpuShareOf(Wait&& wait) {
  double least = 1;
  for (int i = 0; i < 3 && least >= kSleepingShare; ++i) least = std::min(least, wait());
  return least;
}

}  // namespace testsupport
