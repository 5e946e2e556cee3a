// The portable wake: a call posted to the UI thread's event queue, through Qt alone.
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <memory>

#include "forms/TWake.h"

namespace tolvane::detail {

namespace {

class TPostedChannel final : public QObject, public TWake::Channel {
  Q_OBJECT

 public:
  explicit TPostedChannel(TWake& wake) : wake_(wake) {}

  const char* Name() const noexcept override { return "qt"; }
  // A posted call is delivered at any depth of loops.
  bool ServesNestedLoops() const noexcept override { return true; }

  void Ring() override {
    // One call in the queue at a time, as an eventfd holds one count. The flag is
    // cleared before the batch is taken, so a hand-over after that posts anew and none
    // is lost; a stale call costs one empty pass.
    if (posted_.exchange(true)) return;
    try {
      // By name rather than as a functor: the call's event is then made, read and freed
      // inside Qt, whose queue hands it over under a lock ThreadSanitizer cannot see, and
      // nothing the ringing thread wrote is read here. Destroying this channel removes a
      // call still queued.
      QMetaObject::invokeMethod(this, "serve", Qt::QueuedConnection);
    } catch (...) {
      posted_.store(false);
      throw;
    }
  }

 private:
  // UI thread.
  Q_INVOKABLE void serve() {
    posted_.store(false);
    wake_.Serve();
  }

  TWake& wake_;
  std::atomic<bool> posted_{false};
};

}  // namespace

std::unique_ptr<TWake::Channel> qtWakeChannel(TWake& wake) {
  return std::make_unique<TPostedChannel>(wake);
}

}  // namespace tolvane::detail

#include "TWakeQt.moc"
