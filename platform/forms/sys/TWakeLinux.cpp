// The wake on Linux: an eventfd that is a source of the UI thread's own glib main context,
// under Qt's glib event dispatcher (its default), so a wake dispatches straight to Serve.
// Under Qt's own dispatcher (QT_NO_GLIB=1) the posted call: a socket notifier there would
// serve nothing in a loop run with QEventLoop::ExcludeSocketNotifiers.
#include <glib.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "forms/TWake.h"

namespace tolvane::detail {

namespace {

// Reset before the batch is taken: a hand-over after the read finds the list empty again
// (or joins this batch) and writes anew, so no wake is lost. A stale count left by a batch
// that ServeUntil or ProcessMessages ran costs one empty pass.
void resetAndServe(int fd, TWake& wake) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  wake.Serve();
}

class TEventfdChannel : public TWake::Channel {
 public:
  explicit TEventfdChannel(int fd) : fd_(fd) {}
  ~TEventfdChannel() override { ::close(fd_); }

  const char* Name() const noexcept override { return "eventfd"; }

  void Ring() override {
    const std::uint64_t one = 1;
    // Cannot fail short of a counter at 2^64 - 2, which a reader resets long before. The
    // system call itself: glibc's write is a cancellation point, which costs a worker a
    // tenth of its pass at Done, and no thread here is ever cancelled.
    while (syscall(SYS_write, fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 protected:
  const int fd_;
};

// The eventfd polled by the glib context that Qt iterates on this thread. It may recurse,
// as Qt's own sources do: a procedure's nested event loop serves the list too, whatever
// it excludes (Qt's flags reach only Qt's own sources).
class TGlibChannel final : public TEventfdChannel {
 public:
  TGlibChannel(TWake& wake, int fd)
      : TEventfdChannel(fd),
        source_(reinterpret_cast<TSource*>(g_source_new(&kFuncs, sizeof(TSource)))) {
    source_->wake = &wake;
    source_->fd = fd;
    g_source_set_can_recurse(&source_->base, TRUE);
    g_source_add_unix_fd(&source_->base, fd, G_IO_IN);
    GMainContext* const context = g_main_context_ref_thread_default();
    g_source_attach(&source_->base, context);
    g_main_context_unref(context);
  }

  bool ServesNestedLoops() const noexcept override { return true; }

  ~TGlibChannel() override {
    // Also from inside its own dispatch (a procedure that ends the application): glib
    // holds the source until that dispatch returns.
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
  }

 private:
  struct TSource {
    GSource base;
    TWake* wake;
    int fd;
  };

  static gboolean dispatch(GSource* base, GSourceFunc, gpointer) {
    const TSource* const source = reinterpret_cast<TSource*>(base);
    resetAndServe(source->fd, *source->wake);
    return G_SOURCE_CONTINUE;
  }

  // No prepare or check: the source is ready when its descriptor is.
  static inline GSourceFuncs kFuncs = {nullptr, nullptr, &TGlibChannel::dispatch,
                                       nullptr, nullptr, nullptr};
  TSource* const source_;
};

bool glibDispatcher() {
  const QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
  return dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib");
}

}  // namespace

std::unique_ptr<TWake::Channel> systemWakeChannel(TWake& wake) {
  if (!glibDispatcher()) return qtWakeChannel(wake);
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd for the UI thread's wake");
  }
  return std::make_unique<TGlibChannel>(wake, fd);
}

bool runsOnOneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

}  // namespace tolvane::detail
