/*
 * Shows a JobList as a flat Qt table without copying its rows: every call reads list_.rows()
 * directly. After each refresh of the list the views must be told through reset(), or they keep
 * row counts and indexes that are no longer true. A valid parent index has no rows and no columns,
 * because nothing nests.
 */
#include "corvide/job_list_model.h"

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

JobListModel::JobListModel(const JobList& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list) {}

void JobListModel::reset() {
  // Nothing changes inside the bracket itself; the begin/end pair only makes attached views drop
  // their indexes and query the rows again.
  beginResetModel();
  endResetModel();
}

std::string JobListModel::ticketAt(int row) const {
  // A row that is out of range gives an empty ticket rather than failing, so callers can pass a
  // selection that has gone stale.
  if (row < 0 || static_cast<std::size_t>(row) >= list_.rows().size()) {
    return std::string();
  }
  return list_.rows()[static_cast<std::size_t>(row)].ticket;
}

int JobListModel::rowOf(const std::string& ticket) const {
  const auto& rows = list_.rows();
  // Linear search; the first row with that ticket wins.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].ticket == ticket) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int JobListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(list_.rows().size());
}

int JobListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant JobListModel::data(const QModelIndex& index, int role) const {
  // The row is checked again, because an index taken before a refresh can outlive a shorter list.
  if (!index.isValid() || index.row() >= rowCount()) {
    return QVariant();
  }
  const JobRow& row = list_.rows()[static_cast<std::size_t>(index.row())];
  // The tool tip has the whole text where the column cuts it.
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) {
    return QVariant();
  }
  // Cases follow the Column enum, and the tooltip gets the same full text as the cell.
  switch (index.column()) {
    case Job:
      return qs(row.name);
    case Direction:
      return qs(row.direction);
    case Destination:
      return qs(row.destination);
    case Title:
      return qs(row.title);
    case State:
      return qs(stateLine(row));
    case Reason:
      return qs(row.reason);
    case LastAttempt:
      return qs(row.faxTime);
    default:
      return QVariant();
  }
}

QVariant JobListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
    return QVariant();
  }
  // The header order must match the Column enum, with LastAttempt before Reason. A section outside
  // 0..ColumnCount-1 gets an empty QVariant.
  static const char* const kHeaders[ColumnCount] = {"Job",   "In/out",       "Destination", "Title",
                                                    "State", "Last attempt", "Reason"};
  return section >= 0 && section < ColumnCount ? QString::fromLatin1(kHeaders[section])
                                               : QVariant();
}
