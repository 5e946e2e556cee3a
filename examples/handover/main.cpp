// A worker asks its window for a value and queues a line with the answer; after three
// lines the window closes, and the close waits for the worker while serving its last call.
#include <QLabel>
#include <cstdio>
#include <string>

#include "forms/TApplication.h"
#include "threads/TThread.h"

using namespace tolvane;

struct TWindow : TForm {
  TWindow();
  QLabel* answer = new QLabel(QStringLiteral("42"), Window());
  int lines = 0;
  TThreadPtr<TThread> worker;
};

struct TAsker : TThread {
  explicit TAsker(TWindow& window) : window(window) {}
  void Execute() override {
    while (!Terminated()) {
      std::string value;  // read on the UI thread, where the window lives
      Synchronize(nullptr, [&] { value = window.answer->text().toStdString(); });
      Queue(nullptr, [this, value] {
        std::printf("the window said %s\n", value.c_str());
        if (++window.lines == 3) window.Close();
      });
      Sleep(10);
    }
    // Asked while the close waits: its WaitFor runs this, where a blocking call would hang.
    Synchronize(nullptr,
                [this] { std::printf("asked during the close: %d lines\n", window.lines); });
  }
  TWindow& window;
};

TWindow::TWindow() {
  OnCreate = [this] { worker = TThread::Create<TAsker>(*this); };
  OnDestroy = [this] {
    worker->Terminate();
    worker->WaitFor();
  };
}

int main(int argc, char** argv) {
  Application.Initialize(argc, argv);
  TWindow* window = nullptr;
  Application.CreateForm(window);
  Application.Run();
  std::puts("closed: the worker has stopped");
}
