/*
 * Checks the life of a form made and freed through Application, and what becomes of procedures
 * that worker threads hand to the UI thread for it. Forms record their steps in a log, which is
 * then compared as a whole with the expected order. The tests of pending procedures hold the UI
 * thread back on purpose, so that Queue and Synchronize calls are still waiting when FreeForm
 * runs. Pointers to the form captured by those procedures dangle after that, so the tests expect
 * them to be dropped instead of run.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QObject>
#include <QPalette>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestForm.h"
#include "WaitUntil.h"
#include "forms/TApplication.h"
#include "threads/TThread.h"

namespace {

using testforms::TTestForm;
using tolvane::Application;
using tolvane::ESynchronizeError;
using tolvane::TProcedureList;
using tolvane::TThread;

std::string yesNo(bool value) {
  return value ? "yes" : "no";
}

// Records what it sees at each step of its life into `log`.
class TLifecycleForm : public TTestForm {
 public:
  // Static because CreateForm makes the object itself, so the log has to be set before that call;
  // it must point to a live vector until the form's controls are gone.
  static inline std::vector<std::string>* log = nullptr;

  TLifecycleForm() {
    // The capture copies the handler that TTestForm's constructor set, before the assignment
    // replaces it; without the call to it at the end the grid would not be filled and the destroy
    // entry would lack its cell text.
    OnCreate = [this, loadGrid = OnCreate] {
      const bool controls = memLog && sgGrid && btnGo && btnGo->window() == Window();
      log->push_back("create: controls " + yesNo(controls) + ", layout " + memLog->Lines[0] +
                     ", visible " + yesNo(Visible()));
      loadGrid();
    };
    OnDestroy = [this] {
      log->push_back("destroy: visible " + yesNo(Visible()) + ", cell " + sgGrid->Cell(0, 0) +
                     ", button " + btnGo->Caption());
    };
    QObject::connect(btnGo, &QObject::destroyed, [] { log->push_back("controls gone"); });
  }
};

// A form of another program's own, as the layer's example makes one.
class TPlainForm : public tolvane::TForm {
 public:
  // Window() is usable here, as the base class is constructed before the members; as the label's
  // parent it also deletes it.
  QLabel* label = new QLabel(QStringLiteral("plain"), Window());
};

// The classic look is the form's opt-in: another program's window keeps the font and the
// palette of the rest of its windows.
TEST(FormLook, APlainFormKeepsQtsFontAndTheClassicLookIsOptIn) {
  TPlainForm* plain = nullptr;
  Application.CreateForm(plain);
  TTestForm* classic = nullptr;
  Application.CreateForm(classic);

  const auto described = [](const QFont& font) { return font.toString().toStdString(); };
  EXPECT_EQ(described(plain->Window()->font()), described(QApplication::font()));
  EXPECT_EQ(described(plain->label->font()), described(QApplication::font()));
  EXPECT_EQ(plain->Window()->palette().color(QPalette::Window).name().toStdString(),
            QApplication::palette().color(QPalette::Window).name().toStdString());
  const QFont font = classic->memLog->font();
  EXPECT_EQ(font.pointSize(), 8);
  ASSERT_FALSE(font.families().isEmpty());
  EXPECT_EQ(font.families().front().toStdString(), "Tahoma");
  EXPECT_EQ(classic->Window()->palette().color(QPalette::Window).name().toStdString(),
            QApplication::palette().color(QPalette::Button).name().toStdString());

  Application.FreeForm(classic);
  Application.FreeForm(plain);
}

TEST(FormLifecycle, ControlsLiveFromOnCreateUntilAfterOnDestroyAndCloseHidesAtOnce) {
  std::vector<std::string> log;
  TLifecycleForm::log = &log;
  TLifecycleForm* form = nullptr;
  Application.CreateForm(form);
  EXPECT_EQ(Application.MainForm(), form);
  form->Show();
  log.push_back("shown: visible " + yesNo(form->Visible()));
  form->Close();
  log.push_back("closed: visible " + yesNo(form->Visible()));
  Application.FreeForm(form);

  EXPECT_EQ(log, (std::vector<std::string>{
                     "create: controls yes, layout memLog, visible no",
                     "shown: visible yes",
                     "closed: visible no",
                     "destroy: visible no, cell 序号, button 测试",
                     "controls gone",
                 }));
  EXPECT_EQ(Application.MainForm(), nullptr);
  TLifecycleForm::log = nullptr;
}

TEST(FormLifecycle, ProceduresStillPendingWhenTheFormGoesNeverRun) {
  TTestForm* form = nullptr;
  Application.CreateForm(form);
  auto token = std::make_shared<int>(0);
  // Watches the captures without owning them: token moves into the thread and from there into the
  // queued procedure, so after the join only that procedure can keep it alive, and expired() shows
  // that it was destroyed.
  const std::weak_ptr<int> watch = token;
  bool queuedRan = false;
  bool syncRan = false;
  bool syncRefused = false;

  std::thread queuer([&, token = std::move(token)]() mutable {
    TThread::Queue(nullptr, [form, token = std::move(token), &queuedRan] {
      queuedRan = true;
      form->memLog->Lines.Add("late");
    });
  });
  // Queue returns without waiting, so this join can come now; Synchronize blocks its caller until
  // it is answered, so syncer can be joined only after FreeForm.
  queuer.join();
  std::thread syncer([&] {
    try {
      TThread::Synchronize(nullptr, [&] {
        syncRan = true;
        form->sgGrid->Cells(2, 1) = "late";
      });
    } catch (const ESynchronizeError&) {
      syncRefused = true;
    }
  });
  // The UI thread serves nothing until the form has gone, so both stay pending.
  form->OnDestroy = [] {
    ASSERT_TRUE(
        testsupport::waitUntil([] { return TProcedureList::Instance().PendingCount() >= 2; }));
  };
  Application.FreeForm(form);
  syncer.join();
  // Would run either procedure if it were still in the list.
  Application.ProcessMessages();

  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(syncRan);
  EXPECT_TRUE(syncRefused);
  EXPECT_TRUE(watch.expired()) << "a dropped procedure and its captures are destroyed";

  // The list serves again for the next form.
  std::atomic<bool> later{false};
  std::thread next([&] { TThread::Queue(nullptr, [&] { later = true; }); });
  next.join();
  EXPECT_TRUE(testsupport::waitUntil([&] { return later.load(); }, testsupport::kHangBound,
                                     [] { Application.ProcessMessages(); }));
}

TEST(FormLifecycle, AProcedureThatFreesTheFormDropsTheRestOfItsBatch) {
  TTestForm* form = nullptr;
  Application.CreateForm(form);
  bool laterRan = false;
  std::thread worker([&] {
    // Queued first, so it frees the form while the second procedure, which holds the same pointer,
    // still waits in the batch.
    TThread::Queue(nullptr, [form] { Application.FreeForm(form); });
    TThread::Queue(nullptr, [form, &laterRan] {
      laterRan = true;
      form->memLog->Lines.Add("late");
    });
  });
  worker.join();
  // Both are pending before the UI thread serves, so they run as one batch.
  ASSERT_EQ(TProcedureList::Instance().PendingCount(), 2u);
  Application.ProcessMessages();
  Application.ProcessMessages();

  EXPECT_FALSE(laterRan) << "a procedure ran after its form had gone";
}

}  // namespace
