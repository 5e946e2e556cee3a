#include <chrono>
#include <thread>

#include "threads/sys/TSleep.h"

namespace tolvane::sys {

void portable::SleepAtLeast(int milliseconds) {
  if (milliseconds <= 0) return;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  // The library may wake early on a coarser clock; the deadline is what counts.
  while (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

}  // namespace tolvane::sys
