/*
 * Answers a screen reader's questions about the grid with one table object and one object per
 * cell, the latter made when first asked for and kept by model row and column. Cells store only
 * their view and position; text, place, role and state are read from the live view and model at
 * each query. Child numbers count all cells, while table rows and columns start after the fixed
 * ones, so methods convert between the two. A change of rows or columns drops the cell objects; a
 * change of data keeps them and announces new names.
 */
#include "forms/TStringGridAccessible.h"

#include <QItemSelectionModel>
#include <QPointer>
#include <QStringList>
#include <QTableView>
#include <algorithm>

#include "forms/TStringGrid.h"
#include "forms/TStringGridModel.h"

namespace tolvane {

namespace {

// Null once the view has let go of the grid's model, as it does on its way out.
const TStringGridModel* gridModel(const QTableView* view) {
  // Also null for a null view or a model of another class, so callers need only this one test
  // before they touch the model.
  return view ? qobject_cast<const TStringGridModel*>(view->model()) : nullptr;
}

// One cell, addressed as the model addresses it. A cell in a fixed row is a column
// header, one in a fixed column a row header; the others are the table's data.
class TGridCellAccessible : public QAccessibleInterface, public QAccessibleTableCellInterface {
 public:
  TGridCellAccessible(QTableView* view, int row, int column)
      : view_(view), row_(row), column_(column) {}

  bool belongsTo(const QTableView* view) const { return view_ == view; }
  int row() const { return row_; }
  int column() const { return column_; }

  // The grid may have shrunk since this object was made, so the position is checked against the
  // model's present size each time.
  bool isValid() const override {
    const TStringGridModel* model = gridModel(view_);
    return model && row_ >= 0 && column_ >= 0 && row_ < model->rowCount() &&
           column_ < model->columnCount();
  }
  // A cell has no QObject of its own; assistive tools reach it through the id it gets when
  // TStringGridAccessible::cell registers it.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    if (t != QAccessible::Name || !isValid()) return {};
    return gridModel(view_)->cell(column_, row_);
  }
  void setText(QAccessible::Text, const QString&) override {}

  QRect rect() const override {
    if (!isValid()) return {};
    // visualRect answers in viewport coordinates, while accessibility wants screen coordinates,
    // hence the shift by the viewport's global origin below.
    const QRect shown = view_->visualRect(index());
    if (shown.isNull()) return shown;
    return shown.translated(view_->viewport()->mapToGlobal(QPoint(0, 0)));
  }

  QAccessible::Role role() const override {
    const TStringGridModel* model = gridModel(view_);
    // Rows are tested first, so a corner cell, in both a fixed row and a fixed column, counts as a
    // column header.
    if (model && row_ < model->fixedRows()) return QAccessible::ColumnHeader;
    if (model && column_ < model->fixedColumns()) return QAccessible::RowHeader;
    return QAccessible::Cell;
  }

  QAccessible::State state() const override {
    QAccessible::State st;
    if (!isValid()) return st;
    const QModelIndex at = index();
    // A cell scrolled out of view still has a rectangle, but one outside the view's; a hidden cell
    // has an empty one, which intersects nothing. Both count as invisible.
    if (!QRect(view_->mapToGlobal(QPoint(0, 0)), view_->size()).intersects(rect())) {
      st.invisible = true;
    }
    st.readOnly = true;
    // The model withholds this flag from fixed cells, so headers are offered neither selection nor
    // focus.
    if (at.flags() & Qt::ItemIsSelectable) {
      st.selectable = true;
      st.focusable = true;
    }
    const QItemSelectionModel* selection = view_->selectionModel();
    if (selection && selection->isSelected(at)) st.selected = true;
    // The current cell stays current when the keyboard focus leaves the grid, so it is reported as
    // focused only while the view has the focus.
    if (selection && selection->currentIndex() == at && view_->hasFocus()) st.focused = true;
    return st;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    // Header cells give no table-cell interface, since they lie outside the table's own
    // coordinates. The cast matters: the result passes through void*, and the second base lies at
    // another address than this.
    if (type == QAccessible::TableCellInterface && role() == QAccessible::Cell) {
      return static_cast<QAccessibleTableCellInterface*>(this);
    }
    return nullptr;
  }

  bool isSelected() const override { return state().selected; }

  QList<QAccessibleInterface*> columnHeaderCells() const override {
    return headerCells(Qt::Horizontal);
  }
  QList<QAccessibleInterface*> rowHeaderCells() const override { return headerCells(Qt::Vertical); }

  // Counts from the first column that is not fixed: with one fixed column, model column 3 is table
  // column 2. In a fixed column the result is negative.
  int columnIndex() const override {
    const TStringGridModel* model = gridModel(view_);
    return model ? column_ - model->fixedColumns() : -1;
  }
  int rowIndex() const override {
    const TStringGridModel* model = gridModel(view_);
    return model ? row_ - model->fixedRows() : -1;
  }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override { return parent(); }

 private:
  // Dereferences the view and its model unchecked; call it only after isValid().
  QModelIndex index() const { return view_->model()->index(row_, column_); }

  // The fixed cells above this one (Horizontal: its column's headers) or left of it.
  QList<QAccessibleInterface*> headerCells(Qt::Orientation orientation) const {
    QList<QAccessibleInterface*> headers;
    const TStringGridModel* model = gridModel(view_);
    QAccessibleInterface* table = parent();
    if (!model || !table) return headers;
    const bool above = orientation == Qt::Horizontal;
    const int count = above ? model->fixedRows() : model->fixedColumns();
    for (int k = 0; k < count; ++k) {
      const int row = above ? k : row_;
      const int column = above ? column_ : k;
      // Asking the table by child number yields the same registered objects as any other query.
      // With 5 columns and one fixed row and column, the cell at row 3, column 2 gets child 0 * 5
      // + 2 = 2 as column header and 3 * 5 + 0 = 15 as row header.
      headers.append(table->child(row * model->columnCount() + column));
    }
    return headers;
  }

  // Becomes null by itself when the view is destroyed, which the methods above test for.
  QPointer<QTableView> view_;
  int row_;
  int column_;
};

}  // namespace

TStringGridAccessible::TStringGridAccessible(TStringGrid* grid)
    : QAccessibleWidget(grid, QAccessible::Table) {}

// The registry would otherwise keep the cell objects after their table is gone.
TStringGridAccessible::~TStringGridAccessible() {
  forgetCells();
}

// Qt offers the factory an object's class names in turn; null for other keys leaves those to other
// factories.
QAccessibleInterface* TStringGridAccessible::create(const QString& key, QObject* object) {
  if (key != QLatin1String(TStringGrid::staticMetaObject.className())) return nullptr;
  auto* grid = qobject_cast<TStringGrid*>(object);
  return grid ? new TStringGridAccessible(grid) : nullptr;
}

// The index must be valid, as an invalid one has no model. Row 2, column 3 of a 5-column grid
// gives 13, which child() splits again into 13 / 5 = 2 and 13 % 5 = 3.
int TStringGridAccessible::childIndex(const QModelIndex& index) {
  return index.row() * index.model()->columnCount() + index.column();
}

// Does not check the range; callers do. The map keeps ids, not pointers, and one object per
// position, so repeated queries get the same object.
QAccessibleInterface* TStringGridAccessible::cell(int row, int column) const {
  const auto known = cells_.find({row, column});
  if (known != cells_.end()) return QAccessible::accessibleInterface(known->second);
  auto* made = new TGridCellAccessible(qobject_cast<QTableView*>(object()), row, column);
  cells_[{row, column}] = QAccessible::registerAccessibleInterface(made);
  return made;
}

// Pointers to cells handed out earlier are dead after this; the next query makes new objects.
void TStringGridAccessible::forgetCells() {
  for (const auto& [at, id] : cells_) QAccessible::deleteAccessibleInterface(id);
  cells_.clear();
}

int TStringGridAccessible::childCount() const {
  const TStringGridModel* model = gridModel(qobject_cast<QTableView*>(object()));
  return model ? model->rowCount() * model->columnCount() : 0;
}

QAccessibleInterface* TStringGridAccessible::child(int index) const {
  const TStringGridModel* model = gridModel(qobject_cast<QTableView*>(object()));
  // A grid without columns has no children, so every index is turned away here before the division
  // by columnCount().
  if (!model || index < 0 || index >= childCount()) return nullptr;
  return cell(index / model->columnCount(), index % model->columnCount());
}

int TStringGridAccessible::indexOfChild(const QAccessibleInterface* child) const {
  const auto* view = qobject_cast<QTableView*>(object());
  const auto* cell = dynamic_cast<const TGridCellAccessible*>(child);
  // A cell of another grid, or one left outside by shrinking, is no child. Passing these tests
  // also proves that the model used next is there.
  if (!cell || !cell->belongsTo(view) || !cell->isValid()) return -1;
  return cell->row() * gridModel(view)->columnCount() + cell->column();
}

QAccessibleInterface* TStringGridAccessible::childAt(int x, int y) const {
  const auto* view = qobject_cast<QTableView*>(object());
  if (!gridModel(view)) return nullptr;
  const QModelIndex at = view->indexAt(view->viewport()->mapFromGlobal(QPoint(x, y)));
  return at.isValid() ? cell(at.row(), at.column()) : nullptr;
}

QAccessibleInterface* TStringGridAccessible::focusChild() const {
  const auto* view = qobject_cast<QTableView*>(object());
  if (!gridModel(view) || !view->hasFocus()) return nullptr;
  const QModelIndex current = view->currentIndex();
  return current.isValid() ? cell(current.row(), current.column()) : nullptr;
}

void* TStringGridAccessible::interface_cast(QAccessible::InterfaceType type) {
  if (type == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
  return QAccessibleWidget::interface_cast(type);
}

// Takes table coordinates: with one fixed row and one fixed column, (0, 0) is the model's cell (1,
// 1). Fixed cells cannot be reached this way, only through child() or childAt().
QAccessibleInterface* TStringGridAccessible::cellAt(int row, int column) const {
  const TStringGridModel* model = gridModel(qobject_cast<QTableView*>(object()));
  if (!model || row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) {
    return nullptr;
  }
  return cell(row + model->fixedRows(), column + model->fixedColumns());
}

int TStringGridAccessible::columnCount() const {
  const TStringGridModel* model = gridModel(qobject_cast<QTableView*>(object()));
  return model ? model->columnCount() - model->fixedColumns() : 0;
}

int TStringGridAccessible::rowCount() const {
  const TStringGridModel* model = gridModel(qobject_cast<QTableView*>(object()));
  return model ? model->rowCount() - model->fixedRows() : 0;
}

// Joins the column's fixed cells from top to bottom: two fixed rows holding "North" and "Total"
// give "North Total". The model's cell() takes the column first, unlike cell() here.
QString TStringGridAccessible::columnDescription(int column) const {
  const TStringGridModel* model = gridModel(qobject_cast<QTableView*>(object()));
  if (!model || column < 0 || column >= columnCount()) return {};
  QStringList headers;
  for (int row = 0; row < model->fixedRows(); ++row) {
    headers.append(model->cell(column + model->fixedColumns(), row));
  }
  return headers.join(QLatin1Char(' '));
}

QString TStringGridAccessible::rowDescription(int row) const {
  const TStringGridModel* model = gridModel(qobject_cast<QTableView*>(object()));
  if (!model || row < 0 || row >= rowCount()) return {};
  QStringList headers;
  for (int column = 0; column < model->fixedColumns(); ++column) {
    headers.append(model->cell(column, row + model->fixedRows()));
  }
  return headers.join(QLatin1Char(' '));
}

int TStringGridAccessible::selectedCellCount() const {
  return static_cast<int>(selectedCells().size());
}

QList<QAccessibleInterface*> TStringGridAccessible::selectedCells() const {
  QList<QAccessibleInterface*> selected;
  const auto* view = qobject_cast<QTableView*>(object());
  // The view may have no selection model, which counts as nothing selected.
  if (!gridModel(view) || !view->selectionModel()) return selected;
  for (const QModelIndex& at : view->selectionModel()->selectedIndexes()) {
    selected.append(cell(at.row(), at.column()));
  }
  return selected;
}

void TStringGridAccessible::modelChange(QAccessibleTableModelChangeEvent* event) {
  if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged) {
    // Rows or columns came or went: a cell's place among the children may have moved.
    forgetCells();
    return;
  }
  const TStringGridModel* model = gridModel(qobject_cast<QTableView*>(object()));
  if (!model) return;
  // A cell's text is its name; a screen reader reads a changed cell again on this event.
  const int lastRow = std::min(event->lastRow(), model->rowCount() - 1);
  // Both ends are clamped because cell() would make an object for a position outside the grid. For
  // rows 3 to 9 of a 5-row grid only 3 and 4 are announced; a last row or column of -1 announces
  // nothing.
  const int lastColumn = std::min(event->lastColumn(), model->columnCount() - 1);
  for (int row = std::max(event->firstRow(), 0); row <= lastRow; ++row) {
    for (int column = std::max(event->firstColumn(), 0); column <= lastColumn; ++column) {
      // The event is built from the cell's interface, as there is no QObject to name; a cell not
      // asked for before gets its object here.
      QAccessibleEvent changed(cell(row, column), QAccessible::NameChanged);
      QAccessible::updateAccessibility(&changed);
    }
  }
}

}  // namespace tolvane
