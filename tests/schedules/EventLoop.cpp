#include "EventLoop.h"

#include <mutex>
#include <utility>

namespace tolvane::schedules {

void TCountingEvent::Write() {
  std::lock_guard lock(mutex_);
  ++count_;
  readable_.notify_all();
}

std::uint64_t TCountingEvent::Read() {
  std::lock_guard lock(mutex_);
  return std::exchange(count_, 0);
}

void TCountingEvent::WaitReadable() {
  std::unique_lock lock(mutex_);
  readable_.wait(lock, [this] { return count_ > 0; });
}

namespace {

// Looks at the wake counter while the UI thread watches the list after a batch; each
// look that sees a new batch serves it and starts the watch again, within the budget.
constexpr int kLooks = 2;

}  // namespace

void TWakeReceiverModel::Serve() {
  // Reset before taking the batch, as serve() does.
  event_.Read();
  const bool followedSoon = rl::rand(2) == 1;
  const std::size_t ran = list_.CheckSynchronize();
  if (followedSoon && ran > 0) {
    list_.SetWatching(true);
    std::size_t wakes = list_.WakeCount();
    for (int look = 0; look < kLooks; ++look) {
      if (list_.WakeCount() != wakes) {
        wakes = list_.WakeCount();
        list_.CheckSynchronize();
      }
    }
    list_.SetWatching(false);
  }
}

}  // namespace tolvane::schedules
