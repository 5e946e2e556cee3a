#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "threads/TSync.h"
#include "threads/TTrace.h"

namespace tolvane {

// Raised in a caller of Synchronize whose procedure can no longer run: the UI thread
// has stopped serving the list, or dropped the procedure at the end of the program; and
// in a caller of Synchronize or Queue when nothing serves the list at all.
class ESynchronizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TThreadProcedure = std::function<void()>;

// Called on whatever thread handed over a procedure, once each time the list goes
// from empty to non-empty. It must only wake the UI thread, never run anything. If it
// throws, the procedure stays handed over and the next hand-over wakes the UI thread.
using TWakeHook = void (*)();

// Receives an exception that escaped a queued procedure, on the UI thread. What the
// handler itself throws is not passed on: the original goes to standard error.
using TQueueExceptionHandler = void (*)(std::exception_ptr);

// The UI thread's one first-in, first-out list of synchronous and queued procedures.
// Procedures run on the UI thread in the order they were handed over, never under the
// list's lock.
//
// The UI thread takes the pending procedures as one batch and runs it. The rest of a
// batch stays part of the list while one of its procedures runs: serving nested in that
// procedure (CheckSynchronize, ServeUntil, so WaitFor and a nested event loop) runs the
// rest of the batch first, and DropPending drops it, so the order holds at any depth.
//
// Something must serve the list, or a caller would wait for ever: the application object's
// event loop, through the wake hook it installs (TApplication::Initialize), or the UI
// thread by hand (CheckSynchronize, WaitFor) in a program without one, which says so with
// ServeByHand; and a UI thread inside ServeUntil (WaitFor) serves it in any case. A
// hand-over that finds none of them is refused at once, and its message also goes to
// standard error, as a worker's exception may never be looked at.
class TProcedureList {
 public:
  // The program's list, served by the thread that started the program (the one that ran
  // static initialisation), once something serves it (see above).
  static TProcedureList& Instance();

  // A list of its own, served by uiThread by hand (a test's).
  explicit TProcedureList(sync::TThreadId uiThread);
  TProcedureList(const TProcedureList&) = delete;
  TProcedureList& operator=(const TProcedureList&) = delete;

  // Runs proc on the UI thread and returns after it finished; inline on the UI thread.
  // An exception from proc is re-thrown here. Throws ESynchronizeError if nothing serves
  // the list, if the UI thread no longer serves it, or if it drops proc unrun at the end.
  // label names the call in a trace.
  void Synchronize(TThreadProcedure proc, const TTraceLabel& label = {});

  // Hands proc to the UI thread and returns at once; inline on the UI thread. Once the
  // UI thread no longer serves the list, proc is destroyed unrun. Throws
  // ESynchronizeError, proc unrun, if nothing serves the list.
  void Queue(TThreadProcedure proc, const TTraceLabel& label = {});

  // Any thread: the UI thread serves this list by hand, with CheckSynchronize and WaitFor,
  // though no event loop is hooked to it (a program of the thread layer alone). Lasts
  // for the list's life.
  void ServeByHand();

  // UI thread only: runs the rest of the batch in flight, if any, then takes everything
  // pending and runs it outside the lock, in order. Returns the number of procedures run.
  std::size_t CheckSynchronize();

  // UI thread only: serves the list until done() holds and nothing is left to run. done
  // is evaluated under the list's lock and re-evaluated after every NotifyAll; the
  // thread sleeps in between.
  void ServeUntil(const std::function<bool()>& done);

  // Wakes ServeUntil so it re-evaluates its condition (a thread has ended, say).
  void NotifyAll();

  // UI thread only. The end of the program (or of a form): stops serving, and destroys
  // every procedure not yet run, the rest of the batch in flight included, in order.
  // Each dropped procedure and its captures are gone before its caller, still waiting in
  // Synchronize, is released with ESynchronizeError.
  void DropPending();

  // Serving again after DropPending (a new application object, or a new test).
  void Resume();

  bool IsUIThread() const noexcept;

  // The application object's event loop serves the list through hook; nullptr unhooks it.
  void SetWakeHook(TWakeHook hook) noexcept;
  void SetQueueExceptionHandler(TQueueExceptionHandler handler) noexcept;

  // How many times the list went non-empty (and the wake hook was called).
  std::size_t WakeCount() const noexcept;

  // UI thread: whether it watches the list for the next hand-over right now. A caller of
  // Synchronize that finds it watching spins briefly for its answer before it sleeps; one
  // that wakes it sleeps at once.
  void SetWatching(bool watching) noexcept;

  // How many procedures are handed over and not yet taken by the UI thread (the rest of
  // a batch in flight is not counted); for tests that must hold the UI thread until a
  // worker's procedure is pending.
  std::size_t PendingCount() const;

 private:
  struct Waiter;
  struct Entry {
    TThreadProcedure proc;
    Waiter* waiter;         // in its caller's frame; null for a queued procedure
    std::uint64_t traceId;  // its hand-over in a trace, 0 when not traced
  };

  TProcedureList(sync::TThreadId uiThread, bool byHand);

  // With the lock held: whether anything serves the list; if not, releases the lock and
  // throws ESynchronizeError for call.
  void requireServer(std::unique_lock<sync::TMutex>& lock, const char* call);
  // Appends entry under lock, releases the lock, then wakes the UI thread if the list
  // was empty (or an earlier wake failed).
  void handOver(std::unique_lock<sync::TMutex>& lock, Entry entry);
  // With the lock held: continues the batch in flight, or takes the pending procedures
  // as a new batch, and runs it without the lock. Returns with the lock released.
  std::size_t runBatch(std::unique_lock<sync::TMutex>& lock);
  bool inFlight() const noexcept { return next_ < batch_.size(); }
  static void release(Waiter* waiter, std::exception_ptr error);
  void reportQueued(std::exception_ptr error) const noexcept;

  mutable sync::TMutex mutex_;
  sync::TConditionVariable uiWake_;  // ServeUntil sleeps here
  std::vector<Entry> pending_;
  bool wakeOwed_ = false;  // the last wake hook threw: the next hand-over wakes again
  bool serving_ = true;
  bool serveWaits_ = false;  // ServeUntil sleeps on uiWake_
  bool byHand_;              // ServeByHand, or a list of its own
  int serveDepth_ = 0;       // ServeUntil frames on the UI thread
  // The batch in flight and the index of its next procedure; the UI thread's alone, so
  // running a queued procedure takes no lock. Once run through, its capacity goes back
  // to pending_ with the next batch, so a steady stream allocates nothing.
  std::vector<Entry> batch_;
  std::size_t next_ = 0;
  const sync::TThreadId uiThread_;
  sync::TAtomic<TWakeHook> wakeHook_{nullptr};
  sync::TAtomic<TQueueExceptionHandler> queueHandler_{nullptr};
  sync::TAtomic<std::size_t> wakes_{0};
  sync::TAtomic<bool> watching_{false};
};

}  // namespace tolvane
