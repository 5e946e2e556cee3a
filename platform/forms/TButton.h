#pragma once

#include <QPushButton>
#include <functional>
#include <string>

#include "forms/TProperty.h"

namespace tolvane {

// A push button. Mouse, Space and Enter click it; a disabled button ignores every click.
// Disabled while it has the focus, it keeps it (Qt would hand it on to the next control,
// and a screen reader would read that control as if the user had moved there): a run
// started from the keyboard is heard first, Tab moves on from it as usual, and enabled
// again it is where the keyboard left it.
class TButton : public QPushButton {
  Q_OBJECT

 public:
  explicit TButton(QWidget* parent = nullptr);

  TProperty<std::string> Caption;
  TProperty<bool> Enabled;
  std::function<void()> OnClick;  // may be empty

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void setEnabledKeepingFocus(bool value);

  bool keepingFocus_ = false;  // while it disables itself with the focus
};

}  // namespace tolvane
