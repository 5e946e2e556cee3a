#pragma once

#include <QPlainTextEdit>
#include <string>

namespace tolvane {

class TMemo;

// The memo's text as lines.
class TMemoLines {
 public:
  explicit TMemoLines(TMemo& memo) : memo_(memo) {}
  TMemoLines(const TMemoLines&) = delete;
  TMemoLines& operator=(const TMemoLines&) = delete;

  // Appends text as the new last line.
  void Add(const std::string& text);
  int Count() const;
  std::string operator[](int index) const;
  std::string Text() const;  // all lines, each ended by '\n'

 private:
  TMemo& memo_;
};

// A multi-line text box: word wrap on, editable by the user; Tab moves the focus on.
// Its first lines come from the stored layout (the plainText property).
class TMemo : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TMemo(QWidget* parent = nullptr);

  TMemoLines Lines;
};

}  // namespace tolvane
