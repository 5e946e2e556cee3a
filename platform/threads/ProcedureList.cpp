#include "threads/ProcedureList.h"

#include <cstdio>
#include <utility>

namespace tolvane {

namespace {

// The thread that runs static initialisation is the program's main thread.
const std::thread::id gStartThread = std::this_thread::get_id();

void writeToStderr(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception in a queued procedure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Exception in a queued procedure\n");
  }
}

}  // namespace

// A caller blocked in Synchronize. Lives on that caller's stack; the UI thread touches
// it only under the list's lock, and the caller leaves only once `done` is set.
struct TProcedureList::Waiter {
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

TProcedureList& TProcedureList::Instance() {
  static TProcedureList list;
  return list;
}

TProcedureList::TProcedureList() : uiThread_(gStartThread) {}

bool TProcedureList::IsUIThread() const noexcept {
  return std::this_thread::get_id() == uiThread_;
}

void TProcedureList::SetWakeHook(TWakeHook hook) noexcept {
  wakeHook_.store(hook);
}

void TProcedureList::SetQueueExceptionHandler(TQueueExceptionHandler handler) noexcept {
  queueHandler_.store(handler);
}

std::size_t TProcedureList::WakeCount() const noexcept {
  return wakes_.load();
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
  handOver(lock, Entry{std::move(proc), &waiter, trace.HandOver()});

  lock.lock();
  waiter.cv.wait(lock, [&] { return waiter.done; });
  if (waiter.error) std::rethrow_exception(waiter.error);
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
  handOver(lock, Entry{std::move(proc), nullptr, trace.HandOver()});
}

void TProcedureList::handOver(std::unique_lock<std::mutex>& lock, Entry entry) {
  const bool wasEmpty = pending_.empty();
  pending_.push_back(std::move(entry));
  if (wasEmpty) uiWake_.notify_all();
  lock.unlock();
  // Only the first procedure of a batch wakes the UI thread; it takes the whole batch.
  if (wasEmpty) {
    wakes_.fetch_add(1, std::memory_order_relaxed);
    if (const TWakeHook hook = wakeHook_.load()) hook();
  }
}

std::size_t TProcedureList::CheckSynchronize() {
  std::unique_lock lock(mutex_);
  return runBatch(lock);
}

std::size_t TProcedureList::runBatch(std::unique_lock<std::mutex>& lock) {
  if (pending_.empty()) return 0;
  // Take the whole list and leave the spare (emptied, with its capacity) in its place.
  std::vector<Entry> batch = std::move(pending_);
  pending_ = std::move(spare_);
  spare_ = {};
  lock.unlock();
  // A batch is traced when its first hand-over was: no atomic load here.
  const TTraceSpan traceBatch(batch.front().traceId != 0, "list",
                              {"Batch of ", static_cast<std::int64_t>(batch.size())}, "size",
                              static_cast<std::int64_t>(batch.size()));

  for (Entry& entry : batch) {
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
      std::lock_guard guard(mutex_);
      entry.waiter->error = std::move(error);
      entry.waiter->done = true;
      entry.waiter->cv.notify_one();
    } else if (error) {
      const TQueueExceptionHandler handler = queueHandler_.load();
      (handler ? handler : writeToStderr)(std::move(error));
    }
  }
  const std::size_t count = batch.size();
  batch.clear();
  lock.lock();
  if (spare_.capacity() < batch.capacity()) spare_ = std::move(batch);
  return count;
}

void TProcedureList::ServeUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  // Only a wait with something to wait for shows in a trace, not a second WaitFor.
  const TTraceSpan trace(TTrace::On() && (!pending_.empty() || !done()), "list",
                         "WaitFor: serve the list until the thread ends");
  for (;;) {
    uiWake_.wait(lock, [&] { return !pending_.empty() || done(); });
    if (pending_.empty()) return;  // done, and nothing left that a waiter needs
    runBatch(lock);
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
    dropped.swap(pending_);
    if (TTrace::On()) {  // before any caller is released, so their spans hold the drop
      const auto count = static_cast<std::int64_t>(dropped.size());
      TTrace::Instant("list", {"Drop: procedures left unrun: ", count}, "dropped", count);
    }
    for (Entry& entry : dropped) {
      if (entry.waiter) {
        entry.waiter->error = std::make_exception_ptr(
            ESynchronizeError("Synchronize: the procedure was dropped at the end of the program"));
        entry.waiter->done = true;
        entry.waiter->cv.notify_one();
        entry.waiter = nullptr;
      }
    }
  }
  // The procedures and what they captured are destroyed here, outside the lock.
}

void TProcedureList::Resume() {
  std::lock_guard lock(mutex_);
  serving_ = true;
}

}  // namespace tolvane
