// The session signals with only the C++ library and Qt: the handler counts, a timer on
// the UI thread looks at the count. A port's fallback; Linux uses TSignals_linux.cpp.
#include <QTimer>
#include <atomic>
#include <csignal>
#include <memory>

#include "forms/TSignals.h"
#include "forms/WidgetSupport.h"

namespace tolvane {

void (*detail::gAfterSignalsInstalled)() = nullptr;

namespace {

// SIGHUP is not in the C++ library; the systems that have it use their own file.
constexpr int kSignals[] = {SIGTERM, SIGINT};

std::atomic<unsigned> gCaught{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

bool gInstalled = false;  // UI thread only
unsigned gSeen = 0;       // UI thread only
bool gEarly = false;      // CatchFromNow ran and no Watch yet; UI thread only
std::unique_ptr<QTimer> gTimer;
std::function<void()> gOnSignal;

extern "C" void onSessionSignal(int sig) {
  // Some systems reset the handler on delivery.
  std::signal(sig, &onSessionSignal);
  gCaught.fetch_add(1);
}

void installOnce() {
  if (gInstalled) return;
  gInstalled = true;
  for (int sig : kSignals) {
    // An inherited ignore stays.
    if (std::signal(sig, &onSessionSignal) == SIG_IGN) std::signal(sig, SIG_IGN);
  }
}

}  // namespace

void TSignals::Watch(std::function<void()> onSignal, std::function<void()>) {
  detail::assertUIThread();
  if (!gEarly) gSeen = gCaught.load();
  gEarly = false;
  installOnce();
  if (detail::gAfterSignalsInstalled) detail::gAfterSignalsInstalled();
  gOnSignal = std::move(onSignal);
  if (!gTimer) {
    gTimer = std::make_unique<QTimer>();
    QObject::connect(gTimer.get(), &QTimer::timeout, [] {
      const unsigned now = gCaught.load();
      if (now == gSeen) return;
      gSeen = now;
      if (auto onSignalNow = gOnSignal) onSignalNow();
    });
    gTimer->start(50);
  }
}

void TSignals::CatchFromNow() {
  if (gInstalled) return;
  gSeen = gCaught.load();
  installOnce();
  gEarly = true;
}

void TSignals::Unwatch() {
  detail::assertUIThread();
  gTimer.reset();
  gOnSignal = nullptr;
}

unsigned TSignals::Caught() noexcept {
  return gCaught.load();
}

}  // namespace tolvane
