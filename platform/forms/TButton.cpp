#include "forms/TButton.h"

#include <QKeyEvent>

#include "forms/WidgetSupport.h"

namespace tolvane {

// The accessible name stays Qt's default, the caption, which is what a screen reader
// should announce for a button.
TButton::TButton(QWidget* parent)
    : QPushButton(parent),
      Caption([this] { return text().toStdString(); },
              [this](const std::string& text) {
                detail::assertUIThread();
                setText(QString::fromStdString(text));
              }),
      Enabled([this] { return isEnabled(); },
              [this](const bool& value) {
                detail::assertUIThread();
                setEnabledKeepingFocus(value);
              }) {
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (isEnabled() && OnClick) OnClick();
  });
}

void TButton::setEnabledKeepingFocus(bool value) {
  // Setting the state it already has changes nothing, the focus included.
  if (value != testAttribute(Qt::WA_ForceDisabled)) return;
  QWidget* form = window();
  if (!value) {
    const bool focused = form->focusWidget() == this;
    setEnabled(false);
    takeFocusBack_ = focused;
    focusWentTo_ = form->focusWidget();
    return;
  }
  setEnabled(true);
  if (takeFocusBack_ && form->focusWidget() == focusWentTo_) setFocus(Qt::OtherFocusReason);
  takeFocusBack_ = false;
}

void TButton::keyPressEvent(QKeyEvent* event) {
  // QPushButton clicks on Enter only inside a dialog; a form's buttons do it everywhere.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if (enter && mods == Qt::NoModifier && !event->isAutoRepeat()) {
    event->accept();
    click();
    return;
  }
  QPushButton::keyPressEvent(event);
}

}  // namespace tolvane
