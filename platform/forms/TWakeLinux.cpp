// The wake on Linux: an eventfd that a socket notifier watches on the UI thread.
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "forms/TWake.h"

namespace tolvane::detail {

namespace {

class TEventfdChannel final : public TWake::Channel {
 public:
  TEventfdChannel(TWake& wake, int fd)
      : fd_(fd), notifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &wake, [this, &wake] {
      // Reset before the batch is taken: a hand-over after the read finds the list empty
      // again (or joins this batch) and writes anew, so no wake is lost. A stale count
      // left by a batch that ServeUntil or ProcessMessages ran costs one empty pass.
      std::uint64_t count = 0;
      while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      wake.Serve();
    });
  }

  ~TEventfdChannel() override {
    notifier_.reset();
    ::close(fd_);
  }

  const char* Name() const noexcept override { return "eventfd"; }

  void Ring() override {
    const std::uint64_t one = 1;
    // Cannot fail short of a counter at 2^64 - 2, which a reader resets long before.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  const int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

std::unique_ptr<TWake::Channel> systemWakeChannel(TWake& wake) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd for the UI thread's wake");
  }
  return std::make_unique<TEventfdChannel>(wake, fd);
}

bool runsOnOneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

}  // namespace tolvane::detail
