#pragma once

#include <QObject>
#include <memory>

namespace tolvane::detail {

// Wakes the UI thread's Qt event loop so that it runs the procedure list: a hand-over
// that finds the list empty writes an eventfd, and a socket notifier on the UI thread
// reads it and runs the batch. Costs one write on the handing thread and no Qt event.
// After a batch that followed the previous one within a fraction of a millisecond (a
// worker making call after call), the UI thread watches the list for up to 50 us before
// it returns to the event loop; never on a single CPU, and never for longer than 0.5 ms.

// UI thread, once QApplication exists. The returned object serves the wakes; once it is
// destroyed (on the UI thread) wakeUIThread does nothing, on any thread.
std::unique_ptr<QObject> createWake();

// The procedure list's wake hook: any thread, never runs a procedure.
void wakeUIThread();

}  // namespace tolvane::detail
