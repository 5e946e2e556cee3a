#pragma once

#include <QPointer>
#include <QPushButton>
#include <functional>
#include <string>

#include "forms/TProperty.h"

namespace tolvane {

// A push button. Mouse, Space and Enter click it; a disabled button ignores every click.
// Disabled while it has the focus, it hands the focus on to the next control, as every
// disabled control does; enabled again, it takes the focus back unless it has moved on
// since, so that the keyboard finds the button where it left it.
class TButton : public QPushButton {
  Q_OBJECT

 public:
  explicit TButton(QWidget* parent = nullptr);

  TProperty<std::string> Caption;
  TProperty<bool> Enabled;
  std::function<void()> OnClick;  // may be empty

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void setEnabledKeepingFocus(bool value);

  bool takeFocusBack_ = false;
  QPointer<QWidget> focusWentTo_;  // where the focus went as the button was disabled
};

}  // namespace tolvane
