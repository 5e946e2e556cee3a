#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "threads/sys/TWaitFlag.h"

namespace tolvane::sys {

namespace {

static_assert(sizeof(std::atomic<unsigned>) == 4 && std::atomic<unsigned>::is_always_lock_free,
              "a futex is a 32-bit word");

long futex(std::atomic<unsigned>& word, int op, unsigned value) noexcept {
  return syscall(SYS_futex, static_cast<void*>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr,
                 nullptr, 0);
}

void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// About a microsecond of pauses: an answer from a UI thread that was watching the list.
constexpr int kSpins = 32;

}  // namespace

void TFutexWaitFlag::Set() noexcept {
  // The kernel is asked only when the waiter went to sleep.
  if (state_.exchange(kSet) == kSleeping) futex(state_, FUTEX_WAKE, 1);
}

void TFutexWaitFlag::Wait() const noexcept {
  for (int i = 0; i < kSpins; ++i) {
    if (state_.load(std::memory_order_acquire) == kSet) return;
    cpuRelax();
  }
  unsigned seen = state_.load();
  while (seen != kSet) {
    // Say that we sleep, unless Set came first (then seen is reloaded and looked at again).
    if (seen == kUnset && !state_.compare_exchange_weak(seen, kSleeping)) continue;
    futex(state_, FUTEX_WAIT, kSleeping);  // returns at once once the word is no longer kSleeping
    seen = state_.load();
  }
}

}  // namespace tolvane::sys
