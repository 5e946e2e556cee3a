#include "threads/ProcedureList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "WaitFor.h"
#include "threads/TThread.h"

using namespace tolvane;
using testsupport::waitUntil;

namespace {

TProcedureList& list() {
  return TProcedureList::Instance();
}

// Runs body on its own thread; the test thread is the UI thread.
class Worker : public TThread {
 public:
  explicit Worker(std::function<void(Worker&)> body) : body_(std::move(body)) {}

 private:
  void Execute() override { body_(*this); }
  std::function<void(Worker&)> body_;
};

TThreadPtr<Worker> startWorker(std::function<void(Worker&)> body) {
  return TThread::Create<Worker>(std::move(body));
}

// Errors from queued procedures, collected on the UI thread.
std::vector<std::string> gQueueErrors;

void collectQueueError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    gQueueErrors.emplace_back(e.what());
  }
}

class ProcedureListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(list().IsUIThread());
    gQueueErrors.clear();
  }
  void TearDown() override {
    list().SetQueueExceptionHandler(nullptr);
    list().Resume();
  }
};

TEST_F(ProcedureListTest, MixedSynchronousAndQueuedRunInHandOverOrderOnTheUIThread) {
  constexpr int kCount = 2000;
  std::vector<int> order;  // touched only on the UI thread
  std::atomic<bool> offUIThread{false};
  auto worker = startWorker([&](Worker&) {
    for (int i = 0; i < kCount; ++i) {
      auto proc = [&, i] {
        if (!list().IsUIThread()) offUIThread = true;
        order.push_back(i);
      };
      if (i % 3 == 0) {
        TThread::Synchronize(nullptr, proc);
      } else {
        TThread::Queue(nullptr, proc);
      }
    }
  });
  worker->WaitFor();
  list().CheckSynchronize();  // the last queued procedures may still be pending

  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(offUIThread);
}

TEST_F(ProcedureListTest, SynchronizeReturnsAfterItsProcedureRanAndSeesItsWrites) {
  std::string text;  // written on the UI thread, read by the worker after the call
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  std::string seen;
  auto worker = startWorker([&](Worker&) {
    TThread::Synchronize(nullptr, [&] {
      EXPECT_TRUE(list().IsUIThread());
      EXPECT_FALSE(returned.load());
      text = "from the UI thread";
      ran = true;
    });
    returned = true;
    seen = text;
  });
  // Nobody serves yet: the worker must still be waiting.
  ASSERT_TRUE(waitUntil([] { return list().PendingCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(ran.load());
  worker->WaitFor();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(seen, "from the UI thread");
}

TEST_F(ProcedureListTest, BothRunInlineOnTheUIThread) {
  bool synced = false;
  bool queued = false;
  TThread::Synchronize(nullptr, [&] { synced = true; });
  EXPECT_TRUE(synced);
  TThread::Queue(nullptr, [&] { queued = true; });
  EXPECT_TRUE(queued);
  EXPECT_EQ(list().CheckSynchronize(), 0u);
}

TEST_F(ProcedureListTest, ExceptionInSynchronousProcedureReachesTheCaller) {
  std::string caught;
  auto worker = startWorker([&](Worker&) {
    try {
      TThread::Synchronize(nullptr, [] { throw std::runtime_error("bad cell"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  worker->WaitFor();
  EXPECT_EQ(caught, "bad cell");
}

TEST_F(ProcedureListTest, ExceptionInQueuedProcedureGoesToTheHandlerAndTheListGoesOn) {
  list().SetQueueExceptionHandler(collectQueueError);
  std::vector<int> ran;
  auto worker = startWorker([&](Worker&) {
    TThread::Queue(nullptr, [&] { ran.push_back(1); });
    TThread::Queue(nullptr, [] { throw std::runtime_error("queued failure"); });
    TThread::Queue(nullptr, [&] { ran.push_back(3); });
    TThread::Synchronize(nullptr, [&] { ran.push_back(4); });
  });
  worker->WaitFor();
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(gQueueErrors, std::vector<std::string>{"queued failure"});
}

TEST_F(ProcedureListTest, BurstOfQueuedProceduresCostsOneWake) {
  constexpr int kCount = 1000;
  std::vector<int> order;
  const std::size_t wakesBefore = list().WakeCount();
  auto worker = startWorker([&](Worker&) {
    for (int i = 0; i < kCount; ++i) TThread::Queue(nullptr, [&order, i] { order.push_back(i); });
  });
  // Not serving while the worker queues: the list goes non-empty once.
  ASSERT_TRUE(waitUntil([&] { return worker->Finished(); }));
  EXPECT_EQ(list().WakeCount() - wakesBefore, 1u);
  EXPECT_EQ(list().CheckSynchronize(), static_cast<std::size_t>(kCount));
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(order[i], i);
}

TEST_F(ProcedureListTest, DroppedProceduresNeverRunAndTheirCapturesGo) {
  auto sentinel = std::make_shared<int>(7);
  std::weak_ptr<int> watch = sentinel;
  std::atomic<bool> queuedRan{false};
  std::atomic<bool> syncRan{false};
  std::string syncError;
  std::string lateError;
  auto worker = startWorker([&, captured = std::move(sentinel)](Worker&) mutable {
    TThread::Queue(nullptr, [&, keep = std::move(captured)] { queuedRan = true; });
    try {
      TThread::Synchronize(nullptr, [&] { syncRan = true; });
    } catch (const ESynchronizeError& e) {
      syncError = e.what();
    }
    // After the end, a synchronous call fails at once instead of hanging.
    try {
      TThread::Synchronize(nullptr, [&] { syncRan = true; });
    } catch (const ESynchronizeError& e) {
      lateError = e.what();
    }
  });
  // Once the worker is blocked in Synchronize, two procedures are pending.
  ASSERT_TRUE(waitUntil([] { return list().PendingCount() == 2; }));
  list().DropPending();
  worker->WaitFor();

  EXPECT_FALSE(queuedRan.load());
  EXPECT_FALSE(syncRan.load());
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(syncError.find("dropped"), std::string::npos) << syncError;
  EXPECT_NE(lateError.find("no longer"), std::string::npos) << lateError;
}

}  // namespace
