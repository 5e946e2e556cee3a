#pragma once

#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "forms/TProperty.h"

namespace tolvane {

// The base of windows. A form owns its top-level widget; its controls are children of
// that widget, created from a Qt Designer layout by the derived class's constructor
// (setupUi(Window())). The application runs OnCreate once after construction and
// OnDestroy once before the controls go, both on the UI thread.
class TForm {
 public:
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;
  virtual ~TForm();

  std::function<void()> OnCreate;   // may be empty
  std::function<void()> OnDestroy;  // may be empty

  TProperty<std::string> Caption;

  void Show();
  void Close();  // hides at once; closing the main form ends Application.Run
  bool Visible() const;
  // Has a screen reader say text now, wherever the focus is; nothing shows in the window.
  void Announce(const std::string& text);

  QWidget* Window() const noexcept { return window_.get(); }

 protected:
  // The window in Qt's own font and palette, as the rest of a program's windows.
  TForm();

  // Opt-in: gives the window the classic form's look, the button-face colour and the font
  // "Tahoma" 8 pt with fontconfig fallbacks (CJK included). Called before the layout is
  // set up, so that its controls inherit it.
  void UseClassicLook();

 private:
  friend class TApplication;
  void DoCreate();
  void DoDestroy();

  std::function<void()> onClosed_;  // set by the application; runs once the window closed
  std::unique_ptr<QWidget> window_;
  // Children of window_, taking turns: a screen reader reads an announcement's text when
  // it comes to the event, which may be after the next announcement (a sum and the end of
  // a run come 10 ms apart).
  std::array<QWidget*, 3> announcers_{};
  std::size_t nextAnnouncer_ = 0;
  bool created_ = false;
  bool destroyed_ = false;
};

}  // namespace tolvane
