#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QModelIndex>
#include <map>
#include <utility>

namespace tolvane {

class TStringGrid;

// A TStringGrid as a screen reader sees it: a table of the cells outside the fixed rows
// and columns, whose column headers are the fixed rows' cells and whose row headers are
// the fixed columns' cells, as the grid draws them. Its children are all the cells in
// row-major order, fixed ones included; childIndex() gives that order to the grid's own
// events, which Qt's table view would number for headers of its own.
class TStringGridAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit TStringGridAccessible(TStringGrid* grid);
  ~TStringGridAccessible() override;

  static QAccessibleInterface* create(const QString& key, QObject* object);
  static int childIndex(const QModelIndex& index);

  QAccessibleInterface* child(int index) const override;
  int childCount() const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QAccessibleInterface* focusChild() const override;
  void* interface_cast(QAccessible::InterfaceType type) override;

  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QAccessibleInterface* cellAt(int row, int column) const override;
  int columnCount() const override;
  int rowCount() const override;
  QString columnDescription(int column) const override;
  QString rowDescription(int row) const override;
  int selectedCellCount() const override;
  QList<QAccessibleInterface*> selectedCells() const override;
  // Cells are selected one at a time; whole rows and columns never are.
  int selectedColumnCount() const override { return 0; }
  int selectedRowCount() const override { return 0; }
  QList<int> selectedColumns() const override { return {}; }
  QList<int> selectedRows() const override { return {}; }
  bool isColumnSelected(int) const override { return false; }
  bool isRowSelected(int) const override { return false; }
  bool selectRow(int) override { return false; }
  bool selectColumn(int) override { return false; }
  bool unselectRow(int) override { return false; }
  bool unselectColumn(int) override { return false; }
  void modelChange(QAccessibleTableModelChangeEvent* event) override;

 private:
  QAccessibleInterface* cell(int row, int column) const;  // model coordinates
  void forgetCells();

  // Cell interfaces made so far, by (row, column); the registry owns them.
  mutable std::map<std::pair<int, int>, QAccessible::Id> cells_;
};

}  // namespace tolvane
