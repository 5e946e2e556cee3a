/*
 * Drives the test form's grid, memo and button through their properties, simulated mouse and key
 * input and Qt's accessibility interfaces, and checks what a user, a program or a screen reader
 * would find. Apart from a few single tests, a case struct carries the input, a parameterised
 * fixture runs one test body over the cases, and the case's name becomes part of the test's name.
 * Tests that need focus, a window or several controls get a newly created, exposed form; the memo
 * table and the test of grid defaults make a bare control instead. Coordinates are column first in
 * Cells and in the case structs, but row first in Qt's model and accessibility table.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QTest>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "TestForm.h"
#include "WaitUntil.h"
#include "forms/TApplication.h"

namespace {

using testforms::TTestForm;
using tolvane::Application;
using tolvane::TButton;
using tolvane::TMemo;
using tolvane::TStringGrid;

// Gives each test its own form, so a cell, focus or enabled state changed by one test can't reach
// the next. It carries no parameter itself, because plain TEST_F tests use it too; the
// parameterised suites add WithParamInterface beside it.
class FormFixture : public testing::Test {
 protected:
  void SetUp() override {
    Application.CreateForm(form);
    form->Show();
    // Focus and simulated input need a window that is really up. If this fails, googletest skips
    // the test body but still runs TearDown, so the form is freed either way.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form->Window()));
  }
  void TearDown() override { Application.FreeForm(form); }

  TTestForm* form = nullptr;
};

// --- The grid ----------------------------------------------------------------------

struct GridCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // characters googletest accepts there: letters and digits, no spaces.
  const char* name;
  std::function<void(TStringGrid&)> change;  // applied to the test form's grid
  // From here on the fields are expectations after the change, not settings to apply.
  int columns;
  int rows;
  int fixedColumns;
  // Can fall along with the row count: RowCount = 0 takes the one fixed row down to 0, while the
  // fixed column stays at 1.
  int fixedRows;
  int columnWidth;
  int rowHeight;
  // A sample, not the whole grid: cells left out of the list are checked for flags and sizes but
  // not for their text.
  std::vector<std::tuple<int, int, std::string>> cells;  // column, row, text
};

// Found by googletest through the type's namespace, so it must stay beside the struct. Without it
// a failing case would be printed as the raw bytes of the struct.
void PrintTo(const GridCase& c, std::ostream* os) {
  *os << c.name;
}

class GridTable : public FormFixture, public testing::WithParamInterface<GridCase> {};

TEST_P(GridTable, CellsAndSizes) {
  const GridCase& c = GetParam();
  TStringGrid& grid = *form->sgGrid;
  // An empty function means the grid is checked as the form made it; calling it would throw
  // std::bad_function_call.
  if (c.change) c.change(grid);

  EXPECT_EQ(grid.ColCount(), c.columns);
  EXPECT_EQ(grid.RowCount(), c.rows);
  EXPECT_EQ(grid.FixedCols(), c.fixedColumns);
  EXPECT_EQ(grid.FixedRows(), c.fixedRows);
  EXPECT_EQ(grid.DefaultColWidth(), c.columnWidth);
  EXPECT_EQ(grid.DefaultRowHeight(), c.rowHeight);
  // Fatal, unlike the property checks above, because the loops below index the model by the
  // expected counts and would go past its edge if these differed.
  ASSERT_EQ(grid.model()->columnCount(), c.columns);
  ASSERT_EQ(grid.model()->rowCount(), c.rows);
  for (int column = 0; column < c.columns; ++column) {
    // Asks the view for the actual size of each column, since a default that is stored but not
    // applied would still pass the property check above.
    EXPECT_EQ(grid.columnWidth(column), c.columnWidth) << "column " << column;
  }
  for (int row = 0; row < c.rows; ++row) {
    EXPECT_EQ(grid.rowHeight(row), c.rowHeight) << "row " << row;
    for (int column = 0; column < c.columns; ++column) {
      // A cell is fixed if either its row or its column is. With one of each in the 3 x 4 grid
      // that makes 3 + 4 - 1 = 6 fixed cells and 6 selectable ones.
      const bool fixed = row < c.fixedRows || column < c.fixedColumns;
      const Qt::ItemFlags flags = grid.model()->flags(grid.model()->index(row, column));
      EXPECT_EQ(flags.testFlag(Qt::ItemIsSelectable), !fixed) << column << ", " << row;
      EXPECT_FALSE(flags.testFlag(Qt::ItemIsEditable)) << column << ", " << row;
    }
  }
  for (const auto& [column, row, text] : c.cells) {
    EXPECT_EQ(std::string(grid.Cells(column, row)), text)
        << "Cells[" << column << ", " << row << "]";
  }
}

// Must match the texts the test form writes into its grid. The case that only drops the fixed
// counts uses it too, since that must leave every text alone.
const std::vector<std::tuple<int, int, std::string>> kFormCells = {
    {0, 0, "序号"}, {1, 0, "Num"}, {2, 0, "Sum"}, {0, 1, "1"}, {1, 1, "100"},
    {2, 1, ""},     {0, 3, "3"},   {1, 3, "899"}, {2, 3, ""},
};

INSTANTIATE_TEST_SUITE_P(
    Grid, GridTable,
    testing::Values(GridCase{"AsTheFormMadeIt", nullptr, 3, 4, 1, 1, 64, 24, kFormCells},
                    GridCase{"Written",
                             [](TStringGrid& g) {
                               g.Cells(2, 1) = "5050";
                               g.Cells(2, 3) = "404550";
                               // Copies the text of one cell to another: 序号 at column 0, row 0
                               // gives way to Num.
                               g.Cells(0, 0) = g.Cells(1, 0);
                             },
                             3,
                             4,
                             1,
                             1,
                             64,
                             24,
                             {{2, 1, "5050"}, {2, 3, "404550"}, {0, 0, "Num"}}},
                    GridCase{"GrownKeepsCells",
                             [](TStringGrid& g) {
                               // Texts must stay with their column and row, not with a flat index:
                               // column 1, row 3 is index 3 * 3 + 1 = 10 with three columns, but 3
                               // * 5 + 1 = 16 with five. The added cells start empty.
                               g.RowCount = 6;
                               g.ColCount = 5;
                             },
                             5,
                             6,
                             1,
                             1,
                             64,
                             24,
                             {{0, 0, "序号"}, {1, 3, "899"}, {4, 5, ""}, {3, 0, ""}}},
                    GridCase{"ShrunkKeepsTheRest",
                             [](TStringGrid& g) {
                               g.RowCount = 2;
                               g.ColCount = 2;
                             },
                             2,
                             2,
                             1,
                             1,
                             64,
                             24,
                             {{0, 0, "序号"}, {1, 1, "100"}}},
                    GridCase{"NothingFixed",
                             [](TStringGrid& g) {
                               // With nothing fixed, the test body expects all 12 cells to be
                               // selectable, the former headers included.
                               g.FixedRows = 0;
                               g.FixedCols = 0;
                             },
                             3, 4, 0, 0, 64, 24, kFormCells},
                    GridCase{"OtherDefaultSizes",
                             [](TStringGrid& g) {
                               // The sizes must reach the columns and rows already there as well
                               // as the fifth row, which is added only afterwards.
                               g.DefaultColWidth = 80;
                               g.DefaultRowHeight = 30;
                               g.RowCount = 5;
                             },
                             3,
                             5,
                             1,
                             1,
                             80,
                             30,
                             {{1, 3, "899"}, {1, 4, ""}}},
                    GridCase{"FixedCountFollowsAShrink",
                             [](TStringGrid& g) { g.RowCount = 0; },
                             3,
                             0,
                             1,
                             0,
                             64,
                             24,
                             {}}),
    [](const testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

// Uses a grid outside any form, so the numbers are the control's own defaults and not what the
// test form sets. Index 4 is the last column and row of the five.
TEST(Grid, DefaultsOfAFreshGrid) {
  TStringGrid grid;
  EXPECT_EQ(grid.ColCount(), 5);
  EXPECT_EQ(grid.RowCount(), 5);
  EXPECT_EQ(grid.FixedCols(), 1);
  EXPECT_EQ(grid.FixedRows(), 1);
  EXPECT_EQ(grid.columnWidth(4), 64);
  EXPECT_EQ(grid.rowHeight(4), 24);
  EXPECT_EQ(grid.Cell(4, 4), "");
}

TEST_F(FormFixture, GridCellsOutsideTheGridThrowNamingTheCell) {
  TStringGrid& grid = *form->sgGrid;  // 3 columns, 4 rows
  // One step past each of the four edges: right, bottom, left and top.
  for (const auto& [column, row] :
       std::vector<std::pair<int, int>>{{3, 0}, {0, 4}, {-1, 1}, {1, -1}}) {
    const std::string expected = "Cells[" + std::to_string(column) + ", " + std::to_string(row) +
                                 "]: outside the grid of 3 columns and 4 rows";
    // Caught by hand because the message is compared too, which EXPECT_THROW can't do. The
    // ADD_FAILURE keeps a read that doesn't throw from passing unnoticed.
    try {
      (void)std::string(grid.Cells(column, row));
      ADD_FAILURE() << "read of " << expected;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(e.what(), expected);
    }
    // Writing is checked apart from reading, as an assignment must be refused as well and not make
    // the grid grow.
    EXPECT_THROW(grid.Cells(column, row) = "x", std::out_of_range) << expected;
  }
  EXPECT_THROW(grid.RowCount = -1, std::invalid_argument);
  // Four fixed columns don't fit in three. A bad count is an invalid_argument, while a bad cell
  // position is an out_of_range.
  EXPECT_THROW(grid.FixedCols = 4, std::invalid_argument);
}

TEST_F(FormFixture, GridCellsAreNotEditableByTheUser) {
  TStringGrid& grid = *form->sgGrid;
  const QRect cell = grid.visualRect(grid.model()->index(1, 1));
  // The click goes to the viewport because visualRect answers in viewport coordinates; the keys go
  // to the grid itself.
  QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, cell.center());
  QTest::keyClicks(&grid, QStringLiteral("7"));
  QTest::keyClick(&grid, Qt::Key_F2);
  QTest::keyClicks(&grid, QStringLiteral("8"));
  // Return would commit an editor that had opened, so that a typed 7 or 8 would show in the cell
  // by the time it is read.
  QTest::keyClick(&grid, Qt::Key_Return);
  EXPECT_EQ(grid.Cell(1, 1), "100");
}

// Both controls build on Qt widgets that by default use Tab themselves: a text edit inserts it and
// a table view moves to the next cell. Here it must leave the control, from memo to grid to
// button.
TEST_F(FormFixture, TabMovesTheFocusOnFromMemoAndGrid) {
  form->memLog->setFocus();
  QTest::keyClick(form->memLog, Qt::Key_Tab);
  EXPECT_EQ(form->Window()->focusWidget(), form->sgGrid);
  EXPECT_EQ(form->memLog->Lines.Text(), "memLog\n") << "the memo typed a tab";
  QTest::keyClick(form->sgGrid, Qt::Key_Tab);
  EXPECT_EQ(form->Window()->focusWidget(), form->btnGo);
}

// --- The memo ----------------------------------------------------------------------

struct MemoCase {
  const char* name;
  std::string initial;
  // Added one at a time, in this order, after the initial text is set.
  std::vector<std::string> added;
  // The complete expected content, initial lines included.
  std::vector<std::string> lines;
};

void PrintTo(const MemoCase& c, std::ostream* os) {
  *os << c.name;
}

class MemoLinesAdd : public testing::TestWithParam<MemoCase> {};

TEST_P(MemoLinesAdd, AppendsEachTextAsTheNewLastLine) {
  const MemoCase& c = GetParam();
  TMemo memo;
  // Too narrow for the 121 characters of the wrapping case to fit on one row, so counting
  // displayed rows instead of lines of text would give a wrong Count.
  memo.resize(120, 200);
  memo.setPlainText(QString::fromStdString(c.initial));
  for (const std::string& text : c.added) memo.Lines.Add(text);

  // Fatal because the loop indexes the expected lines by the memo's own count. An empty memo must
  // count 0 lines, although a Qt text document holds one empty block even then; adding x to it
  // gives one line, not two.
  ASSERT_EQ(memo.Lines.Count(), static_cast<int>(c.lines.size()));
  std::string text;
  for (int i = 0; i < memo.Lines.Count(); ++i) {
    EXPECT_EQ(memo.Lines[i], c.lines[static_cast<std::size_t>(i)]) << "line " << i;
    // Text ends every line with a newline, the last one too: lines a and b give "a\nb\n", and no
    // lines give an empty string.
    text += c.lines[static_cast<std::size_t>(i)] + "\n";
  }
  EXPECT_EQ(memo.Lines.Text(), text);
  // The index just past the end must throw; for the empty memo that is index 0.
  EXPECT_THROW(memo.Lines[memo.Lines.Count()], std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(
    Memo, MemoLinesAdd,
    testing::Values(MemoCase{"ToAnEmptyMemo", "", {"x"}, {"x"}},
                    MemoCase{"AfterASingleLine", "memMsg", {"x"}, {"memMsg", "x"}},
                    MemoCase{"KeepsEmptyLinesAndCJK",
                             "memInfo\n\n4.需要的私M",
                             {"N:100", "N的累加和为:5050"},
                             {"memInfo", "", "4.需要的私M", "N:100", "N的累加和为:5050"}},
                    MemoCase{"AWrappedLineStaysOneLine",
                             "a",
                             {std::string(60, 'w') + " " + std::string(60, 'v'), "b"},
                             {"a", std::string(60, 'w') + " " + std::string(60, 'v'), "b"}},
                    MemoCase{"NothingAdded", "", {}, {}}),
    [](const testing::TestParamInfo<MemoCase>& info) { return std::string(info.param.name); });

// --- The button --------------------------------------------------------------------

struct ClickWay {
  const char* name;
  // Runs three times on the same button, once while it is disabled, so it has to return even when
  // no click comes of it.
  std::function<void(TButton&)> click;
};

void PrintTo(const ClickWay& c, std::ostream* os) {
  *os << c.name;
}

class ButtonClicks : public FormFixture, public testing::WithParamInterface<ClickWay> {};

TEST_P(ButtonClicks, AnEnabledButtonClicksOnceAndADisabledOneNever) {
  TButton& button = *form->btnGo;
  int clicks = 0;
  button.OnClick = [&] { ++clicks; };

  GetParam().click(button);
  EXPECT_EQ(clicks, 1) << "enabled";

  button.Enabled = false;
  EXPECT_FALSE(button.Enabled());
  GetParam().click(button);
  EXPECT_EQ(clicks, 1) << "disabled";

  button.Enabled = true;
  // Expecting 2 and not 3 also shows that the click tried while the button was disabled was
  // dropped, not held back until it was enabled.
  GetParam().click(button);
  EXPECT_EQ(clicks, 2) << "enabled again";
}

INSTANTIATE_TEST_SUITE_P(
    Button, ButtonClicks,
    testing::Values(
        ClickWay{"Mouse", [](TButton& b) { QTest::mouseClick(&b, Qt::LeftButton); }},
        ClickWay{"Space", [](TButton& b) { QTest::keyClick(&b, Qt::Key_Space); }},
        ClickWay{"Return", [](TButton& b) { QTest::keyClick(&b, Qt::Key_Return); }},
        ClickWay{"Enter",
                 [](TButton& b) { QTest::keyClick(&b, Qt::Key_Enter, Qt::KeypadModifier); }},
        ClickWay{"ScreenReaderPress",
                 [](TButton& b) {
                   QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&b);
                   // A fatal assertion leaves only this lambda, not the test; the test body then
                   // goes on and fails on its click count.
                   ASSERT_NE(iface, nullptr);
                   ASSERT_NE(iface->actionInterface(), nullptr);
                   iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
                   // The press is animated: the button clicks when it comes up again.
                   EXPECT_TRUE(testsupport::waitUntil([&] { return !b.isDown(); },
                                                      testsupport::kHangBound,
                                                      [] { Application.ProcessMessages(); }));
                 }}),
    [](const testing::TestParamInfo<ClickWay>& info) { return std::string(info.param.name); });

// Reads and writes through Caption, then asks Qt's own text, so the two can't drift apart.
TEST_F(FormFixture, ButtonCaption) {
  EXPECT_EQ(form->btnGo->Caption(), "测试");
  form->btnGo->Caption = "开始";
  EXPECT_EQ(form->btnGo->text(), QStringLiteral("开始"));
}

// --- What a screen reader gets -----------------------------------------------------

// The grid's cells as a table of its data with the fixed cells as headers.
struct TableCase {
  const char* name;
  int fixedColumns;
  int fixedRows;
};

void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

class GridAsTable : public FormFixture, public testing::WithParamInterface<TableCase> {};

TEST_P(GridAsTable, FixedRowsAreColumnHeadersAndFixedColumnsRowHeaders) {
  const TableCase& c = GetParam();
  TStringGrid& grid = *form->sgGrid;  // 3 columns, 4 rows
  // The fixed counts are set before the accessible interface is asked for, and the form's own
  // counts don't matter here.
  grid.FixedCols = c.fixedColumns;
  grid.FixedRows = c.fixedRows;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&grid);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::Table);
  QAccessibleTableInterface* table = iface->tableInterface();
  ASSERT_NE(table, nullptr);
  // The table interface covers the data cells alone: with one fixed column and two fixed rows it
  // has 2 columns and 2 rows. The child list below still covers all 12 cells.
  ASSERT_EQ(table->columnCount(), 3 - c.fixedColumns);
  ASSERT_EQ(table->rowCount(), 4 - c.fixedRows);
  EXPECT_EQ(table->cellAt(table->rowCount(), 0), nullptr);
  EXPECT_EQ(table->cellAt(0, table->columnCount()), nullptr);

  // Every cell is a child, in the grid's row-major order, and says what it is.
  ASSERT_EQ(iface->childCount(), 12);
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 3; ++column) {
      SCOPED_TRACE(testing::Message() << "cell " << column << ", " << row);
      QAccessibleInterface* cell = iface->child(row * 3 + column);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->text(QAccessible::Name).toStdString(), grid.Cell(column, row));
      EXPECT_EQ(cell->parent(), iface);
      EXPECT_EQ(iface->indexOfChild(cell), row * 3 + column);
      // The row is tested first, so a corner cell that is in both a fixed row and a fixed column
      // counts as a column header.
      const QAccessible::Role role = row < c.fixedRows         ? QAccessible::ColumnHeader
                                     : column < c.fixedColumns ? QAccessible::RowHeader
                                                               : QAccessible::Cell;
      EXPECT_EQ(cell->role(), role);
      // Headers offer no table cell interface and take no focus; they are reached as children or
      // through the data cells they head.
      EXPECT_EQ(cell->tableCellInterface() != nullptr, role == QAccessible::Cell);
      EXPECT_EQ(cell->state().focusable, role == QAccessible::Cell);
    }
  }

  for (int row = 0; row < table->rowCount(); ++row) {
    for (int column = 0; column < table->columnCount(); ++column) {
      SCOPED_TRACE(testing::Message() << "data " << column << ", " << row);
      QAccessibleInterface* cell = table->cellAt(row, column);
      ASSERT_NE(cell, nullptr);
      // Data positions start after the fixed cells. With one fixed column and two fixed rows, data
      // cell 0, 0 is the grid's column 1, row 2, which is child 2 * 3 + 1 = 7.
      const int gridColumn = column + c.fixedColumns;
      const int gridRow = row + c.fixedRows;
      // Compares pointers: the child list and the table lookup must hand out the same object for a
      // cell, not two that look alike.
      EXPECT_EQ(cell, iface->child(gridRow * 3 + gridColumn));
      QAccessibleTableCellInterface* at = cell->tableCellInterface();
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(at->rowIndex(), row);
      EXPECT_EQ(at->columnIndex(), column);
      EXPECT_EQ(at->table(), iface);
      std::vector<std::string> columnHeaders;
      for (QAccessibleInterface* h : at->columnHeaderCells()) {
        columnHeaders.push_back(h->text(QAccessible::Name).toStdString());
      }
      std::vector<std::string> rowHeaders;
      for (QAccessibleInterface* h : at->rowHeaderCells()) {
        rowHeaders.push_back(h->text(QAccessible::Name).toStdString());
      }
      std::vector<std::string> wantColumn, wantRow;
      // Headers are expected from the outer edge inwards, and the comparison heeds that order. Two
      // fixed rows give each data cell two column headers; with none fixed both lists are empty.
      for (int r = 0; r < c.fixedRows; ++r) wantColumn.push_back(grid.Cell(gridColumn, r));
      for (int k = 0; k < c.fixedColumns; ++k) wantRow.push_back(grid.Cell(k, gridRow));
      EXPECT_EQ(columnHeaders, wantColumn);
      EXPECT_EQ(rowHeaders, wantRow);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Grid, GridAsTable,
                         testing::Values(TableCase{"OneFixedRowAndColumn", 1, 1},
                                         TableCase{"NoneFixed", 0, 0},
                                         TableCase{"TwoFixedRows", 1, 2}),
                         [](const testing::TestParamInfo<TableCase>& info) {
                           return std::string(info.param.name);
                         });

// A cell a screen reader was given stays its own after the grid shrinks under it: then it is
// a cell the grid no longer has, and must say so rather than read past the grid's edge.
struct ShrinkCase {
  const char* name;
  int column;  // the cell held, in the 3 x 4 grid
  int row;
  std::function<void(TStringGrid&)> shrink;
};

void PrintTo(const ShrinkCase& c, std::ostream* os) {
  *os << c.name;
}

class GridCellAfterAShrink : public FormFixture, public testing::WithParamInterface<ShrinkCase> {};

TEST_P(GridCellAfterAShrink, IsNoLongerACellOfTheTable) {
  const ShrinkCase& c = GetParam();
  TStringGrid& grid = *form->sgGrid;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&grid);
  ASSERT_NE(iface, nullptr);
  // Uses the three columns the grid has before the shrink; the same sum afterwards could name
  // another cell.
  QAccessibleInterface* held = iface->child(c.row * 3 + c.column);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->isValid());
  // The id outlives the interface. The shrink may delete the cell, so held must not be used after
  // it; the lookup by id below gives null in that case.
  const QAccessible::Id id = QAccessible::uniqueId(held);
  c.shrink(grid);

  const int rows = grid.RowCount(), columns = grid.ColCount();
  // A bridge that saw the rows go forgets their cells; otherwise the cell is still there.
  if (QAccessibleInterface* cell = QAccessible::accessibleInterface(id)) {
    ASSERT_FALSE(cell->isValid()) << "cell " << c.column << ", " << c.row
                                  << " counted as valid in a grid of " << columns << " columns and "
                                  << rows << " rows";
    // A cell that is gone must answer with empty values: no name, no rectangle, no focus and no
    // place among the children.
    EXPECT_EQ(cell->text(QAccessible::Name), QString());
    EXPECT_TRUE(cell->rect().isNull());
    EXPECT_FALSE(cell->state().focusable);
    EXPECT_EQ(iface->indexOfChild(cell), -1);
  }
  // The table's own lookups stop at its edges, on every side.
  QAccessibleTableInterface* table = iface->tableInterface();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(iface->childCount(), rows * columns);
  // When no rows are left the two indexes are -1 and 0, so even the first child must be null.
  for (const int index : {-1, rows * columns}) {
    EXPECT_EQ(iface->child(index), nullptr) << "child " << index;
  }
  // Pairs are row first here, as cellAt takes them. The counts leave out fixed cells, so the first
  // two pairs lie just past the data.
  for (const auto& [row, column] : std::vector<std::pair<int, int>>{
           {table->rowCount(), 0}, {0, table->columnCount()}, {-1, 0}, {0, -1}}) {
    EXPECT_EQ(table->cellAt(row, column), nullptr) << "data cell " << column << ", " << row;
  }
}

// LastColumn is the telling case: its cell was child 1 * 3 + 2 = 5, and 5 is still a valid index
// among the 8 cells left, where it means column 1, row 2. A cell that kept only its index would
// pass for that neighbour.
INSTANTIATE_TEST_SUITE_P(
    Grid, GridCellAfterAShrink,
    testing::Values(ShrinkCase{"LastRow", 1, 3, [](TStringGrid& g) { g.RowCount = 3; }},
                    ShrinkCase{"LastColumn", 2, 1, [](TStringGrid& g) { g.ColCount = 2; }},
                    ShrinkCase{"BothAtOnce", 2, 3,
                               [](TStringGrid& g) {
                                 g.RowCount = 3;
                                 g.ColCount = 2;
                               }},
                    ShrinkCase{"ToNothing", 0, 0, [](TStringGrid& g) { g.RowCount = 0; }}),
    [](const testing::TestParamInfo<ShrinkCase>& info) { return std::string(info.param.name); });

TEST_F(FormFixture, AScreenReaderReadsBothMemosAndTheButton) {
  form->memLog->Lines.Add("N:100");
  QAccessibleInterface* memo = QAccessible::queryAccessibleInterface(form->memLog);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->text(QAccessible::Name), QStringLiteral("memLog"));
  ASSERT_NE(memo->textInterface(), nullptr);
  // The accessible text has no newline after the last line, unlike Lines.Text.
  EXPECT_EQ(memo->textInterface()->text(0, memo->textInterface()->characterCount()),
            QStringLiteral("memLog\nN:100"));

  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(form->btnGo);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("测试"));
  EXPECT_FALSE(button->state().disabled);
  form->btnGo->Enabled = false;
  // Asks the interface obtained before the change, so its state must follow the button and not be
  // a copy from when it was made.
  EXPECT_TRUE(button->state().disabled);
}

// --- The button's focus --------------------------------------------------------------

struct FocusCase {
  const char* name;
  // If false, the grid has the focus instead.
  bool buttonFocused;   // when it is disabled
  bool userMovesFocus;  // on with Tab while it is disabled
  bool windowLeft;      // the window deactivated and activated again meanwhile
};

void PrintTo(const FocusCase& c, std::ostream* os) {
  *os << c.name;
}

class ButtonFocus : public FormFixture, public testing::WithParamInterface<FocusCase> {};

// A button disabled with the focus keeps it, so nothing else is read as if the user had
// moved there; it ignores the keys that click it, Tab moves on from it, and enabled again
// it has the focus unless the user moved on.
TEST_P(ButtonFocus, AButtonDisabledWithTheFocusKeepsIt) {
  const FocusCase& c = GetParam();
  TButton& button = *form->btnGo;
  QWidget* window = form->Window();
  int clicks = 0;
  button.OnClick = [&] { ++clicks; };
  QWidget* before = c.buttonFocused ? static_cast<QWidget*>(&button) : form->sgGrid;
  before->setFocus();
  // focusWidget is the widget the window remembers for focus, which can differ from the one that
  // has it at the moment; hasFocus is compared separately below.
  ASSERT_EQ(window->focusWidget(), before);
  button.Enabled = false;
  // Qt by default moves the focus on from a widget that gets disabled, so this holds only if the
  // button prevents it.
  EXPECT_EQ(window->focusWidget(), before) << "disabling the button moved the focus";
  // Sent to whichever widget has the focus; in the NotFocused case that is the grid, and the count
  // stays 0 there too.
  for (const Qt::Key k : {Qt::Key_Space, Qt::Key_Return}) QTest::keyClick(window->focusWidget(), k);
  EXPECT_EQ(clicks, 0) << "a disabled button with the focus took a key as a click";
  if (c.userMovesFocus) {
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    ASSERT_NE(window->focusWidget(), before) << "Tab did not move on";
  }
  if (c.windowLeft) {
    // Stands for switching to another window and back while the button is disabled. On the way
    // back Qt hands the focus to the remembered widget, which is now a disabled one.
    QApplication::setActiveWindow(nullptr);
    QApplication::setActiveWindow(window);
  }
  QWidget* meanwhile = window->focusWidget();

  button.Enabled = true;
  EXPECT_EQ(window->focusWidget(), meanwhile);
  // Enabling must make the remembered and the actual focus agree again: the button has it if it is
  // still the focus widget, and doesn't take it back if Tab moved on.
  EXPECT_EQ(button.hasFocus(), meanwhile == &button) << "the focus widget has no focus";
  button.Enabled = true;  // the window enables it again and again at rest
  form->memLog->setFocus();
  // The button had the focus when it was last disabled in most cases, and that memory must not
  // pull the focus back from the memo now.
  button.Enabled = true;
  EXPECT_EQ(window->focusWidget(), form->memLog) << "enabling an enabled button took the focus";
  button.Enabled = false;
  EXPECT_EQ(window->focusWidget(), form->memLog);
  // Not focused when disabled, it leaves the focus where it is: Tab skips it meanwhile.
  button.Enabled = true;
  EXPECT_EQ(window->focusWidget(), form->memLog);
}

// The fields are buttonFocused, userMovesFocus and windowLeft. Only the second case leaves the
// button by Tab, so there meanwhile is another widget and hasFocus must be false after enabling.
INSTANTIATE_TEST_SUITE_P(Button, ButtonFocus,
                         testing::Values(FocusCase{"FocusedAndLeftAlone", true, false, false},
                                         FocusCase{"FocusedButTheUserMovedOn", true, true, false},
                                         FocusCase{"FocusedAndTheWindowLeft", true, false, true},
                                         FocusCase{"NotFocused", false, false, false}),
                         [](const testing::TestParamInfo<FocusCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
