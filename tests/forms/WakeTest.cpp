// The UI thread's wake through Qt's real event loop: it sleeps while nothing is handed
// over, a hand-over made while a batch runs is served, and so is one made while a
// procedure runs a nested loop of any kind.
#include <gtest/gtest.h>

#include <QDialog>
#include <QEventLoop>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "ThreadCpu.h"
#include "WaitUntil.h"
#include "threads/ProcedureList.h"
#include "threads/TThread.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvane::TThread;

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
    const auto cpu = testsupport::threadCpu();
    const auto wall = Clock::now();
    runLoop(loop, 300ms);
    least = std::min(least, std::chrono::duration<double>(testsupport::threadCpu() - cpu).count() /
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

// A nested loop that a procedure runs, as a window's code would: a QEventLoop with the
// flags that decide what it serves, a modal dialog, a menu.
struct NestedLoop {
  enum class Kind { kLoop, kDialog, kMenu };
  const char* name;
  Kind kind;
  QEventLoop::ProcessEventsFlags flags;
};

std::ostream& operator<<(std::ostream& os, const NestedLoop& loop) {
  return os << loop.name;
}

// Runs the loop until quit (set for as long as it runs) is called, or the bound passes.
void runNested(const NestedLoop& nested, std::function<void()>& quit,
               std::chrono::milliseconds bound) {
  switch (nested.kind) {
    case NestedLoop::Kind::kLoop: {
      QEventLoop loop;
      quit = [&] { loop.quit(); };
      QTimer::singleShot(bound, &loop, &QEventLoop::quit);
      loop.exec(nested.flags);
      break;
    }
    case NestedLoop::Kind::kDialog: {
      QDialog dialog;
      quit = [&] { dialog.reject(); };
      QTimer::singleShot(bound, &dialog, &QDialog::reject);
      dialog.exec();
      break;
    }
    case NestedLoop::Kind::kMenu: {
      QMenu menu;
      menu.addAction(QStringLiteral("Copy"));
      quit = [&] { menu.close(); };
      QTimer::singleShot(bound, &menu, &QMenu::close);
      menu.exec(QPoint(10, 10));
      break;
    }
  }
  quit = nullptr;
}

class NestedLoopInAProcedure : public testing::TestWithParam<NestedLoop> {};

// A worker's procedure runs a nested loop; another worker calls Synchronize while it runs.
// The wake must reach the nested loop (the glib source may recurse, a posted call is
// delivered at any depth), or the second call waits until the loop ends: forever, for a
// loop that waits for that call.
TEST_P(NestedLoopInAProcedure, ServesAnotherWorkersCall) {
  constexpr auto kBound = 10s;
  QEventLoop outer;
  std::function<void()> quitNested;  // UI thread only
  bool servedInside = false;
  int done = 0;
  std::thread second;
  const auto finish = [&] {
    TThread::Queue(nullptr, [&] {
      if (++done == 2) outer.quit();
    });
  };
  std::thread first([&] {
    // Far from the last batch, so nothing watches the list after this one.
    TThread::Sleep(20);
    TThread::Synchronize(nullptr, [&] {
      second = std::thread([&] {
        TThread::Synchronize(nullptr, [&] {
          servedInside = static_cast<bool>(quitNested);
          if (quitNested) quitNested();
        });
        finish();
      });
      runNested(GetParam(), quitNested, kBound);
    });
    finish();
  });
  const bool ended = runLoop(outer);
  first.join();
  if (second.joinable()) second.join();
  ASSERT_TRUE(ended) << "the two calls were not both answered";
  EXPECT_TRUE(servedInside) << "a " << GetParam().name
                            << " inside a procedure did not serve another worker's call in "
                            << std::chrono::seconds(kBound).count()
                            << " s; it was served only after that loop ended";
}

INSTANTIATE_TEST_SUITE_P(
    Loops, NestedLoopInAProcedure,
    testing::Values(NestedLoop{"QEventLoop", NestedLoop::Kind::kLoop, QEventLoop::AllEvents},
                    NestedLoop{"QEventLoop excluding user input", NestedLoop::Kind::kLoop,
                               QEventLoop::ExcludeUserInputEvents},
                    NestedLoop{"QEventLoop excluding socket notifiers", NestedLoop::Kind::kLoop,
                               QEventLoop::ExcludeSocketNotifiers},
                    NestedLoop{
                        "QEventLoop excluding both", NestedLoop::Kind::kLoop,
                        QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers},
                    NestedLoop{"modal dialog", NestedLoop::Kind::kDialog, QEventLoop::AllEvents},
                    NestedLoop{"menu", NestedLoop::Kind::kMenu, QEventLoop::AllEvents}),
    [](const testing::TestParamInfo<NestedLoop>& info) {
      std::string name;
      for (const char c : std::string(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

}  // namespace
