#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QTranslator>
#include <memory>
#include <vector>

#include "forms/TForm.h"

namespace tolvane {

namespace detail {
class TWake;
}

// The application object: owns Qt, the forms and the UI thread's message loop, and
// connects the thread layer's procedure list to that loop.
class TApplication {
 public:
  TApplication();
  ~TApplication();

  // Creates Qt's application (argv may carry Qt's own options such as -platform) and
  // hooks the procedure list to the event loop.
  //
  // From here until Shutdown has ended, exit() (Qt's xcb plugin calls it when the
  // display connection breaks) ends the process at once with exit's status, skipping
  // static destructors a running worker may still need. Over the same span (the forms'
  // creation, Run's loop, the close), the display connection breaking (exit() from the
  // xcb plugin, the wayland plugin's message before its own _exit) first writes
  // "<application name>: the display connection was lost" to standard error. A normal
  // end goes through Shutdown.
  void Initialize(int& argc, char** argv);

  // Qt's own texts (a text box's context menu, standard buttons) follow the user's
  // language: Initialize loads Qt's translation for it, if Qt has one installed.

  // The icon of every window: the images in folder (one per size, a resource folder for
  // one built in), so that no icon theme is needed to show it. After Initialize.
  void SetIcon(const QString& folder);

  // hook runs when the process ends that way, on the thread that ends it, just before it
  // ends (the program finishes its trace there), and when the session ends on Windows,
  // which may end the process once the window has answered. Any thread.
  static void SetOnEndWithoutCleanup(void (*hook)()) noexcept;

  // Stored only: on Linux the main window owns its task-bar entry anyway.
  bool MainFormOnTaskBar = false;

  // Constructs F, runs its OnCreate and stores it in ref; the first form created is the
  // main form. The application owns the form. If OnCreate throws, the exception reaches
  // the caller and the form stays owned: Shutdown or FreeForm still runs its OnDestroy,
  // which must cope with a half-made form.
  template <class F>
  void CreateForm(F*& ref) {
    std::unique_ptr<F> form(new F);
    ref = form.get();
    adopt(std::move(form));
  }

  // Shows the main form and runs the message loop until the main form is closed, then
  // ends: OnDestroy of every form (newest first) while its controls exist, pending
  // procedures dropped unrun, then the forms and Qt go.
  void Run();

  // Runs what is pending in the event loop (and so in the procedure list) once.
  void ProcessMessages();

  TForm* MainForm() const noexcept;

  // Ends the forms and Qt as Run does after its loop (Run calls it). A form created by
  // an OnDestroy here is ended too. Safe to call twice.
  void Shutdown();

  // Ends one form the way Shutdown ends them all: OnDestroy while its controls exist,
  // then whatever is still pending in the procedure list is dropped unrun (called from a
  // procedure, the rest of its batch too), then the form and its controls go, and the
  // list serves again. If it was the main form, the next form created becomes the main
  // form. Lets tests run many forms in one process.
  void FreeForm(TForm* form);

 private:
  void adopt(std::unique_ptr<TForm> form);
  // Runs OnDestroy of every form not yet ended, newest first; the controls stay.
  void destroyForms();

  std::unique_ptr<QApplication> qt_;
  std::unique_ptr<QTranslator> qtTranslation_;
  std::unique_ptr<detail::TWake> wake_;
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* mainForm_ = nullptr;
  QEventLoop* loop_ = nullptr;  // Run's loop while it runs
};

extern TApplication Application;

}  // namespace tolvane
