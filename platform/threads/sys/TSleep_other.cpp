/*
 * Pauses through the standard-library fallback and leaves the system's sleep precision alone.
 */
#include "threads/sys/TSleep.h"

namespace tolvane::sys {

void SleepAtLeast(int milliseconds) {
  portable::SleepAtLeast(milliseconds);
}

void PreferPreciseSleeps() noexcept {}

}  // namespace tolvane::sys
