#pragma once

#include <QObject>
#include <QTest>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "forms/TApplication.h"
#include "forms/TMemo.h"

class QAbstractItemModel;
class QWidget;

namespace windowprobe {

using Lines = std::vector<std::string>;

inline Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Lines linesOf(const tolvane::TMemo& memo);

// The window's numbers, row 1 to 3, and the worker's last line, which it queues as it ends.
inline const std::vector<std::int64_t> kNums = {100, 500, 899};
inline const std::string kClosingLine = "线程马上结束";

// The sum 1 + 2 + ... + n, as the Sum cell shows it.
std::string sumOf(std::int64_t n);

// The first count lines a run over nums writes (N:100, its sum line, N:500, ...); all of
// them when count is negative.
Lines runLines(const std::vector<std::int64_t>& nums = kNums, int count = -1);

// Creates the application's form F and shows it; returns whether its window was exposed.
template <class F>
bool createShown(F*& form) {
  tolvane::Application.CreateForm(form);
  form->Show();
  return QTest::qWaitForWindowExposed(form->Window());
}

// The UI thread's turn between polls: about a millisecond in Qt's event loop. Only the
// real wake runs the procedure list there, so a wake that never comes fails the wait.
void idle();

// Polls pred, taking the UI thread's turn between polls, until it holds or only a hang
// would still be waiting. Returns whether pred held.
bool waitServing(const std::function<bool()>& pred);

// The std::threads our code started. On Linux the threads that still carry the process's
// own name, which they inherit (Qt and the libraries it loads name theirs); on Windows the
// threads that started in the C runtime (the system's and Wine's start in ntdll).
int unnamedThreadCount();
// The same, taken once the sanitizers' runtime has started its own helper thread, which
// it does with the process's first std::thread.
int unnamedThreadBaseline();

// The process's resident set (Linux: /proc/self/status; Windows: the working set).
std::size_t residentBytes();

// Bytes the allocator has handed out and not had back (the sanitizers' allocator when
// one is linked in).
std::size_t heapInUse();

// Counts the changes a control shows once armed: the text of a memo, the cells of a
// grid, the enabled state of any widget. Watches only while the control exists.
class TChangeWatch : public QObject {
 public:
  void watchText(tolvane::TMemo* memo);
  void watchCells(QAbstractItemModel* model);
  void watchEnabled(QWidget* widget);

  void Arm() noexcept { armed_ = true; }
  int Changes() const noexcept { return changes_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void changed() noexcept {
    if (armed_) ++changes_;
  }

  bool armed_ = false;
  int changes_ = 0;
};

}  // namespace windowprobe
