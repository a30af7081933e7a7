#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "corvide/job_list.h"

class JobListModel;
class MessagePrompter;
class QLabel;
class QPushButton;
class QTableView;

// The "Jobs" page: every job of the work directory with its state and reason, and the
// buttons of faxjob. The list is read on the scan's rhythm while the page is shown, when it
// is opened and after a button; painting only shows what was read.
class JobsPage final : public QWidget {
 public:
  using StatusSink = std::function<void(const std::string&)>;

  JobsPage(const ServerSettings& settings, const platform::Clock& clock, platform::Shell& shell,
           MessagePrompter& prompter, StatusSink status, QWidget* parent = nullptr);

  // The scan took a step: a shown page follows it, no more often than the list allows.
  void scanStepped();
  // Reads the list now and keeps the selected job selected.
  void refresh();
  // "Back" was pressed.
  void onBack(std::function<void()> back) { back_ = std::move(back); }

  const JobList& list() const { return list_; }
  // The ticket of the selected job; empty when none is selected.
  std::string selectedTicket() const;
  bool selectTicket(const std::string& ticket);

  QTableView* table() const { return table_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  QPushButton* retryButton() const { return retryButton_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Shows what the list holds, with the job of the ticket selected when it is listed.
  void showList(const std::string& selected);
  void cancelSelected();
  void retrySelected();
  void updateButtons();

  JobList list_;
  MessagePrompter& prompter_;
  StatusSink status_;
  std::function<void()> back_;
  JobListModel* model_;
  QTableView* table_;
  QLabel* problem_;
  QPushButton* cancelButton_;
  QPushButton* retryButton_;
};
