// The portable wake: a call posted to the UI thread's event queue, through Qt alone.
#include <QMetaObject>
#include <atomic>
#include <memory>

#include "forms/TWake.h"

namespace tolvane::detail {

namespace {

class TPostedChannel final : public TWake::Channel {
 public:
  explicit TPostedChannel(TWake& wake) : wake_(wake) {}

  const char* Name() const noexcept override { return "qt"; }

  void Ring() override {
    // One call in the queue at a time, as an eventfd holds one count. The flag is
    // cleared before the batch is taken, so a hand-over after that posts anew and none
    // is lost; a stale call costs one empty pass.
    if (posted_.exchange(true)) return;
    try {
      // The wake is the call's context: destroying it removes a call still queued.
      QMetaObject::invokeMethod(
          &wake_,
          [this] {
            posted_.store(false);
            wake_.Serve();
          },
          Qt::QueuedConnection);
    } catch (...) {
      posted_.store(false);
      throw;
    }
  }

 private:
  TWake& wake_;
  std::atomic<bool> posted_{false};
};

}  // namespace

std::unique_ptr<TWake::Channel> qtWakeChannel(TWake& wake) {
  return std::make_unique<TPostedChannel>(wake);
}

}  // namespace tolvane::detail
