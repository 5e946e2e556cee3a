// Windows' end of a session, sent as the system sends it: the UI thread must close the
// main form and wait for what its end waits for before it answers WM_ENDSESSION, since
// the system may end the process as soon as it has the answer.
#include <windows.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestForm.h"
#include "Worker.h"
#include "forms/TApplication.h"
#include "threads/TThread.h"

namespace {

using namespace std::chrono_literals;
using testforms::TTestForm;
using tolvane::Application;
using tolvane::TThread;

// The event loop's own window, which every Qt program on Windows has (the offscreen
// platform has no others): Qt hands its messages to the native event filters too.
HWND eventLoopWindow() {
  for (HWND hwnd = ::FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); hwnd != nullptr;
       hwnd = ::FindWindowExW(HWND_MESSAGE, hwnd, nullptr, nullptr)) {
    wchar_t name[128] = {};
    ::GetClassNameW(hwnd, name, 128);
    if (::GetWindowThreadProcessId(hwnd, nullptr) == ::GetCurrentThreadId() &&
        std::wstring(name).rfind(L"QEventDispatcherWin32_Internal_Widget", 0) == 0) {
      return hwnd;
    }
  }
  return nullptr;
}

TEST(ApplicationRun, TheSessionEndingClosesTheMainFormAndWaitsForItsEndBeforeTheAnswer) {
  static int argc = 1;
  static char name[] = "forms_run_tests";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) Application.Initialize(argc, argv);
  std::vector<std::string> log;
  TTestForm* form = nullptr;
  Application.CreateForm(form);
  // The form's end waits for a worker that is still counting and calls the UI thread.
  form->OnDestroy = [&] {
    log.push_back(std::string("destroy: visible ") + (form->Visible() ? "yes" : "no"));
    auto worker = testsupport::startWorker([&] {
      std::this_thread::sleep_for(200ms);
      TThread::Synchronize(nullptr, [&] { log.push_back("the worker's last call"); });
    });
    worker->WaitFor();
    log.push_back("worker ended");
  };
  QTimer::singleShot(0, form->Window(), [&] {
    const HWND hwnd = eventLoopWindow();
    ASSERT_NE(hwnd, nullptr);
    const LRESULT mayEnd = ::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    log.push_back("query: " + std::to_string(mayEnd) + ", visible " +
                  (form->Visible() ? "yes" : "no"));
    // Not ending after all: nothing happens.
    ::SendMessageW(hwnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    log.push_back(std::string("cancelled: visible ") + (form->Visible() ? "yes" : "no"));
    ::SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    log.push_back("answered");
    // Each of the process's windows gets it; the end runs once.
    ::SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  });
  Application.Run();

  EXPECT_EQ(log, (std::vector<std::string>{
                     "query: 1, visible yes",
                     "cancelled: visible yes",
                     "destroy: visible no",
                     "the worker's last call",
                     "worker ended",
                     "answered",
                 }));
  EXPECT_EQ(Application.MainForm(), nullptr);
}

}  // namespace
