#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "threads/TThread.h"

// What the worker reports through OnCountAction.
enum class TCountAction { caNeedANum, caCountResult, caStop };

class TCountThread;

using TOnCountAction = std::function<void(TCountThread* Sender, TCountAction ACountAction)>;
using TOnMsg = std::function<void(const std::string& AMsg)>;

// The background worker: once AllowedCount is set it asks its owner for a number N
// (caNeedANum), adds up 1..N with a 5 ms pause per addend, and reports the messages and
// the result through its two events, which it fires on its own thread. It ends when
// Terminate is seen at the top of a pass.
//
// Threading contract: connect both events after Create and before setting AllowedCount
// or calling Terminate; the worker reads an event only when it fires it, after it has
// seen AllowedCount or Terminated (both atomic), so it sees the handlers connected. Num
// and Row are written by the caNeedANum handler on the worker's thread; Sum and Row may
// be read elsewhere only during a synchronous call made from the caCountResult handler.
class TCountThread : public tolvane::TThread {
 private:
  TOnCountAction FOnCountAction;
  TOnMsg FOnMsg;

 public:
  std::int32_t Num;
  std::int32_t Sum;
  std::atomic<bool> AllowedCount;
  // The owner's tag for Num; the worker never reads or writes it after construction.
  std::int32_t Row;

  // Starts the worker at once, waiting until AllowedCount is set.
  static tolvane::TThreadPtr<TCountThread> Create();

  const TOnCountAction& OnCountAction() const { return FOnCountAction; }
  void SetOnCountAction(TOnCountAction AValue);
  const TOnMsg& OnMsg() const { return FOnMsg; }
  void SetOnMsg(TOnMsg AValue);

 private:
  friend class tolvane::TThread;
  TCountThread();

  void DoCountAction(TCountAction ACountAction);
  void DoMsg(const std::string& AMsg);
  void DoCount();

  void Execute() override;
};
