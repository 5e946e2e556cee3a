#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>
#include <atomic>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestForm.h"
#include "WaitUntil.h"
#include "forms/TApplication.h"
#include "forms/TWake.h"
#include "threads/TThread.h"

namespace {

using testforms::TTestForm;
using tolvane::Application;
using tolvane::TProcedureList;
using tolvane::TThread;

// Runs the UI thread's event loop, which sleeps until woken, until a procedure quits it
// or a hang bound passes.
void runLoop(QEventLoop& loop) {
  QTimer::singleShot(testsupport::kHangBound, &loop, &QEventLoop::quit);
  loop.exec();
}

class UIThreadProcedures : public testing::Test {
 protected:
  void SetUp() override { Application.CreateForm(form); }
  void TearDown() override { Application.FreeForm(form); }

  TTestForm* form = nullptr;
};

TEST_F(UIThreadProcedures, SynchronizeFromAWorkerRunsOnTheUIThreadWhileTheLoopIdles) {
  QEventLoop loop;
  const std::thread::id uiThread = std::this_thread::get_id();
  std::thread::id ranOn;
  const std::size_t wakesBefore = TProcedureList::Instance().WakeCount();
  std::thread worker([&] {
    TThread::Synchronize(nullptr, [&] {
      ranOn = std::this_thread::get_id();
      EXPECT_TRUE(TProcedureList::Instance().IsUIThread());
      form->memLog->Lines.Add("from the worker");
      loop.quit();
    });
  });
  runLoop(loop);
  worker.join();

  EXPECT_EQ(ranOn, uiThread);
  EXPECT_EQ(form->memLog->Lines.Text(), "memLog\nfrom the worker\n");
  EXPECT_GE(TProcedureList::Instance().WakeCount(), wakesBefore + 1);
}

TEST_F(UIThreadProcedures, ABurstOfQueuedProceduresAllRunInOrderWithAWakePerBatch) {
  constexpr int kCount = 100'000;
  std::vector<int> seen;
  seen.reserve(kCount);
  std::atomic<bool> allQueued{false};
  QEventLoop loop;
  const std::size_t wakesBefore = TProcedureList::Instance().WakeCount();
  std::thread worker([&] {
    for (int i = 0; i < kCount; ++i) {
      TThread::Queue(nullptr, [&, i] {
        // The first procedure holds the UI thread until the whole burst is queued, so
        // the burst is at most two batches: one wake each.
        if (i == 0) {
          EXPECT_TRUE(testsupport::waitUntil([&] { return allQueued.load(); }));
        }
        seen.push_back(i);
        if (i == kCount - 1) loop.quit();
      });
    }
    allQueued = true;
  });
  runLoop(loop);
  worker.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(seen[static_cast<std::size_t>(i)], i) << "out of order at " << i;
  }
  EXPECT_LE(TProcedureList::Instance().WakeCount() - wakesBefore, 2u);
}

TEST_F(UIThreadProcedures, AnExceptionFromAQueuedProcedureGoesToStandardErrorAndTheLoopGoesOn) {
  std::ostringstream captured;
  std::streambuf* const old = std::cerr.rdbuf(captured.rdbuf());
  QEventLoop loop;
  bool after = false;
  std::thread worker([&] {
    TThread::Queue(nullptr, [] { throw std::runtime_error("cell 7 is gone"); });
    TThread::Queue(nullptr, [&] {
      after = true;
      loop.quit();
    });
  });
  runLoop(loop);
  worker.join();
  std::cerr.rdbuf(old);

  EXPECT_TRUE(after);
  EXPECT_NE(captured.str().find("cell 7 is gone"), std::string::npos) << captured.str();
}

// The system's own wake; on Linux the eventfd needs glib's dispatcher, and Qt's own
// (QT_NO_GLIB=1) gets the posted call.
std::string systemWake() {
#ifdef TOLVANE_SYSTEM_WAKE_NEEDS_GLIB
  const QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
  if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib")) return "qt";
#endif
  return TOLVANE_SYSTEM_WAKE;
}

// These tests run once with each wake: a second run is worth something only if
// TOLVANE_WAKE reaches the wake, and a misspelt value must not quietly fall back.
TEST(TheWake, IsTheChannelThatTolvaneWakeNamesAndRefusesAnUnknownOne) {
  using tolvane::detail::TWake;
  const QByteArray named = qgetenv("TOLVANE_WAKE");
  ASSERT_NE(TWake::ChannelName(), nullptr);
  EXPECT_EQ(std::string(TWake::ChannelName()),
            named.isEmpty() ? systemWake() : named.toStdString());

  qputenv("TOLVANE_WAKE", QByteArrayLiteral("qtt"));
  EXPECT_THROW(TWake::Create(), std::invalid_argument);
  if (named.isNull()) {
    qunsetenv("TOLVANE_WAKE");
  } else {
    qputenv("TOLVANE_WAKE", named);
  }
  // The failed one left the live wake in place.
  ASSERT_NE(TWake::ChannelName(), nullptr);
  EXPECT_EQ(std::string(TWake::ChannelName()),
            named.isEmpty() ? systemWake() : named.toStdString());
}

}  // namespace
