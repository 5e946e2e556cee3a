// The wake's hook may run on any thread at any moment, the end of the wake included: it
// must never reach a channel that is gone, however often the application ends and starts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <atomic>
#include <thread>

#include "forms/TApplication.h"
#include "forms/TWake.h"

namespace {

using tolvane::Application;
using tolvane::detail::TWake;

void startQt() {
  static int argc = 1;
  static char name[] = "forms_run_tests";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) Application.Initialize(argc, argv);
}

// AddressSanitizer and ThreadSanitizer see a ring that reaches a freed or closing channel.
TEST(WakeLife, RingingFromAnotherThreadAcrossShutdownsNeverReachesAChannelThatIsGone) {
  startQt();
  std::atomic<bool> stop{false};
  std::atomic<int> rings{0};
  std::thread ringer([&] {
    while (!stop.load()) {
      TWake::WakeUIThread();
      rings.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int i = 0; i < 20; ++i) {
    Application.Shutdown();
    EXPECT_EQ(TWake::ChannelName(), nullptr) << "a wake outlived its application";
    startQt();
    QCoreApplication::processEvents();
  }
  stop = true;
  ringer.join();
  EXPECT_GT(rings.load(), 0);
  ASSERT_NE(TWake::ChannelName(), nullptr);
}

}  // namespace
