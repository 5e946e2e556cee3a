#include "forms/TWake.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

#include "threads/ProcedureList.h"

namespace tolvane::detail {

namespace {

// The hook may run on a worker while the UI thread destroys the wake, and a channel's
// resource (a closed descriptor's number) may be reused at once: it is rung only while the
// wake is live, and the wake waits for every ring under way before its channel goes. No
// lock: the hand-over has taken the list's already.
std::atomic<TWake*> gLiveWake{nullptr};
std::atomic<int> gRinging{0};

// Counts a ring (or a look at the live wake) as under way. Sequentially consistent: a ring
// that the destructor's count misses is ordered after its unregistering, so it sees no wake.
class TRinging {
 public:
  TRinging() noexcept { gRinging.fetch_add(1); }
  ~TRinging() { gRinging.fetch_sub(1); }
  TRinging(const TRinging&) = delete;
  TRinging& operator=(const TRinging&) = delete;
};

// How deep the UI thread is in Serve calls of a wake with a stand-in for nested loops
// (TWake::nested_). Sequentially consistent: a ring that reads 0 was handed over before a
// Serve began, whose batch then takes it.
std::atomic<int> gServing{0};

class TServing {
 public:
  explicit TServing(bool counted) noexcept : counted_(counted) {
    if (counted_) gServing.fetch_add(1);
  }
  ~TServing() {
    if (counted_) gServing.fetch_sub(1);
  }
  TServing(const TServing&) = delete;
  TServing& operator=(const TServing&) = delete;

 private:
  const bool counted_;
};

using Clock = std::chrono::steady_clock;

// The end of the last batch a wake served; the UI thread's alone.
Clock::time_point gLastBatchEnd{};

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
      const std::string own = wake->channel_->Name();
      throw std::invalid_argument("TOLVANE_WAKE is \"" + choice.toStdString() + "\"; it takes qt" +
                                  (own == "qt" ? std::string() : " or " + own));
    }
  }
  if (!wake->channel_->ServesNestedLoops()) wake->nested_ = qtWakeChannel(*wake);
  gLiveWake.store(wake.get());
  return wake;
}

TWake::~TWake() {
  TWake* live = this;
  gLiveWake.compare_exchange_strong(live, nullptr);
  // A ring under way is one write or post; it cannot wait for this thread.
  while (gRinging.load() != 0) std::this_thread::yield();
  channel_.reset();
  nested_.reset();
}

void TWake::WakeUIThread() {
  const TRinging ringing;
  TWake* const wake = gLiveWake.load();
  if (wake == nullptr) return;
  if (wake->nested_ && gServing.load() > 0) {
    wake->nested_->Ring();
  } else {
    wake->channel_->Ring();
  }
}

const char* TWake::ChannelName() {
  const TRinging looking;
  TWake* const wake = gLiveWake.load();
  return wake != nullptr ? wake->channel_->Name() : nullptr;
}

void TWake::Serve() {
  // A procedure may end the application and this wake with it: nothing below reads the
  // wake after the first batch, and the watch stops once it is no longer the live one.
  const bool spin = spin_;
  const TServing serving(nested_ != nullptr);
  TProcedureList& list = TProcedureList::Instance();
  // A stale wake (its batch already run) is no sign of a stream.
  if (list.CheckSynchronize() == 0 || !spin) return;
  // One clock read per wake: a batch within the follow-up window of the last one's end
  // (a worker making call after call) starts the watch; a worker pacing its calls finds
  // the UI thread asleep anyway.
  const Clock::time_point end = Clock::now();
  const bool followedSoon = end - gLastBatchEnd < kFollowUp;
  gLastBatchEnd = end;
  if (!followedSoon || gLiveWake.load(std::memory_order_relaxed) != this) return;
  // Only the counter is watched, without the list's lock; a change means a new batch.
  // Its hand-over rings the channel as well, which later costs one empty pass.
  list.SetWatching(true);
  std::size_t wakes = list.WakeCount();
  const Clock::time_point budget = end + kSpinBudget;
  Clock::time_point until = end + kSpin;
  for (Clock::time_point now = Clock::now(); now < until && now < budget; now = Clock::now()) {
    if (list.WakeCount() != wakes) {
      wakes = list.WakeCount();
      list.CheckSynchronize();
      if (gLiveWake.load(std::memory_order_relaxed) != this) break;
      until = Clock::now() + kSpin;
    }
  }
  list.SetWatching(false);
  gLastBatchEnd = Clock::now();
}

}  // namespace tolvane::detail
