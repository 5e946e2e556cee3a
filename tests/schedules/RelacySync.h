#pragma once

// The thread layer's synchronisation names (threads/TSync.h) over Relacy's scheduler:
// every lock, unlock, wait, notify and atomic access is a point where the scheduler may
// switch threads, and a THandedOver access that is not ordered after the write it reads
// is reported as a data race.
//
// Relacy's core headers only: relacy.hpp would turn new, delete, assert, errno and the
// memory_order names into macros over our code, and relacy_std.hpp does not compile
// against GCC 12's standard library.

#include <relacy/base.hpp>
// base.hpp first: the rest rely on what it declares.
#include <relacy/atomic.hpp>
#include <relacy/atomic_fence.hpp>
#include <relacy/backoff.hpp>
#include <relacy/context.hpp>
#include <relacy/context_base_impl.hpp>
#include <relacy/dyn_thread.hpp>
#include <relacy/stdlib/condition_variable.hpp>
#include <relacy/stdlib/event.hpp>
#include <relacy/stdlib/mutex.hpp>
#include <relacy/stdlib/semaphore.hpp>
#include <relacy/test_suite.hpp>
#include <relacy/var.hpp>
// Relacy's shorthand for "this line"; the names below take the caller's line instead.
#undef $

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <type_traits>
#include <utility>

namespace tolvane::sync {

namespace detail {

using Where = std::source_location;

// A schedule names each step by the line in the layer that took it.
inline rl::debug_info at(const Where& where) noexcept {
  return rl::debug_info(where.function_name(), where.file_name(), where.line());
}

inline rl::memory_order order(std::memory_order mo) noexcept {
  switch (mo) {
    case std::memory_order_relaxed:
      return rl::mo_relaxed;
    case std::memory_order_consume:
      return rl::mo_consume;
    case std::memory_order_acquire:
      return rl::mo_acquire;
    case std::memory_order_release:
      return rl::mo_release;
    case std::memory_order_acq_rel:
      return rl::mo_acq_rel;
    case std::memory_order_seq_cst:
      break;
  }
  return rl::mo_seq_cst;
}

// Whether a parked wait may return without a notify. The random search lets it (the
// code must re-check and wait again); the bounded search does not, as such a return
// re-checks, parks again and changes nothing but the number of schedules.
inline bool gSpuriousReturns = false;

}  // namespace detail

class TMutex {
 public:
  void lock() { mutex_.lock(RL_INFO); }
  bool try_lock() { return mutex_.try_lock(RL_INFO); }
  void unlock() { mutex_.unlock(RL_INFO); }

 private:
  rl::mutex mutex_;
};

class TConditionVariable {
 public:
  void wait(std::unique_lock<TMutex>& lock, const detail::Where& where = detail::Where::current()) {
    Relock relock{&lock};
    cv_.wait(relock, detail::at(where));
  }
  template <class Predicate>
  void wait(std::unique_lock<TMutex>& lock, Predicate done,
            const detail::Where& where = detail::Where::current()) {
    while (!done()) wait(lock, where);
  }
  void notify_one(const detail::Where& where = detail::Where::current()) noexcept {
    cv_.notify_one(detail::at(where));
  }
  void notify_all(const detail::Where& where = detail::Where::current()) noexcept {
    cv_.notify_all(detail::at(where));
  }

 private:
  // Relacy's wait releases and retakes the lock through these.
  struct Relock {
    std::unique_lock<TMutex>* held;
    void lock(rl::debug_info_param) { held->lock(); }
    void unlock(rl::debug_info_param) { held->unlock(); }
  };
  rl::condition_variable cv_;
};

// wait and notify as a futex: the value is compared and the thread parked with no switch
// in between, a notify unparks, and a parked thread may also return spuriously (see
// gSpuriousReturns), after which it compares again. So a store before its notify is
// never missed, and a notify that is missing is a deadlock.
template <class T>
class TAtomic {
  // Relacy records values as data pointers or numbers; a function pointer is kept as
  // its number.
  static constexpr bool kAsNumber =
      std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;
  using Stored = std::conditional_t<kAsNumber, std::uintptr_t, T>;
  static Stored in(T value) noexcept {
    if constexpr (kAsNumber) {
      return reinterpret_cast<Stored>(value);
    } else {
      return value;
    }
  }
  static T out(Stored value) noexcept {
    if constexpr (kAsNumber) {
      return reinterpret_cast<T>(value);
    } else {
      return value;
    }
  }

 public:
  TAtomic() : TAtomic(T{}) {}
  TAtomic(T value) : atomic_(in(value)) {}  // NOLINT: as std::atomic's
  TAtomic(const TAtomic&) = delete;
  TAtomic& operator=(const TAtomic&) = delete;

  T load(std::memory_order mo = std::memory_order_seq_cst,
         const detail::Where& where = detail::Where::current()) const {
    return out(atomic_.load(detail::order(mo), detail::at(where)));
  }
  void store(T value, std::memory_order mo = std::memory_order_seq_cst,
             const detail::Where& where = detail::Where::current()) {
    atomic_.store(in(value), detail::order(mo), detail::at(where));
  }
  T exchange(T value, std::memory_order mo = std::memory_order_seq_cst,
             const detail::Where& where = detail::Where::current()) {
    return out(atomic_.exchange(in(value), detail::order(mo), detail::at(where)));
  }
  T fetch_add(T value, std::memory_order mo = std::memory_order_seq_cst,
              const detail::Where& where = detail::Where::current()) {
    return atomic_.fetch_add(value, detail::order(mo), detail::at(where));
  }
  operator T() const { return load(); }  // NOLINT: as std::atomic's
  T operator=(T value) {
    store(value);
    return value;
  }

  void wait(T old, std::memory_order mo = std::memory_order_seq_cst,
            const detail::Where& where = detail::Where::current()) const {
    const rl::debug_info info = detail::at(where);
    rl::context& c = rl::ctx();
    for (;;) {
      c.sched();
      T now;
      {
        rl::preemption_disabler noSwitch(c);
        now = out(atomic_.load(detail::order(mo), info));
      }
      if (!(now == old)) return;
      atomic_.wait(c, false, detail::gSpuriousReturns, info);
    }
  }
  void notify_one(const detail::Where& where = detail::Where::current()) { wake(1, where); }
  void notify_all(const detail::Where& where = detail::Where::current()) {
    wake(rl::ctx().get_thread_count(), where);
  }

 private:
  void wake(rl::thread_id_t count, const detail::Where& where) {
    rl::context& c = rl::ctx();
    c.sched();
    atomic_.wake(c, count, detail::at(where));
  }

  mutable rl::atomic<Stored> atomic_;
};

using TThreadId = int;
inline constexpr TThreadId kNoThread = -1;

inline TThreadId CurrentThreadId() noexcept {
  // Outside a simulated run (static initialisation) no thread is anyone's UI thread.
  return rl::is_ctx() ? static_cast<TThreadId>(rl::thread_index()) : kNoThread;
}

// A thread of the scenario's dynamic thread pool (Relacy's dyn_thread), movable as
// std::thread is; destroying or overwriting one that was not joined fails the run, where
// std::thread would terminate the program.
class TThreadHandle {
 public:
  TThreadHandle() noexcept = default;
  template <class Body>
  explicit TThreadHandle(Body&& body) : start_(std::make_unique<Start>()) {
    start_->body = std::forward<Body>(body);
    start_->thread.start(&TThreadHandle::run, start_.get());
  }
  TThreadHandle(TThreadHandle&& other) noexcept = default;
  TThreadHandle& operator=(TThreadHandle&& other) {
    if (joinable()) lost();
    start_ = std::move(other.start_);
    return *this;
  }
  ~TThreadHandle() {
    if (joinable()) lost();
  }

  bool joinable() const noexcept { return start_ != nullptr; }
  // Unknown until the body runs; until then no caller is the thread itself.
  TThreadId get_id() const noexcept { return start_ ? start_->id : kNoThread; }
  void join() {
    start_->thread.join();
    start_.reset();
  }

 private:
  struct Start {
    std::function<void()> body;
    rl::dyn_thread thread;
    // The scheduler's own bookkeeping: all threads of a run share one system thread.
    TThreadId id = kNoThread;
  };
  static void* run(void* start) {
    auto& self = *static_cast<Start*>(start);
    self.id = CurrentThreadId();
    self.body();
    return nullptr;
  }
  static void lost() {
    rl::ctx().fail_test("a thread destroyed without a join", rl::test_result_user_assert_failed,
                        RL_INFO);
  }

  std::unique_ptr<Start> start_;
};

// Time does not pass in a simulated run; a sleep is a place to let others run.
template <class Rep, class Period>
void SleepFor(const std::chrono::duration<Rep, Period>&) {
  rl::yield(1, RL_INFO);
}

// The value itself, beside a Relacy variable that each access touches: a Read that is
// not ordered after the last Write (through a lock or an atomic) is a data race.
template <class T>
class THandedOver {
 public:
  THandedOver() : mark_(0) {}
  THandedOver(T value) : value_(std::move(value)), mark_(0) {}  // NOLINT: as T's
  THandedOver(const THandedOver&) = delete;
  THandedOver& operator=(const THandedOver&) = delete;

  T& write(const detail::Where& where) {
    mark_(detail::at(where)).store(0);
    return value_;
  }
  const T& read(const detail::Where& where) const {
    (void)mark_(detail::at(where)).load();
    return value_;
  }

 private:
  T value_{};
  rl::var<int> mark_;
};

template <class T>
T& Write(THandedOver<T>& value, const detail::Where& where = detail::Where::current()) {
  return value.write(where);
}

template <class T>
const T& Read(const THandedOver<T>& value, const detail::Where& where = detail::Where::current()) {
  return value.read(where);
}

}  // namespace tolvane::sync
