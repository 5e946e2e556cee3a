// The wake on Windows: a message posted to a message-only window of the UI thread. The
// ringing thread's post is the whole hand-over, with no thread in between (an event watched
// by QWinEventNotifier waits on a pool thread, which then posts to the UI thread), and every
// message loop on the UI thread dispatches it: Qt's, nested ones whatever events they
// exclude, and the system's own modal loops (a window moved or sized, a message box).
//
// Posted messages come before input, paint and timers, and Qt's loop takes every message
// before it sends its own posted events again: a stream of wakes, each posted while the
// last one's batch ran, would keep the loop from all of them. So a loop pass serves by the
// message once; a second wake in the same pass is served as a posted Qt event, which Qt
// sends in its next pass, after everything else waiting.
#include <windows.h>

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <bit>
#include <memory>
#include <system_error>

#include "forms/TWake.h"

namespace tolvane::detail {

namespace {

constexpr UINT kWakeMessage = WM_APP;

std::system_error lastError(const char* what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

class TMessageChannel final : public QObject, public TWake::Channel {
  Q_OBJECT

 public:
  explicit TMessageChannel(TWake& wake) : wake_(wake), window_(createWindow()) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Qt's loop says awake at the start of each pass and after each sleep.
    if (const QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance()) {
      connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { ++pass_; });
    }
  }

  // UI thread. A message still queued goes with the window.
  ~TMessageChannel() override { ::DestroyWindow(window_); }

  const char* Name() const noexcept override { return "message"; }

  void Ring() override {
    // One message in the queue at a time, as an eventfd holds one count. The flag is
    // cleared before the batch is taken, so a hand-over after that posts anew and none is
    // lost; a stale message costs one empty pass.
    if (posted_.exchange(true)) return;
    if (!::PostMessageW(window_, kWakeMessage, 0, 0)) {
      posted_.store(false);
      throw lastError("message for the UI thread's wake");
    }
  }

 private:
  static HWND createWindow() {
    static const ATOM kClass = [] {
      WNDCLASSEXW windowClass{};
      windowClass.cbSize = sizeof windowClass;
      windowClass.lpfnWndProc = &TMessageChannel::windowProc;
      windowClass.hInstance = ::GetModuleHandleW(nullptr);
      windowClass.lpszClassName = L"TolvaneWake";
      return ::RegisterClassExW(&windowClass);
    }();
    if (kClass == 0) throw lastError("window class for the UI thread's wake");
    const HWND window = ::CreateWindowExW(0, MAKEINTATOM(kClass), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                          nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) throw lastError("window for the UI thread's wake");
    return window;
  }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kWakeMessage) return ::DefWindowProcW(window, message, wParam, lParam);
    auto* const channel =
        reinterpret_cast<TMessageChannel*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (channel == nullptr) return 0;
    if (channel->servedPass_ == channel->pass_) {
      // posted_ stays set: the hand-overs meanwhile join this wake. Destroying the channel
      // removes the call.
      QMetaObject::invokeMethod(channel, "serve", Qt::QueuedConnection);
      return 0;
    }
    channel->serve();
    return 0;
  }

  // UI thread. A procedure may end the application, and this channel with it: nothing
  // after the serve.
  Q_INVOKABLE void serve() {
    servedPass_ = pass_;
    posted_.store(false);
    wake_.Serve();
  }

  TWake& wake_;
  std::atomic<bool> posted_{false};
  const HWND window_;
  // The UI thread's: its loop's passes, and the last one that served.
  unsigned pass_ = 1;
  unsigned servedPass_ = 0;
};

}  // namespace

std::unique_ptr<TWake::Channel> systemWakeChannel(TWake& wake) {
  return std::make_unique<TMessageChannel>(wake);
}

bool runsOnOneCpu() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  return ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 &&
         std::popcount(static_cast<unsigned long long>(process)) == 1;
}

}  // namespace tolvane::detail

#include "TWakeWin.moc"
