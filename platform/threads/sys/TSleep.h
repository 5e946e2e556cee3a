#pragma once

// The pause and its precision, which each system provides in its own way: the file for
// this system is chosen by the build (TSleep_linux.cpp, TSleep_win.cpp, TSleep_other.cpp);
// TSleep_portable.cpp is built everywhere, so the fallback stays tested.

namespace tolvane::sys {

// Pauses the calling thread for at least milliseconds (none for 0 or less), to a deadline
// on a steady clock taken at the call: an interrupted wait resumes toward the same end,
// so a pause is never shorter than asked and is not stretched by the retry.
void SleepAtLeast(int milliseconds);

// Asks the system to end the calling thread's pauses as close to their deadlines as it
// can (on Linux the least timer slack). Never shortens a pause; where pauses are already
// as precise as the system allows, does nothing.
void PreferPreciseSleeps() noexcept;

namespace portable {

// SleepAtLeast with the standard library only: std::this_thread::sleep_until.
void SleepAtLeast(int milliseconds);

}  // namespace portable

}  // namespace tolvane::sys
