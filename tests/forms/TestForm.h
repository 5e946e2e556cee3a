#pragma once

#include <memory>

#include "forms/TButton.h"
#include "forms/TForm.h"
#include "forms/TMemo.h"
#include "forms/TStringGrid.h"

namespace Ui {
class TestForm;
}

namespace testforms {

// A small form for the platform's tests and screenshots: a memo, a grid with CJK
// headers and a button with a CJK caption, laid out in TestForm.ui.
class TTestForm : public tolvane::TForm {
 public:
  TTestForm();
  ~TTestForm() override;

  tolvane::TMemo* memLog;
  tolvane::TStringGrid* sgGrid;
  tolvane::TButton* btnGo;

 private:
  void FormCreate();

  std::unique_ptr<Ui::TestForm> ui_;
};

}  // namespace testforms
