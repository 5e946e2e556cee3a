/*
 * Raises SIGTERM in the calling thread and reads its current disposition without changing it.
 */
#include <signal.h>

#include "sys/SessionSignal.h"

namespace testsupport {

void raiseSessionSignal() {
  raise(SIGTERM);
}

bool sessionSignalIgnored() {
  struct sigaction inherited {};
  return sigaction(SIGTERM, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
}

}  // namespace testsupport
