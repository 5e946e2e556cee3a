#pragma once

#include <QPushButton>
#include <functional>
#include <string>

#include "forms/TProperty.h"

namespace tolvane {

// A push button. Mouse, Space and Enter click it; a disabled button ignores every click.
class TButton : public QPushButton {
  Q_OBJECT

 public:
  explicit TButton(QWidget* parent = nullptr);

  TProperty<std::string> Caption;
  TProperty<bool> Enabled;
  std::function<void()> OnClick;  // may be empty

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace tolvane
