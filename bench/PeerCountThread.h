#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <functional>

// The program's worker as a user would write it with Qt alone: a QThread subclass whose
// run() loops as the program's worker does and reports through two callbacks, which it
// calls on its own thread. Connect both before start().
class PeerCountThread : public QThread {
 public:
  enum class Action { needNumber, countResult, stop };

  std::function<void(PeerCountThread* sender, Action action)> onCountAction;
  std::function<void(const QString& msg)> onMsg;

  std::atomic<bool> allowedCount{false};
  // Written by the needNumber handler on this thread; read elsewhere only during a
  // blocking call made from the countResult handler.
  int num = 0;
  int sum = 0;
  int row = 0;

 protected:
  void run() override;
};
