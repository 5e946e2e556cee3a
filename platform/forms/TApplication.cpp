#include "forms/TApplication.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "forms/TExitHook.h"
#include "forms/TSignals.h"
#include "forms/TWake.h"
#include "forms/WidgetSupport.h"
#include "threads/ProcedureList.h"

namespace tolvane {

TApplication Application;

namespace {

// Between Initialize and the end of Shutdown; read by the exit handler on whichever thread
// called exit.
std::atomic<bool> gLive{false};
std::atomic<void (*)()> gOnEndWithoutCleanup{nullptr};
// The application's name, for the line; written before the handlers can run.
char gProgramName[64] = {};
QtMessageHandler gPreviousHandler = nullptr;  // while the application is live

// Qt's wayland plugin may see the connection break on two threads at once, and the
// first to return to it ends the process: so the first says it and finishes while any
// other waits.
std::mutex gEndingMutex;
bool gEnding = false;  // under gEndingMutex

void endWithoutCleanup() {
  std::lock_guard lock(gEndingMutex);
  if (gEnding) return;
  gEnding = true;
  std::fprintf(stderr, "%s: the display connection was lost\n", gProgramName);
  if (void (*hook)() = gOnEndWithoutCleanup.load()) hook();
  std::fflush(stdout);
  std::fflush(stderr);
}

// exit() while the application is live, typically from Qt's xcb plugin when the display
// connection breaks, would run static destructors (the procedure list among them) under
// a worker that still uses them, and destroy forms without their OnDestroy. So it ends
// the process here instead, before any of that, with exit's status.
void leaveWithoutCleanup(int status) {
  if (!gLive.load()) return;
  endWithoutCleanup();
  std::_Exit(status);
}

// Qt's wayland plugin does not call exit when its connection breaks: it says so and
// calls _exit(1) at once, so its message is the last moment to say ours. Installed for
// the application's whole life: the close's WaitFor serves the display too.
void displayMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
  gPreviousHandler(type, context, message);
  if (type != QtDebugMsg && type != QtInfoMsg &&
      message.startsWith(QLatin1String("The Wayland connection"))) {
    endWithoutCleanup();
  }
}

void keepProgramName() {
  std::snprintf(gProgramName, sizeof gProgramName, "%s",
                QCoreApplication::applicationName().toLocal8Bit().constData());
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
  auto translation = std::make_unique<QTranslator>();
  if (translation->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translation.get());
    qtTranslation_ = std::move(translation);
  }
  wake_ = detail::TWake::Create();
  // An exception from a queued procedure is reported by the procedure list's own
  // reporter (ProcedureList.cpp, on std::cerr); the application adds none of its own.
  TProcedureList& list = TProcedureList::Instance();
  list.SetWakeHook(&detail::TWake::WakeUIThread);
  list.Resume();
  // Something handed over before the hook was in place has had no wake of its own.
  if (list.PendingCount() > 0) detail::TWake::WakeUIThread();
  // Registered after the procedure list and Qt exist, so it runs before they go.
  static const bool exitHandler = (detail::OnExit(&leaveWithoutCleanup), true);
  (void)exitHandler;
  keepProgramName();
  gPreviousHandler = qInstallMessageHandler(&displayMessageHandler);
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
    // Where the system ends the process once told, the forms' ends (the count in
    // progress) are waited for before the answer; the rest of the shutdown follows as
    // usual if there is time.
    const auto closeMain = [this] {
      if (mainForm_ && mainForm_->Visible()) mainForm_->Close();
    };
    TSignals::Watch(closeMain, [this, closeMain] {
      closeMain();
      destroyForms();
      TProcedureList::Instance().DropPending();
      // The system may end the process as soon as this returns.
      if (void (*hook)() = gOnEndWithoutCleanup.load()) hook();
    });
    QEventLoop loop;
    loop_ = &loop;
    loop.exec();
    loop_ = nullptr;
  }
  Shutdown();
}

void TApplication::SetIcon(const QString& folder) {
  detail::assertUIThread();
  QIcon icon;
  const QDir dir(folder);
  for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
    icon.addFile(dir.filePath(name));
  }
  QApplication::setWindowIcon(icon);
}

void TApplication::SetOnEndWithoutCleanup(void (*hook)()) noexcept {
  gOnEndWithoutCleanup.store(hook);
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
  destroyForms();
  TProcedureList& list = TProcedureList::Instance();
  list.DropPending();
  mainForm_ = nullptr;
  while (!forms_.empty()) forms_.pop_back();
  wake_.reset();
  TSignals::Unwatch();
  qtTranslation_.reset();
  qt_.reset();
  list.SetWakeHook(nullptr);
  gLive.store(false);
  qInstallMessageHandler(gPreviousHandler);
}

void TApplication::destroyForms() {
  // An OnDestroy may create or free forms, so look for the newest form not yet ended
  // afresh each time; a form created here has its OnDestroy run too.
  for (;;) {
    const auto it = std::find_if(forms_.rbegin(), forms_.rend(),
                                 [](const std::unique_ptr<TForm>& f) { return !f->destroyed_; });
    if (it == forms_.rend()) break;
    (*it)->DoDestroy();
  }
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
