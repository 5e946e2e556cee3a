/*
 * Gives window tests the text a memo shows, the lines a run should have written, and a way to wait
 * while Qt's event loop is still served. waitServing polls through idle, so events and timers are
 * handled between polls. TChangeWatch joins Qt signals and an event filter into one count.
 */
#include "WindowProbe.h"

#include <QAbstractItemModel>
#include <QEvent>
#include <QEventLoop>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <thread>

#include "WaitUntil.h"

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
  // Each number adds two lines, so a count of 3 over 100 and 500 drops the second sum line; a
  // count past the end keeps all.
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

int unnamedThreadBaseline() {
  std::thread([] {}).join();
  return unnamedThreadCount();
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
  // The event is counted but still passed on, so the widget handles it as usual.
  return QObject::eventFilter(watched, event);
}

}  // namespace windowprobe
