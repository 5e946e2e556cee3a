#pragma once

#include <atomic>
#include <mutex>

#include "threads/TSync.h"

namespace tolvane::sys {

// What a waiter knows of its setter: kSoon when the setter is awake and at it (an answer
// may come within a microsecond, so a short spin can save a sleep), kLater when the setter
// was asleep and is only now being woken (a spin would only burn the CPU).
enum class TAnswer { kSoon, kLater };

// A one-shot flag: one thread waits until another sets it, and sees what the setter wrote
// before setting it. The waiter may destroy the flag as soon as Wait returns, so a waiter
// can live in its caller's frame: once Set has made the flag set, it touches the flag's
// memory no more.

// A mutex and a condition variable: portable. The notify comes under the lock, so the
// waiter cannot leave before the setter has unlocked; the unlock is the setter's last
// touch, and a mutex may be destroyed once it is unlocked.
class TLockedWaitFlag {
 public:
  void Set() {
    std::lock_guard<sync::TMutex> lock(mutex_);
    set_ = true;
    changed_.notify_one();
  }
  void Wait(TAnswer = TAnswer::kSoon) {
    std::unique_lock<sync::TMutex> lock(mutex_);
    while (!set_) changed_.wait(lock);
  }
  bool IsSet() const {
    std::lock_guard<sync::TMutex> lock(mutex_);
    return set_;
  }

 private:
  mutable sync::TMutex mutex_;
  sync::TConditionVariable changed_;
  bool set_ = false;
};

// Linux: the futex itself (Windows: WaitOnAddress, sys/TWaitFlag_win.cpp), after a short spin when
// the answer is due soon. libstdc++'s atomic wait also yields the CPU a dozen times before it
// sleeps, which costs a caller that waits out a whole hand-over (tens of microseconds) several
// microseconds of CPU per call; the spin alone still catches an answer that comes at once.
//
// Set wakes the sleeping waiter after the exchange that lets it return, when the flag may
// be gone already: the wake names only the word's address. A private futex's wake reads no
// memory (the kernel keys it by the address alone, mapped or not), so a late one is at worst
// a spurious wake of whatever waits at that address by then, which, like every futex
// waiter, this flag's Wait (and glibc's) re-checks its word after.
class TFutexWaitFlag {
 public:
  void Set() noexcept;
  void Wait(TAnswer answer = TAnswer::kSoon) const noexcept;
  bool IsSet() const noexcept { return state_.load() == kSet; }

 private:
  static constexpr unsigned kUnset = 0, kSet = 1, kSleeping = 2;
  mutable std::atomic<unsigned> state_{kUnset};
};

// No std::atomic wait here: its notify is a call on the atomic after the store that lets
// the waiter leave, and MinGW's misses notifications (it checks a counter, then sleeps on
// a condition variable that the notifier signals without that variable's lock). Under the
// schedule tests the locked flag, whose lock and condition variable the test backend
// models.
#if (defined(__linux__) || defined(_WIN32)) && !defined(TOLVANE_SYNC_BACKEND)
using TWaitFlag = TFutexWaitFlag;
#else
using TWaitFlag = TLockedWaitFlag;
#endif

}  // namespace tolvane::sys
