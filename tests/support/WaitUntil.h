#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

// A bound that only a hang breaks; the machines running tests are shared and noisy.
inline constexpr std::chrono::milliseconds kHangBound = 60s;

// Polls pred until it holds or bound passes; between polls runs idle() (for instance
// the UI thread's event processing). Returns whether pred held.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds bound = kHangBound,
                      const std::function<void()>& idle = {}) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    if (idle) {
      idle();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

}  // namespace testsupport
