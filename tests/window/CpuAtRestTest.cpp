#include <gtest/gtest.h>
#include <time.h>

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "WindowProbe.h"
#include "forms/TApplication.h"
#include "threads/ProcedureList.h"
#include "uFrmMain.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvane::Application;
using windowprobe::Lines;
using windowprobe::operator+;

// A core busy all the time shows as the wall time; the program at rest or at Done needs
// a few milliseconds a second. A quarter only a busy loop or gross waste reaches.
constexpr double kMaxShare = 0.25;
constexpr std::chrono::milliseconds kWindow = 1s;
constexpr int kTries = 3;

std::chrono::nanoseconds processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct TUse {
  double share = 0;       // CPU time over wall time, every thread of the process
  std::size_t wakes = 0;  // hand-overs that woke the UI thread meanwhile
  double cpuMsPerS() const { return share * 1000; }
};

// Qt's event loop, as the program's own loop runs it: the UI thread sleeps until the
// wake or a timer.
void runLoopFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

TUse measure() {
  tolvane::TProcedureList& list = tolvane::TProcedureList::Instance();
  const std::size_t wakes = list.WakeCount();
  const auto cpu = processCpu();
  const auto wall = Clock::now();
  runLoopFor(kWindow);
  const double cpuSpent = std::chrono::duration<double>(processCpu() - cpu).count();
  const double wallSpent = std::chrono::duration<double>(Clock::now() - wall).count();
  return {cpuSpent / wallSpent, list.WakeCount() - wakes};
}

// The least of up to kTries windows: load only adds to a window, and a busy loop fills
// every one of them.
TUse leastOfSeveral(const char* state, Lines& figures) {
  TUse least = measure();
  for (int i = 1; i < kTries && least.share >= kMaxShare; ++i) {
    const TUse next = measure();
    if (next.share < least.share) least = next;
  }
  figures.push_back(std::string(state) + " " + std::to_string(least.cpuMsPerS()) + " ms/s over " +
                    std::to_string(least.wakes) + " wakes");
  return least;
}

class CpuAtRest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(windowprobe::createShown(form)); }

  void TearDown() override {
    if (form != nullptr) Application.FreeForm(form);
  }

  TFrmMain* form = nullptr;
};

TEST_F(CpuAtRest, AtRestAndAtDoneTheProcessUsesAFractionOfACore) {
  Lines figures;
  runLoopFor(200ms);  // whatever showing the window left to do
  const TUse rest = leastOfSeveral("at rest", figures);
  // At rest nothing is handed over: the worker only looks at its flag.
  EXPECT_EQ(rest.wakes, 0u) << "not at rest";
  EXPECT_LT(rest.share, kMaxShare)
      << "at rest the process burns " << rest.cpuMsPerS() << " ms of CPU a second";

  // Small numbers: Done is the state measured, not the run.
  const std::vector<std::int64_t> nums = {10, 20, 30};
  for (int row = 1; row <= 3; ++row) {
    form->sgNums->Cells(1, row) = std::to_string(nums[static_cast<std::size_t>(row - 1)]);
  }
  QTest::mouseClick(form->btnWork, Qt::LeftButton);
  ASSERT_FALSE(form->btnWork->Enabled) << "the click started no run";
  ASSERT_TRUE(windowprobe::waitServing([&]() -> bool { return form->btnWork->Enabled; }))
      << "the run never reached Done";
  ASSERT_EQ(windowprobe::linesOf(*form->memMsg), Lines{"memMsg"} + windowprobe::runLines(nums));

  const TUse done = leastOfSeveral("at Done", figures);
  // At Done the worker asks every 10 ms, each time through the wake.
  EXPECT_GE(done.wakes, 10u) << "the worker was not asking: not at Done";
  EXPECT_TRUE(form->btnWork->Enabled);
  EXPECT_LT(done.share, kMaxShare)
      << "at Done the process burns " << done.cpuMsPerS() << " ms of CPU a second";

  RecordProperty("rest_cpu_ms_per_s", static_cast<int>(rest.cpuMsPerS()));
  RecordProperty("done_cpu_ms_per_s", static_cast<int>(done.cpuMsPerS()));
  for (const std::string& f : figures) std::cout << "CPU " << f << std::endl;
}

}  // namespace
