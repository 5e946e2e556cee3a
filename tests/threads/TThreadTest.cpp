/*
 * Follows a TThread from creation to release: start, failure to start, an exception in the body, a
 * requested stop and the final free. Each test makes a small subclass through TThread::Create,
 * then waits for it, stops it or frees it from the test's own thread. Results left by a body are
 * read after WaitFor has returned.
 */
#include "threads/TThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "WaitUntil.h"

using namespace tolvane;
using testsupport::waitUntil;

namespace {

// Its constructor takes its time after the base is built; a body started by the base
// constructor would read `ready_` before it is set (and race on it).
class SlowToBuild : public TThread {
 public:
  // A plain int is enough: the body writes it, and the test reads it only after WaitFor.
  int seen = 0;

 private:
  friend class TThread;
  SlowToBuild() {
    // Widens the window: a body started too early would most likely copy 0 into `seen`, not 42.
    TThread::Sleep(30);
    ready_ = 42;
  }
  void Execute() override { seen = ready_; }
  int ready_ = 0;
};

class Throws : public TThread {
 private:
  friend class TThread;
  void Execute() override { throw std::runtime_error("body failed"); }
};

// Like the program's worker: a synchronous call on every pass until told to stop.
class Asker : public TThread {
 public:
  std::atomic<int> served{0};

 private:
  friend class TThread;
  void Execute() override {
    while (!Terminated()) {
      // The worker blocks here until the procedure has run, so it cannot look at Terminated()
      // again before another thread serves the call.
      TThread::Synchronize(nullptr, [this] { served.fetch_add(1); });
      TThread::Sleep(1);
    }
  }
};

class Counted : public TThread {
 public:
  // Static, so that the count can still be read after the object is gone.
  static inline std::atomic<int> destroyed{0};
  ~Counted() override { destroyed.fetch_add(1); }

 private:
  friend class TThread;
  void Execute() override {}
};

class WaitsForItself : public TThread {
 private:
  friend class TThread;
  // Called on the very thread it waits for, which could never finish while waiting.
  void Execute() override { WaitFor(); }
};

class Idler : public TThread {
 private:
  friend class TThread;
  void Execute() override {
    while (!Terminated()) TThread::Sleep(1);
  }
};

TEST(TThreadTest, BodyStartsOnlyOnceTheDerivedObjectIsBuilt) {
  auto thread = TThread::Create<SlowToBuild>();
  thread->WaitFor();
  EXPECT_EQ(thread->seen, 42);
}

TEST(TThreadTest, FatalExceptionIsKeptAndTheThreadCanStillBeStopped) {
  auto thread = TThread::Create<Throws>();
  thread->WaitFor();
  ASSERT_TRUE(thread->Finished());
  // Checked before the rethrow, because rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(thread->FatalException());
  try {
    std::rethrow_exception(thread->FatalException());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  thread->Terminate();
  thread->WaitFor();  // a second wait returns at once
  EXPECT_TRUE(thread->Terminated());
  thread.reset();
}

TEST(TThreadTest, TerminateThenWaitForOnTheUIThreadServesAWorkerBlockedInSynchronize) {
  auto thread = TThread::Create<Asker>();
  // Make sure the worker is inside Synchronize when the stop comes.
  ASSERT_TRUE(waitUntil([] { return TProcedureList::Instance().PendingCount() > 0; }));
  thread->Terminate();
  // The wait has to serve the pending call too. A plain join would deadlock, with the worker
  // waiting for its procedure and this thread for the worker.
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
  EXPECT_GE(thread->served.load(), 1);
  EXPECT_EQ(TProcedureList::Instance().PendingCount(), 0u);
}

TEST(TThreadTest, FreeingARunningThreadStopsAndAwaitsItFirst) {
  auto thread = TThread::Create<Idler>();
  EXPECT_FALSE(thread->Finished());
  thread.reset();  // the deleter asks, waits, then frees
  SUCCEED();
}

TEST(TThreadTest, FreeOnTerminateIsTheOwnersJob) {
  auto thread = TThread::Create<Idler>();
  EXPECT_NO_THROW(thread->SetFreeOnTerminate(false));
  EXPECT_FALSE(thread->FreeOnTerminate());
  // The refused call leaves ownership with `thread`, whose deleter stops the idler at the end of
  // the scope.
  EXPECT_THROW(thread->SetFreeOnTerminate(true), std::logic_error);
}

// pthread_create fails so when the thread or process limit is reached.
void failToStart() {
  throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
}

// Clears the hook on every way out of the scope, so a failure cannot leave later tests unable to
// start threads.
struct StartHookGuard {
  explicit StartHookGuard(detail::TThreadStartHook hook) { detail::SetThreadStartHook(hook); }
  ~StartHookGuard() { detail::SetThreadStartHook(nullptr); }
};

TEST(TThreadTest, AThreadThatCannotStartThrowsWhatFailedAndIsFreedWithoutAWait) {
  Counted::destroyed = 0;
  {
    StartHookGuard guard(&failToStart);
    try {
      auto thread = TThread::Create<Counted>();
      ADD_FAILURE() << "Create returned a thread that never started";
    } catch (const std::system_error& e) {
      // EAGAIN in the generic category equals this condition. The error code must survive while
      // the message gains its own text.
      EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
      EXPECT_NE(std::string(e.what()).find("cannot create a thread"), std::string::npos)
          << e.what();
    }
  }
  // Exactly one: the object was built and then freed once, though its body never ran.
  EXPECT_EQ(Counted::destroyed.load(), 1);
  // The guard is gone by now, so the same class starts normally.
  auto thread = TThread::Create<Counted>();
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
}

TEST(TThreadTest, ABodyThatWaitsForItselfAtOnceGetsALogicError) {
  auto thread = TThread::Create<WaitsForItself>();
  thread->WaitFor();
  ASSERT_TRUE(thread->FatalException());
  try {
    // Only a logic_error will do: a system_error, such as a self-join raises in the standard
    // library, is a runtime_error and would escape this handler and fail the test.
    std::rethrow_exception(thread->FatalException());
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("own body"), std::string::npos) << e.what();
  }
}

}  // namespace
