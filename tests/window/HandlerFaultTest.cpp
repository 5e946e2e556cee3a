/*
 * Injects one exception per case into a worker's run, on the worker's thread or on the UI thread,
 * and checks what the window shows, whether the worker survives and where the exception ends up.
 * Each table row pairs an injection point with its expected outcome. The single test body arms the
 * form, starts it, serves events until the worker has ended or is done, then closes and frees the
 * form. The exception must surface in just one place: kept in the form's FatalAtDestroy, or
 * reported on standard error.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <exception>
#include <iostream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TFaultForm.h"
#include "WaitUntil.h"
#include "WindowProbe.h"
#include "forms/TApplication.h"

namespace {

using namespace std::chrono_literals;
using faultforms::TCallPoint;
using faultforms::TFaultForm;
using faultforms::TThrowSide;
using testsupport::kHangBound;
using tolvane::Application;
using windowprobe::idle;
using windowprobe::Lines;
using windowprobe::operator+;

using windowprobe::kClosingLine;

// Two lines for each number, four in all: "N:3", its sum 6 (1+2+3), "N:4", its sum 10.
const Lines kRun = windowprobe::runLines({3, 4});

struct TFaultCase {
  const char* name;
  TCallPoint point;
  TThrowSide side;
  bool endsWorker;  // the throw ends the worker while the window is up
  Lines shown;      // log lines after "memMsg" once the worker ended or was done
  Lines sums;       // rows 1 and 2
  bool reported;    // the application's handler reports it on standard error
};

void PrintTo(const TFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class HandlerFault : public ::testing::TestWithParam<TFaultCase> {
 protected:
  void SetUp() override {
    // Redirected before the form exists, so whatever is reported during its whole life is
    // captured.
    oldCerr = std::cerr.rdbuf(captured.rdbuf());
    // Counted before the form is created; a later count would include its worker and hide a thread
    // left behind.
    threadsBefore = windowprobe::unnamedThreadBaseline();
    ASSERT_TRUE(windowprobe::createShown(form));
  }

  void TearDown() override {
    if (form != nullptr) Application.FreeForm(form);
    // Restored only after the form is freed, and before captured dies, or std::cerr would keep a
    // dangling buffer.
    std::cerr.rdbuf(oldCerr);
  }

  Lines log() const { return windowprobe::linesOf(*form->memMsg); }

  std::ostringstream captured;
  std::streambuf* oldCerr = nullptr;
  int threadsBefore = 0;
  TFaultForm* form = nullptr;
};

TEST_P(HandlerFault, TheWorkerEndsSilentlyOrGoesOnAndTheWindowStillCloses) {
  const TFaultCase& c = GetParam();
  // Armed before Start, so that even the run's first call can throw.
  form->Arm(c.point, c.side);
  form->Start();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return c.endsWorker ? form->WorkerFinished() : form->Done(); }, kHangBound, idle));
  if (c.endsWorker) {
    // Its thread is gone too, while the window is still up.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return windowprobe::unnamedThreadCount() == threadsBefore; }));
  }
  // Extra turns let lines still queued for the UI thread appear before the log is compared.
  for (int i = 0; i < 20; ++i) idle();
  const Lines shown = Lines{"memMsg"} + c.shown;
  EXPECT_EQ(log(), shown);
  // The leading "" stands for row 0: sums {"6", "10"} are compared as {"", "6", "10"}.
  EXPECT_EQ(form->Sums(), (Lines{""} + c.sums));

  std::exception_ptr fatal;
  Lines logAtEnd;
  auto formDestroy = form->OnDestroy;
  // Read after formDestroy, since a throw at caStop happens only while the form is closing, and
  // before the form is gone.
  form->OnDestroy = [&, formDestroy] {
    formDestroy();
    fatal = form->FatalAtDestroy;
    logAtEnd = log();
  };
  form->Close();
  EXPECT_FALSE(form->Visible());
  const auto closed = std::chrono::steady_clock::now();
  Application.FreeForm(form);
  form = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - closed, kHangBound);
  EXPECT_EQ(windowprobe::unnamedThreadCount(), threadsBefore);

  // A worker that died says nothing more; one that lived says goodbye or is dropped.
  if (c.endsWorker) {
    EXPECT_EQ(logAtEnd, shown);
  } else {
    EXPECT_TRUE(logAtEnd == shown || logAtEnd == shown + Lines{kClosingLine}) << logAtEnd.back();
  }

  const std::string injected = TFaultForm::Injected(c.point, c.side);
  if (c.reported) {
    EXPECT_EQ(fatal, nullptr);
    EXPECT_NE(captured.str().find(injected), std::string::npos) << captured.str();
  } else {
    EXPECT_EQ(captured.str(), "");
    // Must be fatal to the test: rethrowing a null exception_ptr is undefined behaviour.
    ASSERT_NE(fatal, nullptr) << "the worker's exception was not kept";
    try {
      std::rethrow_exception(fatal);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), injected);
    } catch (...) {
      ADD_FAILURE() << "not the injected exception";
    }
  }
}

// In the CountResult cases the sum is logged but its cell stays empty, because the message
// precedes the write. In the last case only the throwing message is lost: kRun without "N:3", with
// both sums written.
INSTANTIATE_TEST_SUITE_P(
    AtEachCallPoint, HandlerFault,
    ::testing::Values(
        TFaultCase{"NeedANumOnWorker",
                   TCallPoint::caNeedANum,
                   TThrowSide::WorkerThread,
                   true,
                   {},
                   {"", ""},
                   false},
        TFaultCase{"NeedANumReadOnUIThread",
                   TCallPoint::caNeedANum,
                   TThrowSide::UIThread,
                   true,
                   {},
                   {"", ""},
                   false},
        TFaultCase{"CountResultOnWorker",
                   TCallPoint::caCountResult,
                   TThrowSide::WorkerThread,
                   true,
                   {"N:3", "N的累加和为:6"},
                   {"", ""},
                   false},
        TFaultCase{"CountResultWriteOnUIThread",
                   TCallPoint::caCountResult,
                   TThrowSide::UIThread,
                   true,
                   {"N:3", "N的累加和为:6"},
                   {"", ""},
                   false},
        TFaultCase{"StopOnWorker",
                   TCallPoint::caStop,
                   TThrowSide::WorkerThread,
                   false,
                   kRun,
                   {"6", "10"},
                   false},
        TFaultCase{"StopProcedureOnUIThread",
                   TCallPoint::caStop,
                   TThrowSide::UIThread,
                   false,
                   kRun,
                   {"6", "10"},
                   false},
        TFaultCase{
            "MsgOnWorker", TCallPoint::OnMsg, TThrowSide::WorkerThread, true, {}, {"", ""}, false},
        TFaultCase{"MsgQueuedOnUIThread",
                   TCallPoint::OnMsg,
                   TThrowSide::UIThread,
                   false,
                   {"N的累加和为:6", "N:4", "N的累加和为:10"},
                   {"6", "10"},
                   true}),
    [](const ::testing::TestParamInfo<TFaultCase>& info) { return info.param.name; });

}  // namespace
