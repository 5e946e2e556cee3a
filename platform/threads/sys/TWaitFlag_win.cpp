// Windows: WaitOnAddress, the system's futex, after a short spin when the answer is due
// soon. The locked flag's mutex and condition variable cost MinGW's threads two semaphores
// made, waited on and closed per wait; under Wine each of those is a request to wineserver.
//
// Set wakes the sleeping waiter after the exchange that lets it return, when the flag may
// be gone already: WakeByAddressSingle keys its waiters by the address alone and reads no
// memory there, so a late one is at worst a spurious wake of whatever waits at that address
// by then, which every WaitOnAddress caller (this flag's Wait too) re-checks.
#include <windows.h>

#include "threads/sys/TWaitFlag.h"

namespace tolvane::sys {

namespace {

static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned) &&
                  std::atomic<unsigned>::is_always_lock_free,
              "WaitOnAddress compares the word itself");

// About a microsecond of pauses: an answer from a UI thread that was watching the list.
constexpr int kSpins = 32;

}  // namespace

void TFutexWaitFlag::Set() noexcept {
  // Taken before the exchange, after which the waiter may return and the flag be gone.
  void* const word = const_cast<std::atomic<unsigned>*>(&state_);
  if (state_.exchange(kSet) == kSleeping) ::WakeByAddressSingle(word);
}

void TFutexWaitFlag::Wait(TAnswer answer) const noexcept {
  if (answer == TAnswer::kSoon) {
    for (int i = 0; i < kSpins; ++i) {
      if (state_.load(std::memory_order_acquire) == kSet) return;
      YieldProcessor();
    }
  }
  void* const word = const_cast<std::atomic<unsigned>*>(&state_);
  unsigned seen = state_.load();
  while (seen != kSet) {
    // Say that we sleep, unless Set came first (then seen is reloaded and looked at again).
    if (seen == kUnset && !state_.compare_exchange_weak(seen, kSleeping)) continue;
    unsigned sleeping = kSleeping;
    // Returns at once once the word is no longer kSleeping; it may also return spuriously.
    ::WaitOnAddress(word, &sleeping, sizeof sleeping, INFINITE);
    seen = state_.load();
  }
}

}  // namespace tolvane::sys
