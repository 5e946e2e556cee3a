#include "forms/TWake.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QPointer>
#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "threads/ProcedureList.h"

namespace tolvane::detail {

namespace {

// The hook may run on a worker while the UI thread closes the descriptor; a closed
// number can be reused at once by another open, so it is only written under this lock.
std::mutex gWakeMutex;
int gWakeFd = -1;

using Clock = std::chrono::steady_clock;

// A worker that gets its answer usually hands over its next call within microseconds;
// going back to poll() for it costs a full wake-up of this thread. So when the last
// batch was followed that soon, the UI thread watches the list a little longer.
constexpr auto kFollowUp = std::chrono::microseconds(200);
constexpr auto kSpin = std::chrono::microseconds(50);
// However busy the stream, the event loop gets its turn (input, paint, timers) this often.
constexpr auto kSpinBudget = std::chrono::microseconds(500);

bool singleCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

class TWakeReceiver : public QObject {
 public:
  explicit TWakeReceiver(int fd)
      : fd_(fd),
        notifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)),
        spin_(!singleCpu()) {
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { serve(); });
    std::lock_guard lock(gWakeMutex);
    gWakeFd = fd_;
  }

  ~TWakeReceiver() override {
    {
      std::lock_guard lock(gWakeMutex);
      gWakeFd = -1;
    }
    notifier_.reset();
    ::close(fd_);
  }

 private:
  void serve() {
    // Reset before taking the batch: a hand-over after the read finds the list empty
    // again (or joins this batch) and writes anew, so no wake is lost. A stale count left
    // by a batch that ServeUntil or ProcessMessages ran costs one empty pass.
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    const Clock::time_point woken = Clock::now();
    const bool followedSoon = woken - lastBatchEnd_ < kFollowUp;
    TProcedureList& list = TProcedureList::Instance();
    // A procedure may end the application, and with it this object.
    const QPointer<QObject> alive(this);
    const std::size_t ran = list.CheckSynchronize();
    if (!alive) return;
    // A stale wake (its batch already run) is no sign of a stream.
    if (spin_ && followedSoon && ran > 0) {
      // Only the counter is watched, without the list's lock; a change means a new batch.
      // Its hand-over writes the eventfd as well, which later costs one empty pass.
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

  const int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  // Alone on one CPU the worker cannot hand over while this thread spins.
  const bool spin_;
  Clock::time_point lastBatchEnd_{};
};

}  // namespace

std::unique_ptr<QObject> createWake() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd for the UI thread's wake");
  }
  return std::make_unique<TWakeReceiver>(fd);
}

void wakeUIThread() {
  std::lock_guard lock(gWakeMutex);
  if (gWakeFd < 0) return;
  const std::uint64_t one = 1;
  // Cannot fail short of a counter at 2^64 - 2, which a reader resets long before.
  while (::write(gWakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace tolvane::detail
