/*
 * Answers a real TCountThread from a window with the numbers 3 and 4, and throws one chosen
 * exception on the way. Arm picks the place, then Start lets the worker run. The worker's reports
 * enter through DoOnCountAction and OnThreadMsg, and the parts that touch window state are handed
 * to the UI thread. FormDestroy ends the worker and keeps what it threw.
 */
#include "TFaultForm.h"

#include <stdexcept>

#include "threads/SysUtils.h"

namespace faultforms {

namespace {

const char* pointName(TCallPoint point) {
  switch (point) {
    case TCallPoint::caNeedANum:
      return "caNeedANum";
    case TCallPoint::caCountResult:
      return "caCountResult";
    case TCallPoint::caStop:
      return "caStop";
    case TCallPoint::OnMsg:
      return "OnMsg";
  }
  return "?";
}

}  // namespace

// injectAt throws this same text, so a caller can compare what() with it, for example "injected at
// caStop on the UI thread".
std::string TFaultForm::Injected(TCallPoint point, TThrowSide side) {
  return std::string("injected at ") + pointName(point) +
         (side == TThrowSide::UIThread ? " on the UI thread" : " on the worker's thread");
}

TFaultForm::TFaultForm() {
  memMsg = new tolvane::TMemo(Window());
  memMsg->setGeometry(8, 8, 249, 291);
  memMsg->Lines.Add("memMsg");
  Window()->resize(270, 310);
  OnCreate = [this] { FormCreate(); };
  OnDestroy = [this] { FormDestroy(); };
}

TFaultForm::~TFaultForm() = default;

void TFaultForm::FormCreate() {
  FCountThread = TCountThread::Create();
  FCountThread->SetOnMsg([this](const std::string& AMsg) { OnThreadMsg(AMsg); });
  FCountThread->SetOnCountAction([this](TCountThread* Sender, TCountAction ACountAction) {
    DoOnCountAction(Sender, ACountAction);
  });
}

void TFaultForm::FormDestroy() {
  // The order matters: the exception is read after the worker has ended and before reset lets go
  // of it.
  FCountThread->Terminate();
  FCountThread->WaitFor();
  FatalAtDestroy = FCountThread->FatalException();
  FCountThread.reset();
}

void TFaultForm::Arm(TCallPoint point, TThrowSide side) {
  FPoint = point;
  FSide = side;
  FArmed = true;
}

void TFaultForm::Start() {
  // The row goes back to 0 first, because the worker may ask as soon as it sees AllowedCount.
  FCurRow = 0;
  FCountThread->AllowedCount = true;
}

bool TFaultForm::WorkerFinished() const {
  return FCountThread->Finished();
}

void TFaultForm::injectAt(TCallPoint point, TThrowSide side) {
  if (!FArmed || point != FPoint || side != FSide) return;
  // Taken after the match above, so calls at other points don't use up the one throw. The exchange
  // is atomic because both threads come here; Arm does not clear it.
  if (FFired.exchange(true)) return;
  throw std::runtime_error(Injected(point, side));
}

void TFaultForm::DoOnCountAction(TCountThread* Sender, TCountAction ACountAction) {
  switch (ACountAction) {
    case TCountAction::caNeedANum:
      injectAt(TCallPoint::caNeedANum, TThrowSide::WorkerThread);
      DoOnNeedANum(Sender);
      break;
    case TCountAction::caCountResult:
      injectAt(TCallPoint::caCountResult, TThrowSide::WorkerThread);
      DoOnCountResult(Sender);
      break;
    case TCountAction::caStop:
      injectAt(TCallPoint::caStop, TThrowSide::WorkerThread);
      DoOnStop(Sender);
      break;
  }
}

void TFaultForm::DoOnNeedANum(TCountThread* Sender) {
  // Asks 1 and 2 use rows 1 and 2 (numbers 3 and 4, sums 6 and 10). Ask 3 finds FCurRow at 2,
  // marks the end and leaves Num alone.
  if (FCurRow >= 2) {
    tolvane::TThread::Synchronize(nullptr, [this] { FDone = true; });
    return;
  }
  ++FCurRow;
  std::string sNum;
  // sNum is captured by reference and read right after, which relies on Synchronize returning once
  // the procedure has run.
  tolvane::TThread::Synchronize(nullptr, [this, &sNum] {
    injectAt(TCallPoint::caNeedANum, TThrowSide::UIThread);
    sNum = FNums[static_cast<std::size_t>(FCurRow.load())];
  });
  Sender->Num = tolvane::StrToInt(sNum);
  Sender->Row = FCurRow;
}

void TFaultForm::DoOnCountResult(TCountThread* Sender) {
  tolvane::TThread::Synchronize(nullptr, [this, Sender] {
    injectAt(TCallPoint::caCountResult, TThrowSide::UIThread);
    FSums[static_cast<std::size_t>(Sender->Row)] = tolvane::IntToStr(Sender->Sum);
  });
}

// The program's window does nothing here; a procedure is handed over so that a throw
// on the UI thread during the close can be tried.
void TFaultForm::DoOnStop(TCountThread* /*Sender*/) {
  tolvane::TThread::Synchronize(nullptr,
                                [this] { injectAt(TCallPoint::caStop, TThrowSide::UIThread); });
}

void TFaultForm::OnThreadMsg(const std::string& AMsg) {
  injectAt(TCallPoint::OnMsg, TThrowSide::WorkerThread);
  // The procedure may run after this handler has returned, so it carries its own copy of AMsg.
  tolvane::TThread::Queue(nullptr, [this, AMsg] {
    injectAt(TCallPoint::OnMsg, TThrowSide::UIThread);
    memMsg->Lines.Add(AMsg);
  });
}

}  // namespace faultforms
