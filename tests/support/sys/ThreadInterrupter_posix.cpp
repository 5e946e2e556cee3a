/*
 * Swaps in an empty SIGUSR1 handler and puts the saved disposition back on destruction, so objects
 * whose lives overlap must end in reverse order.
 */
#include <pthread.h>

#include <csignal>
#include <stdexcept>

#include "sys/ThreadInterrupter.h"

namespace testsupport {

struct ThreadInterrupter::State {
  struct sigaction old {};
};

ThreadInterrupter::ThreadInterrupter() : state_(std::make_unique<State>()) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  if (sigaction(SIGUSR1, &quiet, &state_->old) != 0) {
    throw std::runtime_error("ThreadInterrupter: cannot install the SIGUSR1 handler");
  }
}

ThreadInterrupter::~ThreadInterrupter() {
  sigaction(SIGUSR1, &state_->old, nullptr);
}

// The thread must not be joined or detached yet, or its handle names no thread.
void ThreadInterrupter::interrupt(std::thread& thread) {
  pthread_kill(thread.native_handle(), SIGUSR1);
}

}  // namespace testsupport
