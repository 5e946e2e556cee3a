#include "forms/TWake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "threads/ProcedureList.h"

namespace tolvane::detail {

namespace {

// The hook may run on a worker while the UI thread closes the descriptor; a closed
// number can be reused at once by another open, so it is only written under this lock.
std::mutex gWakeMutex;
int gWakeFd = -1;

class TWakeReceiver : public QObject {
 public:
  explicit TWakeReceiver(int fd)
      : fd_(fd), notifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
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
    TProcedureList::Instance().CheckSynchronize();
  }

  const int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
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
