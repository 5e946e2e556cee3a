#pragma once

#include <functional>

namespace tolvane {

// Turns the signals that end a session (SIGTERM, SIGINT, SIGHUP; on Windows the console's
// Ctrl+C, Ctrl+Break and close, and the end-session messages) into an ordinary call on
// the UI thread. The handler does nothing but count the signal and wake the event
// loop (on Linux a byte down a pipe watched by a QSocketNotifier; elsewhere a timer that
// looks at the count); the callback then runs from the event loop.
class TSignals {
 public:
  // UI thread, with Qt's application alive: from now on each burst of those signals runs
  // onSignal once, when the event loop next runs; a signal the process inherited as
  // ignored stays ignored. A signal that arrives at any moment from here on is seen, the
  // first microseconds included; one that came after an earlier Unwatch is not. The
  // handlers are installed once per process and then stay, so a signal that arrives
  // after Unwatch, while the program is ending, changes nothing instead of killing it.
  // Throws std::system_error if the pipe or a handler cannot be set up.
  //
  // Where the system ends the process as soon as the program has answered the session's
  // end (Windows: WM_ENDSESSION), onSessionEnd runs instead, on the UI thread inside that
  // answer, once per process: it closes and waits for what must finish first. Elsewhere
  // the session's end arrives as a signal and onSessionEnd is never run.
  static void Watch(std::function<void()> onSignal, std::function<void()> onSessionEnd = {});

  // Before the first Watch, on the thread that will run it, Qt or not: installs the
  // handlers now, so that a signal that comes before the window runs (while a file the
  // program must finish or remove exists already) no longer takes its default action.
  // Caught counts it, and the first Watch runs onSignal for it as soon as the event loop
  // runs. Throws std::system_error as Watch does.
  static void CatchFromNow();

  // UI thread, before Qt's application goes: stops running the callback. Signals are
  // still caught and counted. Safe to call when not watching.
  static void Unwatch();

  // Any thread: how many of those signals the handlers have caught so far. Lets a
  // program that has left its event loop still notice one (the trace's last write).
  static unsigned Caught() noexcept;
};

namespace detail {
// Tests only: runs inside Watch right after the handlers are installed, the moment a
// signal used to be lost at.
extern void (*gAfterSignalsInstalled)();
// Tests only, Windows only: runs the console's control handler as the system does.
int consoleEventForTests(unsigned long type);
}  // namespace detail

}  // namespace tolvane
