// After a batch that nothing followed closely, the UI thread is back in its loop at once.
// Built where the system's own loop takes a few microseconds a call: under Wine a call
// takes tens to hundreds, which hides the tens a watch adds.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "threads/ProcedureList.h"
#include "threads/TThread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvane::TThread;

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
  QTimer::singleShot(testsupport::kHangBound, &loop, &QEventLoop::quit);
  loop.exec();
  const bool quit = afterBatch.size() == kRounds && afterCall.size() == kRounds;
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
  // Twice the timer's way plus a margin: a slower tree pays more for either; a watch adds
  // its tens of microseconds to a way that takes a few.
  EXPECT_LT(batch, 2 * call + 25us) << "after a batch 3 ms from the last, the UI thread came back "
                                    << "to its loop " << batch.count() << " us later, after a "
                                    << "timer's call " << call.count() << " us (the fastest of "
                                    << kRounds - 1 << "): it watched the list";
}

}  // namespace
