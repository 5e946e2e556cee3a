#include "threads/ProcedureList.h"

#include <iostream>
#include <string>
#include <utility>

#include "threads/sys/TWaitFlag.h"

namespace tolvane {

namespace {

// The thread that runs static initialisation is the program's main thread.
const sync::TThreadId gStartThread = sync::CurrentThreadId();

// The program's one reporter of a queued procedure's exception (the application installs
// none of its own); std::cerr, so that a test can capture it.
void writeToStderr(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "Exception in a queued procedure: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Exception in a queued procedure" << std::endl;
  }
}

}  // namespace

// A caller blocked in Synchronize, in its own frame: no allocation per call. The UI thread
// sets done without the list's lock (a caller woken under it would only block on it again:
// on one CPU, two more context switches per call), and touches the waiter no more once it
// is set, as the caller may have left by then.
struct TProcedureList::Waiter {
  sys::TWaitFlag done;
  sync::THandedOver<std::exception_ptr> error;  // written before done is set
};

TProcedureList& TProcedureList::Instance() {
  static TProcedureList list(gStartThread, false);
  return list;
}

TProcedureList::TProcedureList(sync::TThreadId uiThread) : TProcedureList(uiThread, true) {}

TProcedureList::TProcedureList(sync::TThreadId uiThread, bool byHand)
    : byHand_(byHand), uiThread_(uiThread) {}

bool TProcedureList::IsUIThread() const noexcept {
  return sync::CurrentThreadId() == uiThread_;
}

void TProcedureList::SetWakeHook(TWakeHook hook) noexcept {
  wakeHook_.store(hook);
}

void TProcedureList::ServeByHand() {
  std::lock_guard lock(mutex_);
  byHand_ = true;
}

void TProcedureList::requireServer(std::unique_lock<sync::TMutex>& lock, const char* call) {
  if (byHand_ || serveDepth_ > 0 || wakeHook_.load() != nullptr) return;
  lock.unlock();
  // A program whose UI thread runs an event loop the list is not hooked to (a Qt program
  // without the application object) would otherwise wait for ever without a word.
  const std::string message =
      std::string(call) +
      ": nothing serves the UI thread's procedures: initialise the application object "
      "(TApplication::Initialize) first, or declare TProcedureList::ServeByHand";
  std::cerr << message << std::endl;
  throw ESynchronizeError(message);
}

void TProcedureList::SetQueueExceptionHandler(TQueueExceptionHandler handler) noexcept {
  queueHandler_.store(handler);
}

std::size_t TProcedureList::WakeCount() const noexcept {
  return wakes_.load();
}

void TProcedureList::SetWatching(bool watching) noexcept {
  watching_.store(watching, std::memory_order_relaxed);
}

std::size_t TProcedureList::PendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void TProcedureList::Synchronize(TThreadProcedure proc, const TTraceLabel& label) {
  if (IsUIThread()) {
    proc();
    return;
  }
  TTraceHandOver trace(TTraceHandOver::TKind::kSynchronize, label);
  Waiter waiter;
  std::unique_lock lock(mutex_);
  if (!serving_) {
    throw ESynchronizeError("Synchronize: the UI thread no longer runs procedures");
  }
  requireServer(lock, "Synchronize");
  // Only a hint (any answer is correct): a UI thread that watches the list answers within
  // a microsecond, one that must first be woken takes tens.
  const sys::TAnswer answer =
      watching_.load(std::memory_order_relaxed) ? sys::TAnswer::kSoon : sys::TAnswer::kLater;
  handOver(lock, Entry{std::move(proc), &waiter, trace.HandOver()});

  waiter.done.Wait(answer);
  if (const std::exception_ptr& error = sync::Read(waiter.error)) std::rethrow_exception(error);
}

void TProcedureList::Queue(TThreadProcedure proc, const TTraceLabel& label) {
  if (IsUIThread()) {
    proc();
    return;
  }
  TTraceHandOver trace(TTraceHandOver::TKind::kQueue, label);
  std::unique_lock lock(mutex_);
  if (!serving_) {
    lock.unlock();
    return;  // proc and its captures go here, unrun
  }
  requireServer(lock, "Queue");
  handOver(lock, Entry{std::move(proc), nullptr, trace.HandOver()});
}

void TProcedureList::handOver(std::unique_lock<sync::TMutex>& lock, Entry entry) {
  const bool wasEmpty = pending_.empty();
  pending_.push_back(std::move(entry));
  // Only the first procedure of a batch wakes the UI thread; it takes the whole batch.
  const bool wake = wasEmpty || wakeOwed_;
  wakeOwed_ = false;
  if (wasEmpty && serveWaits_) uiWake_.notify_all();
  lock.unlock();
  if (!wake) return;
  if (wasEmpty) wakes_.fetch_add(1, std::memory_order_relaxed);
  if (const TWakeHook hook = wakeHook_.load()) {
    bool failed = false;
    try {
      hook();
    } catch (...) {
      failed = true;
    }
    // The entry is in the list and its caller waits on it, so the call must not fail
    // now; the UI thread still finds it at its next serve. (The lock is not taken inside
    // the handler: the schedule tests run every thread on one system thread, which has
    // one stack of exceptions being handled.)
    if (failed) {
      lock.lock();
      wakeOwed_ = true;
      lock.unlock();
    }
  }
}

std::size_t TProcedureList::CheckSynchronize() {
  std::unique_lock lock(mutex_);
  std::size_t ran = 0;
  if (inFlight()) {
    ran = runBatch(lock);
    lock.lock();
  }
  return ran + runBatch(lock);
}

std::size_t TProcedureList::runBatch(std::unique_lock<sync::TMutex>& lock) {
  bool took = false;
  if (!inFlight()) {
    if (pending_.empty()) {
      lock.unlock();
      return 0;
    }
    // Served from inside the last procedure of a batch: the outer frame has not emptied
    // it yet, and swapping it in whole would hand its spent entries back as pending.
    batch_.clear();
    // Take the whole list; the emptied batch's storage becomes the new pending list.
    batch_.swap(pending_);
    next_ = 0;
    wakeOwed_ = false;
    took = true;
  }
  lock.unlock();
  // A batch is traced, by the frame that took it, when its first hand-over was: no
  // atomic load here.
  const auto size = static_cast<std::int64_t>(batch_.size());
  const TTraceSpan traceBatch(took && batch_.front().traceId != 0, "list", {"Batch of ", size},
                              "size", size);

  std::size_t ran = 0;
  // A procedure may serve the list itself (continuing this batch, or taking the next)
  // or drop it, so the index is read afresh after each one.
  while (inFlight()) {
    Entry entry = std::move(batch_[next_++]);
    std::exception_ptr error;
    TTraceRun traceRun(entry.traceId);
    try {
      entry.proc();
    } catch (...) {
      error = std::current_exception();
    }
    entry.proc = nullptr;  // captures go before the caller resumes
    traceRun.End();        // before the caller resumes, so its span holds the run
    if (entry.waiter) {
      release(entry.waiter, std::move(error));
    } else if (error) {
      reportQueued(std::move(error));
    }
    ++ran;
  }
  // Emptied here, outside the lock, by whichever frame finished the batch.
  if (next_ != 0) {
    batch_.clear();
    next_ = 0;
  }
  return ran;
}

void TProcedureList::release(Waiter* waiter, std::exception_ptr error) {
  // Without the list's lock. The caller may leave, and its waiter with it, as soon as done
  // is set: nothing here touches the waiter after that.
  sync::Write(waiter->error) = std::move(error);
  waiter->done.Set();
}

void TProcedureList::reportQueued(std::exception_ptr error) const noexcept {
  if (const TQueueExceptionHandler handler = queueHandler_.load()) {
    try {
      handler(error);
      return;
    } catch (...) {
      // Not into the event loop, and not at the cost of the rest of the batch.
    }
  }
  writeToStderr(std::move(error));
}

void TProcedureList::ServeUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  // While it runs, the UI thread serves the list whoever else does.
  ++serveDepth_;
  struct TLeave {
    std::unique_lock<sync::TMutex>& lock;
    int& depth;
    ~TLeave() {
      if (!lock.owns_lock()) lock.lock();
      --depth;
    }
  } leave{lock, serveDepth_};
  // Only a wait with something to wait for shows in a trace, not a second WaitFor.
  const TTraceSpan trace(TTrace::On() && (!pending_.empty() || !done()), "list",
                         "WaitFor: serve the list until the thread ends");
  for (;;) {
    if (!inFlight()) {
      serveWaits_ = true;
      uiWake_.wait(lock, [&] { return !pending_.empty() || done(); });
      serveWaits_ = false;
      if (pending_.empty()) return;  // done, and nothing left that a waiter needs
    }
    runBatch(lock);
    lock.lock();
  }
}

void TProcedureList::NotifyAll() {
  // Taking the lock orders the caller's state change before the waiter's next check.
  std::lock_guard lock(mutex_);
  uiWake_.notify_all();
}

void TProcedureList::DropPending() {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    serving_ = false;
    wakeOwed_ = false;
    dropped.swap(pending_);
    if (TTrace::On()) {  // before any caller is released, so their spans hold the drop
      const auto count = static_cast<std::int64_t>(dropped.size() + (batch_.size() - next_));
      TTrace::Instant("list", {"Drop: procedures left unrun: ", count}, "dropped", count);
    }
  }
  // Outside the lock: a capture's destructor may hand over (and be refused) itself.
  const auto drop = [this](Entry& entry) {
    entry.proc = nullptr;  // captures go before the caller resumes
    if (entry.waiter) {
      release(entry.waiter,
              std::make_exception_ptr(ESynchronizeError(
                  "Synchronize: the procedure was dropped at the end of the program")));
    }
  };
  // The rest of the batch in flight was handed over before anything still pending.
  while (inFlight()) drop(batch_[next_++]);
  for (Entry& entry : dropped) drop(entry);
}

void TProcedureList::Resume() {
  std::lock_guard lock(mutex_);
  serving_ = true;
}

}  // namespace tolvane
