#pragma once

#include <QString>
#include <QWidget>

#include "threads/ProcedureList.h"

namespace tolvane::detail {

// Controls belong to the UI thread; a touch from any other thread is a bug in the caller.
inline void assertUIThread() {
  Q_ASSERT_X(TProcedureList::Instance().IsUIThread(), "tolvane forms",
             "a control was touched outside the UI thread");
}

// Screen readers announce a control by its accessible name. The stored layout sets the
// object name only after the constructor has run, so the name follows it unless the
// layout gives an accessible name of its own (set later, it wins).
inline void nameForScreenReaders(QWidget* widget) {
  QObject::connect(widget, &QObject::objectNameChanged, widget, [widget](const QString& name) {
    if (widget->accessibleName().isEmpty()) widget->setAccessibleName(name);
  });
}

}  // namespace tolvane::detail
