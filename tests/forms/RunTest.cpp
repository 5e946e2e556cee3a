// Application.Run and Shutdown end Qt, so they have a test binary of their own; each
// test starts Qt again if an earlier one in the same process ended it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QObject>
#include <QTimer>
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
using tolvane::TProcedureList;
using tolvane::TThread;

// Points at the running test's local log, which must outlive the form because the destroyed
// handler writes to it as well.
std::vector<std::string>* gLog = nullptr;

// QApplication needs argc and argv to stay valid for as long as it lives, hence the statics. It is
// gone after Run, so the instance check starts it again for the next test.
void ensureQt() {
  static int argc = 1;
  static char name[] = "forms_run_tests";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) Application.Initialize(argc, argv);
}

class TEndingForm : public TTestForm {
 public:
  TEndingForm() {
    OnDestroy = [this] {
      gLog->push_back(std::string("destroy: visible ") + (Visible() ? "yes" : "no") + ", cell " +
                      sgGrid->Cell(1, 1));
      // A worker's procedure handed over now finds a form on its way out.
      std::thread worker([this] {
        TThread::Queue(nullptr, [this] {
          gLog->push_back("late procedure ran");
          memLog->Lines.Add("late");
        });
      });
      // Queue doesn't wait for the UI thread, so joining here can't deadlock, and the count below
      // is sure to include the procedure: 1.
      worker.join();
      gLog->push_back("pending " + std::to_string(TProcedureList::Instance().PendingCount()));
    };
    QObject::connect(sgGrid, &QObject::destroyed, [] { gLog->push_back("controls gone"); });
  }
};

TEST(ApplicationRun, ClosingTheMainFormHidesItEndsTheLoopAndShutsDownInOrder) {
  ensureQt();
  std::vector<std::string> log;
  gLog = &log;
  TEndingForm* form = nullptr;
  Application.CreateForm(form);
  // Fires once Run's loop is going; the form is visible there though the test never calls Show.
  QTimer::singleShot(0, form->Window(), [&] {
    log.push_back(std::string("running: visible ") + (form->Visible() ? "yes" : "no"));
    form->Close();
    log.push_back(std::string("closed: visible ") + (form->Visible() ? "yes" : "no"));
  });
  Application.Run();
  log.push_back(std::string("after Run: Qt ") + (QApplication::instance() ? "alive" : "gone"));

  EXPECT_EQ(log, (std::vector<std::string>{
                     "running: visible yes",
                     "closed: visible no",
                     "destroy: visible no, cell 100",
                     "pending 1",
                     "controls gone",
                     "after Run: Qt gone",
                 }));
  EXPECT_EQ(Application.MainForm(), nullptr);
  // Zero here, with no late entry in the log, shows that the pending procedure was dropped and not
  // run.
  EXPECT_EQ(TProcedureList::Instance().PendingCount(), 0u);
  gLog = nullptr;
}

TEST(ApplicationShutdown, AFormCreatedByAnOnDestroyIsEndedToo) {
  ensureQt();
  std::vector<std::string> log;
  TTestForm* first = nullptr;
  Application.CreateForm(first);
  first->OnDestroy = [&log] {
    log.push_back("first: OnDestroy");
    // This pointer goes when the handler returns, so only Application can still end the second
    // form: Shutdown has to look for forms again after running an OnDestroy.
    TTestForm* second = nullptr;
    Application.CreateForm(second);
    second->OnDestroy = [&log] { log.push_back("second: OnDestroy"); };
  };
  Application.Shutdown();

  EXPECT_EQ(log, (std::vector<std::string>{"first: OnDestroy", "second: OnDestroy"}));
  EXPECT_EQ(Application.MainForm(), nullptr);
}

}  // namespace
