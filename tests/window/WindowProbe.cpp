#include "WindowProbe.h"

#include <QAbstractItemModel>
#include <QEvent>
#include <QEventLoop>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "WaitUntil.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' runtime; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace windowprobe {

Lines linesOf(const tolvane::TMemo& memo) {
  Lines lines;
  for (int i = 0; i < memo.Lines.Count(); ++i) lines.push_back(memo.Lines[i]);
  return lines;
}

std::string sumOf(std::int64_t n) {
  return std::to_string(n * (n + 1) / 2);
}

Lines runLines(const std::vector<std::int64_t>& nums, int count) {
  Lines lines;
  for (const std::int64_t n : nums) {
    lines.push_back("N:" + std::to_string(n));
    lines.push_back("N的累加和为:" + sumOf(n));
  }
  if (count >= 0 && static_cast<std::size_t>(count) < lines.size())
    lines.resize(static_cast<std::size_t>(count));
  return lines;
}

void idle() {
  QEventLoop loop;
  QTimer::singleShot(std::chrono::milliseconds(1), &loop, &QEventLoop::quit);
  loop.exec();
}

bool waitServing(const std::function<bool()>& pred) {
  return testsupport::waitUntil(pred, testsupport::kHangBound, idle);
}

namespace {

std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int unnamedThreadCount() {
  const std::string processName = firstLine("/proc/self/comm");
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and the read; it then reads as empty.
    if (firstLine(task.path() / "comm") == processName) ++count;
  }
  return count;
}

int unnamedThreadBaseline() {
  std::thread([] {}).join();
  return unnamedThreadCount();
}

std::size_t residentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::size_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

void TChangeWatch::watchText(tolvane::TMemo* memo) {
  connect(memo->document(), &QTextDocument::contentsChanged, this, [this] { changed(); });
}

void TChangeWatch::watchCells(QAbstractItemModel* model) {
  connect(model, &QAbstractItemModel::dataChanged, this, [this] { changed(); });
}

void TChangeWatch::watchEnabled(QWidget* widget) {
  widget->installEventFilter(this);
}

bool TChangeWatch::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::EnabledChange) changed();
  return QObject::eventFilter(watched, event);
}

}  // namespace windowprobe
