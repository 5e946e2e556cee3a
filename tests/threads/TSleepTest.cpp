#include "threads/sys/TSleep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ThreadCpu.h"
#include "sys/ThreadInterrupter.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct SleepCase {
  const char* name;
  void (*sleep)(int milliseconds);
};

std::ostream& operator<<(std::ostream& os, const SleepCase& c) {
  return os << c.name;
}

// This system's pause and the portable one, which the build for every system also keeps.
class SleepTest : public ::testing::TestWithParam<SleepCase> {
 protected:
  // What each of n pauses of ms lasted, on a thread interrupted every millisecond or so.
  static std::vector<Clock::duration> pauses(int n, int ms) {
    testsupport::ThreadInterrupter interrupter;
    std::atomic<bool> done{false};
    std::vector<Clock::duration> took;  // the sleeper's until it is joined
    std::thread sleeper([&] {
      tolvane::sys::PreferPreciseSleeps();
      for (int i = 0; i < n; ++i) {
        const Clock::time_point start = Clock::now();
        GetParam().sleep(ms);
        took.push_back(Clock::now() - start);
      }
      done = true;
    });
    while (!done) {
      interrupter.interrupt(sleeper);
      std::this_thread::sleep_for(1ms);
    }
    sleeper.join();
    return took;
  }
};

TEST_P(SleepTest, APauseNeverEndsEarlyEvenWhenInterrupted) {
  for (const int ms : {1, 5, 12}) {
    const std::vector<Clock::duration> took = pauses(10, ms);
    ASSERT_EQ(took.size(), 10u);
    for (std::size_t i = 0; i < took.size(); ++i) {
      EXPECT_GE(took[i], std::chrono::milliseconds(ms)) << ms << " ms, pause " << i;
    }
  }
}

// Far from today's few tenths of a millisecond past 5 ms, but a pause rounded up to
// Windows' default 15.6 ms timer tick breaks it.
TEST_P(SleepTest, TheFastestOfTwentyFiveMsPausesEndsWellBeforeACoarseTick) {
  Clock::duration fastest = Clock::duration::max();
  for (int i = 0; i < 20; ++i) {
    const Clock::time_point start = Clock::now();
    GetParam().sleep(5);
    fastest = std::min(fastest, Clock::now() - start);
  }
  EXPECT_GE(fastest, 5ms);
  EXPECT_LT(fastest, 12ms);
}

TEST_P(SleepTest, NoPauseForZeroOrLess) {
  for (const int ms : {0, -1, -1000}) {
    const Clock::time_point start = Clock::now();
    GetParam().sleep(ms);
    EXPECT_LT(Clock::now() - start, 1s) << ms;
  }
}

// A pause is a sleep: one that waits by looking at the clock spins a core through it.
TEST_P(SleepTest, APauseSleeps) {
  const double share = testsupport::leastCpuShareOf([] {
    return testsupport::cpuShareOf(
        [] { GetParam().sleep(static_cast<int>(testsupport::kLongWait.count())); });
  });
  EXPECT_LT(share, testsupport::kSleepingShare)
      << "the thread was on a CPU for " << share * 100 << " % of a 200 ms pause";
}

INSTANTIATE_TEST_SUITE_P(
    Sleeps, SleepTest,
    ::testing::Values(SleepCase{"System", tolvane::sys::SleepAtLeast},
                      SleepCase{"Portable", tolvane::sys::portable::SleepAtLeast}),
    [](const ::testing::TestParamInfo<SleepCase>& info) { return std::string(info.param.name); });

}  // namespace
