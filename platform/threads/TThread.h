#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "threads/ProcedureList.h"
#include "threads/TSync.h"

namespace tolvane {

class TThread;

// Deleter of a thread object: asks the body to stop, waits for it, then frees it, so a
// derived object is never destroyed under a body that still runs.
struct TThreadStopper {
  void operator()(TThread* thread) const;
};

template <class T>
using TThreadPtr = std::unique_ptr<T, TThreadStopper>;

// A thread object whose body is the virtual Execute.
//
// A thread cannot be started from TThread's constructor: the body would call Execute on
// an object whose derived part is not built yet (a pure-virtual call and a data race on
// the vtable). So threads are made only through Create<T>, which constructs the whole
// object and then starts it; the body never sees a half-constructed object. Derived
// classes keep their constructors private and befriend TThread.
//
// If the system cannot create the thread (its thread or process limit is reached),
// Create throws std::system_error naming what failed, after freeing the object
// directly: no body ran, so nothing is stopped or waited for.
//
// A thread serves, and is waited for through, the program's procedure list, or the list
// it was made with (a test's).
class TThread {
 public:
  template <class T, class... Args>
  static TThreadPtr<T> Create(Args&&... args) {
    T* const thread = new T(std::forward<Args>(args)...);
    std::unique_ptr<TThread> unstarted(thread);
    unstarted->start();
    unstarted.release();
    return TThreadPtr<T>(thread);
  }

  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Refuses loudly (aborts) if the body is still running: free threads through
  // TThreadPtr, or call Terminate and WaitFor first.
  virtual ~TThread();

  // Asks the body to stop and returns immediately, not after it has stopped; the body
  // has to look at Terminated and act on the request.
  void Terminate() noexcept;
  bool Terminated() const noexcept;

  // Blocks until the body has ended. On the UI thread it keeps running the procedures
  // handed to the UI thread while it waits, sleeping between them, so a body blocked in
  // Synchronize is served and can finish; called from a procedure, it first runs the
  // rest of that procedure's batch. Returns at once if the body has ended and was
  // joined. Any number of threads may wait at once: the UI thread serves whatever the
  // others do, and every wait returns once the body has ended (the object may be freed
  // once all of them have returned). From the thread's own body it throws
  // std::logic_error.
  void WaitFor();

  bool Finished() const noexcept;

  // The exception that escaped Execute, or null; any thread, at any time. While the body
  // runs it is null: the exception is only read once Finished holds.
  std::exception_ptr FatalException() const;

  // This layer never frees a thread object by itself; its owner does. Asking for
  // anything else throws std::logic_error.
  void SetFreeOnTerminate(bool value);
  bool FreeOnTerminate() const noexcept { return false; }

  // Procedures for the UI thread, tied to no thread object (the first argument is
  // always nullptr): see TProcedureList::Synchronize and TProcedureList::Queue.
  static void Synchronize(std::nullptr_t, TThreadProcedure proc);
  static void Queue(std::nullptr_t, TThreadProcedure proc);
  // The same, with the name the call has in a trace: Synchronize(nullptr, "read N", proc).
  static void Synchronize(std::nullptr_t, const TTraceLabel& label, TThreadProcedure proc);
  static void Queue(std::nullptr_t, const TTraceLabel& label, TThreadProcedure proc);

  static void Sleep(int milliseconds);

 protected:
  TThread() : TThread(TProcedureList::Instance()) {}
  explicit TThread(TProcedureList& list) noexcept : list_(list) {}

  virtual void Execute() = 0;

 private:
  void start();
  void run() noexcept;
  void nameTraceLane() noexcept;

  TProcedureList& list_;
  sync::TAtomic<bool> terminated_{false};
  sync::TAtomic<bool> finished_{false};
  sync::THandedOver<std::exception_ptr> fatal_;  // written by the body before finished_ is set
  // The body's own id, stored by the body first thing: WaitFor tells the body from a
  // waiter without the join's lock, which another waiter may hold for its whole join.
  sync::TAtomic<sync::TThreadId> bodyId_{sync::kNoThread};
  // Whether thread_ is still to be joined, readable without the lock.
  sync::TAtomic<bool> joinable_{false};
  sync::TMutex joinMutex_;  // guards thread_; held by the waiter that joins, for its join
  sync::TThreadHandle thread_;
};

namespace detail {

// Runs just before a thread is created. Tests make it throw std::system_error to see
// creation fail as it does when the system's thread limit is reached.
using TThreadStartHook = void (*)();
void SetThreadStartHook(TThreadStartHook hook) noexcept;

}  // namespace detail

}  // namespace tolvane
