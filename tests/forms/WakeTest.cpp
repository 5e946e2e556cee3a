// The UI thread's wake through Qt's real event loop: it sleeps while nothing is handed
// over, and a hand-over made while a batch runs is served.
#include <gtest/gtest.h>
#include <time.h>

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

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
