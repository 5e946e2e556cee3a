#include "threads/TThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "WaitFor.h"

using namespace tolvane;
using testsupport::waitUntil;

namespace {

// Its constructor takes its time after the base is built; a body started by the base
// constructor would read `ready_` before it is set (and race on it).
class SlowToBuild : public TThread {
 public:
  int seen = 0;

 private:
  friend class TThread;
  SlowToBuild() {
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
      TThread::Synchronize(nullptr, [this] { served.fetch_add(1); });
      TThread::Sleep(1);
    }
  }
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
  EXPECT_THROW(thread->SetFreeOnTerminate(true), std::logic_error);
}

}  // namespace
