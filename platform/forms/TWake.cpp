#include "forms/TWake.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

#include "threads/ProcedureList.h"

namespace tolvane::detail {

namespace {

// The hook may run on a worker while the UI thread destroys the wake, and a channel's
// resource (a closed descriptor's number) may be reused at once: it is rung only under
// this lock, and only while the wake is live.
std::mutex gWakeMutex;
TWake* gLiveWake = nullptr;

using Clock = std::chrono::steady_clock;

// A worker that gets its answer usually hands over its next call within microseconds;
// going back to the event loop for it costs a full wake-up of this thread. So when the
// last batch was followed that soon, the UI thread watches the list a little longer.
constexpr auto kFollowUp = std::chrono::microseconds(200);
constexpr auto kSpin = std::chrono::microseconds(50);
// However busy the stream, the event loop gets its turn (input, paint, timers) this often.
constexpr auto kSpinBudget = std::chrono::microseconds(500);

}  // namespace

TWake::TWake() : spin_(!runsOnOneCpu()) {}

std::unique_ptr<TWake> TWake::Create() {
  std::unique_ptr<TWake> wake(new TWake);
  const QByteArray choice = qgetenv("TOLVANE_WAKE");
  if (choice == "qt") {
    wake->channel_ = qtWakeChannel(*wake);
  } else {
    wake->channel_ = systemWakeChannel(*wake);
    if (!choice.isEmpty() && choice != wake->channel_->Name()) {
      throw std::invalid_argument("TOLVANE_WAKE is \"" + choice.toStdString() +
                                  "\"; it takes qt or " + wake->channel_->Name());
    }
  }
  std::lock_guard lock(gWakeMutex);
  gLiveWake = wake.get();
  return wake;
}

TWake::~TWake() {
  {
    std::lock_guard lock(gWakeMutex);
    if (gLiveWake == this) gLiveWake = nullptr;
  }
  channel_.reset();
}

void TWake::WakeUIThread() {
  std::lock_guard lock(gWakeMutex);
  if (gLiveWake != nullptr) gLiveWake->channel_->Ring();
}

const char* TWake::ChannelName() {
  std::lock_guard lock(gWakeMutex);
  return gLiveWake != nullptr ? gLiveWake->channel_->Name() : nullptr;
}

void TWake::Serve() {
  const Clock::time_point woken = Clock::now();
  const bool followedSoon = woken - lastBatchEnd_ < kFollowUp;
  TProcedureList& list = TProcedureList::Instance();
  const QPointer<QObject> alive(this);
  const std::size_t ran = list.CheckSynchronize();
  if (!alive) return;
  // A stale wake (its batch already run) is no sign of a stream.
  if (spin_ && followedSoon && ran > 0) {
    // Only the counter is watched, without the list's lock; a change means a new batch.
    // Its hand-over rings the channel as well, which later costs one empty pass.
    std::size_t wakes = list.WakeCount();
    const Clock::time_point budget = woken + kSpinBudget;
    Clock::time_point until = Clock::now() + kSpin;
    for (Clock::time_point now = Clock::now(); now < until && now < budget; now = Clock::now()) {
      if (list.WakeCount() != wakes) {
        wakes = list.WakeCount();
        list.CheckSynchronize();
        if (!alive) return;
        until = Clock::now() + kSpin;
      }
    }
  }
  lastBatchEnd_ = Clock::now();
}

}  // namespace tolvane::detail
