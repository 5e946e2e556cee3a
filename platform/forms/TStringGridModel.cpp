/*
 * Stores the grid's texts as a vector of rows, each columns_ long, and tells attached views of
 * every change through Qt's model signals. The fixed counts only mark cells; they move no text.
 * Counts and positions are not checked in the setters or cell(), so callers such as TStringGrid
 * must refuse bad ones first.
 */
#include "forms/TStringGridModel.h"

namespace tolvane {

TStringGridModel::TStringGridModel(QObject* parent) : QAbstractTableModel(parent) {}

int TStringGridModel::rowCount(const QModelIndex& parent) const {
  // Cells have no children, so a valid parent has no rows.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TStringGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : columns_;
}

QVariant TStringGridModel::data(const QModelIndex& index, int role) const {
  // Refuses indexes of another model or out of range, which the unchecked cell() could not take.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return cell(index.column(), index.row());
    case FixedRole:
      return isFixed(index.column(), index.row());
    default:
      return {};
  }
}

Qt::ItemFlags TStringGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // Fixed cells stay enabled, so a screen reader does not call them unavailable.
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
  if (!isFixed(index.column(), index.row())) flags |= Qt::ItemIsSelectable;
  return flags;
}

void TStringGridModel::setRowCount(int rows) {
  const int old = rowCount();
  if (rows > old) {
    beginInsertRows({}, old, rows - 1);
    // New rows take the current width, even when the grid had no rows before. Going from 5 to 8
    // announces rows 5 to 7.
    rows_.resize(static_cast<std::size_t>(rows), std::vector<QString>(columns_));
    endInsertRows();
  } else if (rows < old) {
    beginRemoveRows({}, rows, old - 1);
    // The removed texts are lost; growing again gives empty cells.
    rows_.resize(static_cast<std::size_t>(rows));
    endRemoveRows();
  }
}

void TStringGridModel::setColumnCount(int columns) {
  const int old = columns_;
  if (columns > old) {
    beginInsertColumns({}, old, columns - 1);
  } else if (columns < old) {
    beginRemoveColumns({}, columns, old - 1);
  } else {
    return;
  }
  // The count and each row's length must change together, between the begin and end calls, so that
  // views never see them disagree.
  columns_ = columns;
  for (auto& row : rows_) row.resize(static_cast<std::size_t>(columns));
  if (columns > old) {
    endInsertColumns();
  } else {
    endRemoveColumns();
  }
}

void TStringGridModel::setFixedRows(int rows) {
  if (rows == fixedRows_) return;
  fixedRows_ = rows;
  fixedChanged();
}

void TStringGridModel::setFixedColumns(int columns) {
  if (columns == fixedColumns_) return;
  fixedColumns_ = columns;
  fixedChanged();
}

bool TStringGridModel::isFixed(int column, int row) const noexcept {
  return row < fixedRows_ || column < fixedColumns_;
}

// The reference holds only until the rows or columns are resized.
const QString& TStringGridModel::cell(int column, int row) const {
  return rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

void TStringGridModel::setCell(int column, int row, const QString& text) {
  QString& stored = rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
  // Writing the same text again sends no signal, so nothing is repainted or read out.
  if (stored == text) return;
  stored = text;
  const QModelIndex at = index(row, column);
  emit dataChanged(at, at, {Qt::DisplayRole, Qt::AccessibleTextRole});
}

void TStringGridModel::fixedChanged() {
  // An empty grid has no corner cells to name in the signal.
  if (rows_.empty() || columns_ == 0) return;
  // Flags change too; views read them again on this signal.
  emit dataChanged(index(0, 0), index(rowCount() - 1, columns_ - 1), {FixedRole});
}

}  // namespace tolvane
