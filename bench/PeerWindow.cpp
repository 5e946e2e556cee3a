/*
 * Fills a table with three numbers and has a worker thread sum 1 to N for each, row by row. A
 * click resets the row counter that both threads share; the worker then asks for a number, counts
 * and hands back the sum until row 3 is done. Its callbacks run on its own thread, so they reach
 * the widgets through the UI thread's event loop.
 */
#include "PeerWindow.h"

#include <QHeaderView>
#include <QMetaObject>
#include <QTableWidgetItem>

#include "FormFont.h"
#include "ui_PeerWindow.h"

PeerWindow::PeerWindow() : ui_(std::make_unique<Ui::PeerWindow>()) {
  ui_->setupUi(this);
  setFont(bench::formFont());  // the program's, set by its form
  QTableWidget* grid = ui_->sgNums;
  grid->setRowCount(4);
  grid->setColumnCount(3);
  grid->horizontalHeader()->hide();
  grid->verticalHeader()->hide();
  const char* const cells[4][3] = {
      {"序号", "Num", "Sum"}, {"1", "100", ""}, {"2", "500", ""}, {"3", "899", ""}};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 3; ++column) {
      grid->setItem(row, column, new QTableWidgetItem(QString::fromUtf8(cells[row][column])));
    }
  }
  connect(ui_->btnWork, &QPushButton::clicked, this, [this] { btnWorkClick(); });

  worker_.onMsg = [this](const QString& msg) { onThreadMsg(msg); };
  worker_.onCountAction = [this](PeerCountThread* sender, PeerCountThread::Action action) {
    onCountAction(sender, action);
  };
  // Last, because run() calls both callbacks without checking that they are set.
  worker_.start();
}

PeerWindow::~PeerWindow() {
  worker_.requestInterruption();
  worker_.quit();
  worker_.wait();
}

QPushButton* PeerWindow::button() const {
  return ui_->btnWork;
}

QString PeerWindow::cell(int column, int row) const {
  const QTableWidgetItem* item = ui_->sgNums->item(row, column);
  return item ? item->text() : QString();
}

void PeerWindow::btnWorkClick() {
  ui_->btnWork->setEnabled(false);
  for (int row = 1; row <= 3; ++row) ui_->sgNums->item(row, 2)->setText(QString());
  // allowedCount stays true after the first click, so on later clicks this reset alone restarts
  // the counting.
  curRow_ = 0;
  worker_.allowedCount = true;
}

void PeerWindow::onCountAction(PeerCountThread* sender, PeerCountThread::Action action) {
  switch (action) {
    case PeerCountThread::Action::needNumber:
      onNeedNumber(sender);
      break;
    case PeerCountThread::Action::countResult:
      onCountResult(sender);
      break;
    case PeerCountThread::Action::stop:
      break;
  }
}

void PeerWindow::onNeedNumber(PeerCountThread* sender) {
  if (curRow_ >= 3) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Checked again here: a click handled since the worker's check has set curRow_ to 0, and
          // enabling the button would then cut into the new run.
          if (curRow_ >= 3) ui_->btnWork->setEnabled(true);
        },
        Qt::BlockingQueuedConnection);
    // num is still 0, so run() skips the count and asks again after 10 ms.
    return;
  }
  // Row 0 holds the titles: the first request moves 0 to 1 and reads "100".
  ++curRow_;
  QString num;
  QMetaObject::invokeMethod(
      this, [this, &num] { num = ui_->sgNums->item(curRow_, 1)->text(); },
      Qt::BlockingQueuedConnection);
  sender->num = num.toInt();
  sender->row = curRow_;
}

void PeerWindow::onCountResult(PeerCountThread* sender) {
  QMetaObject::invokeMethod(
      this,
      [this, sender] { ui_->sgNums->item(sender->row, 2)->setText(QString::number(sender->sum)); },
      Qt::BlockingQueuedConnection);
}

void PeerWindow::onThreadMsg(const QString& msg) {
  // Queued, so the lambda holds its own copy of msg.
  QMetaObject::invokeMethod(
      this, [this, msg] { ui_->memMsg->appendPlainText(msg); }, Qt::QueuedConnection);
}
