// The peer of the program's window for start-up, memory and CPU figures: a plain Qt
// window with the same four controls, texts and places, and no worker. With --sleeper it
// also runs one thread that does nothing but sleep 10 ms at a time: the floor for the
// program at rest, whose worker wakes as often.
//
// With --handover it is the least any Qt program pays for the program's pass at Done: the
// button's click disables it, writes the log lines a run of the program writes (so that
// the logs hold the same text at Done) and starts a worker that every 10 ms hands over to
// the UI thread by an eventfd watched by a QSocketNotifier and waits for the answer on a
// futex; the UI thread's slot re-enables the button and answers. It draws with the
// program's font.

// A Windows tree (scripts/bench --windows) builds it without --handover, whose hand-over is
// Linux's own.
#ifdef __linux__
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "BareFutex.h"
#endif

#include <QApplication>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTableWidget>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "FormFont.h"

int main(int argc, char** argv) {
  bool sleeper = false;
  bool handover = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sleeper") == 0) sleeper = true;
    if (std::strcmp(argv[i], "--handover") == 0) handover = true;
  }
  QApplication app(argc, argv);

  QWidget window;
  window.setWindowTitle(QStringLiteral("FrmMain Tolvane"));
  window.resize(570, 534);
  window.setFont(bench::formFont());

  QPlainTextEdit log(&window);
  log.setGeometry(8, 232, 249, 291);
  log.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log.setPlainText(QStringLiteral("memMsg"));

  QPlainTextEdit info(&window);
  info.setGeometry(280, 232, 273, 291);
  info.setPlainText(QStringLiteral(
      "memInfo\nTolvane by Marrisk\n\n1.上一节是调用者(FrmMain)主动向线程发送命令。\n\n"
      "2.本节是线程主动向调用者(FrmMain)请求数据。\n\n3.主要演示，在线程中如何与 FrmMain "
      "互动。\n\n4.需要的私M"));

  QTableWidget grid(4, 3, &window);
  grid.setGeometry(24, 24, 385, 161);
  grid.horizontalHeader()->hide();
  grid.verticalHeader()->hide();
  const char* const cells[4][3] = {
      {"序号", "Num", "Sum"}, {"1", "100", ""}, {"2", "500", ""}, {"3", "899", ""}};
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 3; ++col) {
      grid.setItem(row, col, new QTableWidgetItem(QString::fromUtf8(cells[row][col])));
    }
  }

  QPushButton button(QStringLiteral("测试"), &window);
  button.setGeometry(432, 80, 75, 25);

  std::atomic<bool> quit{false};
  std::thread idle;
  if (sleeper) {
    idle = std::thread([&quit] {
      while (!quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
#ifdef __linux__
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bench::BareFutex answered;
  std::unique_ptr<QSocketNotifier> notifier;
  std::thread worker;
  std::atomic<bool> stopped{false};
  if (handover) {
    notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &button, [&] {
      std::uint64_t count = 0;
      if (read(fd, &count, sizeof count) < 0) return;
      button.setEnabled(true);
      answered.Set();
    });
    QObject::connect(&button, &QPushButton::clicked, &button, [&] {
      button.setEnabled(false);
      if (worker.joinable()) return;
      for (const char* line : {"N:100", "N的累加和为:5050", "N:500", "N的累加和为:125250", "N:899",
                               "N的累加和为:404550"}) {
        log.appendPlainText(QString::fromUtf8(line));
      }
      worker = std::thread([&] {
        const std::uint64_t one = 1;
        while (!quit.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          answered.Reset();
          if (write(fd, &one, sizeof one) < 0) break;
          answered.Wait();
        }
        stopped = true;
      });
    });
  }
#else
  if (handover) {
    std::fputs("bare_window: --handover is built on Linux only\n", stderr);
    return 2;
  }
#endif
  window.show();
  const int status = app.exec();
  quit = true;
  if (idle.joinable()) idle.join();
#ifdef __linux__
  if (worker.joinable()) {
    // Its last hand-over may find the loop gone: answer until it has seen quit.
    while (!stopped.load()) {
      answered.Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
  }
  close(fd);
#endif
  return status;
}
