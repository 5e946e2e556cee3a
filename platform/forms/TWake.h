#pragma once

#include <QObject>
#include <memory>

namespace tolvane::detail {

// Wakes the UI thread's Qt event loop so that it runs the procedure list: a hand-over
// that finds the list empty writes an eventfd, and a socket notifier on the UI thread
// reads it and runs the batch. Costs one write on the handing thread and no Qt event.

// UI thread, once QApplication exists. The returned object serves the wakes; once it is
// destroyed (on the UI thread) wakeUIThread does nothing, on any thread.
std::unique_ptr<QObject> createWake();

// The procedure list's wake hook: any thread, never runs a procedure.
void wakeUIThread();

}  // namespace tolvane::detail
