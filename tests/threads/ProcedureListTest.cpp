#include "threads/ProcedureList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ThreadCpu.h"
#include "WaitUntil.h"
#include "Worker.h"
#include "threads/TThread.h"

using namespace tolvane;
using testsupport::list;
using testsupport::startWorker;
using testsupport::waitUntil;
using testsupport::Worker;

namespace {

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
    list().SetWakeHook(nullptr);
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

TEST_F(ProcedureListTest, CallersWaitingAtOnceEachGetTheirOwnResultOrException) {
  // Callers are released without the list's lock and may leave before their wake-up
  // is sent: every release must still reach its own caller, and only it.
  constexpr int kCallers = 4;
  constexpr int kCalls = 2000;
  std::atomic<int> wrong{0};
  std::vector<TThreadPtr<Worker>> workers;
  for (int c = 0; c < kCallers; ++c) {
    workers.push_back(startWorker([&wrong, c](Worker&) {
      for (int i = 0; i < kCalls; ++i) {
        const std::string mine = std::to_string(c * kCalls + i);
        const bool throws = i % 4 == 3;
        std::string answer;  // written on the UI thread
        try {
          TThread::Synchronize(nullptr, [&] {
            if (throws) throw std::runtime_error(mine);
            answer = mine;
          });
          if (throws || answer != mine) ++wrong;
        } catch (const std::runtime_error& e) {
          if (!throws || e.what() != mine) ++wrong;
        }
      }
    }));
  }
  for (auto& worker : workers) worker->WaitFor();
  EXPECT_EQ(wrong.load(), 0);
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

// --- The batch in flight --------------------------------------------------------------

// Ways a procedure serves the list from inside its own batch: a nested event loop ends
// in CheckSynchronize, and stopping a worker in WaitFor.
struct NestedServe {
  const char* name;
  void (*serve)();
  friend void PrintTo(const NestedServe& p, std::ostream* os) { *os << p.name; }
};

const NestedServe kNestedServes[] = {
    {"CheckSynchronize", [] { list().CheckSynchronize(); }},
    {"ServeUntil", [] { list().ServeUntil([] { return true; }); }},
    {"WaitFor",
     [] {
       auto idle = startWorker([](Worker&) {});
       idle->WaitFor();
     }},
};

// How it serves, and whether new work was handed over while the serving procedure ran.
using NestedCase = std::tuple<NestedServe, bool>;

class NestedServing : public ProcedureListTest, public testing::WithParamInterface<NestedCase> {};

// Without new work, a serve that only looks at what is pending finds nothing and returns
// with the rest of its batch unrun.
TEST_P(NestedServing, RunsTheRestOfItsBatchFirstSoHandOverOrderHolds) {
  const auto& [how, newWork] = GetParam();
  std::vector<std::string> order;  // touched only on the UI thread
  auto worker = startWorker([&, how = how, newWork = newWork](Worker&) {
    TThread::Queue(nullptr, [&, how, newWork] {
      order.push_back("A");
      if (newWork) {
        // C is handed over while A runs, so after B.
        std::thread late([&] { TThread::Queue(nullptr, [&] { order.push_back("C"); }); });
        late.join();
      }
      how.serve();
      order.push_back("A returns");
    });
    TThread::Queue(nullptr, [&] { order.push_back("B"); });
  });
  // A and B are pending together, so they are taken as one batch.
  ASSERT_TRUE(waitUntil([&] { return worker->Finished(); }));
  list().CheckSynchronize();
  list().CheckSynchronize();

  const std::vector<std::string> expected =
      newWork ? std::vector<std::string>{"A", "B", "C", "A returns"}
              : std::vector<std::string>{"A", "B", "A returns"};
  EXPECT_EQ(order, expected) << "the nested " << how.name << " left the rest of its batch";
}

INSTANTIATE_TEST_SUITE_P(Kinds, NestedServing,
                         testing::Combine(testing::ValuesIn(kNestedServes), testing::Bool()),
                         [](const testing::TestParamInfo<NestedCase>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "WithNewWork" : "WithNothingNew");
                         });

// Where in its batch the procedure that serves the list stands, while new work waits.
struct ServerPlace {
  const char* name;
  int batchSize;
  int index;  // of the procedure that serves
  friend void PrintTo(const ServerPlace& p, std::ostream* os) { *os << p.name; }
};

class ServingFromAnyPlace : public ProcedureListTest,
                            public testing::WithParamInterface<ServerPlace> {};

// A finished batch must never come back as pending work: the list would count a ghost,
// skip the next wake and run an empty procedure.
TEST_P(ServingFromAnyPlace, LeavesNothingBehindAndTheNextHandOverWakesAndRunsOnce) {
  const ServerPlace place = GetParam();
  std::vector<std::string> order;  // touched only on the UI thread
  // The nested serve runs the rest of its batch first, then the new work.
  std::vector<std::string> expected;
  for (int i = 0; i < place.batchSize; ++i) expected.push_back(std::to_string(i));
  expected.push_back("new");
  std::thread handOver([&] {
    for (int i = 0; i < place.batchSize; ++i) {
      list().Queue([&order, &place, i] {
        order.push_back(std::to_string(i));
        if (i != place.index) return;
        std::thread late([&order] { list().Queue([&order] { order.push_back("new"); }); });
        late.join();
        list().CheckSynchronize();
      });
    }
  });
  handOver.join();
  list().SetQueueExceptionHandler(&collectQueueError);
  ASSERT_EQ(list().PendingCount(), static_cast<std::size_t>(place.batchSize));

  list().CheckSynchronize();  // the count is the outer frame's; the nested one ran the rest
  EXPECT_EQ(list().PendingCount(), 0U);
  EXPECT_EQ(list().CheckSynchronize(), 0U);

  const std::size_t wakes = list().WakeCount();
  std::thread last([&order] { list().Queue([&order] { order.push_back("last"); }); });
  last.join();
  EXPECT_EQ(list().WakeCount(), wakes + 1);
  EXPECT_EQ(list().PendingCount(), 1U);
  EXPECT_EQ(list().CheckSynchronize(), 1U);
  EXPECT_TRUE(gQueueErrors.empty()) << gQueueErrors.front();

  expected.push_back("last");
  EXPECT_EQ(order, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Places, ServingFromAnyPlace,
    testing::Values(ServerPlace{"AloneInItsBatch", 1, 0}, ServerPlace{"FirstOfThree", 3, 0},
                    ServerPlace{"MiddleOfThree", 3, 1}, ServerPlace{"LastOfThree", 3, 2}),
    [](const testing::TestParamInfo<ServerPlace>& info) { return std::string(info.param.name); });

TEST_F(ProcedureListTest, StoppingAWorkerFromABatchServesThatWorkersCallLaterInTheBatch) {
  TThreadPtr<Worker> asker;
  bool stopped = false;
  auto queuer = startWorker([&](Worker&) {
    TThread::Queue(nullptr, [&] {
      // What a form's OnDestroy does; the asker waits later in this very batch.
      asker->Terminate();
      asker->WaitFor();
      stopped = true;
    });
  });
  ASSERT_TRUE(waitUntil([&] { return queuer->Finished(); }));
  std::atomic<int> served{0};
  asker = startWorker([&](Worker& self) {
    while (!self.Terminated()) TThread::Synchronize(nullptr, [&] { served.fetch_add(1); });
  });
  ASSERT_TRUE(waitUntil([] { return list().PendingCount() == 2; }));
  list().CheckSynchronize();

  EXPECT_TRUE(stopped);
  EXPECT_TRUE(asker->Finished());
  EXPECT_EQ(served.load(), 1);
}

// The same wait, bounded: something else re-checks the condition every few milliseconds,
// so a serve that looks only at what is pending waits out its bound and says so.
TEST_F(ProcedureListTest, AServeNestedInABatchAnswersACallerWaitingLaterInThatBatch) {
  std::atomic<bool> answered{false};
  bool answeredInTheServe = false;
  auto queuer = startWorker([&](Worker&) {
    TThread::Queue(nullptr, [&] {
      std::atomic<bool> stopTicks{false};
      std::thread ticker([&] {
        while (!stopTicks.load()) {
          list().NotifyAll();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      list().ServeUntil(
          [&] { return answered.load() || std::chrono::steady_clock::now() >= deadline; });
      answeredInTheServe = answered.load();
      stopTicks = true;
      ticker.join();
    });
  });
  ASSERT_TRUE(waitUntil([&] { return queuer->Finished(); }));
  auto caller = startWorker([&](Worker&) {
    TThread::Synchronize(nullptr, [] {});
    answered = true;
  });
  ASSERT_TRUE(waitUntil([] { return list().PendingCount() == 2; }));
  list().CheckSynchronize();  // the outer frame answers the caller if the serve did not
  caller->WaitFor();

  EXPECT_TRUE(answeredInTheServe)
      << "the nested ServeUntil waited out its bound with the caller unserved in its batch";
}

TEST_F(ProcedureListTest, ADropFromInsideABatchDropsTheRestOfItAndReleasesItsCallers) {
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  bool laterRan = false;
  std::atomic<bool> syncRan{false};
  std::string syncError;
  auto queuer = startWorker([&, token = std::move(token)](Worker&) mutable {
    // What freeing a form from a procedure does.
    TThread::Queue(nullptr, [] { list().DropPending(); });
    TThread::Queue(nullptr, [&laterRan, token = std::move(token)] { laterRan = true; });
  });
  ASSERT_TRUE(waitUntil([&] { return queuer->Finished(); }));
  auto syncer = startWorker([&](Worker&) {
    try {
      TThread::Synchronize(nullptr, [&] { syncRan = true; });
    } catch (const ESynchronizeError& e) {
      syncError = e.what();
    }
  });
  ASSERT_TRUE(waitUntil([] { return list().PendingCount() == 3; }));
  list().CheckSynchronize();
  syncer->WaitFor();

  EXPECT_FALSE(laterRan);
  EXPECT_FALSE(syncRan.load());
  EXPECT_TRUE(watch.expired());
  EXPECT_NE(syncError.find("dropped"), std::string::npos) << syncError;
}

// Lives in a synchronous procedure's captures; on destruction it notes whether the
// caller has already resumed, giving a wrongly released caller ample time to do so.
struct ResumeProbe {
  ResumeProbe(std::atomic<bool>& resumed, std::atomic<bool>& resumedFirst)
      : resumed(resumed), resumedFirst(resumedFirst) {}
  ResumeProbe(const ResumeProbe&) = delete;
  ResumeProbe& operator=(const ResumeProbe&) = delete;
  std::atomic<bool>& resumed;
  std::atomic<bool>& resumedFirst;
  ~ResumeProbe() {
    resumedFirst = waitUntil([this] { return resumed.load(); }, std::chrono::milliseconds(200));
  }
};

// How a synchronous procedure ends: run, thrown out of, dropped at the end, or dropped
// as the rest of the batch in flight by a procedure before it.
enum class TEnd { Run, Threw, Dropped, DroppedFromItsBatch };

struct ProcedureEnd {
  const char* name;
  TEnd end;
  friend void PrintTo(const ProcedureEnd& p, std::ostream* os) { *os << p.name; }
};

class CapturesGoFirst : public ProcedureListTest,
                        public testing::WithParamInterface<ProcedureEnd> {};

TEST_P(CapturesGoFirst, ASynchronousProceduresCapturesGoBeforeItsCallerResumes) {
  const TEnd end = GetParam().end;
  std::atomic<bool> resumed{false};
  std::atomic<bool> resumedFirst{false};
  auto worker = startWorker([&](Worker&) {
    if (end == TEnd::DroppedFromItsBatch) TThread::Queue(nullptr, [] { list().DropPending(); });
    try {
      TThread::Synchronize(nullptr,
                           [probe = std::make_shared<ResumeProbe>(resumed, resumedFirst), end] {
                             if (end == TEnd::Threw)
                               throw std::runtime_error("the procedure failed");
                           });
    } catch (const std::exception&) {
    }
    resumed = true;
  });
  const std::size_t handedOver = end == TEnd::DroppedFromItsBatch ? 2 : 1;
  ASSERT_TRUE(waitUntil([&] { return list().PendingCount() == handedOver; }));
  if (end == TEnd::Dropped) list().DropPending();
  if (end == TEnd::DroppedFromItsBatch) list().CheckSynchronize();
  worker->WaitFor();

  EXPECT_TRUE(resumed.load());
  EXPECT_FALSE(resumedFirst.load()) << "the caller resumed while the captures still lived";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CapturesGoFirst,
    testing::Values(ProcedureEnd{"Run", TEnd::Run}, ProcedureEnd{"Threw", TEnd::Threw},
                    ProcedureEnd{"Dropped", TEnd::Dropped},
                    ProcedureEnd{"DroppedFromItsBatch", TEnd::DroppedFromItsBatch}),
    [](const testing::TestParamInfo<ProcedureEnd>& info) { return std::string(info.param.name); });

// --- Hooks that throw ---------------------------------------------------------------

std::atomic<int> gWakeCalls{0};

void failingWake() {
  gWakeCalls.fetch_add(1);
  throw std::runtime_error("no wake event");
}

TEST_F(ProcedureListTest, AWakeHookThatThrowsLeavesTheCallHandedOverAndTheNextHandOverWakesAgain) {
  gWakeCalls = 0;
  list().SetWakeHook(&failingWake);
  std::vector<int> ran;
  std::atomic<bool> escaped{false};
  std::atomic<bool> queued{false};
  auto worker = startWorker([&](Worker&) {
    try {
      // The caller's waiter is in the list: Synchronize must wait for it, not leave.
      TThread::Synchronize(nullptr, [&] { ran.push_back(1); });
      TThread::Queue(nullptr, [&] { ran.push_back(2); });
      TThread::Queue(nullptr, [&] { ran.push_back(3); });
    } catch (...) {
      escaped = true;
    }
    queued = true;
  });
  ASSERT_TRUE(waitUntil([] { return list().PendingCount() == 1; }));
  list().CheckSynchronize();
  ASSERT_TRUE(waitUntil([&] { return queued.load(); }));
  worker->WaitFor();

  EXPECT_FALSE(escaped.load());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  // One wake per empty list, and one more for the wake the failed hook still owed.
  EXPECT_EQ(gWakeCalls.load(), 3);
}

void failingQueueHandler(std::exception_ptr) {
  throw std::logic_error("handler failed");
}

TEST_F(ProcedureListTest, AQueueHandlerThatThrowsNeitherEscapesNorCostsTheRestOfTheBatch) {
  list().SetQueueExceptionHandler(&failingQueueHandler);
  std::vector<int> ran;
  auto worker = startWorker([&](Worker&) {
    TThread::Queue(nullptr, [] { throw std::runtime_error("queued failure"); });
    TThread::Queue(nullptr, [&] { ran.push_back(2); });
    TThread::Synchronize(nullptr, [&] { ran.push_back(3); });
  });
  ASSERT_TRUE(waitUntil([] { return list().PendingCount() == 3; }));
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(list().CheckSynchronize());
  const std::string written = testing::internal::GetCapturedStderr();
  worker->WaitFor();

  EXPECT_EQ(ran, (std::vector<int>{2, 3}));
  EXPECT_NE(written.find("queued failure"), std::string::npos) << written;
}

class OwnListWorker : public TThread {
 public:
  OwnListWorker(TProcedureList& own, std::function<void()> body)
      : TThread(own), body_(std::move(body)) {}

 private:
  void Execute() override { body_(); }
  std::function<void()> body_;
};

// A list made for a thread of its own is served by that thread, a thread made for it is
// waited for by serving it, and the program's list sees none of it.
TEST_F(ProcedureListTest, AListOfItsOwnIsServedByTheThreadItWasMadeFor) {
  const std::size_t programWakes = list().WakeCount();
  std::unique_ptr<TProcedureList> own;  // made on the server, used here once ready
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
  std::thread::id workerCallRanOn;  // written on the server, read after the join
  std::thread server([&] {
    own = std::make_unique<TProcedureList>(std::this_thread::get_id());
    ready = true;
    auto worker = TThread::Create<OwnListWorker>(
        *own, [&] { own->Synchronize([&] { workerCallRanOn = std::this_thread::get_id(); }); });
    worker->WaitFor();
    own->ServeUntil([&] { return stop.load(); });
  });
  const std::thread::id serverId = server.get_id();
  // Polled: MinGW's atomic wait can lose a notification. Past the bound the test fails
  // by std::terminate (the server is still joinable), not by a hang.
  ASSERT_TRUE(waitUntil([&] { return ready.load(); }));
  EXPECT_FALSE(own->IsUIThread());
  std::thread::id ranOn;
  own->Synchronize([&] { ranOn = std::this_thread::get_id(); });
  stop = true;
  own->NotifyAll();
  server.join();

  EXPECT_EQ(ranOn, serverId);
  EXPECT_EQ(workerCallRanOn, serverId);
  EXPECT_EQ(list().WakeCount(), programWakes);
  EXPECT_EQ(list().PendingCount(), 0U);
}

// A caller waits out a procedure that takes its time asleep, whether it found the UI thread
// watching the list (then it spins for a microsecond first) or not.
TEST_F(ProcedureListTest, ACallerSleepsWhileTheUIThreadTakesItsTime) {
  for (const bool watching : {true, false}) {
    const double share = testsupport::leastCpuShareOf([&] {
      list().SetWatching(watching);
      double waiting = 1;  // the worker's until it is joined
      auto worker = startWorker(
          [&] { waiting = testsupport::cpuShareOf([] { list().Synchronize([] {}); }); });
      EXPECT_TRUE(waitUntil([] { return list().PendingCount() > 0; }));
      std::this_thread::sleep_for(testsupport::kLongWait);
      list().SetWatching(false);
      list().CheckSynchronize();
      worker->WaitFor();
      return waiting;
    });
    EXPECT_LT(share, testsupport::kSleepingShare)
        << (watching ? "found the UI thread watching" : "woke the UI thread")
        << ": the caller was on a CPU for " << share * 100
        << " % of a 200 ms wait in Synchronize, so it does not sleep in it";
  }
}

}  // namespace
