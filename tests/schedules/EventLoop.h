#pragma once

#include <cstdint>

#include "threads/ProcedureList.h"
#include "threads/TSync.h"

namespace tolvane::schedules {

// The UI thread's eventfd, as the kernel keeps it: a write adds one, a read takes the
// whole count (never blocking), and a wait for it to be readable blocks at zero.
class TCountingEvent {
 public:
  void Write();
  std::uint64_t Read();
  void WaitReadable();

 private:
  sync::TMutex mutex_;
  sync::TConditionVariable readable_;
  std::uint64_t count_ = 0;
};

// The window's wake receiver (platform/forms/TWake.cpp, which needs Qt) step by step
// over the real list: Serve is its serve(), called each time the event is readable.
// Time is not modelled: whether the last batch ended within the follow-up window is a
// choice the scheduler explores both ways, and the 50 us watch is a few looks at the
// list's wake counter.
class TWakeReceiverModel {
 public:
  TWakeReceiverModel(TProcedureList& list, TCountingEvent& event) : list_(list), event_(event) {}
  void Serve();

 private:
  TProcedureList& list_;
  TCountingEvent& event_;
};

}  // namespace tolvane::schedules
