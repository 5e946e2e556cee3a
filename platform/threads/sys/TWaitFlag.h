#pragma once

#include <atomic>
#include <mutex>

#include "threads/TSync.h"

namespace tolvane::sys {

// A one-shot flag: one thread waits until another sets it, and sees what the setter
// wrote before setting it. Wait may return before Set does, so whoever sets the flag
// keeps it alive until Set has returned.

// An atomic's wait: where it rests on a futex (Linux), a set wakes the waiter with one
// system call and no lock.
class TAtomicWaitFlag {
 public:
  void Set() noexcept {
    set_.store(true);
    set_.notify_one();
  }
  void Wait() const noexcept { set_.wait(false); }
  bool IsSet() const noexcept { return set_.load(); }

 private:
  sync::TAtomic<bool> set_{false};
};

// A mutex and a condition variable: portable, and right where a library's atomic wait
// can miss a notification.
class TLockedWaitFlag {
 public:
  void Set() {
    {
      std::lock_guard<sync::TMutex> lock(mutex_);
      set_ = true;
    }
    // Outside the lock, so the waiter does not wake only to block on it.
    changed_.notify_one();
  }
  void Wait() {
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

// Linux: the futex itself, after a short spin. libstdc++'s atomic wait also yields the
// CPU a dozen times before it sleeps, which costs a caller that waits out a whole
// hand-over (tens of microseconds) several microseconds of CPU per call; the spin alone
// still catches an answer that comes at once.
class TFutexWaitFlag {
 public:
  void Set() noexcept;
  void Wait() const noexcept;
  bool IsSet() const noexcept { return state_.load() == kSet; }

 private:
  static constexpr unsigned kUnset = 0, kSet = 1, kSleeping = 2;
  mutable std::atomic<unsigned> state_{kUnset};
};

// MinGW's atomic wait has no futex: it checks a counter, then sleeps on a condition
// variable that the notifier signals without taking that variable's lock, so a
// notification can fall between the two and the waiter sleeps for ever. Under the
// schedule tests the flag is the atomic one, whose wait the test backend models.
#if defined(TOLVANE_SYNC_BACKEND)
using TWaitFlag = TAtomicWaitFlag;
#elif defined(_WIN32)
using TWaitFlag = TLockedWaitFlag;
#elif defined(__linux__)
using TWaitFlag = TFutexWaitFlag;
#else
using TWaitFlag = TAtomicWaitFlag;
#endif

}  // namespace tolvane::sys
