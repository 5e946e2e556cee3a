// The waiter's flag under a bound: a lost wake or an early return fails with the round it
// happened in, and the threads are set free again, so the test ends instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sys/ThreadInterrupter.h"
#include "threads/sys/TWaitFlag.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

template <class Flag>
class WaitFlagRoundsTest : public ::testing::Test {};

using Flags = ::testing::Types<tolvane::sys::TWaitFlag, tolvane::sys::TLockedWaitFlag>;
TYPED_TEST_SUITE(WaitFlagRoundsTest, Flags);

constexpr int kRounds = 20000;

// What the waiter and the setter share; it outlives neither.
template <class Flag>
struct Rounds {
  std::vector<Flag> flags = std::vector<Flag>(kRounds);
  std::vector<std::atomic<int>> values = std::vector<std::atomic<int>>(kRounds);
  std::atomic<int> waiting{-1};  // the round whose Wait has begun
  std::atomic<int> answered{0};  // rounds whose Wait has returned
  std::atomic<bool> abandon{false};
  std::atomic<int> left{0};
  std::atomic<int> wrong{0};
};

// A busy pause of a few nanoseconds to a few microseconds, different each round, before a
// Set: it sweeps the moment of the Set across the waiter's spin, its last look at the flag
// and its sleep, so that a Set falling between that look and the sleep does happen.
void jitter(int round) {
  std::atomic<int> spins{0};
  const int n = (round * 7) % 600;
  while (spins.fetch_add(1, std::memory_order_relaxed) < n) {
  }
}

// Far beyond any round on a loaded machine (microseconds), short of the test's TIMEOUT.
constexpr auto kRoundBound = 5s;

// Round after round one thread waits on a fresh flag and another sets it a jittered moment
// after the wait began. The test's own thread only watches: a round that does not end
// within the bound is reported, and every flag from that round on is set again while both
// threads are interrupted until they have left (a waiter asleep on a word that already
// says "set" needs the interruption, one whose "set" was overwritten the second Set).
TYPED_TEST(WaitFlagRoundsTest, EveryRoundOfAHandOverIsAnsweredWithinItsBound) {
  auto shared = std::make_shared<Rounds<TypeParam>>();
  std::thread waiter([s = shared] {
    for (int i = 0; i < kRounds && !s->abandon.load(); ++i) {
      s->waiting.store(i);
      s->flags[i].Wait();
      if (s->values[i].load(std::memory_order_relaxed) != i + 1 && !s->abandon.load()) {
        s->wrong.fetch_add(1);
      }
      s->answered.store(i + 1);
    }
    s->left.fetch_add(1);
  });
  std::thread setter([s = shared] {
    for (int i = 0; i < kRounds && !s->abandon.load(); ++i) {
      while (s->waiting.load() < i && !s->abandon.load()) {
      }
      s->values[i].store(i + 1, std::memory_order_relaxed);
      jitter(i);
      s->flags[i].Set();
    }
    s->left.fetch_add(1);
  });

  int late = -1;
  int seen = 0;
  Clock::time_point lastProgress = Clock::now();
  while (shared->answered.load() < kRounds) {
    std::this_thread::sleep_for(1ms);
    const int now = shared->answered.load();
    if (now != seen) {
      seen = now;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > kRoundBound) {
      late = now;
      break;
    }
  }
  if (late >= 0) {
    shared->abandon = true;
    for (int i = late; i < kRounds; ++i) shared->flags[i].Set();
    testsupport::ThreadInterrupter interrupter;
    while (shared->left.load() < 2) {
      interrupter.interrupt(waiter);
      interrupter.interrupt(setter);
      std::this_thread::sleep_for(1ms);
    }
  }
  waiter.join();
  setter.join();
  EXPECT_EQ(late, -1) << "round " << late << " of " << kRounds << ": no answer within "
                      << std::chrono::duration_cast<std::chrono::seconds>(kRoundBound).count()
                      << " s of its Set (a lost wake)";
  EXPECT_EQ(shared->wrong.load(), 0) << "a waiter returned without seeing its setter's write";
}

// A waiter woken by anything but Set (a signal, a spurious wake) must look at the flag
// again and go back to sleep: it returns only once the flag is set.
TYPED_TEST(WaitFlagRoundsTest, AnInterruptedWaitReturnsOnlyOnceTheFlagIsSet) {
  testsupport::ThreadInterrupter interrupter;
  int early = 0;
  for (int round = 0; round < 5; ++round) {
    TypeParam flag;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      flag.Wait();
      returned = true;
    });
    // Past the spin, asleep in the wait, then woken by signals again and again.
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 40 && !returned.load(); ++i) {
      interrupter.interrupt(waiter);
      std::this_thread::sleep_for(1ms);
    }
    if (returned.load()) ++early;
    flag.Set();
    waiter.join();
    EXPECT_TRUE(returned.load());
  }
  EXPECT_EQ(early, 0) << "of 5 waits interrupted before Set, " << early << " returned unset";
}

}  // namespace
