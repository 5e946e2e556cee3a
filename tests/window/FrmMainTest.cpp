#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAccessible>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "WindowProbe.h"
#include "forms/TApplication.h"
#include "threads/ProcedureList.h"
#include "uFrmMain.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::kHangBound;
using tolvane::Application;
using windowprobe::idle;
using windowprobe::kClosingLine;
using windowprobe::kNums;
using windowprobe::Lines;
using windowprobe::linesOf;
using windowprobe::runLines;
using windowprobe::sumOf;
using windowprobe::waitServing;
using windowprobe::operator+;

const std::string kSums[] = {"", sumOf(kNums[0]), sumOf(kNums[1]), sumOf(kNums[2])};  // by row

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What the window shows at one moment.
struct TShown {
  Lines log;
  std::vector<Lines> cells;  // [row][column]
  bool enabled = false;
};

class FrmMainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(windowprobe::createShown(form)); }

  void TearDown() override {
    if (form != nullptr) freeForm();
  }

  // Ends the form as the end of the program does, keeping what it showed when OnDestroy
  // began and once FormDestroy (the worker's caStop and closing message) had returned.
  void freeForm() {
    auto formDestroy = form->OnDestroy;
    form->OnDestroy = [this, formDestroy] {
      visibleAtDestroy = form->Visible();
      wakesAtDestroy = tolvane::TProcedureList::Instance().WakeCount();
      atDestroy = shown();
      formDestroy();
      afterDestroy = shown();
    };
    Application.FreeForm(form);
    form = nullptr;
  }

  TShown shown() const {
    TShown s;
    s.log = linesOf(*form->memMsg);
    for (int row = 0; row < form->sgNums->RowCount; ++row) {
      Lines r;
      for (int col = 0; col < form->sgNums->ColCount; ++col) r.push_back(cell(col, row));
      s.cells.push_back(r);
    }
    s.enabled = form->btnWork->Enabled;
    return s;
  }

  std::string cell(int column, int row) const { return form->sgNums->Cell(column, row); }
  bool enabled() const { return form->btnWork->Enabled; }
  Lines log() const { return linesOf(*form->memMsg); }
  void click() { QTest::mouseClick(form->btnWork, Qt::LeftButton); }

  // Checks, at the moment each sum cell is written, that its log line is already there
  // (once more than in earlier runs).
  void watchSumWrites() {
    QObject::connect(
        form->sgNums->model(), &QAbstractItemModel::dataChanged, form->sgNums,
        [this](const QModelIndex& topLeft, const QModelIndex& bottomRight,
               const QList<int>& roles) {
          if (!roles.isEmpty() && !roles.contains(Qt::DisplayRole)) return;
          if (topLeft.column() > 2 || bottomRight.column() < 2) return;
          for (int row = std::max(topLeft.row(), 1); row <= std::min(bottomRight.row(), 3); ++row) {
            if (cell(2, row).empty()) continue;
            ++sumWrites[row];
            EXPECT_EQ(cell(2, row), kSums[row]);
            const Lines shownLog = log();
            EXPECT_GE(std::count(shownLog.begin(), shownLog.end(), "N的累加和为:" + kSums[row]),
                      sumWrites[row])
                << "row " << row << " shows its sum before the log line";
          }
        });
  }

  void expectDone(const Lines& expectedLog) {
    EXPECT_TRUE(enabled());
    EXPECT_EQ(log(), expectedLog);
    for (int row = 1; row <= 3; ++row) EXPECT_EQ(cell(2, row), kSums[row]) << "row " << row;
  }

  TFrmMain* form = nullptr;
  bool visibleAtDestroy = true;
  std::size_t wakesAtDestroy = 0;
  TShown atDestroy;
  TShown afterDestroy;
  int sumWrites[4] = {};  // by row
};

const std::vector<Lines> kStartCells = {
    {"序号", "Num", "Sum"}, {"1", "100", ""}, {"2", "500", ""}, {"3", "899", ""}};

const Lines kInfoLines = {"memInfo", "Tolvane by Marrisk",
                          "",        "1.上一节是调用者(FrmMain)主动向线程发送命令。",
                          "",        "2.本节是线程主动向调用者(FrmMain)请求数据。",
                          "",        "3.主要演示，在线程中如何与 FrmMain 互动。",
                          "",        "4.需要的私M"};

TEST_F(FrmMainTest, StartingWindow) {
  EXPECT_EQ(std::string(form->Caption), "FrmMain Tolvane");
  EXPECT_EQ(form->Window()->size(), QSize(570, 534));

  struct Control {
    const char* name;
    QWidget* widget;
    QRect geometry;
  };
  const std::vector<Control> controls = {
      {"memMsg", form->memMsg, {8, 232, 249, 291}},
      {"memInfo", form->memInfo, {280, 232, 273, 291}},
      {"sgNums", form->sgNums, {24, 24, 385, 161}},
      {"btnWork", form->btnWork, {432, 80, 75, 25}},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.widget, nullptr);
    EXPECT_EQ(form->Window()->findChild<QWidget*>(QString::fromUtf8(c.name)), c.widget);
    EXPECT_EQ(c.widget->geometry(), c.geometry);
  }

  // Tab order: the focus chain from memMsg meets the other controls in table order.
  std::vector<QWidget*> order = {form->memMsg};
  for (QWidget* w = form->memMsg->nextInFocusChain(); w != form->memMsg;
       w = w->nextInFocusChain()) {
    for (const Control& c : controls) {
      if (w == c.widget) order.push_back(w);
    }
  }
  EXPECT_EQ(order,
            (std::vector<QWidget*>{form->memMsg, form->memInfo, form->sgNums, form->btnWork}));

  EXPECT_EQ(form->memMsg->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(form->memMsg->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(log(), Lines{"memMsg"});
  EXPECT_EQ(linesOf(*form->memInfo), kInfoLines);

  EXPECT_EQ(shown().cells, kStartCells);
  EXPECT_EQ(form->sgNums->FixedRows, 1);
  EXPECT_EQ(form->sgNums->FixedCols, 1);
  EXPECT_EQ(form->sgNums->DefaultColWidth, 64);
  EXPECT_EQ(form->sgNums->DefaultRowHeight, 24);

  EXPECT_EQ(std::string(form->btnWork->Caption), "测试");
  EXPECT_TRUE(enabled());

  // No layout manager: a resized window moves nothing.
  form->Window()->resize(800, 700);
  for (const Control& c : controls) EXPECT_EQ(c.widget->geometry(), c.geometry) << c.name;
}

TEST_F(FrmMainTest, ClickDisablesClearsTheSumsAndStartsTheRun) {
  for (int row = 1; row <= 3; ++row) form->sgNums->Cells(2, row) = "old";

  click();
  EXPECT_FALSE(enabled());
  EXPECT_EQ(shown().cells, kStartCells);
  EXPECT_EQ(log(), Lines{"memMsg"});

  EXPECT_TRUE(waitServing([&] { return contains(log(), "N:100"); }));
  EXPECT_FALSE(enabled());
}

TEST_F(FrmMainTest, CloseBeforeAnyClickEndsAtOnceAndShowsNothing) {
  const std::size_t wakes = tolvane::TProcedureList::Instance().WakeCount();
  for (int i = 0; i < 20; ++i) idle();

  const auto start = Clock::now();
  freeForm();
  EXPECT_LT(Clock::now() - start, kHangBound);

  // Nothing was handed to the UI thread while the window was up.
  EXPECT_EQ(atDestroy.log, Lines{"memMsg"});
  EXPECT_EQ(wakesAtDestroy, wakes);

  // caStop changes nothing; only the closing message may have come in the wait.
  EXPECT_TRUE(afterDestroy.log == (Lines{"memMsg"}) ||
              afterDestroy.log == (Lines{"memMsg", kClosingLine}));
  EXPECT_EQ(afterDestroy.cells, kStartCells);
  EXPECT_TRUE(afterDestroy.enabled);
}

// A screen reader names each control for what it is for, and says what the button does.
TEST_F(FrmMainTest, ControlsHaveNamesForScreenReaders) {
  struct Named {
    QWidget* widget;
    const char* name;
  };
  for (const Named& c : {Named{form->memMsg, "运行日志"}, Named{form->memInfo, "说明"},
                         Named{form->sgNums, "数字与累加和"}, Named{form->btnWork, "测试"}}) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(c.widget);
    ASSERT_NE(iface, nullptr) << c.name;
    EXPECT_EQ(iface->text(QAccessible::Name).toStdString(), c.name);
  }
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->btnWork)->text(QAccessible::Description),
            QStringLiteral("依次计算表中每个 N 从 1 加到 N 的和，写入 Sum 列"));
}

// Space on the button starts a run; the disabled button keeps the focus (nothing else is
// read as where the user went), and has it at the end unless the user moved on meanwhile.
TEST_F(FrmMainTest, AKeyboardStartedRunEndsWithTheFocusOnTheButton) {
  QWidget* window = form->Window();
  for (QWidget* movedTo : {static_cast<QWidget*>(nullptr), static_cast<QWidget*>(form->sgNums)}) {
    SCOPED_TRACE(movedTo ? "focus moved to the grid" : "focus left alone");
    form->btnWork->setFocus();
    QTest::keyClick(form->btnWork, Qt::Key_Space);
    ASSERT_FALSE(enabled()) << "Space started no run";
    EXPECT_EQ(window->focusWidget(), form->btnWork) << "the start moved the focus";
    if (movedTo) movedTo->setFocus();
    ASSERT_TRUE(waitServing([&] { return enabled(); }));
    EXPECT_EQ(window->focusWidget(), movedTo ? movedTo : form->btnWork);
  }
}

// Two whole runs. The second click comes while the worker's re-enable from the Done state
// is already handed over but not yet run: the button must stay disabled for the new run.
TEST_F(FrmMainTest, TwoRunsAndAReEnableHeldOverTheClick) {
  watchSumWrites();
  tolvane::TProcedureList& list = tolvane::TProcedureList::Instance();

  click();
  ASSERT_TRUE(waitServing([&] { return enabled(); }));
  expectDone(Lines{"memMsg"} + runLines());
  EXPECT_EQ(sumWrites[1] + sumWrites[2] + sumWrites[3], 3);

  // Hold the UI thread (no events served) until the worker's next enable is pending.
  ASSERT_TRUE(testsupport::waitUntil([&] { return list.PendingCount() > 0; }));
  click();
  ASSERT_GT(list.PendingCount(), 0u) << "the held-over enable ran before the click";
  EXPECT_FALSE(enabled());
  EXPECT_EQ(shown().cells, kStartCells);

  // Enabled again only once the new run is done.
  ASSERT_TRUE(waitServing([&] { return enabled(); }));
  expectDone(Lines{"memMsg"} + runLines() + runLines());
  for (int row = 1; row <= 3; ++row) EXPECT_EQ(sumWrites[row], 2) << "row " << row;

  const TShown done = shown();
  freeForm();
  // caStop changes nothing; only the closing message may have come in the wait.
  EXPECT_EQ(afterDestroy.cells, done.cells);
  EXPECT_TRUE(afterDestroy.enabled);
  EXPECT_TRUE(afterDestroy.log == done.log || afterDestroy.log == done.log + Lines{kClosingLine});
}

TEST_F(FrmMainTest, CloseDuringTheLastCountHidesAtOnceAndEndsAfterIt) {
  click();

  // The sum for row 2 is written during one turn of the UI thread; the count for 899
  // starts after it, so it cannot end before the start of that turn + 899 x 5 ms.
  Clock::time_point turnStart;
  const auto deadline = Clock::now() + kHangBound;
  while (cell(2, 2).empty() && Clock::now() < deadline) {
    turnStart = Clock::now();
    idle();
  }
  ASSERT_EQ(cell(2, 2), kSums[2]);
  ASSERT_TRUE(waitServing([&] { return contains(log(), "N:899"); }));

  const auto closed = Clock::now();
  form->Close();
  EXPECT_FALSE(form->Visible());
  freeForm();
  const auto ended = Clock::now();

  EXPECT_FALSE(visibleAtDestroy);
  EXPECT_GE(ended - turnStart, 899 * 5ms);
  EXPECT_LT(ended - closed, kHangBound);

  // The sum for 899 and the closing message come during the wait or are dropped; as the
  // window is going, either is right, but nothing else may appear.
  const Lines before = Lines{"memMsg"} + runLines(kNums, 5);
  Lines log = afterDestroy.log;
  if (!log.empty() && log.back() == kClosingLine) log.pop_back();
  const bool summed = log.size() == before.size() + 1;
  EXPECT_EQ(log, summed ? before + Lines{runLines().back()} : before);
  EXPECT_EQ(afterDestroy.cells[3][2], summed ? kSums[3] : "");
}

}  // namespace
