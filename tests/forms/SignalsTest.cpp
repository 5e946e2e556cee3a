#include "forms/TSignals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <ostream>
#include <string>

#include "WaitUntil.h"
#include "sys/SessionSignal.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <thread>
#endif

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

// Which moment the signal comes at, and whether the watch must see it.
struct SignalCase {
  const char* title;
  bool atInstall;  // between the handlers' installation and the drain of the pipe
  bool seen;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.title;
}

class TSignalsTest : public ::testing::TestWithParam<SignalCase> {
 protected:
  void TearDown() override {
    detail::gAfterSignalsInstalled = nullptr;
    TSignals::Unwatch();
  }
};

void processEvents() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST_P(TSignalsTest, SignalIsSeenFromTheInstallationOn) {
  if (testsupport::sessionSignalIgnored()) GTEST_SKIP() << "ignored by whoever ran us";

  int calls = 0;
  if (GetParam().atInstall) {
    detail::gAfterSignalsInstalled = [] { testsupport::raiseSessionSignal(); };
  } else {
    // A watch that has ended: the signal after it is no request to the next one.
    TSignals::Watch([] {});
    TSignals::Unwatch();
    testsupport::raiseSessionSignal();
  }
  TSignals::Watch([&calls] { ++calls; });
  if (GetParam().seen) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return calls == 1; }, 10s, processEvents));
  } else {
    testsupport::waitUntil([] { return false; }, 300ms, processEvents);
    EXPECT_EQ(calls, 0);
  }
  // One signal, one call; a later one still gets through.
  testsupport::raiseSessionSignal();
  EXPECT_TRUE(testsupport::waitUntil([&] { return calls == (GetParam().seen ? 2 : 1); }, 10s,
                                     processEvents));
}

// The portable signal file's test binary names its cases apart.
#ifndef TOLVANE_SIGNALS_SYSTEM
#define TOLVANE_SIGNALS_SYSTEM Moments
#endif
INSTANTIATE_TEST_SUITE_P(
    TOLVANE_SIGNALS_SYSTEM, TSignalsTest,
    ::testing::Values(SignalCase{"at_install", true, true},
                      SignalCase{"after_an_earlier_watch_ended", false, false}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.title); });

#ifdef _WIN32
// The console's events: the handler takes Ctrl+C and Ctrl+Break for the clean close (a
// FALSE hands them to the system's default, which ends the process at once) and holds the
// console's close until the program ends; logoff and shutdown come as WM_ENDSESSION, so
// those it leaves to the next handler.
TEST(TSignalsConsoleTest, HandlerTakesTheEventsOfTheClose) {
  TSignals::Watch([] {});
  const unsigned before = TSignals::Caught();
  for (const DWORD type : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    int handled = -1;
    std::thread([&] { handled = detail::consoleEventForTests(type); }).join();
    EXPECT_EQ(handled, TRUE) << "event " << type;
  }
  EXPECT_EQ(TSignals::Caught(), before + 2);
  for (const DWORD type : {CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    int handled = -1;
    std::thread([&] { handled = detail::consoleEventForTests(type); }).join();
    EXPECT_EQ(handled, FALSE) << "event " << type;
  }
  EXPECT_EQ(TSignals::Caught(), before + 2);

  // The close: the system ends the process as soon as the handler returns, so it must not.
  static std::atomic<bool> returned{false};
  std::thread([] {
    detail::consoleEventForTests(CTRL_CLOSE_EVENT);
    returned = true;
  }).detach();
  EXPECT_TRUE(testsupport::waitUntil([&] { return TSignals::Caught() == before + 3; }, 10s));
  testsupport::waitUntil([] { return returned.load(); }, 500ms);
  EXPECT_FALSE(returned.load()) << "the handler returned from CTRL_CLOSE_EVENT";
  TSignals::Unwatch();
}
#endif

}  // namespace
