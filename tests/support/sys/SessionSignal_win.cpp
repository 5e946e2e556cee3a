/*
 * Runs the Ctrl+C handler on a temporary thread, joined before returning; no ignored state is
 * looked up.
 */
#include <windows.h>

#include <thread>

#include "forms/TSignals.h"
#include "sys/SessionSignal.h"

namespace testsupport {

void raiseSessionSignal() {
  std::thread([] { tolvane::detail::consoleEventForTests(CTRL_C_EVENT); }).join();
}

bool sessionSignalIgnored() {
  return false;
}

}  // namespace testsupport
