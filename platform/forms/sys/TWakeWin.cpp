// The wake on Windows: an auto-reset event that a QWinEventNotifier watches on the UI
// thread.
#include <windows.h>

#include <QWinEventNotifier>
#include <bit>
#include <memory>
#include <system_error>

#include "forms/TWake.h"

namespace tolvane::detail {

namespace {

class TEventChannel final : public TWake::Channel {
 public:
  TEventChannel(TWake& wake, HANDLE event)
      : event_(event), notifier_(std::make_unique<QWinEventNotifier>(event)) {
    // The notifier's wait has reset the event by the time it reports it: a hand-over
    // from then on finds the list empty again (or joins this batch) and sets it anew, and
    // the notifier waits again once Serve returns, so no wake is lost.
    QObject::connect(notifier_.get(), &QWinEventNotifier::activated, &wake,
                     [&wake] { wake.Serve(); });
  }

  ~TEventChannel() override {
    notifier_.reset();
    ::CloseHandle(event_);
  }

  const char* Name() const noexcept override { return "event"; }

  // Cannot fail on a valid handle; a set event stays set until the wait takes it.
  void Ring() override { ::SetEvent(event_); }

 private:
  const HANDLE event_;
  std::unique_ptr<QWinEventNotifier> notifier_;
};

}  // namespace

std::unique_ptr<TWake::Channel> systemWakeChannel(TWake& wake) {
  const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "event for the UI thread's wake");
  }
  return std::make_unique<TEventChannel>(wake, event);
}

bool runsOnOneCpu() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  return ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 &&
         std::popcount(static_cast<unsigned long long>(process)) == 1;
}

}  // namespace tolvane::detail
