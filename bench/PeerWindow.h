#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>
#include <atomic>
#include <memory>

#include "PeerCountThread.h"

namespace Ui {
class PeerWindow;
}

// The program's window written the obvious way with Qt alone, as the peer of the
// benchmarks: the same layout file with Qt's own widgets, the same texts, and the worker's
// requests carried over with QMetaObject::invokeMethod, blocking for the reads, writes and
// the re-enable, queued for the log lines. Its destructor stops the worker with
// requestInterruption(), quit() and wait(), which cannot serve a blocking call the worker
// makes meanwhile: a close during a count hangs.
class PeerWindow : public QWidget {
 public:
  PeerWindow();
  ~PeerWindow() override;

  QPushButton* button() const;
  QString cell(int column, int row) const;

 private:
  void btnWorkClick();
  // The worker's callbacks; they run on the worker's thread.
  void onCountAction(PeerCountThread* sender, PeerCountThread::Action action);
  void onNeedNumber(PeerCountThread* sender);
  void onCountResult(PeerCountThread* sender);
  void onThreadMsg(const QString& msg);

  std::unique_ptr<Ui::PeerWindow> ui_;
  PeerCountThread worker_;
  std::atomic<int> curRow_{0};
};
