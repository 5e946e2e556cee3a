#pragma once

// The synchronisation the thread layer is built from, each under one name. The program
// gets the standard types themselves. The schedule tests (tests/schedules) compile the
// same sources with TOLVANE_SYNC_BACKEND naming a header that defines these names over
// a controlled scheduler, so the compiled logic runs under every interleaving it allows.

#ifdef TOLVANE_SYNC_BACKEND
#include TOLVANE_SYNC_BACKEND
#else

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvane::sync {

using TMutex = std::mutex;
using TConditionVariable = std::condition_variable;

// Shared flags and counters, wait and notify included.
template <class T>
using TAtomic = std::atomic<T>;

using TThreadHandle = std::thread;
using TThreadId = std::thread::id;
inline const TThreadId kNoThread{};  // no thread has it

inline TThreadId CurrentThreadId() noexcept {
  return std::this_thread::get_id();
}

template <class Rep, class Period>
void SleepFor(const std::chrono::duration<Rep, Period>& duration) {
  std::this_thread::sleep_for(duration);
}

// A value that one thread writes and another reads outside any lock, ordered by an
// atomic (a waiter's exception, a thread's fatal exception). Every access goes through
// Write or Read, so that a test backend can check that order.
template <class T>
using THandedOver = T;

template <class T>
T& Write(T& value) noexcept {
  return value;
}

template <class T>
const T& Read(const T& value) noexcept {
  return value;
}

}  // namespace tolvane::sync

#endif
