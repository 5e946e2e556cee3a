// handover_floor --handshake | --poll | --glib [--seconds N]
// The least a pass of the program at Done can cost below Qt, for the CPU figures: a worker
// that every 10 ms hands over to the main thread and waits for its answer on a futex. The
// main thread waits on a futex itself (--handshake), in poll() on an eventfd (--poll), or
// in a bare glib main loop that has the eventfd as its one source (--glib), and answers.
// Runs until it is killed, or with --seconds for N seconds (a smoke check: it exits 1 unless
// it made at least half its passes).

#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "BareFutex.h"

namespace {

bench::BareFutex gRequest;
bench::BareFutex gAnswer;
int gFd = -1;
std::atomic<long> gPasses{0};

void pass() {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gAnswer.Reset();
}

void readAndAnswer() {
  std::uint64_t count = 0;
  if (read(gFd, &count, sizeof count) > 0) gAnswer.Set();
}

gboolean dispatch(GSource*, GSourceFunc, gpointer) {
  readAndAnswer();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs gFuncs = {nullptr, nullptr, &dispatch, nullptr, nullptr, nullptr};

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc >= 2 ? argv[1] : "";
  const bool handshake = std::strcmp(mode, "--handshake") == 0;
  const bool usePoll = std::strcmp(mode, "--poll") == 0;
  const bool glib = std::strcmp(mode, "--glib") == 0;
  const bool timed = argc == 4 && std::strcmp(argv[2], "--seconds") == 0;
  if ((!handshake && !usePoll && !glib) || (argc != 2 && !timed)) {
    std::fputs("usage: handover_floor --handshake | --poll | --glib [--seconds N]\n", stderr);
    return 2;
  }
  if (timed) {
    const int seconds = std::atoi(argv[3]);
    std::thread([seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const long passes = gPasses.load();
      std::printf("%ld passes in %d s\n", passes, seconds);
      std::fflush(stdout);
      std::_Exit(passes >= seconds * 50 ? 0 : 1);
    }).detach();
  }
  gFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::thread worker([handshake] {
    const std::uint64_t one = 1;
    for (;;) {
      pass();
      if (handshake) {
        gRequest.Set();
      } else if (write(gFd, &one, sizeof one) < 0) {
        return;
      }
      gAnswer.Wait();
      gPasses.fetch_add(1);
    }
  });
  if (handshake) {
    for (;;) {
      gRequest.Wait();
      gRequest.Reset();
      gAnswer.Set();
    }
  }
  if (usePoll) {
    for (;;) {
      pollfd fd{gFd, POLLIN, 0};
      if (poll(&fd, 1, -1) > 0) readAndAnswer();
    }
  }
  GMainContext* const context = g_main_context_default();
  GSource* const source = g_source_new(&gFuncs, sizeof(GSource));
  g_source_add_unix_fd(source, gFd, G_IO_IN);
  g_source_attach(source, context);
  GMainLoop* const loop = g_main_loop_new(context, FALSE);
  g_main_loop_run(loop);
  worker.join();
  return 0;
}
