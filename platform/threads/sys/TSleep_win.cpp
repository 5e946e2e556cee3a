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
HANDLE createHighResolutionTimer() {
  return CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                TIMER_ALL_ACCESS);
}

VOID NTAPI closeTimer(PVOID timer) {
  if (timer != nullptr) CloseHandle(timer);
}

// One timer per thread, made at its first pause: making and closing one per pause costs
// two more system requests each time (four a pass under Wine, against none for Sleep).
// Fiber-local storage, because Windows itself runs its callback when the thread ends (a
// thread_local with a destructor relies on the C++ runtime's thread exit).
HANDLE threadTimer() {
  static const DWORD slot = FlsAlloc(&closeTimer);
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  auto timer = static_cast<HANDLE>(FlsGetValue(slot));
  if (timer == nullptr) {
    timer = createHighResolutionTimer();
    if (timer != nullptr && FlsSetValue(slot, timer) == 0) {
      CloseHandle(timer);
      timer = nullptr;
    }
  }
  return timer;
}

// False if the system has no such timer or the wait failed.
bool waitOn(HANDLE timer, Clock::duration left) {
  if (timer == nullptr) return false;
  LARGE_INTEGER due{};
  due.QuadPart = -std::chrono::ceil<Ticks>(left).count();  // negative: relative to now
  return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0 &&
         WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
}

// Without high-resolution timers Sleep ends on a tick: a 1 ms tick for the program's life.
void raiseTimerResolution() {
  static const bool raised = timeBeginPeriod(1) == TIMERR_NOERROR;
  static_cast<void>(raised);
}

}  // namespace

void SleepAtLeast(int milliseconds) {
  if (milliseconds <= 0) return;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  const HANDLE timer = threadTimer();
  // A timer may fire a little before the steady clock reaches the deadline.
  for (Clock::duration left = deadline - Clock::now(); left > Clock::duration::zero();
       left = deadline - Clock::now()) {
    if (waitOn(timer, left)) continue;
    raiseTimerResolution();
    ::Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
}

// Every pause already waits on a high-resolution timer.
void PreferPreciseSleeps() noexcept {}

}  // namespace tolvane::sys
