// The session's end on Windows: the console's control events, handled on a thread the
// system starts for each, set an event that a QWinEventNotifier watches on the UI thread;
// the end-session messages reach the UI thread's windows through a native event filter.
#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWinEventNotifier>
#include <atomic>
#include <memory>
#include <system_error>

#include "forms/TSignals.h"
#include "forms/WidgetSupport.h"

namespace tolvane {

void (*detail::gAfterSignalsInstalled)() = nullptr;

namespace {

// Touched by the console handler on the system's thread.
std::atomic<HANDLE> gEvent{nullptr};  // auto-reset; made before the handler is installed
std::atomic<unsigned> gCaught{0};

std::unique_ptr<QWinEventNotifier> gNotifier;  // UI thread only, as are the rest
std::unique_ptr<QAbstractNativeEventFilter> gFilter;
std::function<void()> gOnSignal;
std::function<void()> gOnSessionEnd;
bool gSessionEnded = false;
// Set by CatchFromNow until the first Watch: the count from which an event is a request to it.
bool gEarly = false;
unsigned gEarlyFrom = 0;

BOOL WINAPI onConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  gCaught.fetch_add(1);
  ::SetEvent(gEvent.load());
  // The console closing ends the process as soon as this returns: held here, the
  // program ends by itself once the count in progress is done (within the system's
  // own limit of a few seconds).
  if (type == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

// Logoff and shutdown. The session may end once every window has answered WM_ENDSESSION,
// so the program closes and waits inside that answer; the first window to get it does
// this, the others find it done.
class TEndSessionFilter final : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray&, void* message, qintptr* result) override {
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_QUERYENDSESSION) {
      *result = TRUE;
      return true;
    }
    if (msg->message != WM_ENDSESSION) return false;
    *result = 0;
    if (msg->wParam != FALSE && !gSessionEnded) {
      gSessionEnded = true;
      gCaught.fetch_add(1);
      // Copied: the callback may end the watch.
      if (auto onSessionEnd = gOnSessionEnd) onSessionEnd();
    }
    return true;
  }
};

void installOnce() {
  if (gEvent.load() != nullptr) return;
  const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "TSignals: CreateEvent");
  }
  gEvent.store(event);
  // A process started with Ctrl+C ignored (a new process group) is not called for it.
  if (!::SetConsoleCtrlHandler(&onConsoleEvent, TRUE)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "TSignals: SetConsoleCtrlHandler");
  }
}

}  // namespace

// Tests only: what the system runs on a thread of its own for a console event. Wine has
// no console events for a program without a terminal.
int detail::consoleEventForTests(unsigned long type) {
  return onConsoleEvent(type);
}

void TSignals::Watch(std::function<void()> onSignal, std::function<void()> onSessionEnd) {
  detail::assertUIThread();
  // Events up to here came after an earlier watch ended and are no request to this one;
  // the count tells them from one that lands during the reset.
  const unsigned before = gEarly ? gEarlyFrom : gCaught.load();
  gEarly = false;
  installOnce();
  if (detail::gAfterSignalsInstalled) detail::gAfterSignalsInstalled();
  ::ResetEvent(gEvent.load());
  gOnSignal = std::move(onSignal);
  gOnSessionEnd = std::move(onSessionEnd);
  if (!gNotifier) {
    gNotifier = std::make_unique<QWinEventNotifier>(gEvent.load());
    QObject::connect(gNotifier.get(), &QWinEventNotifier::activated, [] {
      if (auto onSignalNow = gOnSignal) onSignalNow();
    });
  }
  if (!gFilter) {
    gFilter = std::make_unique<TEndSessionFilter>();
    QCoreApplication::instance()->installNativeEventFilter(gFilter.get());
  }
  if (gCaught.load() != before) ::SetEvent(gEvent.load());
}

void TSignals::CatchFromNow() {
  if (gEvent.load() != nullptr) return;
  gEarlyFrom = gCaught.load();
  installOnce();
  gEarly = true;
}

void TSignals::Unwatch() {
  detail::assertUIThread();
  gNotifier.reset();
  if (gFilter) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      app->removeNativeEventFilter(gFilter.get());
    }
    gFilter.reset();
  }
  gOnSignal = nullptr;
  gOnSessionEnd = nullptr;
}

unsigned TSignals::Caught() noexcept {
  return gCaught.load();
}

}  // namespace tolvane
