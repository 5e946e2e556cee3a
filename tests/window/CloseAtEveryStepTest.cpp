#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "WaitUntil.h"
#include "WindowProbe.h"
#include "forms/TApplication.h"
#include "threads/ProcedureList.h"
#include "uFrmMain.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::kHangBound;
using tolvane::Application;
using tolvane::TProcedureList;
using windowprobe::Lines;

using windowprobe::kClosingLine;
using windowprobe::operator+;

std::int64_t numOf(int row) {
  return windowprobe::kNums[static_cast<std::size_t>(row - 1)];
}

std::string sumOfRow(int row) {
  return windowprobe::sumOf(numOf(row));
}

// The log after the first `count` lines of a run: N:100, its sum line, N:500, ...
Lines runLog(int count) {
  return Lines{"memMsg"} + windowprobe::runLines(windowprobe::kNums, count);
}

// Where in the hand-over the window is closed, in the order a run reaches them.
enum class TPoint {
  BeforeAnyClick,
  NumReadPending,  // the worker waits in its synchronous read of row 1
  DuringCount1,
  DuringCount2,
  DuringCount3,
  SumPending2,      // row 2's sum line queued and its synchronous write pending
  ReEnablePending,  // all rows done; the worker waits in its synchronous enable
  AtDone,
  ClickAndCloseInOneBatch,
};

struct TCloseCase {
  const char* name;
  TPoint point;
  int shownAtClose;  // lines of the run in the log when the window closes
  int shownAtEnd;    // ... once FormDestroy has returned, the closing line aside
  int finishing;     // the row whose count runs on through the close, or 0
  bool enabledAtEnd;
};

// Names the case in CTest's list and in failures.
void PrintTo(const TCloseCase& c, std::ostream* os) {
  *os << c.name;
}

class CloseAtEveryStep : public ::testing::TestWithParam<TCloseCase> {
 protected:
  void SetUp() override {
    threadsBefore = windowprobe::unnamedThreadBaseline();
    ASSERT_TRUE(windowprobe::createShown(form));
    ASSERT_EQ(windowprobe::unnamedThreadCount(), threadsBefore + 1) << "the worker is not seen";
    watch.watchText(form->memMsg);
    watch.watchCells(form->sgNums->model());
    watch.watchEnabled(form->btnWork);
  }

  void TearDown() override {
    if (form != nullptr) Application.FreeForm(form);
  }

  Lines log() const { return windowprobe::linesOf(*form->memMsg); }
  std::string sumCell(int row) const { return form->sgNums->Cell(2, row); }

  // Holds the UI thread, serving nothing, until the worker has handed over n procedures.
  void hold(std::size_t n, const char* what) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return list.PendingCount() >= n; }))
        << "never pending: " << what;
    ASSERT_EQ(list.PendingCount(), n) << what;
  }

  // Runs exactly what is pending: the worker waits in Synchronize or counts, so nothing
  // else can join the batch.
  void serve() { list.CheckSynchronize(); }

  // Walks one run a hand-over at a time and stops at the point.
  void driveTo(TPoint point) {
    if (point == TPoint::BeforeAnyClick) return;
    QTest::mouseClick(form->btnWork, Qt::LeftButton);
    const TPoint duringCount[] = {TPoint::BeforeAnyClick, TPoint::DuringCount1,
                                  TPoint::DuringCount2, TPoint::DuringCount3};
    for (int row = 1; row <= 3; ++row) {
      ASSERT_NO_FATAL_FAILURE(hold(1, "the read of a row"));
      if (point == TPoint::NumReadPending) return;
      countStart = Clock::now();  // the count begins once this read has run
      serve();
      ASSERT_NO_FATAL_FAILURE(hold(1, "the line N:"));
      serve();
      ASSERT_EQ(log().back(), "N:" + std::to_string(numOf(row)));
      if (point == duringCount[row]) return;
      ASSERT_NO_FATAL_FAILURE(hold(2, "the sum line and the sum write"));
      if (point == TPoint::SumPending2 && row == 2) return;
      serve();
      ASSERT_EQ(sumCell(row), sumOfRow(row));
    }
    ASSERT_NO_FATAL_FAILURE(hold(1, "the re-enable"));
    if (point == TPoint::ReEnablePending) return;
    serve();
    ASSERT_TRUE(form->btnWork->Enabled);
  }

  void close() {
    closedAt = Clock::now();
    form->Close();
    hiddenAtOnce = !form->Visible();
  }

  // A press, a release and the window system's close, all taken in one pass of the loop.
  void clickAndCloseInOneBatch() {
    closedAt = countStart = Clock::now();
    const QPointF at = form->btnWork->rect().center();
    const QPointF global = form->btnWork->mapToGlobal(at);
    QCoreApplication::postEvent(
        form->btnWork, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                       Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        form->btnWork, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                       Qt::NoButton, Qt::NoModifier));
    QCoreApplication::postEvent(form->Window(), new QCloseEvent);
    QCoreApplication::processEvents();
    hiddenAtOnce = !form->Visible();
  }

  // Ends the form as the end of the program does, keeping what FormDestroy left.
  void end() {
    auto formDestroy = form->OnDestroy;
    form->OnDestroy = [this, formDestroy] {
      visibleAtDestroy = form->Visible();
      formDestroy();
      logAtEnd = log();
      for (int row = 1; row <= 3; ++row) sumsAtEnd.push_back(sumCell(row));
      enabledAtEnd = form->btnWork->Enabled;
      wakesAtEnd = list.WakeCount();
      watch.Arm();
    };
    Application.FreeForm(form);
    form = nullptr;
    endedAt = Clock::now();
    Application.ProcessMessages();
    lateRuns = list.CheckSynchronize();
  }

  TProcedureList& list = TProcedureList::Instance();
  TFrmMain* form = nullptr;
  windowprobe::TChangeWatch watch;
  int threadsBefore = 0;
  Clock::time_point countStart;
  Clock::time_point closedAt;
  Clock::time_point endedAt;
  bool hiddenAtOnce = false;
  bool visibleAtDestroy = true;
  Lines logAtEnd;
  Lines sumsAtEnd;
  bool enabledAtEnd = false;
  std::size_t wakesAtEnd = 0;
  std::size_t lateRuns = 0;
};

TEST_P(CloseAtEveryStep, HidesAtOnceEndsAfterTheCountInProgressAndLeavesNothing) {
  const TCloseCase& c = GetParam();
  const bool batch = c.point == TPoint::ClickAndCloseInOneBatch;
  if (batch) {
    clickAndCloseInOneBatch();
    EXPECT_FALSE(form->btnWork->Enabled) << "the click was not taken before the close";
  } else {
    ASSERT_NO_FATAL_FAILURE(driveTo(c.point));
    if (c.point == TPoint::NumReadPending) countStart = Clock::now();
    close();
  }
  EXPECT_TRUE(hiddenAtOnce);
  EXPECT_EQ(log(), runLog(c.shownAtClose)) << "shown at the close";
  end();

  EXPECT_FALSE(visibleAtDestroy);
  // The closing message is served in the wait or dropped; either is right.
  Lines shown = logAtEnd;
  if (!shown.empty() && shown.back() == kClosingLine) shown.pop_back();
  // A click and a close in one batch: the worker may see the stop before the click.
  const int shownAtEnd = batch && shown.size() == 1 ? 0 : c.shownAtEnd;
  const int finishing = shownAtEnd == 0 ? 0 : c.finishing;
  EXPECT_EQ(shown, runLog(shownAtEnd)) << "shown once FormDestroy returned";
  for (int row = 1; row <= 3; ++row) {
    EXPECT_EQ(sumsAtEnd[static_cast<std::size_t>(row - 1)],
              row <= shownAtEnd / 2 ? sumOfRow(row) : "")
        << "row " << row;
  }
  EXPECT_EQ(enabledAtEnd, c.enabledAtEnd);

  // Nothing ran against the window once FormDestroy had returned, nor after it was gone.
  EXPECT_EQ(watch.Changes(), 0);
  EXPECT_EQ(lateRuns, 0u);
  EXPECT_EQ(list.WakeCount(), wakesAtEnd);
  EXPECT_EQ(windowprobe::unnamedThreadCount(), threadsBefore);

  const auto ended = endedAt - closedAt;
  if (finishing > 0) {
    EXPECT_GE(endedAt - countStart, numOf(finishing) * 5ms);
  }
  EXPECT_LT(ended, kHangBound);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended).count();
  RecordProperty("ended_ms", static_cast<int>(ms));
  std::cout << "closed " << c.name << ": ended " << ms << " ms after the close";
  if (finishing > 0) std::cout << " (count of " << numOf(finishing) << " in progress)";
  std::cout << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Window, CloseAtEveryStep,
    ::testing::Values(TCloseCase{"BeforeAnyClick", TPoint::BeforeAnyClick, 0, 0, 0, true},
                      TCloseCase{"NumReadPending", TPoint::NumReadPending, 0, 2, 1, false},
                      TCloseCase{"DuringCount1", TPoint::DuringCount1, 1, 2, 1, false},
                      TCloseCase{"DuringCount2", TPoint::DuringCount2, 3, 4, 2, false},
                      TCloseCase{"DuringCount3", TPoint::DuringCount3, 5, 6, 3, false},
                      TCloseCase{"SumLineAndWritePending", TPoint::SumPending2, 3, 4, 0, false},
                      TCloseCase{"ReEnablePending", TPoint::ReEnablePending, 6, 6, 0, true},
                      TCloseCase{"AtDone", TPoint::AtDone, 6, 6, 0, true},
                      TCloseCase{"ClickAndCloseInOneBatch", TPoint::ClickAndCloseInOneBatch, 0, 2,
                                 1, false}),
    [](const ::testing::TestParamInfo<TCloseCase>& info) { return info.param.name; });

}  // namespace
