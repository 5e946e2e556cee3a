// Every way a caller of Synchronize or WaitFor is released, each under a bound: a release
// that never comes fails with what was waited for instead of running into the TIMEOUT.
// A caller that is never released cannot be reached from here, so it is left blocked on
// state it shares ownership of, and the test ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "WaitUntil.h"
#include "threads/ProcedureList.h"
#include "threads/TThread.h"

using namespace std::chrono_literals;
using namespace tolvane;
using testsupport::waitUntil;

namespace {

// Far beyond a release on a loaded machine (microseconds), short of the test's TIMEOUT.
constexpr auto kBound = std::chrono::milliseconds(5s);

// A list of the test's own, whose UI thread is the test's thread, and what a caller on
// another thread leaves behind. Shared with that thread, which may outlive the test.
struct Shared {
  TProcedureList list{std::this_thread::get_id()};
  std::atomic<int> answered{0};
  std::atomic<bool> returned{false};
  std::string error;  // the caller's, read once returned is set
};

// Runs body on a thread of its own, holding shared; if it has not returned within the
// bound, leaves it (detached) and says so.
class Caller {
 public:
  Caller(std::shared_ptr<Shared> shared, std::function<void(Shared&)> body)
      : shared_(std::move(shared)), thread_([s = shared_, body = std::move(body)] {
          body(*s);
          s->returned = true;
        }) {}
  ~Caller() {
    if (thread_.joinable()) thread_.detach();
  }

  // Serves the list until the caller returns or the bound passes; joins it if it returned.
  bool returnsWithin(std::chrono::milliseconds bound = kBound) {
    const bool returned = waitUntil([&] { return shared_->returned.load(); }, bound,
                                    [&] {
                                      shared_->list.CheckSynchronize();
                                      std::this_thread::sleep_for(100us);
                                    });
    if (returned) thread_.join();
    return returned;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Round after round a caller waits for its answer, served by this thread: each round
// must end within the bound, through the run, the release and the waiter's flag.
TEST(HandOverBounds, EveryRoundOfSynchronizeIsAnsweredWithinItsBound) {
  constexpr int kRounds = 5000;
  auto shared = std::make_shared<Shared>();
  Caller caller(shared, [](Shared& s) {
    for (int i = 0; i < kRounds; ++i) {
      int answer = 0;  // written on the serving thread, read after the call
      s.list.Synchronize([&answer, i] { answer = i + 1; });
      if (answer != i + 1) {
        s.error = "round " + std::to_string(i) + " returned without its answer";
        return;
      }
      s.answered.store(i + 1);
    }
  });
  int seen = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  bool stuck = false;
  while (!shared->returned.load()) {
    shared->list.CheckSynchronize();
    const int now = shared->answered.load();
    if (now != seen) {
      seen = now;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > kBound) {
      stuck = true;
      break;
    }
  }
  ASSERT_FALSE(stuck) << "round " << seen << " of " << kRounds << ": no answer within "
                      << kBound.count() / 1000 << " s of its run";
  ASSERT_TRUE(caller.returnsWithin());
  EXPECT_EQ(shared->error, "");
}

// How a waiting caller's procedure ends, short of running.
struct DropCase {
  const char* name;
  bool fromItsBatch;  // dropped by a queued procedure before it in its batch
  friend void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }
};

class DroppedCallerBounds : public ::testing::TestWithParam<DropCase> {};

TEST_P(DroppedCallerBounds, IsReleasedWithAnErrorWithinTheBound) {
  const bool fromItsBatch = GetParam().fromItsBatch;
  auto shared = std::make_shared<Shared>();
  bool ran = false;  // the procedure's, on this thread
  // Handed over from the caller's thread, so that both are pending as one batch.
  Caller caller(shared, [&ran, fromItsBatch](Shared& s) {
    if (fromItsBatch) s.list.Queue([&s] { s.list.DropPending(); });
    try {
      s.list.Synchronize([&ran] { ran = true; });
    } catch (const ESynchronizeError& e) {
      s.error = e.what();
    }
  });
  const std::size_t pending = fromItsBatch ? 2 : 1;
  ASSERT_TRUE(waitUntil([&] { return shared->list.PendingCount() == pending; }));
  if (fromItsBatch) {
    shared->list.CheckSynchronize();
  } else {
    shared->list.DropPending();
  }
  ASSERT_TRUE(caller.returnsWithin())
      << "a caller whose procedure was dropped was not released within " << kBound.count() / 1000
      << " s";
  EXPECT_FALSE(ran);
  EXPECT_NE(shared->error.find("dropped"), std::string::npos) << shared->error;
}

INSTANTIATE_TEST_SUITE_P(Ends, DroppedCallerBounds,
                         ::testing::Values(DropCase{"WhilePending", false},
                                           DropCase{"FromItsBatch", true}),
                         [](const ::testing::TestParamInfo<DropCase>& info) {
                           return std::string(info.param.name);
                         });

class OwnListThread : public TThread {
 public:
  OwnListThread(TProcedureList& own, std::function<void()> body)
      : TThread(own), body_(std::move(body)) {}

 private:
  void Execute() override { body_(); }
  std::function<void()> body_;
};

// A thread made for a list of its own ends while its waiter sleeps in WaitFor, serving
// that list on a thread of its own: the end must wake that list, not the program's. If it
// does not, this thread wakes the waiter itself once the bound has passed.
TEST(HandOverBounds, AThreadsEndWakesTheListItWasMadeForWithinTheBound) {
  struct Own {
    std::unique_ptr<TProcedureList> list;  // made on the server
    std::atomic<bool> ready{false};
    std::atomic<bool> waited{false};
  };
  Own own;
  std::thread server([&own] {
    own.list = std::make_unique<TProcedureList>(std::this_thread::get_id());
    own.ready = true;
    // Long enough that the waiter is asleep by the end, most likely.
    auto thread = TThread::Create<OwnListThread>(*own.list, [] { TThread::Sleep(30); });
    thread->WaitFor();
    own.waited = true;
  });
  ASSERT_TRUE(waitUntil([&] { return own.ready.load(); }));
  const bool woken = waitUntil([&] { return own.waited.load(); }, kBound);
  while (!own.waited.load()) {
    own.list->NotifyAll();
    std::this_thread::sleep_for(1ms);
  }
  server.join();
  EXPECT_TRUE(woken) << "WaitFor, serving the thread's own list, was not woken within "
                     << kBound.count() / 1000 << " s of the thread's end";
}

}  // namespace
