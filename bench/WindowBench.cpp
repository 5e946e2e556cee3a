// The real window, offscreen and driven from inside: whole runs (click to Done) against
// the sum of the kernel's own sleep periods they must contain, and the UI thread's
// answer time during a run against the same window at rest. With --peer the same is
// measured of the window written with Qt alone (PeerWindow). Each run is checked: the
// click disabled the button, the button came back, and the three sums are in the table;
// anything else ends the program with status 1 and a message. Prints one JSON object
// per repetition on standard output.
//
// window_bench [--peer] [--reps N]

#include <sys/prctl.h>
#include <time.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerWindow.h"
#include "forms/TApplication.h"
#include "uFrmMain.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Ticks {
  double seconds = 0;  // click to Done, or the length of the rest
  double p99LateMs = 0;
  double maxGapMs = 0;
  double maxBusyMs = 0;  // the UI thread's own CPU time within the longest-running gap
  std::size_t count = 0;
};

// Catches the moment the button comes back: the end of a run.
class EnabledWatch : public QObject {
 public:
  explicit EnabledWatch(QEventLoop& loop) : loop_(loop) {}
  Clock::time_point enabledAt{};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::EnabledChange && static_cast<QWidget*>(watched)->isEnabled()) {
      enabledAt = Clock::now();
      loop_.quit();
    }
    return false;
  }

 private:
  QEventLoop& loop_;
};

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Ticks summarise(std::vector<double>& gaps) {
  Ticks t;
  t.count = gaps.size();
  if (gaps.empty()) return t;
  t.maxGapMs = *std::max_element(gaps.begin(), gaps.end());
  const std::size_t k = (gaps.size() * 99) / 100;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(k), gaps.end());
  t.p99LateMs = std::max(0.0, gaps[k] - 1.0);
  return t;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "window_bench: %s\n", what.c_str());
  std::_Exit(1);  // not through static destructors while the worker runs
}

// What the measurement needs of a window: its button, and the text of a cell.
struct Contender {
  QPushButton* button;
  std::function<std::string(int column, int row)> cell;
};

// A run ends in Done within this; a slower one is a hang, not a figure.
constexpr int kRunBoundMs = 60000;

// A 1 ms timer on the UI thread; each gap between its ticks beyond 1 ms is lateness.
// With run, clicks the button and ends at Done; otherwise ends after restSeconds.
Ticks measure(const Contender& window, bool run, double restSeconds) {
  QEventLoop loop;
  std::vector<double> gaps;
  gaps.reserve(20000);
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  Clock::time_point last = Clock::now();
  const Clock::time_point start = last;
  // A gap can be the machine's doing (this thread preempted) or ours (this thread busy);
  // its CPU time tells them apart.
  double lastCpu = threadCpuMs();
  double maxBusy = 0;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    const double cpu = threadCpuMs();
    gaps.push_back(ms(now - last));
    maxBusy = std::max(maxBusy, cpu - lastCpu);
    last = now;
    lastCpu = cpu;
    if (!run && ms(now - start) >= restSeconds * 1000) loop.quit();
  });
  EnabledWatch watch(loop);
  QTimer bound;
  bound.setSingleShot(true);
  bool timedOut = false;
  QObject::connect(&bound, &QTimer::timeout, [&] {
    timedOut = true;
    loop.quit();
  });
  tick.start();
  Clock::time_point clicked{};
  if (run) {
    if (!window.button->isEnabled()) fail("the button is disabled before the click");
    window.button->installEventFilter(&watch);
    clicked = Clock::now();
    window.button->click();
    if (window.button->isEnabled()) fail("the click started no run: the button stayed enabled");
    bound.start(kRunBoundMs);
  }
  loop.exec();
  tick.stop();
  Ticks t = summarise(gaps);
  t.maxBusyMs = maxBusy;
  if (run) {
    window.button->removeEventFilter(&watch);
    if (timedOut) fail("no Done within " + std::to_string(kRunBoundMs / 1000) + " s of the click");
    const char* const sums[] = {"5050", "125250", "404550"};
    for (int row = 1; row <= 3; ++row) {
      const std::string got = window.cell(2, row);
      if (got != sums[row - 1]) {
        fail("Done without the sum of row " + std::to_string(row) + ": '" + got + "', not " +
             sums[row - 1]);
      }
    }
    t.seconds = ms(watch.enabledAt - clicked) / 1000;
  } else {
    t.seconds = ms(Clock::now() - start) / 1000;
  }
  return t;
}

// The mean period of a bare sleep of the given length at the least timer slack, as the
// worker sleeps.
double kernelPeriodMs(int sleepMs, int count) {
  double mean = 0;
  std::thread probe([&] {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    mean = ms(Clock::now() - start) / count;
  });
  probe.join();
  return mean;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  bool peer = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--peer") == 0) {
      peer = true;
    } else {
      std::fprintf(stderr, "usage: window_bench [--peer] [--reps N]\n");
      return 2;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::unique_ptr<QApplication> peerApp;
  std::unique_ptr<PeerWindow> peerWindow;
  Contender window{};
  if (peer) {
    peerApp = std::make_unique<QApplication>(argc, argv);
    peerWindow = std::make_unique<PeerWindow>();
    peerWindow->show();
    window = {peerWindow->button(),
              [&](int column, int row) { return peerWindow->cell(column, row).toStdString(); }};
  } else {
    tolvane::Application.Initialize(argc, argv);
    tolvane::Application.CreateForm(FrmMain);
    FrmMain->Show();
    window = {FrmMain->btnWork, [](int column, int row) -> std::string {
                return FrmMain->sgNums->Cells(column, row);
              }};
  }
  measure(window, false, 0.5);  // the first paint and the worker's first passes

  // The rest is the machine's own lateness, the floor of the figure during a run.
  constexpr double kRestSeconds = 3.0;
  // 1499 addends of 5 ms, and the pass of 10 ms that ends each of the three rows.
  constexpr int kAddends = 100 + 500 + 899;
  for (int rep = 0; rep < reps; ++rep) {
    const bool runFirst = rep % 2 == 0;
    Ticks run;
    Ticks rest;
    if (runFirst) run = measure(window, true, 0);
    rest = measure(window, false, kRestSeconds);
    if (!runFirst) run = measure(window, true, 0);
    const double p5 = kernelPeriodMs(5, 200);
    const double p10 = kernelPeriodMs(10, 30);
    const double floor = (kAddends * p5 + 3 * p10) / 1000;
    std::printf(
        "{\"window\": \"%s\", \"rep\": %d, \"run_s\": %.6f, \"floor_s\": %.6f, \"p5_ms\": %.5f, "
        "\"p10_ms\": %.5f, "
        "\"run_p99_late_ms\": %.5f, \"run_max_gap_ms\": %.4f, \"run_max_busy_ms\": %.4f, "
        "\"run_ticks\": %zu, \"rest_p99_late_ms\": %.5f, \"rest_max_gap_ms\": %.4f, "
        "\"rest_max_busy_ms\": %.4f, \"rest_ticks\": %zu}\n",
        peer ? "peer" : "ours", rep, run.seconds, floor, p5, p10, run.p99LateMs, run.maxGapMs,
        run.maxBusyMs, run.count, rest.p99LateMs, rest.maxGapMs, rest.maxBusyMs, rest.count);
    std::fflush(stdout);
  }
  if (peer) {
    // The peer cannot be closed at Done: its worker's blocking call every 10 ms meets the
    // UI thread in QThread::wait() (the closes at random moments count how often).
    std::fflush(stdout);
    std::_Exit(0);
  }
  tolvane::Application.Shutdown();
  return 0;
}
