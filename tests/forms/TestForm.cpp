/*
 * Builds the test form: the constructor creates the controls from the generated layout, and the
 * grid gets its cells only later, when OnCreate fires.
 */
#include "TestForm.h"

#include "ui_TestForm.h"

namespace testforms {

TTestForm::TTestForm() : ui_(std::make_unique<Ui::TestForm>()) {
  UseClassicLook();
  ui_->setupUi(Window());
  memLog = ui_->memLog;
  sgGrid = ui_->sgGrid;
  btnGo = ui_->btnGo;
  OnCreate = [this] { FormCreate(); };
}

// Defined here because the unique_ptr needs the complete Ui::TestForm to delete it.
TTestForm::~TTestForm() = default;

void TTestForm::FormCreate() {
  sgGrid->RowCount = 4;
  sgGrid->ColCount = 3;
  sgGrid->Cells(0, 0) = "序号";
  sgGrid->Cells(1, 0) = "Num";
  sgGrid->Cells(2, 0) = "Sum";
  sgGrid->Cells(0, 1) = "1";
  sgGrid->Cells(0, 2) = "2";
  sgGrid->Cells(0, 3) = "3";
  sgGrid->Cells(1, 1) = "100";
  sgGrid->Cells(1, 2) = "500";
  sgGrid->Cells(1, 3) = "899";
}

}  // namespace testforms
