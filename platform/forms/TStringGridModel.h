#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <vector>

namespace tolvane {

// The cells of a TStringGrid. Fixed cells are readable like the others but cannot be
// selected; FixedRole tells the grid's painter which cells to draw as headers.
class TStringGridModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  static constexpr int FixedRole = Qt::UserRole + 1;

  explicit TStringGridModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  void setRowCount(int rows);
  void setColumnCount(int columns);
  int fixedRows() const noexcept { return fixedRows_; }
  int fixedColumns() const noexcept { return fixedColumns_; }
  void setFixedRows(int rows);
  void setFixedColumns(int columns);
  bool isFixed(int column, int row) const noexcept;

  // Callers check the range first.
  const QString& cell(int column, int row) const;
  void setCell(int column, int row, const QString& text);

 private:
  void fixedChanged();

  int columns_ = 0;
  std::vector<std::vector<QString>> rows_;  // rows_[row][column]
  int fixedRows_ = 0;
  int fixedColumns_ = 0;
};

}  // namespace tolvane
