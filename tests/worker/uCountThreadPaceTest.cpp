#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "WaitUntil.h"
#include "uCountThread.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCounts = 5;
constexpr std::int32_t kN = 100;
constexpr auto kPause = 5ms;  // per addend

// Counts 1..100 five times and keeps how long each count took, from its "N:" line to its
// sum line (both sent from the worker's thread, around the count alone).
class CountThreadPace : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = TCountThread::Create();
    worker_->SetOnCountAction([this](TCountThread* Sender, TCountAction ACountAction) {
      if (ACountAction != TCountAction::caNeedANum) return;
      std::lock_guard lock(mutex_);
      if (asks_++ < kCounts) Sender->Num = kN;
    });
    worker_->SetOnMsg([this](const std::string& AMsg) {
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(mutex_);
      if (AMsg == "N:" + std::to_string(kN)) {
        started_ = now;
      } else if (AMsg.rfind("N的累加和为:", 0) == 0) {
        counts_.push_back(now - started_);
      }
    });
  }

  void TearDown() override { worker_.reset(); }

  std::vector<Clock::duration> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  std::mutex mutex_;
  int asks_ = 0;
  Clock::time_point started_;
  std::vector<Clock::duration> counts_;
  tolvane::TThreadPtr<TCountThread> worker_;
};

// Load only lengthens a count, so the fastest of several shows the pace itself: twice
// the pause, or a pause per addend that costs far more than it asks, is seen here.
TEST_F(CountThreadPace, TheFastestOfFiveCountsOfOneHundredTakesUnderOnePointFourTimesItsPauses) {
  worker_->AllowedCount = true;
  ASSERT_TRUE(testsupport::waitUntil([&] { return counts().size() >= kCounts; }))
      << "only " << counts().size() << " of " << kCounts << " counts ended";
  worker_->Terminate();
  worker_->WaitFor();

  const std::vector<Clock::duration> took = counts();
  ASSERT_EQ(took.size(), static_cast<std::size_t>(kCounts));
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
  };
  std::string all;
  for (const Clock::duration d : took) {
    all += ' ';  // not " " + to_string(): GCC 12 warns of a bogus overlap there
    all += std::to_string(ms(d));
  }
  const Clock::duration fastest = *std::min_element(took.begin(), took.end());
  EXPECT_GE(fastest, kN * kPause) << "a count shorter than its pauses:" << all << " ms";
  EXPECT_LT(fastest, kN * kPause * 14 / 10)
      << "the fastest of " << kCounts << " counts of " << kN << " took " << ms(fastest)
      << " ms, over 1.4 x " << kN << " x 5 ms; all:" << all << " ms";
  RecordProperty("fastest_count_ms", static_cast<int>(ms(fastest)));
  std::cout << "counts of " << kN << ", ms:" << all << std::endl;
}

}  // namespace
