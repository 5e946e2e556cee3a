// The session signals on Linux: a self-pipe, read by a QSocketNotifier.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include "forms/TSignals.h"
#include "forms/WidgetSupport.h"

namespace tolvane {

void (*detail::gAfterSignalsInstalled)() = nullptr;

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Touched by the handler on whatever thread the signal lands; lock-free atomics are the
// only shared objects a handler may touch.
std::atomic<int> gWriteFd{-1};
std::atomic<unsigned> gCaught{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

int gReadFd = -1;  // UI thread only
// Set by CatchFromNow until the first Watch: the count from which a signal is a request to it.
bool gEarly = false;  // UI thread only, as is the count
unsigned gEarlyFrom = 0;
std::unique_ptr<QSocketNotifier> gNotifier;
std::function<void()> gOnSignal;

void wake() {
  const char byte = 1;
  // Non-blocking: a full pipe already holds a wake, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(gWriteFd.load(), &byte, 1);
}

void onSessionSignal(int) {
  const int saved = errno;
  gCaught.fetch_add(1);
  wake();
  errno = saved;
}

[[noreturn]] void raiseSystemError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void drain() {
  char buf[64];
  while (::read(gReadFd, buf, sizeof buf) > 0) {
  }
}

void installOnce() {
  if (gReadFd >= 0) return;
  // The pipe exists before any handler can write to it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) raiseSystemError("TSignals: pipe2");
  gReadFd = fds[0];
  gWriteFd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = &onSessionSignal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) {
    struct sigaction inherited {};
    if (::sigaction(sig, nullptr, &inherited) != 0) raiseSystemError("TSignals: sigaction");
    // Whoever started us asked for this one to be ignored (nohup, a script's background
    // job), so it stays ignored.
    if (inherited.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &action, nullptr) != 0) raiseSystemError("TSignals: sigaction");
  }
}

}  // namespace

void TSignals::Watch(std::function<void()> onSignal, std::function<void()>) {
  detail::assertUIThread();
  // Signals up to here came after an earlier watch ended and are no request to this one;
  // the count tells them from one that lands during the drain.
  const unsigned before = gEarly ? gEarlyFrom : gCaught.load();
  gEarly = false;
  installOnce();
  if (detail::gAfterSignalsInstalled) detail::gAfterSignalsInstalled();
  drain();
  gOnSignal = std::move(onSignal);
  if (!gNotifier) {
    gNotifier = std::make_unique<QSocketNotifier>(gReadFd, QSocketNotifier::Read);
    QObject::connect(gNotifier.get(), &QSocketNotifier::activated, [] {
      drain();
      // Copied: the callback may end the watch.
      if (auto onSignalNow = gOnSignal) onSignalNow();
    });
  }
  // The drain may have taken the byte of a signal that came after `before`: put it back.
  if (gCaught.load() != before) wake();
}

void TSignals::CatchFromNow() {
  if (gReadFd >= 0) return;
  gEarlyFrom = gCaught.load();
  installOnce();
  gEarly = true;
}

void TSignals::Unwatch() {
  detail::assertUIThread();
  gNotifier.reset();
  gOnSignal = nullptr;
}

unsigned TSignals::Caught() noexcept {
  return gCaught.load();
}

}  // namespace tolvane
