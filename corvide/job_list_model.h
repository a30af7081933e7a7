#pragma once

#include <QAbstractTableModel>

#include "corvide/job_list.h"

// The Jobs page's table over a JobList. It only shows rows the list has read; reset() after
// each refresh.
class JobListModel final : public QAbstractTableModel {
 public:
  enum Column { Job, Direction, Destination, Title, State, LastAttempt, Reason, ColumnCount };

  explicit JobListModel(const JobList& list, QObject* parent = nullptr);

  // The list was refreshed.
  void reset();
  // The ticket of a row; empty for a row that is not there.
  std::string ticketAt(int row) const;
  // The row of a ticket; -1 when it is not listed.
  int rowOf(const std::string& ticket) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  const JobList& list_;
};
