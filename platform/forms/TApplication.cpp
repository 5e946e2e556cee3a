#include "forms/TApplication.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "forms/TSignals.h"
#include "forms/TWake.h"
#include "forms/WidgetSupport.h"
#include "threads/ProcedureList.h"

namespace tolvane {

TApplication Application;

namespace {

void reportQueuedException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "Exception in a queued procedure: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Exception in a queued procedure" << std::endl;
  }
}

// Between Initialize and the end of Shutdown, and while Run's loop runs; read by the exit
// handler on whichever thread called exit.
std::atomic<bool> gLive{false};
std::atomic<bool> gInLoop{false};
char gProgramName[64] = "tolvane";

// exit() while the application is live, typically from Qt's platform plugin when the
// display connection breaks, would run static destructors (the procedure list among
// them) under a worker that still uses them, and destroy forms without their OnDestroy.
// So it ends the process here instead, before any of that, with exit's status.
void leaveWithoutCleanup(int status, void*) {
  if (!gLive.load()) return;
  if (gInLoop.load()) {
    std::fprintf(stderr, "%s: the display connection was lost\n", gProgramName);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void keepProgramName(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return;
  const char* slash = std::strrchr(argv0, '/');
  std::snprintf(gProgramName, sizeof gProgramName, "%s", slash ? slash + 1 : argv0);
}

}  // namespace

TApplication::TApplication() = default;

// Shutdown belongs before the end of main: at static destruction the procedure list may
// already be gone.
TApplication::~TApplication() = default;

void TApplication::Initialize(int& argc, char** argv) {
  detail::assertUIThread();
  if (qt_) return;
  qt_ = std::make_unique<QApplication>(argc, argv);
  // The loop ends when the main form closes, not when the last window does: Qt's own rule
  // would also end a nested loop that merely waits.
  qt_->setQuitOnLastWindowClosed(false);
  wake_ = detail::TWake::Create();
  TProcedureList& list = TProcedureList::Instance();
  list.SetQueueExceptionHandler(&reportQueuedException);
  list.SetWakeHook(&detail::TWake::WakeUIThread);
  list.Resume();
  // Something handed over before the hook was in place has had no wake of its own.
  if (list.PendingCount() > 0) detail::TWake::WakeUIThread();
  // Registered after the procedure list and Qt exist, so it runs before they go; glibc's
  // on_exit rather than atexit, to keep exit's status.
  static const bool exitHandler = (on_exit(&leaveWithoutCleanup, nullptr) == 0);
  (void)exitHandler;
  keepProgramName(argc > 0 ? argv[0] : nullptr);
  gLive.store(true);
}

void TApplication::adopt(std::unique_ptr<TForm> form) {
  detail::assertUIThread();
  TForm* raw = form.get();
  raw->onClosed_ = [this, raw] {
    if (raw == mainForm_ && loop_) loop_->quit();
  };
  forms_.push_back(std::move(form));
  if (!mainForm_) mainForm_ = raw;
  raw->DoCreate();
}

void TApplication::Run() {
  detail::assertUIThread();
  if (mainForm_ && qt_) {
    mainForm_->Show();
    // The session ending the program closes the main form as its close button does.
    TSignals::Watch([this] {
      if (mainForm_ && mainForm_->Visible()) mainForm_->Close();
    });
    QEventLoop loop;
    loop_ = &loop;
    gInLoop.store(true);
    loop.exec();
    gInLoop.store(false);
    loop_ = nullptr;
  }
  Shutdown();
}

void TApplication::ProcessMessages() {
  detail::assertUIThread();
  if (qt_) QCoreApplication::processEvents();
  TProcedureList::Instance().CheckSynchronize();
}

TForm* TApplication::MainForm() const noexcept {
  return mainForm_;
}

void TApplication::Shutdown() {
  if (!qt_ && forms_.empty()) return;
  detail::assertUIThread();
  if (loop_) loop_->quit();
  // An OnDestroy may create or free forms, so look for the newest form not yet ended
  // afresh each time; a form created here has its OnDestroy run too.
  for (;;) {
    const auto it = std::find_if(forms_.rbegin(), forms_.rend(),
                                 [](const std::unique_ptr<TForm>& f) { return !f->destroyed_; });
    if (it == forms_.rend()) break;
    (*it)->DoDestroy();
  }
  TProcedureList& list = TProcedureList::Instance();
  list.DropPending();
  mainForm_ = nullptr;
  while (!forms_.empty()) forms_.pop_back();
  wake_.reset();
  TSignals::Unwatch();
  qt_.reset();
  list.SetWakeHook(nullptr);
  list.SetQueueExceptionHandler(nullptr);
  gLive.store(false);
}

void TApplication::FreeForm(TForm* form) {
  detail::assertUIThread();
  const auto owned = [this, form] {
    return std::find_if(forms_.begin(), forms_.end(),
                        [form](const std::unique_ptr<TForm>& f) { return f.get() == form; });
  };
  if (owned() == forms_.end()) {
    throw std::invalid_argument("FreeForm: the form is not the application's");
  }
  form->DoDestroy();
  TProcedureList& list = TProcedureList::Instance();
  list.DropPending();
  if (form == mainForm_) {
    mainForm_ = nullptr;
    if (loop_) loop_->quit();
  }
  // OnDestroy may have created or freed forms, so look the form up again.
  if (const auto it = owned(); it != forms_.end()) forms_.erase(it);
  list.Resume();
}

}  // namespace tolvane
