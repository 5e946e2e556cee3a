#include "threads/TThread.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "threads/sys/TSleep.h"

namespace tolvane {

namespace {

// Set by tests before any thread starts; a plain atomic, as it outlives any one run of
// the schedule tests.
std::atomic<detail::TThreadStartHook> gStartHook{nullptr};

}  // namespace

void detail::SetThreadStartHook(TThreadStartHook hook) noexcept {
  gStartHook.store(hook);
}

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
  std::lock_guard lock(joinMutex_);
  try {
    if (const detail::TThreadStartHook hook = gStartHook.load()) hook();
    thread_ = sync::TThreadHandle([this] { run(); });
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "TThread: cannot create a thread");
  }
  joinable_.store(true);
}

void TThread::run() noexcept {
  bodyId_.store(sync::CurrentThreadId());
  if (TTrace::On()) nameTraceLane();
  try {
    Execute();
  } catch (...) {
    sync::Write(fatal_) = std::current_exception();
  }
  finished_.store(true);
  // Wakes a UI thread that waits for us while serving the procedure list.
  list_.NotifyAll();
}

// The lane of a thread in a trace carries its class's name (TCountThread, say).
void TThread::nameTraceLane() noexcept {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  try {
    TTrace::NameThisThread(status == 0 && demangled ? demangled.get() : mangled);
  } catch (...) {
    // Without a name the lane is still there, numbered.
  }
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
  return finished_.load() ? sync::Read(fatal_) : nullptr;
}

void TThread::WaitFor() {
  // No lock before the serve: a waiter on another thread holds joinMutex_ until the body
  // has ended, and the body may wait in Synchronize for this very serve. While the body
  // has not finished its thread lives, so no other thread has its id.
  if (!finished_.load() && bodyId_.load() == sync::CurrentThreadId()) {
    throw std::logic_error("WaitFor called from the thread's own body");
  }
  if (!joinable_.load()) return;  // never started, or joined already
  if (list_.IsUIThread()) {
    list_.ServeUntil([this] { return finished_.load(); });
  }
  // Only now the lock: on the UI thread the body has ended, so a join under way elsewhere
  // ends soon; any other waiter may block here for the whole join, which needs nothing
  // of it.
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) {
    thread_.join();
    joinable_.store(false);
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

void TThread::Synchronize(std::nullptr_t, const TTraceLabel& label, TThreadProcedure proc) {
  TProcedureList::Instance().Synchronize(std::move(proc), label);
}

void TThread::Queue(std::nullptr_t, const TTraceLabel& label, TThreadProcedure proc) {
  TProcedureList::Instance().Queue(std::move(proc), label);
}

void TThread::Sleep(int milliseconds) {
  sys::SleepAtLeast(milliseconds);
}

}  // namespace tolvane
