// The thread layer's scenarios under Relacy's schedule search: each is a Relacy test
// suite whose threads run the real TProcedureList and TThread, with the invariants
// asserted inside. Relacy reports a deadlock, a data race on a THandedOver value, or a
// failed CHECK, with the schedule that shows it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "EventLoop.h"
#include "threads/ProcedureList.h"
#include "threads/TSync.h"
#include "threads/TThread.h"

namespace tolvane::schedules {

namespace {

#define CHECK(condition) RL_ASSERT(condition)

constexpr sync::TThreadId kUIThread = 0;

// Allocation goes to the system allocator during a run. Relacy's own would make every
// free a branch of the search (reuse the block now or later): twice the schedules for
// each free, while the layer's faults lie in its order, not in the allocator's.
class TSystemAllocation {
 public:
  TSystemAllocation() { ++(rl::ctx().*counter()); }
  ~TSystemAllocation() { --(rl::ctx().*counter()); }
  TSystemAllocation(const TSystemAllocation&) = delete;
  TSystemAllocation& operator=(const TSystemAllocation&) = delete;

 private:
  struct Access : rl::context {
    static int rl::context::*member() { return &Access::disable_alloc_; }
  };
  static int rl::context::*counter() { return Access::member(); }
};

template <class Derived, rl::thread_id_t kThreads, rl::thread_id_t kDynamicThreads = 0>
struct TScenario : rl::test_suite<Derived, kThreads> {
  static const rl::thread_id_t dynamic_thread_count = kDynamicThreads;
  TSystemAllocation allocation;  // first in, last out
};

// What a procedure captures from its caller's frame: its last copy, wherever that goes,
// writes there, so the caller reading it is a data race unless the capture was gone
// before the caller was released.
class TCapture {
 public:
  explicit TCapture(sync::THandedOver<bool>& gone)
      : token_(std::make_shared<Token>(Token{&gone})) {}

 private:
  struct Token {
    sync::THandedOver<bool>* gone;
    ~Token() { sync::Write(*gone) = true; }
  };
  std::shared_ptr<Token> token_;
};

// How a Synchronize call came back to its caller.
enum class TOutcome { kNone, kReturned, kThrew, kRefused };

struct TCall {
  sync::THandedOver<int> answer{0};     // written by the procedure, read by the caller
  sync::THandedOver<bool> gone{false};  // its capture's end
  TOutcome outcome = TOutcome::kNone;   // the caller's alone, read after the run
  std::string message;
};

// Synchronize from a caller that checks what it may see on its return: the answer the
// procedure wrote (and only if it ran), the exception it threw, or ESynchronizeError;
// in every case the capture is gone.
void synchronize(TProcedureList& list, TCall& call, std::function<void()> body) {
  TCapture capture(call.gone);
  TOutcome outcome = TOutcome::kNone;
  std::string message;
  try {
    list.Synchronize([&call, body = std::move(body), capture = std::move(capture)] {
      sync::Write(call.answer) = 42;
      body();
    });
    outcome = TOutcome::kReturned;
  } catch (const ESynchronizeError& e) {
    outcome = TOutcome::kRefused;
    message = e.what();
  } catch (const std::exception& e) {
    outcome = TOutcome::kThrew;
    message = e.what();
  }
  // Outside the handlers: they must not switch threads (they share one system thread).
  CHECK(sync::Read(call.gone));
  if (outcome != TOutcome::kRefused) CHECK(sync::Read(call.answer) == 42);
  call.outcome = outcome;
  call.message = std::move(message);
}

// The procedures that ran, in order; the UI thread's alone.
struct TRuns {
  std::vector<int> order;
  bool dropped = false;  // set after DropPending
  void Ran(int id) {
    CHECK(!dropped);
    order.push_back(id);
  }
};

// How far a scenario has come, which its threads wait on: advance(n) lets every waitFor(m)
// with m <= n return.
struct TStage {
  sync::TAtomic<int> value{0};
  void waitFor(int target) {
    for (int now = value.load(); now < target; now = value.load()) value.wait(now);
  }
  void advance(int target) {
    value.store(target);
    value.notify_all();
  }
};

class TWorker : public TThread {
 public:
  TWorker(TProcedureList& list, std::function<void(TWorker&)> body)
      : TThread(list), body_(std::move(body)) {}

 private:
  void Execute() override { body_(*this); }
  std::function<void(TWorker&)> body_;
};

std::vector<int> sequence(int from, int to) {
  std::vector<int> ids;
  for (int id = from; id <= to; ++id) ids.push_back(id);
  return ids;
}

// --- 1. The close: Terminate, WaitFor serving the list, the drop, while the worker
// makes two Synchronize calls and a Queue.
struct TClose : TScenario<TClose, 1, 1> {
  TProcedureList list{kUIThread};
  TRuns runs;
  TCall first, last;

  void thread(unsigned) {
    CHECK(list.IsUIThread());
    auto worker = TThread::Create<TWorker>(list, [this](TWorker&) {
      synchronize(list, first, [this] { runs.Ran(1); });
      list.Queue([this] { runs.Ran(2); });
      synchronize(list, last, [this] {
        runs.Ran(3);
        throw std::runtime_error("three");
      });
    });
    worker->Terminate();
    worker->WaitFor();
    CHECK(worker->Finished());
    list.DropPending();
    runs.dropped = true;
    worker.reset();
  }

  void after() {
    CHECK(runs.order == sequence(1, 3));
    CHECK(first.outcome == TOutcome::kReturned);
    CHECK(last.outcome == TOutcome::kThrew && last.message == "three");
    CHECK(list.PendingCount() == 0);
  }
};

// --- 2. Callers waiting at once while the UI thread serves once and drops; some of the
// procedures throw.
template <int kCallers>
struct TCallers : TScenario<TCallers<kCallers>, 1 + kCallers> {
  TProcedureList list{kUIThread};
  TRuns runs;
  TCall calls[kCallers];
  bool queuedRan = false;

  void thread(unsigned index) {
    if (index == kUIThread) {
      list.CheckSynchronize();
      list.DropPending();
      runs.dropped = true;
      return;
    }
    const int id = static_cast<int>(index);
    if (id == 1) list.Queue([this] { queuedRan = true; });
    synchronize(list, calls[id - 1], [this, id] {
      runs.Ran(id);
      // The first caller's queued procedure was handed over before its call.
      if (id == 1) CHECK(queuedRan);
      if (id % 2 == 0) throw std::runtime_error("even");
    });
  }

  void after() {
    for (int id = 1; id <= kCallers; ++id) {
      const TCall& call = calls[id - 1];
      const bool ran = std::count(runs.order.begin(), runs.order.end(), id) == 1;
      CHECK(std::count(runs.order.begin(), runs.order.end(), id) <= 1);
      if (!ran) {
        CHECK(call.outcome == TOutcome::kRefused);
      } else if (id % 2 == 0) {
        CHECK(call.outcome == TOutcome::kThrew && call.message == "even");
      } else {
        CHECK(call.outcome == TOutcome::kReturned);
      }
    }
    CHECK(list.PendingCount() == 0);
  }
};

// --- 3. Nested serving: a procedure first, in the middle or last of its batch serves
// the list while more is handed over.
template <int kServer>
struct TNested : TScenario<TNested<kServer>, 2> {
  TProcedureList list{kUIThread};
  TRuns runs;
  // 1: the batch is handed over, 2: it is taken, 3: 4 is handed over too, 4: the UI
  // thread has served everything, 5: 6 is handed over.
  TStage stage;
  TCall last;
  bool lastRan = false;

  static void noQueueError(std::exception_ptr) { CHECK(!"a queued procedure threw"); }

  void thread(unsigned index) {
    if (index == kUIThread) {
      list.SetQueueExceptionHandler(&noQueueError);
      stage.waitFor(1);
      list.CheckSynchronize();
      list.ServeUntil([this] { return lastRan; });
      CHECK(list.PendingCount() == 0);
      CHECK(list.CheckSynchronize() == 0);
      stage.advance(4);
      stage.waitFor(5);
      CHECK(list.CheckSynchronize() == 1);
      return;
    }
    for (int id = 1; id <= 3; ++id) {
      list.Queue([this, id] {
        runs.Ran(id);
        if (id == 1) stage.advance(2);
        if (id - 1 != kServer) return;
        stage.waitFor(3);
        list.CheckSynchronize();
      });
    }
    stage.advance(1);
    stage.waitFor(2);
    list.Queue([this] { runs.Ran(4); });
    stage.advance(3);
    synchronize(list, last, [this] {
      runs.Ran(5);
      lastRan = true;
    });
    // Everything ran: the list is empty, so the next hand-over wakes, once.
    stage.waitFor(4);
    const std::size_t wakes = list.WakeCount();
    list.Queue([this] { runs.Ran(6); });
    CHECK(list.WakeCount() == wakes + 1);
    stage.advance(5);
  }

  void after() {
    CHECK(runs.order == sequence(1, 6));
    CHECK(last.outcome == TOutcome::kReturned);
  }
};

// The UI thread's event loop: wait until the eventfd is readable, serve, until everything
// the scenario expects has run. A wake that is lost leaves it asleep with work pending.
TCountingEvent* gEvent = nullptr;
int gFailingWakes = 0;

void wakeUIThread() {
  if (gFailingWakes > 0) {
    --gFailingWakes;
    throw std::runtime_error("wake failed");
  }
  gEvent->Write();
}

template <class Derived>
struct TEventLoopScenario : TScenario<Derived, 2> {
  TProcedureList list{kUIThread};
  TCountingEvent event;
  TRuns runs;

  TEventLoopScenario() {
    gEvent = &event;
    list.SetWakeHook(&wakeUIThread);
  }
  ~TEventLoopScenario() { gEvent = nullptr; }

  void serveUntilRan(std::size_t count) {
    TWakeReceiverModel receiver(list, event);
    while (runs.order.size() < count) {
      event.WaitReadable();
      receiver.Serve();
    }
  }
};

// --- 4. The UI thread asleep in its event loop between batches: every hand-over is
// served, however it falls against the read of the eventfd, the batch and the watch.
struct TEventLoop : TEventLoopScenario<TEventLoop> {
  TCall first, last;

  void thread(unsigned index) {
    if (index == kUIThread) {
      serveUntilRan(3);
      return;
    }
    synchronize(list, first, [this] { runs.Ran(1); });
    list.Queue([this] { runs.Ran(2); });
    synchronize(list, last, [this] { runs.Ran(3); });
  }

  void after() {
    CHECK(runs.order == sequence(1, 3));
    CHECK(first.outcome == TOutcome::kReturned && last.outcome == TOutcome::kReturned);
  }
};

// --- 5. A thread that ends while the UI thread waits for it, with a fatal exception
// asked for both while the body runs and after; and a running thread freed (Terminate,
// WaitFor, delete).
template <bool kFreeRunning>
struct TThreadEnd : TScenario<TThreadEnd<kFreeRunning>, 1, 1> {
  TProcedureList list{kUIThread};
  TRuns runs;
  TCall calls[2];
  int passes = 0;  // the worker's alone, read after the run

  void thread(unsigned) {
    auto worker = TThread::Create<TWorker>(list, [this](TWorker& self) {
      if constexpr (kFreeRunning) {
        while (!self.Terminated() && passes < 2) {
          synchronize(list, calls[passes], [this, id = passes + 1] { runs.Ran(id); });
          ++passes;
        }
        return;
      }
      synchronize(list, calls[0], [this] { runs.Ran(1); });
      passes = 1;
      // Asked on the UI thread while this body may be throwing.
      list.Queue([&self] { CHECK(self.FatalException() == nullptr || self.Finished()); });
      throw std::runtime_error("fatal");
    });
    if constexpr (kFreeRunning) {
      worker.reset();
      return;
    }
    // Asked while the body may still run: nothing until it has ended.
    const std::exception_ptr early = worker->FatalException();
    CHECK(early == nullptr || worker->Finished());
    worker->WaitFor();
    CHECK(worker->Finished());
    const std::exception_ptr fatal = worker->FatalException();
    CHECK(fatal != nullptr);
    worker->WaitFor();  // at once, joined
  }

  void after() {
    CHECK(runs.order == sequence(1, passes));
    for (int pass = 0; pass < passes; ++pass) CHECK(calls[pass].outcome == TOutcome::kReturned);
    if (!kFreeRunning) CHECK(passes == 1);
  }
};

// --- 7. Two waiters: the UI thread's WaitFor (the close) and one on another thread, while
// the worker waits in Synchronize. The UI thread serves whatever the other waiter holds
// (it joins under the thread's lock), and both waits return once the body has ended.
struct TTwoWaiters : TScenario<TTwoWaiters, 2, 1> {
  TProcedureList list{kUIThread};
  TRuns runs;
  TCall call;
  // 1: the worker is published, 2: the other waiter has returned.
  TStage stage;
  sync::THandedOver<TWorker*> published{nullptr};

  void thread(unsigned index) {
    if (index == kUIThread) {
      auto worker = TThread::Create<TWorker>(
          list, [this](TWorker&) { synchronize(list, call, [this] { runs.Ran(1); }); });
      sync::Write(published) = worker.get();
      stage.advance(1);
      worker->WaitFor();
      CHECK(worker->Finished());
      stage.waitFor(2);  // the other waiter is done with the object before it is freed
      worker.reset();
      return;
    }
    stage.waitFor(1);
    TWorker* const worker = sync::Read(published);
    worker->WaitFor();
    CHECK(worker->Finished());
    CHECK(worker->FatalException() == nullptr);
    stage.advance(2);
  }

  void after() {
    CHECK(runs.order == sequence(1, 1));
    CHECK(call.outcome == TOutcome::kReturned);
  }
};

// --- 6. The wake hook throws once: the hand-over stays, and the next one wakes again.
struct TWakeThrows : TEventLoopScenario<TWakeThrows> {
  TCall call;

  TWakeThrows() { gFailingWakes = 1; }

  void thread(unsigned index) {
    if (index == kUIThread) {
      serveUntilRan(2);
      return;
    }
    list.Queue([this] { runs.Ran(1); });
    synchronize(list, call, [this] { runs.Ran(2); });
  }

  void after() {
    CHECK(gFailingWakes == 0);
    CHECK(runs.order == sequence(1, 2));
    CHECK(call.outcome == TOutcome::kReturned);
  }
};

struct TScenarioEntry {
  const char* name;
  bool (*run)(rl::test_params&);
};

const TScenarioEntry kScenarios[] = {
    {"close", &rl::simulate<TClose>},
    {"callers-2", &rl::simulate<TCallers<2>>},
    {"callers-3", &rl::simulate<TCallers<3>>},
    {"nested-first", &rl::simulate<TNested<0>>},
    {"nested-middle", &rl::simulate<TNested<1>>},
    {"nested-last", &rl::simulate<TNested<2>>},
    {"event-loop", &rl::simulate<TEventLoop>},
    {"thread-ends", &rl::simulate<TThreadEnd<false>>},
    {"thread-freed", &rl::simulate<TThreadEnd<true>>},
    {"wake-throws", &rl::simulate<TWakeThrows>},
    {"two-waiters", &rl::simulate<TTwoWaiters>},
};

const char* verdict(rl::test_result_e result) {
  switch (result) {
    case rl::test_result_success:
      return "holds";
    case rl::test_result_deadlock:
      return "deadlock";
    case rl::test_result_data_race:
      return "race";
    case rl::test_result_user_assert_failed:
    case rl::test_result_user_invariant_failed:
      return "invariant";
    case rl::test_result_livelock:
      return "livelock";
    default:
      return rl::test_result_str(result);
  }
}

int usage(int status) {
  std::fputs(
      "usage: schedules SCENARIO [--bound N | --random ITERATIONS] [--history FILE]\n"
      "       schedules --list\n"
      "Runs SCENARIO under every schedule with at most N preemptions (default 2), or\n"
      "under ITERATIONS random schedules, and prints one line: the result (holds,\n"
      "deadlock, race, invariant, ...), the schedules explored and the seconds taken.\n"
      "FILE receives the failing schedule, if any.\n",
      status == 0 ? stdout : stderr);
  return status;
}

}  // namespace

}  // namespace tolvane::schedules

int main(int argc, char** argv) {
  using namespace tolvane::schedules;
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const TScenarioEntry& scenario : kScenarios) std::printf("%s\n", scenario.name);
    return 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) return usage(argc < 2 ? 2 : 0);
  const TScenarioEntry* scenario = nullptr;
  for (const TScenarioEntry& entry : kScenarios) {
    if (std::strcmp(argv[1], entry.name) == 0) scenario = &entry;
  }
  if (scenario == nullptr) {
    std::fprintf(stderr, "schedules: no scenario %s (--list names them)\n", argv[1]);
    return 2;
  }
  rl::test_params params;
  params.search_type = rl::sched_bound;
  params.context_bound = 2;
  const char* history = nullptr;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--bound") {
      params.search_type = rl::sched_bound;
      params.context_bound = static_cast<unsigned>(value);
    } else if (option == "--random") {
      params.search_type = rl::sched_random;
      tolvane::sync::detail::gSpuriousReturns = true;
      params.iteration_count = static_cast<rl::iteration_t>(value);
    } else if (option == "--history") {
      history = argv[i + 1];
    } else {
      return usage(2);
    }
  }
  if (argc % 2 != 0) return usage(2);

  std::ostringstream report;
  params.output_stream = &report;
  params.progress_stream = &report;
  const auto start = std::chrono::steady_clock::now();
  scenario->run(params);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %llu %.2f\n", verdict(params.test_result),
              static_cast<unsigned long long>(params.stop_iteration), seconds);
  if (history != nullptr) std::ofstream(history) << report.str();
  return params.test_result == rl::test_result_success ? 0 : 1;
}
