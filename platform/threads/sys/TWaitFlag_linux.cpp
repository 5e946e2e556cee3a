#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "threads/sys/TWaitFlag.h"

namespace tolvane::sys {

namespace {

static_assert(sizeof(std::atomic<unsigned>) == 4 && std::atomic<unsigned>::is_always_lock_free,
              "a futex is a 32-bit word");

long futex(std::uintptr_t word, int op, unsigned value) noexcept {
  return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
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
  // Taken before the exchange, after which the waiter may return and the flag be gone.
  const auto word = reinterpret_cast<std::uintptr_t>(&state_);
  // The kernel is asked only when the waiter went to sleep.
  if (state_.exchange(kSet) == kSleeping) futex(word, FUTEX_WAKE, 1);
}

void TFutexWaitFlag::Wait(TAnswer answer) const noexcept {
  if (answer == TAnswer::kSoon) {
    for (int i = 0; i < kSpins; ++i) {
      if (state_.load(std::memory_order_acquire) == kSet) return;
      cpuRelax();
    }
  }
  const auto word = reinterpret_cast<std::uintptr_t>(&state_);
  unsigned seen = state_.load();
  while (seen != kSet) {
    // Say that we sleep, unless Set came first (then seen is reloaded and looked at again).
    if (seen == kUnset && !state_.compare_exchange_weak(seen, kSleeping)) continue;
    futex(word, FUTEX_WAIT, kSleeping);  // returns at once once the word is no longer kSleeping
    seen = state_.load();
  }
}

}  // namespace tolvane::sys
