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
    // Qt hands the focus of a control it disables on to the next one, and a screen reader
    // takes that move for the user's and reads the next control before anything the
    // click starts. So the button keeps the focus (it ignores every key and click while
    // disabled; Tab still moves on from it).
    keepingFocus_ = form->focusWidget() == this;
    setEnabled(false);
    keepingFocus_ = false;
    return;
  }
  setEnabled(true);
  // The window may have been left and come back meanwhile: Qt gives a disabled focus
  // widget no focus then.
  if (form->focusWidget() == this && !hasFocus() && form->isActiveWindow()) {
    setFocus(Qt::OtherFocusReason);
  }
}

bool TButton::focusNextPrevChild(bool next) {
  if (keepingFocus_) return true;  // Qt's way on as this button is disabled: stay
  return QPushButton::focusNextPrevChild(next);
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
