/*
 * Joins a Qt table view to a text model that the grid owns, so that cells and counts change only
 * through checked properties and calls. A write is checked for the UI thread and for range, then
 * goes to the model, whose signals update the view. The model alone decides which cells are fixed;
 * painting and keyboard movement both ask it. Changes of the current cell and the selection leave
 * here as accessibility events, numbered as TStringGridAccessible numbers its children, so the two
 * must agree.
 */
#include "forms/TStringGrid.h"

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <algorithm>
#include <stdexcept>

#include "forms/TStringGridAccessible.h"
#include "forms/TStringGridModel.h"
#include "forms/WidgetSupport.h"

namespace tolvane {

namespace {

// Draws the fixed cells as the style draws header sections; the rest as usual.
class TFixedCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The model's FixedRole is read at each paint, so a new fixed count needs only a repaint here.
  // Neither selection nor focus is copied into the header's state, so a fixed cell never looks
  // selected.
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    if (!index.data(TStringGridModel::FixedRole).toBool()) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    QStyleOptionHeader header;
    header.rect = option.rect;
    header.palette = option.palette;
    header.fontMetrics = option.fontMetrics;
    header.direction = option.direction;
    header.state = QStyle::State_Raised | QStyle::State_Horizontal;
    if (option.state & QStyle::State_Enabled) header.state |= QStyle::State_Enabled;
    header.orientation = Qt::Horizontal;
    // No visible QHeaderView stands behind the cell to give it neighbours, so each one is drawn as
    // a complete header.
    header.position = QStyleOptionHeader::OnlyOneSection;
    header.section = index.column();
    header.text = index.data(Qt::DisplayRole).toString();
    header.textAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    const QWidget* widget = option.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    // The view paints other cells with the same painter, so the font set here must not leak out.
    painter->save();
    painter->setFont(option.font);
    style->drawControl(QStyle::CE_Header, &header, painter, widget);
    painter->restore();
  }
};

void requireCount(const char* what, int value) {
  if (value < 0) {
    throw std::invalid_argument(std::string(what) + ": " + std::to_string(value) + " is negative");
  }
}

// The fixed rows or columns are part of the grid, so there cannot be more of them.
void requireFixed(const char* what, int value, int available, const char* unit) {
  requireCount(what, value);
  // Equal is allowed: a 5-row grid takes 5 fixed rows, while 6 throws "FixedRows: 6 is more than
  // the grid's 5 rows".
  if (value > available) {
    throw std::invalid_argument(std::string(what) + ": " + std::to_string(value) +
                                " is more than the grid's " + std::to_string(available) + " " +
                                unit);
  }
}

}  // namespace

// Holds a position and no text, so each read asks the grid anew, and throws if the grid has since
// shrunk past the cell. The grid must outlive it.
TGridCell::operator std::string() const {
  return grid_.Cell(column_, row_);
}

TGridCell& TGridCell::operator=(const std::string& text) {
  grid_.SetCell(column_, row_, text);
  return *this;
}

// The lambdas reach model_ through this, and model_ is declared after the properties, so none of
// them may run before the last initializer has built it.
TStringGrid::TStringGrid(QWidget* parent)
    : QTableView(parent),
      RowCount([this] { return model_->rowCount(); },
               [this](const int& rows) {
                 detail::assertUIThread();
                 requireCount("RowCount", rows);
                 model_->setRowCount(rows);
                 // Fixed rows that no longer fit are dropped: 5 rows with 3 fixed, set to 2 rows,
                 // leaves 2 fixed. Growing the grid again does not bring the third back.
                 model_->setFixedRows(std::min(model_->fixedRows(), rows));
               }),
      ColCount([this] { return model_->columnCount(); },
               [this](const int& columns) {
                 detail::assertUIThread();
                 requireCount("ColCount", columns);
                 model_->setColumnCount(columns);
                 model_->setFixedColumns(std::min(model_->fixedColumns(), columns));
               }),
      FixedRows([this] { return model_->fixedRows(); },
                [this](const int& rows) {
                  detail::assertUIThread();
                  // Where RowCount lowers the fixed count to fit, a value too large here throws
                  // and leaves the grid as it was.
                  requireFixed("FixedRows", rows, model_->rowCount(), "rows");
                  model_->setFixedRows(rows);
                }),
      FixedCols([this] { return model_->fixedColumns(); },
                [this](const int& columns) {
                  detail::assertUIThread();
                  requireFixed("FixedCols", columns, model_->columnCount(), "columns");
                  model_->setFixedColumns(columns);
                }),
      DefaultColWidth([this] { return horizontalHeader()->defaultSectionSize(); },
                      [this](const int& width) {
                        detail::assertUIThread();
                        requireCount("DefaultColWidth", width);
                        horizontalHeader()->setDefaultSectionSize(width);
                      }),
      DefaultRowHeight([this] { return verticalHeader()->defaultSectionSize(); },
                       [this](const int& height) {
                         detail::assertUIThread();
                         requireCount("DefaultRowHeight", height);
                         verticalHeader()->setDefaultSectionSize(height);
                       }),
      model_(std::make_unique<TStringGridModel>()) {
  // A function-local static installs the factory once, however many grids are made; the comma
  // expression only gives it a value to hold.
  static const bool accessibleFactory =
      (QAccessible::installFactory(&TStringGridAccessible::create), true);
  (void)accessibleFactory;
  // The model is set up before setModel, so the view meets a complete grid and gets no signals for
  // these steps.
  model_->setRowCount(5);
  model_->setColumnCount(5);
  model_->setFixedRows(1);
  model_->setFixedColumns(1);
  setModel(model_.get());
  setItemDelegate(new TFixedCellDelegate(this));

  // The fixed rows and columns are cells of the grid; Qt's own headers would be extra.
  for (QHeaderView* header : {horizontalHeader(), verticalHeader()}) {
    header->hide();
    // Zero lifts the style's own lower limit on section sizes; DefaultColWidth and
    // DefaultRowHeight accept values down to 0.
    header->setMinimumSectionSize(0);
    header->setSectionResizeMode(QHeaderView::Fixed);
  }
  horizontalHeader()->setDefaultSectionSize(64);
  verticalHeader()->setDefaultSectionSize(24);

  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Tab moves on to the next control instead of the next cell.
  setTabKeyNavigation(false);
  setWordWrap(false);
  detail::nameForScreenReaders(this);
}

// model_ is destroyed before the QTableView base, which would otherwise still point at it.
TStringGrid::~TStringGrid() {
  // The view lets go of the model before the model goes.
  setModel(nullptr);
}

// The model indexes its storage unchecked, so Cell and SetCell must come through here first. On
// the default grid Cells[4, 4] passes and Cells[5, 0] throws.
void TStringGrid::checkCell(int column, int row) const {
  if (column < 0 || column >= model_->columnCount() || row < 0 || row >= model_->rowCount()) {
    throw std::out_of_range("Cells[" + std::to_string(column) + ", " + std::to_string(row) +
                            "]: outside the grid of " + std::to_string(model_->columnCount()) +
                            " columns and " + std::to_string(model_->rowCount()) + " rows");
  }
}

std::string TStringGrid::Cell(int column, int row) const {
  detail::assertUIThread();
  checkCell(column, row);
  return model_->cell(column, row).toStdString();
}

void TStringGrid::SetCell(int column, int row, const std::string& text) {
  detail::assertUIThread();
  checkCell(column, row);
  model_->setCell(column, row, QString::fromStdString(text));
}

QModelIndex TStringGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  const QModelIndex next = QTableView::moveCursor(action, modifiers);
  if (!next.isValid() || !model_->isFixed(next.column(), next.row())) return next;
  // Each coordinate is pushed to the first free one on its own. With one fixed row and column,
  // Home in row 3 asks for column 0 and lands on row 3, column 1; Up from row 1 stays in row 1.
  const int row = std::max(next.row(), model_->fixedRows());
  const int column = std::max(next.column(), model_->fixedColumns());
  // When every row or every column is fixed, there is no free cell to go to and the cursor stays.
  if (row >= model_->rowCount() || column >= model_->columnCount()) return currentIndex();
  return model_->index(row, column);
}

namespace {

// Drops invalid indexes, so callers may pass an empty selection's first index or a missing current
// cell unchecked.
void notifyCell(TStringGrid* grid, QAccessible::Event type, const QModelIndex& index) {
  if (!QAccessible::isActive() || !index.isValid()) return;
  QAccessibleEvent event(grid, type);
  event.setChild(TStringGridAccessible::childIndex(index));
  QAccessible::updateAccessibility(&event);
}

}  // namespace

// QTableView's own versions only add events that number cells for its hidden headers.
void TStringGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QAbstractItemView::currentChanged(current, previous);
  if (hasFocus()) notifyCell(this, QAccessible::Focus, current);
}

void TStringGrid::focusInEvent(QFocusEvent* event) {
  QTableView::focusInEvent(event);
  // The grid's own focus event follows this one; the current cell's comes after it, so that
  // a screen reader reads the cell the keyboard is on, not only the table.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Focus may have moved on before this queued call runs, so it is tested again. The grid is
        // the call's context object, so destroying the grid cancels it.
        if (hasFocus()) notifyCell(this, QAccessible::Focus, currentIndex());
      },
      Qt::QueuedConnection);
}

void TStringGrid::selectionChanged(const QItemSelection& selected,
                                   const QItemSelection& deselected) {
  QAbstractItemView::selectionChanged(selected, deselected);
  // value(0) gives an invalid index for an empty list. One event for each side is enough, as the
  // grid uses single selection.
  notifyCell(this, QAccessible::SelectionAdd, selected.indexes().value(0));
  notifyCell(this, QAccessible::SelectionRemove, deselected.indexes().value(0));
}

}  // namespace tolvane
