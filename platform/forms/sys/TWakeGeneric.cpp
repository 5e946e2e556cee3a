// The wake on a system without a channel of its own: the portable one.
#include <memory>
#include <thread>

#include "forms/TWake.h"

namespace tolvane::detail {

std::unique_ptr<TWake::Channel> systemWakeChannel(TWake& wake) {
  return qtWakeChannel(wake);
}

bool runsOnOneCpu() {
  return std::thread::hardware_concurrency() == 1;
}

}  // namespace tolvane::detail
