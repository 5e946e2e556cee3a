#pragma once

#include <memory>
#include <thread>

namespace testsupport {

// Interrupts a sleeping thread the way this system can: POSIX sends it SIGUSR1, whose
// handler returns at once and is installed without SA_RESTART, so the sleep sees EINTR;
// Windows suspends and resumes the thread. What it installs lasts for the object's life.
class ThreadInterrupter {
 public:
  ThreadInterrupter();
  ~ThreadInterrupter();
  ThreadInterrupter(const ThreadInterrupter&) = delete;
  ThreadInterrupter& operator=(const ThreadInterrupter&) = delete;

  void interrupt(std::thread& thread);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testsupport
