#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "forms/TButton.h"
#include "forms/TForm.h"
#include "forms/TMemo.h"
#include "forms/TStringGrid.h"
#include "threads/TThread.h"
#include "uCountThread.h"

namespace Ui {
class TFrmMain;
}

// The program's one window: a table of numbers the worker asks for, a start button, a
// log of the worker's messages and a memo of fixed notes. It owns the worker from
// FormCreate until FormDestroy has stopped and freed it.
class TFrmMain : public tolvane::TForm {
 public:
  TFrmMain();
  ~TFrmMain() override;

  tolvane::TMemo* memMsg = nullptr;
  tolvane::TMemo* memInfo = nullptr;
  tolvane::TStringGrid* sgNums = nullptr;
  tolvane::TButton* btnWork = nullptr;

  void FormCreate();
  void FormDestroy();
  void btnWorkClick();

 private:
  tolvane::TThreadPtr<TCountThread> FCountThread;
  std::atomic<std::int32_t> FCurRow{0};
  std::unique_ptr<Ui::TFrmMain> ui;

  // The worker's event handlers; they run on the worker's thread.
  void DoOnCountAction(TCountThread* Sender, TCountAction ACountAction);
  void DoOnNeedANum(TCountThread* Sender);
  void DoOnCountResult(TCountThread* Sender);
  void DoOnStop(TCountThread* Sender);
  void OnThreadMsg(const std::string& AMsg);

  void ShowMsg(const std::string& AMsg);
  void announceRow(int ARow);
};

extern TFrmMain* FrmMain;
