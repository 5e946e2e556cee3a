#include "uFrmMain.h"

#include "threads/SysUtils.h"
#include "ui_uFrmMain.h"

TFrmMain* FrmMain = nullptr;

TFrmMain::TFrmMain() : ui(std::make_unique<Ui::TFrmMain>()) {
  UseClassicLook();
  ui->setupUi(Window());
  memMsg = ui->memMsg;
  memInfo = ui->memInfo;
  sgNums = ui->sgNums;
  btnWork = ui->btnWork;

  OnCreate = [this] { FormCreate(); };
  OnDestroy = [this] { FormDestroy(); };
  btnWork->OnClick = [this] { btnWorkClick(); };
}

TFrmMain::~TFrmMain() = default;

void TFrmMain::FormCreate() {
  FCountThread = TCountThread::Create();
  FCountThread->SetOnMsg([this](const std::string& AMsg) { OnThreadMsg(AMsg); });
  FCountThread->SetOnCountAction([this](TCountThread* Sender, TCountAction ACountAction) {
    DoOnCountAction(Sender, ACountAction);
  });

  sgNums->RowCount = 4;
  sgNums->ColCount = 3;
  sgNums->Cells(0, 0) = "序号";
  sgNums->Cells(1, 0) = "Num";
  sgNums->Cells(2, 0) = "Sum";
  sgNums->Cells(0, 1) = "1";
  sgNums->Cells(0, 2) = "2";
  sgNums->Cells(0, 3) = "3";
  sgNums->Cells(1, 1) = "100";
  sgNums->Cells(1, 2) = "500";
  sgNums->Cells(1, 3) = "899";
}

void TFrmMain::FormDestroy() {
  if (!FCountThread) return;  // FormCreate failed to start the worker
  FCountThread->Terminate();
  // Keeps serving the worker's procedures, so a worker held in Synchronize can finish.
  FCountThread->WaitFor();
  FCountThread.reset();
}

void TFrmMain::btnWorkClick() {
  btnWork->Enabled = false;
  sgNums->Cells(2, 1) = "";
  sgNums->Cells(2, 2) = "";
  sgNums->Cells(2, 3) = "";
  FCurRow = 0;
  FCountThread->AllowedCount = true;
  Announce("开始计算");
}

void TFrmMain::DoOnCountAction(TCountThread* Sender, TCountAction ACountAction) {
  switch (ACountAction) {
    case TCountAction::caNeedANum:
      DoOnNeedANum(Sender);
      break;
    case TCountAction::caCountResult:
      DoOnCountResult(Sender);
      break;
    case TCountAction::caStop:
      DoOnStop(Sender);
      break;
  }
}

void TFrmMain::DoOnNeedANum(TCountThread* Sender) {
  if (FCurRow >= 3) {
    tolvane::TThread::Synchronize(nullptr, "enable the button", [this] {
      // A click may have come between the check above and this procedure; it reset
      // FCurRow and started a new run, which must keep the button disabled. Only the UI
      // thread can change FCurRow while the worker waits here, so the check is exact.
      if (FCurRow >= 3 && !btnWork->Enabled) {
        btnWork->Enabled = true;
        Announce("计算完成，" + btnWork->Caption() + " 按钮可用");
      }
    });
    return;
  }
  ++FCurRow;
  std::string sNum;
  tolvane::TThread::Synchronize(nullptr, {"read N of row ", FCurRow},
                                [this, &sNum] { sNum = sgNums->Cells(1, FCurRow); });
  Sender->Num = tolvane::StrToInt(sNum);
  Sender->Row = FCurRow;
}

void TFrmMain::DoOnCountResult(TCountThread* Sender) {
  tolvane::TThread::Synchronize(nullptr, {"write sum of row ", Sender->Row}, [this, Sender] {
    sgNums->Cells(2, Sender->Row) = tolvane::IntToStr(Sender->Sum);
    announceRow(Sender->Row);
  });
}

void TFrmMain::DoOnStop(TCountThread* /*Sender*/) {}

void TFrmMain::OnThreadMsg(const std::string& AMsg) {
  // By value: the procedure may run long after the worker's string is gone.
  tolvane::TThread::Queue(nullptr, {"log ", AMsg}, [this, AMsg] { ShowMsg(AMsg); });
}

// Each cell with its header, as the grid shows them: "序号 1，Num 100，Sum 5050".
void TFrmMain::announceRow(int ARow) {
  std::string sRow;
  for (int col = 0; col < sgNums->ColCount; ++col) {
    if (col > 0) sRow += "，";
    sRow += std::string(sgNums->Cells(col, 0)) + " " + std::string(sgNums->Cells(col, ARow));
  }
  Announce(sRow);
}

void TFrmMain::ShowMsg(const std::string& AMsg) {
  memMsg->Lines.Add(AMsg);
}
