#include "forms/TMemo.h"

#include <QTextBlock>
#include <QTextDocument>
#include <stdexcept>

#include "forms/WidgetSupport.h"

namespace tolvane {

// The lines are the document's paragraphs, as the user sees them between line breaks;
// word wrap makes no lines. An empty memo has no lines at all.

void TMemoLines::Add(const std::string& text) {
  detail::assertUIThread();
  // Starts a new paragraph, except in an empty document, whose only paragraph it fills.
  memo_.appendPlainText(QString::fromStdString(text));
}

int TMemoLines::Count() const {
  detail::assertUIThread();
  const QTextDocument* doc = memo_.document();
  return doc->isEmpty() ? 0 : doc->blockCount();
}

std::string TMemoLines::operator[](int index) const {
  const int count = Count();
  if (index < 0 || index >= count) {
    throw std::out_of_range("Lines[" + std::to_string(index) + "]: the memo has " +
                            std::to_string(count) + " lines");
  }
  return memo_.document()->findBlockByNumber(index).text().toStdString();
}

std::string TMemoLines::Text() const {
  detail::assertUIThread();
  if (memo_.document()->isEmpty()) return {};
  return (memo_.toPlainText() + QLatin1Char('\n')).toStdString();
}

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent), Lines(*this) {
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setReadOnly(false);
  setTabChangesFocus(true);
  detail::nameForScreenReaders(this);
}

}  // namespace tolvane
