#pragma once

#include <functional>

namespace tolvane {

// Turns the signals that end a session (SIGTERM, SIGINT, SIGHUP) into an ordinary call
// on the UI thread. The handler only writes a byte to a pipe; a QSocketNotifier on the
// other end runs the callback from the event loop.
class TSignals {
 public:
  // UI thread, with Qt's application alive: from now on each burst of those signals runs
  // onSignal once, when the event loop next runs; a signal the process inherited as
  // ignored stays ignored. The handlers are installed once per
  // process and then stay, so a signal that arrives after Unwatch, while the program is
  // ending, changes nothing instead of killing it. Throws std::system_error if the pipe
  // or a handler cannot be set up.
  static void Watch(std::function<void()> onSignal);

  // UI thread, before Qt's application goes: stops running the callback. Signals are
  // still caught and ignored. Safe to call when not watching.
  static void Unwatch();
};

}  // namespace tolvane
