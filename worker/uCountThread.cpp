#include "uCountThread.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "threads/SysUtils.h"
#include "threads/TTrace.h"
#include "threads/sys/TSleep.h"

using tolvane::IntToStr;

TCountThread::TCountThread() {
  SetFreeOnTerminate(false);
  Num = 0;
  Sum = 0;
  AllowedCount = false;
  Row = 0;
}

tolvane::TThreadPtr<TCountThread> TCountThread::Create() {
  return tolvane::TThread::Create<TCountThread>();
}

void TCountThread::SetOnCountAction(TOnCountAction AValue) {
  FOnCountAction = std::move(AValue);
}

void TCountThread::SetOnMsg(TOnMsg AValue) {
  FOnMsg = std::move(AValue);
}

void TCountThread::DoCountAction(TCountAction ACountAction) {
  if (FOnCountAction) FOnCountAction(this, ACountAction);
}

void TCountThread::DoMsg(const std::string& AMsg) {
  if (FOnMsg) FOnMsg(AMsg);
}

void TCountThread::DoCount() {
  Sum = 0;
  // Sum is 32 bits wide and a signed overflow would be undefined: refuse an N whose sum
  // cannot fit before the first addend, so no wrong partial sum is ever produced.
  if (Num > 0) {
    const std::int64_t n = Num;
    if (n * (n + 1) / 2 > std::numeric_limits<std::int32_t>::max()) {
      throw std::overflow_error("sum of 1.." + IntToStr(Num) + " does not fit in 32 bits");
    }
  }
  for (std::int32_t i = 1; i <= Num; ++i) {
    Sum += i;
    Sleep(5);
  }
}

void TCountThread::Execute() {
  // The pauses are what the user waits for, so they end as close to 5 ms as the system
  // allows (on Linux, timer slack adds 1 % to each by default).
  tolvane::sys::PreferPreciseSleeps();
  while (!Terminated()) {
    if (AllowedCount) {
      Num = 0;
      DoCountAction(TCountAction::caNeedANum);
      if (Num > 0) {
        DoMsg("N:" + IntToStr(Num));
        {
          const tolvane::TTraceSpan span("worker", {"Count: 1..", Num}, "N", Num);
          DoCount();
        }
        DoMsg("N的累加和为:" + IntToStr(Sum));
        DoCountAction(TCountAction::caCountResult);
      }
    }
    Sleep(10);
  }
  DoMsg("线程马上结束");
  DoCountAction(TCountAction::caStop);
}
