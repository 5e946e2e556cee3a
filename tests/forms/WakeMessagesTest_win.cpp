// The wake on Windows, counted by what reaches the UI thread: every message its event loop
// takes from the system passes Qt's native event filters, and every Qt event it delivers
// (an event notifier's activation, a posted call) the application's. A wake that keeps
// firing (an event never reset, a message that posts itself again) is a stream of them
// however loaded the machine is, and a sound one brings at most one per hand-over; so the
// bound is on the count, never on CPU against wall time, which load lowers.
#include <gtest/gtest.h>
#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "forms/TWake.h"
#include "threads/ProcedureList.h"
#include "threads/TThread.h"

namespace {

using namespace std::chrono_literals;
using tolvane::TThread;
using tolvane::detail::TWake;

// UI thread only: the dispatcher calls it there, for each message before it is dispatched,
// and each Qt event passes the application's filter before it is delivered.
class TMessageCount final : public QObject, public QAbstractNativeEventFilter {
 public:
  TMessageCount() {
    QCoreApplication::instance()->installNativeEventFilter(this);
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~TMessageCount() override {
    QCoreApplication::instance()->removeEventFilter(this);
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type == "windows_generic_MSG") {
      char name[32];
      std::snprintf(name, sizeof name, "message 0x%04x", static_cast<const MSG*>(message)->message);
      ++counts_[name];
    }
    return false;
  }

  bool eventFilter(QObject*, QEvent* event) override {
    ++counts_["Qt event " + std::to_string(static_cast<int>(event->type()))];
    return false;
  }

  int Total() const {
    int total = 0;
    for (const auto& [name, count] : counts_) total += count;
    return total;
  }

  // The most frequent, to say which one kept coming.
  std::string Top() const {
    std::vector<std::pair<int, std::string>> counts;
    for (const auto& [name, count] : counts_) counts.emplace_back(count, name);
    std::sort(counts.rbegin(), counts.rend());
    std::string text;
    for (std::size_t i = 0; i < counts.size() && i < 4; ++i) {
      text += (i > 0 ? ", " : "") + counts[i].second + " x " + std::to_string(counts[i].first);
    }
    return text.empty() ? "none" : text;
  }

 private:
  std::map<std::string, int> counts_;
};

// Runs the loop until quit or the bound passes; returns whether it was quit.
bool runLoop(QEventLoop& loop, std::chrono::milliseconds bound,
             QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents) {
  bool timedOut = false;
  QTimer::singleShot(bound, &loop, [&] {
    timedOut = true;
    loop.quit();
  });
  loop.exec(flags);
  return !timedOut;
}

// At rest the loop gets the bound's timer and little else; then a worker hands over every
// 4 ms, as the program's does at Done (every 10 ms), and the loop gets one wake for each.
// A wake that keeps firing fills both windows with its messages, far past either bound:
// between two hand-overs it fires as often as the UI thread gets a CPU.
TEST(TheWindowsWake, BringsTheUIThreadAtMostAMessageAHandOver) {
  QCoreApplication::processEvents();  // what earlier tests left
  {
    TMessageCount count;
    QEventLoop loop;
    runLoop(loop, 300ms);
    EXPECT_LE(count.Total(), 20) << "at rest, with nothing handed over, the UI thread took "
                                 << count.Total() << " messages and events in 300 ms ("
                                 << count.Top() << "): its wake keeps firing";
  }
  constexpr int kHandOvers = 50;
  TMessageCount count;
  QEventLoop loop;
  int ran = 0;  // UI thread only
  std::thread worker([&] {
    for (int i = 0; i < kHandOvers; ++i) {
      TThread::Sleep(4);
      TThread::Queue(nullptr, [&] {
        if (++ran == kHandOvers) loop.quit();
      });
    }
  });
  const bool quit = runLoop(loop, testsupport::kHangBound);
  worker.join();
  if (!quit) tolvane::TProcedureList::Instance().CheckSynchronize();
  ASSERT_TRUE(quit) << "only " << ran << " of " << kHandOvers << " procedures ran";
  EXPECT_LE(count.Total(), kHandOvers + 20)
      << "for " << kHandOvers << " hand-overs 4 ms apart the UI thread took " << count.Total()
      << " messages and events (" << count.Top() << "): its wake fires more than once a hand-over";
}

// A procedure's nested loop that leaves socket notifiers and input for later still serves
// what a worker hands over meanwhile: the wake's message is neither.
TEST(TheWindowsWake, IsServedByANestedLoopThatExcludesSocketNotifiersAndInput) {
  QEventLoop outer;
  QEventLoop nested;
  bool inNested = false;      // UI thread only
  bool servedNested = false;  // UI thread only
  std::atomic<bool> nestedRuns{false};
  std::thread worker([&] {
    // The outer procedure is served by the wake, as a worker's is.
    TThread::Queue(nullptr, [&] {
      QTimer::singleShot(0, &nested, [&] { nestedRuns = true; });
      inNested = true;
      runLoop(nested, 5s, QEventLoop::ExcludeSocketNotifiers | QEventLoop::ExcludeUserInputEvents);
      inNested = false;
      outer.quit();
    });
    testsupport::waitUntil([&] { return nestedRuns.load(); });
    TThread::Queue(nullptr, [&] {
      servedNested = inNested;
      nested.quit();
    });
  });
  const bool quit = runLoop(outer, testsupport::kHangBound);
  worker.join();
  tolvane::TProcedureList::Instance().CheckSynchronize();
  ASSERT_TRUE(quit) << "the outer procedure did not end";
  EXPECT_TRUE(servedNested) << "a nested loop excluding socket notifiers and input did not "
                               "serve a hand-over within 5 s";
}

// A thread that rings without pause has a wake posted again while each one is served.
// The loop still gets its turn: one pass of it (processEvents) serves by the message at
// most twice and returns, leaving the rest to the next pass, so input, paint, timers and
// Qt's posted events are never shut out. Counted, so load cannot hide it.
TEST(TheWindowsWake, LeavesTheLoopItsTurnWhileAThreadRingsWithoutPause) {
  QCoreApplication::processEvents();
  std::atomic<bool> stop{false};
  std::atomic<bool> rang{false};
  std::thread ringer([&] {
    while (!stop.load()) {
      TWake::WakeUIThread();
      rang = true;
    }
  });
  // A thread takes a while to start under Wine.
  const bool ringing = testsupport::waitUntil([&] { return rang.load(); });
  int most = 0;
  std::string mostTop;
  for (int round = 0; ringing && round < 100; ++round) {
    TMessageCount count;
    QCoreApplication::processEvents();
    if (count.Total() > most) {
      most = count.Total();
      mostTop = count.Top();
    }
  }
  stop = true;
  ringer.join();
  QCoreApplication::processEvents();
  ASSERT_TRUE(ringing) << "the ringing thread did not start";
  EXPECT_LE(most, 4) << "one pass of the loop took " << most << " messages and events (" << mostTop
                     << ") while a thread rang without pause: the wakes shut the loop out";
}

}  // namespace
