#pragma once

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

// MinGW's atomic wait has no futex: it checks a counter, then sleeps on a condition
// variable that the notifier signals without taking that variable's lock, so a
// notification can fall between the two and the waiter sleeps for ever.
#if defined(_WIN32)
using TWaitFlag = TLockedWaitFlag;
#else
using TWaitFlag = TAtomicWaitFlag;
#endif

}  // namespace tolvane::sys
