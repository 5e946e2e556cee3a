#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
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
using windowprobe::idle;
using windowprobe::Lines;
using windowprobe::waitServing;
using windowprobe::operator+;

// The real window, with the N cells optionally set to other numbers.
class FrmMainFault : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsBefore = windowprobe::unnamedThreadBaseline();
    ASSERT_TRUE(windowprobe::createShown(form));
  }

  void TearDown() override {
    if (form != nullptr) Application.FreeForm(form);
    EXPECT_EQ(windowprobe::unnamedThreadCount(), threadsBefore) << "a thread was left";
  }

  void setNums(const std::vector<std::int64_t>& nums) {
    nums_ = nums;
    for (int row = 1; row <= 3; ++row) {
      form->sgNums->Cells(1, row) = std::to_string(nums[static_cast<std::size_t>(row - 1)]);
    }
  }

  // One run's lines for the first `rows` rows.
  Lines runLines(int rows = 3) const { return windowprobe::runLines(nums_, 2 * rows); }

  std::string sum(int row) const {
    return windowprobe::sumOf(nums_[static_cast<std::size_t>(row - 1)]);
  }

  Lines log() const { return windowprobe::linesOf(*form->memMsg); }
  Lines sums() const {
    return {form->sgNums->Cell(2, 1), form->sgNums->Cell(2, 2), form->sgNums->Cell(2, 3)};
  }
  bool enabled() const { return form->btnWork->Enabled; }

  // The log after `runs` whole runs.
  Lines after(int runs) const {
    Lines lines{"memMsg"};
    for (int i = 0; i < runs; ++i) lines = lines + runLines();
    return lines;
  }

  int threadsBefore = 0;
  TFrmMain* form = nullptr;
  std::vector<std::int64_t> nums_{100, 500, 899};
};

struct TBadCell {
  const char* name;
  int row;
  const char* text;
};

void PrintTo(const TBadCell& c, std::ostream* os) {
  *os << c.name;
}

class NotANumberCell : public FrmMainFault, public ::testing::WithParamInterface<TBadCell> {};

TEST_P(NotANumberCell, EndsTheWorkerSilentlyKeepsTheButtonDisabledAndStillCloses) {
  const TBadCell& c = GetParam();
  form->sgNums->Cells(1, c.row) = c.text;
  QTest::mouseClick(form->btnWork, Qt::LeftButton);

  // The worker's thread ends while the window is up, once the bad cell is read.
  ASSERT_TRUE(waitServing([&] { return windowprobe::unnamedThreadCount() == threadsBefore; }));
  for (int i = 0; i < 20; ++i) idle();
  const Lines shown = Lines{"memMsg"} + runLines(c.row - 1);
  EXPECT_EQ(log(), shown);
  for (int row = 1; row <= 3; ++row) {
    EXPECT_EQ(sums()[static_cast<std::size_t>(row - 1)], row < c.row ? sum(row) : "") << row;
  }
  EXPECT_FALSE(enabled());

  Lines logAtEnd;
  bool enabledAtEnd = true;
  auto formDestroy = form->OnDestroy;
  form->OnDestroy = [&, formDestroy] {
    formDestroy();
    logAtEnd = log();
    enabledAtEnd = enabled();
  };
  form->Close();
  EXPECT_FALSE(form->Visible());
  const auto closed = Clock::now();
  Application.FreeForm(form);
  form = nullptr;
  EXPECT_LT(Clock::now() - closed, kHangBound);
  EXPECT_EQ(logAtEnd, shown) << "a dead worker says nothing more";
  EXPECT_FALSE(enabledAtEnd);
}

INSTANTIATE_TEST_SUITE_P(Cells, NotANumberCell,
                         ::testing::Values(TBadCell{"LettersInRow1", 1, "abc"},
                                           TBadCell{"EmptyRow2", 2, ""},
                                           TBadCell{"TrailingTextInRow3", 3, "12x"},
                                           TBadCell{"OutOfRangeInRow1", 1, "2147483648"}),
                         [](const ::testing::TestParamInfo<TBadCell>& info) {
                           return info.param.name;
                         });

// Clicks, Space and Return at random moments, 1,000 in all, over several short runs. An
// input while the button is enabled starts a run; any other changes nothing.
TEST_F(FrmMainFault, HammeredInputStartsOneRunPerEnabledButtonAndNoLineTwice) {
  setNums({20, 30, 40});
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> kind(0, 2);
  std::uniform_int_distribution<int> turns(0, 8);
  int runs = 0;
  for (int event = 0; event < 1000; ++event) {
    SCOPED_TRACE("event " + std::to_string(event) + ", run " + std::to_string(runs));
    const bool enabledBefore = enabled();
    const Lines logBefore = log();
    const Lines sumsBefore = sums();
    switch (kind(random)) {
      case 0:
        QTest::mouseClick(form->btnWork, Qt::LeftButton);
        break;
      case 1:
        QTest::keyClick(form->btnWork, Qt::Key_Space);
        break;
      default:
        QTest::keyClick(form->btnWork, Qt::Key_Return);
        break;
    }
    EXPECT_FALSE(enabled());
    EXPECT_EQ(log(), logBefore);
    if (enabledBefore) {
      ++runs;
      EXPECT_EQ(sums(), (Lines{"", "", ""}));
    } else {
      EXPECT_EQ(sums(), sumsBefore);
    }

    for (int turn = turns(random); turn > 0; --turn) idle();
    // The log is always a prefix of the runs started, and the button comes back only
    // once the run is whole.
    const Lines shown = log();
    const Lines whole = after(runs);
    ASSERT_LE(shown.size(), whole.size()) << "a run started that nobody clicked";
    ASSERT_GE(shown.size() + 6, whole.size()) << "a run started before the last one ended";
    ASSERT_EQ(shown, Lines(whole.begin(), whole.begin() + static_cast<long>(shown.size())));
    if (enabled()) {
      ASSERT_EQ(shown, whole);
      ASSERT_EQ(sums(), (Lines{sum(1), sum(2), sum(3)}));
    }
  }
  ASSERT_TRUE(waitServing([&] { return enabled(); }));
  EXPECT_EQ(log(), after(runs));
  EXPECT_GE(runs, 3);
  RecordProperty("runs", runs);
  std::cout << "1000 inputs started " << runs << " runs" << std::endl;
}

std::size_t median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return static_cast<std::size_t>(std::max(0L, v[v.size() / 2]));
}

// Twenty runs in one process: every run's lines and sums; the heap grows per run about as
// much as the same changes to the controls take with no worker behind them, and not at
// all while the worker keeps asking at Done. The N cells are small to keep it short.
TEST_F(FrmMainFault, TwentyRunsBackToBackShowEveryLineAndKeepMemoryFlat) {
  setNums({10, 20, 30});
  constexpr int kRuns = 20;
  const auto settle = [] {
    for (int i = 0; i < 5; ++i) idle();
  };
  std::vector<std::size_t> heap{windowprobe::heapInUse()};
  std::vector<std::size_t> resident{windowprobe::residentBytes()};
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    QTest::mouseClick(form->btnWork, Qt::LeftButton);
    ASSERT_FALSE(enabled());
    ASSERT_TRUE(waitServing([&] { return enabled(); }));
    ASSERT_EQ(log(), after(run));
    ASSERT_EQ(sums(), (Lines{sum(1), sum(2), sum(3)}));
    settle();
    heap.push_back(windowprobe::heapInUse());
    resident.push_back(windowprobe::residentBytes());
  }
  EXPECT_EQ(log().size(), 1u + 6 * kRuns);

  // At Done the worker keeps asking every 10 ms, each time through a synchronous call:
  // a second of that must leave the heap where it was.
  tolvane::TProcedureList& list = tolvane::TProcedureList::Instance();
  const std::size_t heapAtDone = windowprobe::heapInUse();
  const std::size_t wakesAtDone = list.WakeCount();
  const auto doneSince = Clock::now();
  while (Clock::now() - doneSince < 1s) idle();
  const long doneGrowth =
      static_cast<long>(windowprobe::heapInUse()) - static_cast<long>(heapAtDone);
  const std::size_t passes = list.WakeCount() - wakesAtDone;
  EXPECT_GE(passes, 10u);
  EXPECT_LT(doneGrowth, 2048) << "over " << passes << " requests at Done";

  // The baseline: what a run shows, done straight on the UI thread.
  std::vector<std::size_t> baseline{windowprobe::heapInUse()};
  for (int run = 1; run <= kRuns; ++run) {
    form->btnWork->Enabled = false;
    for (int row = 1; row <= 3; ++row) form->sgNums->Cells(2, row) = "";
    const Lines lines = runLines();
    for (int row = 1; row <= 3; ++row) {
      form->memMsg->Lines.Add(lines[static_cast<std::size_t>(2 * row - 2)]);
      idle();
      form->memMsg->Lines.Add(lines[static_cast<std::size_t>(2 * row - 1)]);
      form->sgNums->Cells(2, row) = sum(row);
      idle();
    }
    form->btnWork->Enabled = true;
    settle();
    baseline.push_back(windowprobe::heapInUse());
  }

  // Containers double now and then, so single runs jump; the median run does not.
  const auto medianGrowth = [](const std::vector<std::size_t>& v) {
    std::vector<long> steps;
    for (std::size_t i = 1; i < v.size(); ++i) {
      steps.push_back(static_cast<long>(v[i]) - static_cast<long>(v[i - 1]));
    }
    return median(steps);
  };
  // The first runs warm Qt's caches: the mean leaves them out.
  const auto meanGrowth = [](const std::vector<std::size_t>& v) {
    constexpr std::size_t kWarm = 4;
    return (static_cast<long>(v.back()) - static_cast<long>(v[kWarm])) /
           static_cast<long>(v.size() - 1 - kWarm);
  };
  const std::size_t runGrowth = medianGrowth(heap);
  const std::size_t baselineGrowth = medianGrowth(baseline);
  RecordProperty("heap_median_bytes_per_run", static_cast<int>(runGrowth));
  RecordProperty("heap_baseline_median_bytes_per_run", static_cast<int>(baselineGrowth));
  RecordProperty("heap_mean_bytes_per_run", static_cast<int>(meanGrowth(heap)));
  RecordProperty("resident_mean_bytes_per_run", static_cast<int>(meanGrowth(resident)));
  RecordProperty("heap_bytes_over_a_second_at_done", static_cast<int>(doneGrowth));
  std::cout << "heap growth over " << passes << " requests at Done: " << doneGrowth << " B"
            << std::endl;
  std::cout << "heap growth per run: median " << runGrowth << " B, mean of runs 5-20 "
            << meanGrowth(heap) << " B; the same changes without a worker: median "
            << baselineGrowth << " B, mean " << meanGrowth(baseline)
            << " B; resident growth per run, mean of runs 5-20: " << meanGrowth(resident) << " B"
            << std::endl;
  // Qt's own caches vary from run to run by a few KiB, more so on a loaded machine.
  EXPECT_LT(runGrowth, baselineGrowth + 16 * 1024) << "the heap grows with every run";
}

}  // namespace
