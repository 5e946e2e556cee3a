// The UI thread's wake through Qt's real event loop: it sleeps while nothing is handed
// over, it is back in its loop at once after a batch that nothing followed closely, and a
// hand-over made while a batch runs is served.
#include <gtest/gtest.h>
#include <time.h>

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "threads/ProcedureList.h"
#include "threads/TThread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvane::TThread;

std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Runs the event loop until quit or the bound passes; returns whether it was quit.
bool runLoop(QEventLoop& loop, std::chrono::milliseconds bound = testsupport::kHangBound) {
  bool timedOut = false;
  QTimer::singleShot(bound, &loop, [&] {
    timedOut = true;
    loop.quit();
  });
  loop.exec();
  return !timedOut;
}

// A core busy all the time shows as the wall time; the loop at rest needs almost nothing.
// A quarter only a loop that never sleeps reaches (a channel that is always ready).
TEST(TheWake, LetsTheUIThreadSleepWhileNothingIsHandedOver) {
  double least = 1;
  for (int i = 0; i < 3 && least >= 0.25; ++i) {
    QEventLoop loop;
    const auto cpu = threadCpu();
    const auto wall = Clock::now();
    runLoop(loop, 300ms);
    least = std::min(least, std::chrono::duration<double>(threadCpu() - cpu).count() /
                                std::chrono::duration<double>(Clock::now() - wall).count());
  }
  EXPECT_LT(least, 0.25) << "at rest the UI thread is busy " << least * 100
                         << " % of the time: its loop does not sleep";
}

// A worker hands over every few milliseconds, as the program's asks at Done. After each
// batch the UI thread must return to its loop at once: it watches the list after a batch
// only when that batch followed the previous one within a fraction of a millisecond, and a
// watch lasts tens of microseconds. The time from the end of a procedure to an event it
// posts shows where the UI thread went. Beside it, the same time from a timer's call on
// the UI thread: what the tree and the machine cost without the wake. Load only lengthens
// either, so the fastest of many rounds is what the program does.
TEST(TheWake, AfterASpacedBatchTheUIThreadReturnsToItsLoopAtOnce) {
  constexpr int kRounds = 100;
  std::vector<Clock::duration> afterBatch;  // UI thread only
  std::vector<Clock::duration> afterCall;   // UI thread only
  QObject context;
  QEventLoop loop;
  // Runs on the UI thread: posts an event that notes how long it waited. (Nothing is
  // posted from the worker: a functor made there and run here is handed over inside Qt,
  // where ThreadSanitizer cannot see it.)
  const auto postBack = [&](std::vector<Clock::duration>& into) {
    QMetaObject::invokeMethod(
        &context,
        [&, end = Clock::now()] {
          into.push_back(Clock::now() - end);
          if (afterBatch.size() == kRounds && afterCall.size() == kRounds) loop.quit();
        },
        Qt::QueuedConnection);
  };
  int calls = 0;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, &context, [&] {
    postBack(afterCall);
    if (++calls == kRounds) ticker.stop();
  });
  ticker.start(3);
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      TThread::Queue(nullptr, [&] { postBack(afterBatch); });
      TThread::Sleep(3);
    }
  });
  const bool quit = runLoop(loop);
  worker.join();
  // Whatever a stalled loop left runs while what it uses still lives.
  tolvane::TProcedureList::Instance().CheckSynchronize();
  ASSERT_TRUE(quit) << "the rounds did not finish";
  // The first round's previous batch is some earlier test's.
  const auto fastest = [](const std::vector<Clock::duration>& v) {
    return std::chrono::duration_cast<std::chrono::microseconds>(
        *std::min_element(v.begin() + 1, v.end()));
  };
  const auto batch = fastest(afterBatch);
  const auto call = fastest(afterCall);
  RecordProperty("fastest_back_to_loop_us", static_cast<int>(batch.count()));
  RecordProperty("fastest_back_to_loop_without_wake_us", static_cast<int>(call.count()));
  EXPECT_LT(batch, call + 25us) << "after a batch 3 ms from the last, the UI thread came back "
                                << "to its loop " << batch.count() << " us later, after a "
                                << "timer's call " << call.count() << " us (the fastest of "
                                << kRounds - 1 << "): it watched the list";
}

// A procedure hands over another from a thread of its own while its batch runs: the wake
// rung then must not be lost in the one already taken, so the new procedure runs next.
TEST(TheWake, AHandOverMadeWhileABatchRunsIsServedAfterIt) {
  for (int round = 0; round < 3; ++round) {
    QEventLoop loop;
    std::atomic<bool> handedOver{false};
    bool ranFirst = false;
    bool ranNext = false;  // UI thread only
    std::thread worker([&] {
      // Far from the last batch, so nothing watches the list after this one.
      TThread::Sleep(20);
      TThread::Queue(nullptr, [&] {
        ranFirst = true;
        std::thread late([&] {
          TThread::Queue(nullptr, [&] {
            ranNext = true;
            loop.quit();
          });
        });
        late.join();
        handedOver = true;
      });
    });
    runLoop(loop, 2s);
    worker.join();
    ASSERT_TRUE(ranFirst) << "round " << round << ": the first procedure did not run within 2 s";
    ASSERT_TRUE(handedOver.load());
    EXPECT_TRUE(ranNext) << "round " << round
                         << ": a hand-over made while a batch ran was not served within 2 s";
    if (!ranNext) tolvane::TProcedureList::Instance().CheckSynchronize();
  }
}

}  // namespace
