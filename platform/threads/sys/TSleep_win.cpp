#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include <chrono>

#include "threads/sys/TSleep.h"

// Windows 10 1803 and later; older headers lack the name.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tolvane::sys {

namespace {

using Clock = std::chrono::steady_clock;
using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>;  // 100 ns

// Ends at its due time rather than at the next tick of the system timer (15.6 ms by
// default, three times the worker's pause).
class THighResolutionTimer {
 public:
  THighResolutionTimer()
      : handle_(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                       TIMER_ALL_ACCESS)) {}
  ~THighResolutionTimer() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  THighResolutionTimer(const THighResolutionTimer&) = delete;
  THighResolutionTimer& operator=(const THighResolutionTimer&) = delete;

  // False if the system has no such timer or the wait failed.
  bool wait(Clock::duration left) {
    if (handle_ == nullptr) return false;
    LARGE_INTEGER due{};
    due.QuadPart = -std::chrono::ceil<Ticks>(left).count();  // negative: relative to now
    return SetWaitableTimer(handle_, &due, 0, nullptr, nullptr, FALSE) != 0 &&
           WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
  }

 private:
  HANDLE handle_;
};

// Without high-resolution timers Sleep ends on a tick: a 1 ms tick for the program's life.
void raiseTimerResolution() {
  static const bool raised = timeBeginPeriod(1) == TIMERR_NOERROR;
  static_cast<void>(raised);
}

}  // namespace

void SleepAtLeast(int milliseconds) {
  if (milliseconds <= 0) return;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  THighResolutionTimer timer;
  // A timer may fire a little before the steady clock reaches the deadline.
  for (Clock::duration left = deadline - Clock::now(); left > Clock::duration::zero();
       left = deadline - Clock::now()) {
    if (timer.wait(left)) continue;
    raiseTimerResolution();
    ::Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
}

// Each pause has its own high-resolution timer.
void PreferPreciseSleeps() noexcept {}

}  // namespace tolvane::sys
