#include "threads/sys/TWaitFlag.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "ThreadCpu.h"

namespace {

// The flag this system uses, and the locked one every system can fall back on (on Windows
// the two are one).
template <class Flag>
class WaitFlagTest : public ::testing::Test {};

using Flags = ::testing::Types<tolvane::sys::TWaitFlag, tolvane::sys::TLockedWaitFlag>;
TYPED_TEST_SUITE(WaitFlagTest, Flags);

TYPED_TEST(WaitFlagTest, ASetFlagReleasesItsWaiterAtOnceAndStaysSet) {
  TypeParam flag;
  EXPECT_FALSE(flag.IsSet());
  flag.Set();
  flag.Wait();
  EXPECT_TRUE(flag.IsSet());
  flag.Wait();
}

// Two threads hand a turn back and forth, each blocking on the other's flag every round, so
// a notification that falls between a waiter's check and its sleep is lost and hangs the
// round. The waiter also sees what the setter wrote before setting (ThreadSanitizer checks
// the hand-over).
TYPED_TEST(WaitFlagTest, NoNotificationIsLostInManyHandOvers) {
  constexpr int kRounds = 5000;
  std::vector<TypeParam> pings(kRounds);
  std::vector<TypeParam> pongs(kRounds);
  std::vector<int> values(kRounds, 0);  // written by the ponger before each pong
  std::thread ponger([&] {
    for (int i = 0; i < kRounds; ++i) {
      pings[i].Wait();
      values[i] = i + 1;
      pongs[i].Set();
    }
  });
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    pings[i].Set();
    pongs[i].Wait();
    if (values[i] != i + 1) ++wrong;
  }
  ponger.join();
  EXPECT_EQ(wrong, 0);
}

// The setter may still be inside Set when the waiter returns, so the flag is shared, as the
// procedure list shares a caller's waiter with its entry.
TYPED_TEST(WaitFlagTest, AWaiterMayLeaveWhileTheSetterStillHoldsTheFlag) {
  for (int i = 0; i < 1000; ++i) {
    auto flag = std::make_shared<TypeParam>();
    std::thread setter([held = flag] { held->Set(); });
    flag->Wait();
    flag.reset();
    setter.join();
  }
}

// A caller's waiter lives in its frame: the waiter frees the flag the moment Wait returns,
// while the setter may still be inside Set (ThreadSanitizer and AddressSanitizer see a
// setter that touches it after that). Half the rounds let the waiter sleep first.
TYPED_TEST(WaitFlagTest, AWaiterMayDestroyItsFlagAsSoonAsWaitReturns) {
  for (int i = 0; i < 2000; ++i) {
    auto flag = std::make_unique<TypeParam>();
    std::thread setter([set = flag.get()] { set->Set(); });
    flag->Wait(i % 2 == 0 ? tolvane::sys::TAnswer::kLater : tolvane::sys::TAnswer::kSoon);
    flag.reset();
    setter.join();
  }
}

// A waiter whose setter takes its time sleeps: a wait that returns to its loop at once
// (a futex told the wrong value to expect) spins a core for as long as the setter takes.
TYPED_TEST(WaitFlagTest, AWaiterSleepsWhileItsSetterTakesItsTime) {
  using tolvane::sys::TAnswer;
  for (const TAnswer answer : {TAnswer::kSoon, TAnswer::kLater}) {
    const double share = testsupport::leastCpuShareOf([&] {
      TypeParam flag;
      std::thread setter([&] {
        std::this_thread::sleep_for(testsupport::kLongWait);
        flag.Set();
      });
      const double waiting = testsupport::cpuShareOf([&] { flag.Wait(answer); });
      setter.join();
      return waiting;
    });
    EXPECT_LT(share, testsupport::kSleepingShare)
        << (answer == TAnswer::kSoon ? "an answer due soon" : "an answer due later")
        << ": the waiter was on a CPU for " << share * 100
        << " % of a 200 ms wait, so it does not sleep in it";
  }
}

}  // namespace
