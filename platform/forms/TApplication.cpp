#include "forms/TApplication.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <algorithm>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "forms/TSignals.h"
#include "forms/WidgetSupport.h"
#include "threads/ProcedureList.h"

namespace tolvane {

TApplication Application;

namespace {

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// The wake hook runs on whatever thread hands over a procedure, possibly while Shutdown
// deletes the dispatcher, so the pointer is only used under this lock.
std::mutex gDispatcherMutex;
class TDispatcher;
TDispatcher* gDispatcher = nullptr;

// Lives on the UI thread; each wake event it receives runs one batch of procedures.
class TDispatcher : public QObject {
 public:
  bool event(QEvent* e) override {
    // The event was built on the posting thread under gDispatcherMutex. Qt's queue orders
    // that before this call, but with locks ThreadSanitizer cannot see; taking the mutex
    // here states the order in terms it checks.
    { std::lock_guard lock(gDispatcherMutex); }
    if (e->type() != kWakeEvent) return QObject::event(e);
    TProcedureList::Instance().CheckSynchronize();
    return true;
  }
};

void wakeUIThread() {
  std::lock_guard lock(gDispatcherMutex);
  if (gDispatcher) QCoreApplication::postEvent(gDispatcher, new QEvent(kWakeEvent));
}

void reportQueuedException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "Exception in a queued procedure: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Exception in a queued procedure" << std::endl;
  }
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
  auto* dispatcher = new TDispatcher;
  dispatcher_.reset(dispatcher);
  {
    std::lock_guard lock(gDispatcherMutex);
    gDispatcher = dispatcher;
  }
  TProcedureList& list = TProcedureList::Instance();
  list.SetQueueExceptionHandler(&reportQueuedException);
  list.SetWakeHook(&wakeUIThread);
  list.Resume();
  // Something handed over before the hook was in place has had no wake of its own.
  if (list.PendingCount() > 0) wakeUIThread();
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
    loop.exec();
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
  for (auto it = forms_.rbegin(); it != forms_.rend(); ++it) (*it)->DoDestroy();
  TProcedureList& list = TProcedureList::Instance();
  list.DropPending();
  mainForm_ = nullptr;
  while (!forms_.empty()) forms_.pop_back();
  {
    std::lock_guard lock(gDispatcherMutex);
    gDispatcher = nullptr;
  }
  dispatcher_.reset();
  TSignals::Unwatch();
  qt_.reset();
  list.SetWakeHook(nullptr);
  list.SetQueueExceptionHandler(nullptr);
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
