#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "threads/sys/TSleep.h"

namespace tolvane::sys {

void SleepAtLeast(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000L;
  }
  // The system call itself: glibc's wrapper makes it a cancellation point, which costs a
  // third of the pass's own instructions at rest, and no thread here is ever cancelled.
  while (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0 &&
         errno == EINTR) {
  }
}

void PreferPreciseSleeps() noexcept {
  // Linux stretches every sleep by the thread's timer slack (50 us by default), 1 % of a
  // 5 ms pause.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace tolvane::sys
