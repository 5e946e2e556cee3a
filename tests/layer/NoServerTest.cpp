// A program whose procedure list nothing serves (no application object, no ServeByHand):
// a worker's hand-over fails at once with one line naming what is missing, where it would
// otherwise wait for ever. GoogleTest's own main, so nothing here serves the list but what
// each test sets up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "WaitUntil.h"
#include "Worker.h"
#include "forms/TApplication.h"
#include "threads/ProcedureList.h"
#include "threads/TThread.h"

namespace {

using testsupport::startWorker;
using testsupport::waitUntil;
using tolvane::ESynchronizeError;
using tolvane::TProcedureList;
using tolvane::TThread;

std::string refusal(const char* call) {
  return std::string(call) +
         ": nothing serves the UI thread's procedures: initialise the application object "
         "(TApplication::Initialize) first, or declare TProcedureList::ServeByHand";
}

struct NoServerCase {
  const char* name;
  const char* call;  // Synchronize or Queue
  bool qt;           // a Qt program of its own, without the application object
};

void PrintTo(const NoServerCase& c, std::ostream* os) {
  *os << c.name;
}

// What a worker's one hand-over ended in, read once the worker has finished.
struct Outcome {
  std::atomic<bool> done{false};
  std::optional<std::string> error;  // the ESynchronizeError's text
  bool ran = false;                  // the procedure, on any thread
};

void handOver(const char* call, const std::shared_ptr<Outcome>& outcome) {
  // The procedure holds the outcome too: once refused, the list must have let it go.
  auto proc = [outcome] { outcome->ran = true; };
  try {
    if (std::string(call) == "Synchronize") {
      TThread::Synchronize(nullptr, proc);
    } else {
      TThread::Queue(nullptr, proc);
    }
  } catch (const ESynchronizeError& e) {
    outcome->error = e.what();
  }
}

// Set in the process: under Wine the test's environment does not reach it.
void offscreen() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  }
}

class NoServer : public testing::TestWithParam<NoServerCase> {};

TEST_P(NoServer, AHandOverFailsAtOnceWithOneLineNamingTheApplicationObject) {
  const NoServerCase& c = GetParam();
  int argc = 1;
  char name[] = "layer_tests";
  char* argv[] = {name, nullptr};
  std::optional<QApplication> qt;
  if (c.qt) {
    offscreen();
    qt.emplace(argc, argv);
  }

  auto outcome = std::make_shared<Outcome>();
  testing::internal::CaptureStderr();
  auto worker = startWorker([c, outcome] {
    handOver(c.call, outcome);
    outcome->done.store(true);
  });
  // Not WaitFor yet: on the UI thread it serves the list, and the call would be answered.
  const bool answered = waitUntil([&] { return outcome->done.load(); });
  worker->WaitFor();
  worker.reset();
  const std::string written = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(answered) << c.call << " waited for a list that nothing serves";
  ASSERT_TRUE(outcome->error.has_value()) << c.call << " was not refused";
  EXPECT_EQ(*outcome->error, refusal(c.call));
  EXPECT_EQ(written, refusal(c.call) + "\n");
  EXPECT_FALSE(outcome->ran);
  EXPECT_EQ(outcome.use_count(), 1) << "the refused procedure was kept";
  EXPECT_EQ(TProcedureList::Instance().PendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NoServer,
    testing::Values(NoServerCase{"SynchronizeThreadsAlone", "Synchronize", false},
                    NoServerCase{"QueueThreadsAlone", "Queue", false},
                    NoServerCase{"SynchronizeInAPlainQtProgram", "Synchronize", true},
                    NoServerCase{"QueueInAPlainQtProgram", "Queue", true}),
    [](const testing::TestParamInfo<NoServerCase>& info) { return std::string(info.param.name); });

// A close that waits for the worker serves its calls, served or not otherwise.
TEST(NoServerWaitFor, ServesACallMadeWhileItWaits) {
  std::atomic<bool> waiting{false};
  auto outcome = std::make_shared<Outcome>();
  auto worker = startWorker([&waiting, outcome] {
    waitUntil([&] { return waiting.load(); });
    handOver("Synchronize", outcome);
  });
  TProcedureList::Instance().ServeUntil([&] {
    waiting.store(true);  // under the list's lock, inside the wait
    return worker->Finished();
  });
  worker->WaitFor();
  EXPECT_FALSE(outcome->error.has_value()) << *outcome->error;
  EXPECT_TRUE(outcome->ran);
}

// Refused before the application object exists, served by its event loop while it lives,
// refused again after its end.
TEST(NoServerApplication, ServesBetweenInitializeAndShutdown) {
  offscreen();
  const auto callFromAWorker = [](const std::function<void()>& serve) {
    auto outcome = std::make_shared<Outcome>();
    auto worker = startWorker([outcome] {
      handOver("Synchronize", outcome);
      outcome->done.store(true);
    });
    EXPECT_TRUE(waitUntil([&] { return outcome->done.load(); }, testsupport::kHangBound, serve));
    worker->WaitFor();
    return outcome;
  };
  const auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };

  testing::internal::CaptureStderr();
  const auto before = callFromAWorker(idle);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(before->error.value_or("served"), refusal("Synchronize"));

  int argc = 1;
  char name[] = "layer_tests";
  char* argv[] = {name, nullptr};
  tolvane::Application.Initialize(argc, argv);
  const auto during = callFromAWorker([] { tolvane::Application.ProcessMessages(); });
  tolvane::Application.Shutdown();
  EXPECT_FALSE(during->error.has_value()) << *during->error;
  EXPECT_TRUE(during->ran);

  const auto after = callFromAWorker(idle);
  EXPECT_EQ(after->error.value_or("served"),
            "Synchronize: the UI thread no longer runs procedures");
  TProcedureList::Instance().Resume();  // as the other tests find it
}

}  // namespace
