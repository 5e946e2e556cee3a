#pragma once

// The least a thread can do to wait for another and be woken: a futex word, no spin, for the
// floors and the minimal Qt hand-over the benchmarks measure against. One waiter, reset by
// it before each wait's request.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace bench {

class BareFutex {
 public:
  void Reset() noexcept { word_.store(0, std::memory_order_relaxed); }
  void Set() noexcept {
    word_.store(1, std::memory_order_release);
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void Wait() noexcept {
    while (word_.load(std::memory_order_acquire) == 0) {
      syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  std::atomic<unsigned> word_{0};
};

}  // namespace bench
