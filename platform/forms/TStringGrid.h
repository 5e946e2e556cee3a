#pragma once

#include <QTableView>
#include <memory>
#include <string>

#include "forms/TProperty.h"

namespace tolvane {

class TStringGridModel;
class TStringGrid;

// One cell of a grid, read and written like a string.
class TGridCell {
 public:
  TGridCell(TStringGrid& grid, int column, int row) : grid_(grid), column_(column), row_(row) {}
  operator std::string() const;
  TGridCell& operator=(const std::string& text);
  TGridCell& operator=(const TGridCell& other) { return *this = static_cast<std::string>(other); }

 private:
  TStringGrid& grid_;
  int column_;
  int row_;
};

// A table of text cells addressed as (column, row). The first FixedRows rows and
// FixedCols columns are drawn as headers inside the grid and stay cells like the rest;
// a screen reader gets them as the headers of a table of the other cells.
// The user cannot edit cells. Defaults: 5 x 5 cells, one fixed row and column, columns
// 64 and rows 24 pixels.
class TStringGrid : public QTableView {
  Q_OBJECT

 public:
  explicit TStringGrid(QWidget* parent = nullptr);
  ~TStringGrid() override;

  TProperty<int> RowCount;
  TProperty<int> ColCount;
  TProperty<int> FixedRows;
  TProperty<int> FixedCols;
  TProperty<int> DefaultColWidth;
  TProperty<int> DefaultRowHeight;

  // Throws std::out_of_range for a cell outside the grid.
  TGridCell Cells(int column, int row) { return TGridCell(*this, column, row); }
  std::string Cell(int column, int row) const;
  void SetCell(int column, int row, const std::string& text);

 private:
  // Keeps the keyboard cursor out of the fixed cells.
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  // Report the cell by its place among the grid's accessible children (TStringGridAccessible).
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  void focusInEvent(QFocusEvent* event) override;
  void checkCell(int column, int row) const;

  std::unique_ptr<TStringGridModel> model_;
};

}  // namespace tolvane
