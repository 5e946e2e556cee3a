#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "threads/TTrace.h"

namespace tolvane {

// Raised in a caller of Synchronize whose procedure can no longer run: the UI thread
// has stopped serving the list, or dropped the procedure at the end of the program.
class ESynchronizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TThreadProcedure = std::function<void()>;

// Called on whatever thread handed over a procedure, once each time the list goes
// from empty to non-empty. It must only wake the UI thread, never run anything.
using TWakeHook = void (*)();

// Receives an exception that escaped a queued procedure, on the UI thread.
using TQueueExceptionHandler = void (*)(std::exception_ptr);

// The UI thread's one first-in, first-out list of synchronous and queued procedures.
// Procedures run on the UI thread in the order they were handed over, never under the
// list's lock. The UI thread is the thread that started the program (the one that ran
// static initialisation).
class TProcedureList {
 public:
  static TProcedureList& Instance();

  // Runs proc on the UI thread and returns after it finished; inline on the UI thread.
  // An exception from proc is re-thrown here. Throws ESynchronizeError if the UI thread
  // no longer serves the list, or drops proc unrun at the end. label names the call in a
  // trace.
  void Synchronize(TThreadProcedure proc, const TTraceLabel& label = {});

  // Hands proc to the UI thread and returns at once; inline on the UI thread. Once the
  // UI thread no longer serves the list, proc is destroyed unrun.
  void Queue(TThreadProcedure proc, const TTraceLabel& label = {});

  // UI thread only: takes everything pending and runs it outside the lock, in order.
  // Returns the number of procedures run.
  std::size_t CheckSynchronize();

  // UI thread only: serves the list until done() holds. done is evaluated under the
  // list's lock and re-evaluated after every NotifyAll; the thread sleeps in between.
  void ServeUntil(const std::function<bool()>& done);

  // Wakes ServeUntil so it re-evaluates its condition (a thread has ended, say).
  void NotifyAll();

  // The end of the program: stops serving, destroys every pending procedure unrun and
  // releases callers still waiting in Synchronize with ESynchronizeError.
  void DropPending();

  // Serving again after DropPending (a new application object, or a new test).
  void Resume();

  bool IsUIThread() const noexcept;

  void SetWakeHook(TWakeHook hook) noexcept;
  void SetQueueExceptionHandler(TQueueExceptionHandler handler) noexcept;

  // How many times the list went non-empty (and the wake hook was called).
  std::size_t WakeCount() const noexcept;

  // How many procedures wait to run; for tests that must hold the UI thread until a
  // worker's procedure is pending.
  std::size_t PendingCount() const;

 private:
  struct Waiter;
  struct Entry {
    TThreadProcedure proc;
    Waiter* waiter;         // null for a queued procedure
    std::uint64_t traceId;  // its hand-over in a trace, 0 when not traced
  };

  TProcedureList();
  // Appends entry under lock, releases the lock, then wakes the UI thread if the list
  // was empty.
  void handOver(std::unique_lock<std::mutex>& lock, Entry entry);
  std::size_t runBatch(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable uiWake_;  // ServeUntil sleeps here
  std::vector<Entry> pending_;
  std::vector<Entry> spare_;  // an emptied batch, reused so a steady stream allocates nothing
  bool serving_ = true;
  const std::thread::id uiThread_;
  std::atomic<TWakeHook> wakeHook_{nullptr};
  std::atomic<TQueueExceptionHandler> queueHandler_{nullptr};
  std::atomic<std::size_t> wakes_{0};
};

}  // namespace tolvane
