#include "threads/TThread.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tolvane {

void TThreadStopper::operator()(TThread* thread) const {
  if (thread == nullptr) return;
  thread->Terminate();
  thread->WaitFor();
  delete thread;
}

TThread::~TThread() {
  if (thread_.joinable() && !finished_.load()) {
    // The derived part is gone while the body may still use it: nothing safe is left.
    std::fputs(
        "TThread destroyed while its body is still running; "
        "free threads through TThreadPtr or WaitFor first\n",
        stderr);
    std::abort();
  }
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void TThread::start() {
  thread_ = std::thread([this] { run(); });
}

void TThread::run() noexcept {
  try {
    Execute();
  } catch (...) {
    fatal_ = std::current_exception();
  }
  finished_.store(true);
  // Wakes a UI thread that waits for us while serving the procedure list.
  TProcedureList::Instance().NotifyAll();
}

void TThread::Terminate() noexcept {
  terminated_.store(true);
}

bool TThread::Terminated() const noexcept {
  return terminated_.load();
}

bool TThread::Finished() const noexcept {
  return finished_.load();
}

std::exception_ptr TThread::FatalException() const {
  return finished_.load() ? fatal_ : nullptr;
}

void TThread::WaitFor() {
  TProcedureList& list = TProcedureList::Instance();
  if (list.IsUIThread()) {
    list.ServeUntil([this] { return finished_.load(); });
  }
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::logic_error("WaitFor called from the thread's own body");
    }
    thread_.join();
  }
}

void TThread::SetFreeOnTerminate(bool value) {
  if (value) {
    throw std::logic_error("FreeOnTerminate: thread objects are freed by their owner");
  }
}

void TThread::Synchronize(std::nullptr_t, TThreadProcedure proc) {
  TProcedureList::Instance().Synchronize(std::move(proc));
}

void TThread::Queue(std::nullptr_t, TThreadProcedure proc) {
  TProcedureList::Instance().Queue(std::move(proc));
}

void TThread::Sleep(int milliseconds) {
  if (milliseconds <= 0) return;
  // To an absolute deadline taken now: a signal's interruption resumes toward the same
  // end, so a pause is never shorter than asked and is not stretched by the retry.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace tolvane
