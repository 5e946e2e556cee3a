#pragma once

#include <QObject>
#include <memory>

namespace tolvane::detail {

// Wakes the UI thread's Qt event loop so that it runs the procedure list: a hand-over
// that finds the list empty rings the wake's channel, and the UI thread, woken by its
// event loop, runs the batch. After a batch that followed the previous one within a
// fraction of a millisecond (a worker making call after call), the UI thread watches the
// list for up to 50 us before it returns to the event loop; never on a single CPU, and
// never for longer than 0.5 ms.
//
// The channel is the part that differs per system. On Linux, under Qt's glib dispatcher
// (its default), it is an eventfd: one write on the handing thread, and on the UI thread a
// source of the glib context Qt iterates, no Qt event. The portable one, for any system and
// for Qt's own dispatcher on Linux, posts a call to the UI thread's event queue;
// TOLVANE_WAKE=qt picks it under glib too, so that it stays tested.
//
// A procedure's nested event loop (a modal dialog, a menu, a QEventLoop) serves the list,
// whatever QEventLoop::ProcessEventsFlags it runs with: a loop that excludes user input or
// socket notifiers still answers the other workers' calls. A channel that cannot reach a
// loop nested in its own Serve says so, and while Serve runs the wake rings the posted
// call instead.
class TWake final : public QObject {
 public:
  // How a hand-over reaches the UI thread's event loop.
  class Channel {
   public:
    virtual ~Channel() = default;
    // The value of TOLVANE_WAKE that picks this channel.
    virtual const char* Name() const noexcept = 0;
    // Any thread, under the wake's lock; never runs a procedure. The channel then has the
    // event loop call Serve once, however often it was rung meanwhile, in any loop the UI
    // thread runs, those that exclude user input or socket notifiers included.
    virtual void Ring() = 0;
    // Whether a ring also reaches an event loop nested in a Serve this channel called (a
    // procedure's dialog). A notifier that re-arms only once its handler has returned
    // cannot; the posted call then stands in for it while Serve runs.
    virtual bool ServesNestedLoops() const noexcept { return false; }
  };

  // UI thread, once QApplication exists; one wake at a time. TOLVANE_WAKE names the
  // channel: unset or empty for the system's own, "qt" for the portable one; any other
  // value throws std::invalid_argument.
  static std::unique_ptr<TWake> Create();

  // UI thread. From its start WakeUIThread does nothing, on any thread.
  ~TWake() override;

  // The procedure list's wake hook: any thread, never runs a procedure.
  static void WakeUIThread();

  // The name of the live wake's channel, or nullptr when there is none.
  static const char* ChannelName();

  // UI thread, from the channel once the event loop has the wake: runs what is handed
  // over. A procedure may end the application, and with it this wake.
  void Serve();

 private:
  TWake();

  std::unique_ptr<Channel> channel_;
  // The posted call, rung in channel_'s place while Serve runs, when channel_ does not
  // serve nested loops; null otherwise.
  std::unique_ptr<Channel> nested_;
  const bool spin_;
};

// The per-system seam: sys/TWakeLinux.cpp, sys/TWakeWin.cpp, or sys/TWakeGeneric.cpp on
// any other system.
std::unique_ptr<TWake::Channel> systemWakeChannel(TWake& wake);
// Whether this process may run on one CPU only (then the UI thread never watches the list:
// the worker could not hand over while it does).
bool runsOnOneCpu();

// The portable channel (sys/TWakeQt.cpp): a call posted to the wake's event queue.
std::unique_ptr<TWake::Channel> qtWakeChannel(TWake& wake);

}  // namespace tolvane::detail
