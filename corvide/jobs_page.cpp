/*
 * Builds the Jobs page: a single-selection table over a JobListModel that reads the page's own
 * JobList, a problem label above it, and Refresh, Cancel, Retry and Back buttons below. A refresh
 * first has the list read, then calls showList, which resets the model, shows the list's problem
 * text only when there is one, selects the earlier ticket again and sets the buttons. Cancel and
 * Retry act on the selected ticket through the list, redraw with that ticket kept selected, and
 * report success to the status sink or failure through the prompter. A scan step reads the list
 * only while the page is visible and the list says a refresh is due.
 */
#include "corvide/jobs_page.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTableView>
#include <QVBoxLayout>

#include "common/message_prompter.h"
#include "corvide/job_list_model.h"
#include "platform/paths.h"

namespace {

// The job's name for prompts: the ticket's file name without folder or extension, so
// "/work/abc.ini" gives "abc".
std::string jobName(const std::string& ticket) {
  return platform::paths::changeFileExt(platform::paths::extractFileName(ticket), "");
}

}  // namespace

// list_ is declared before model_, so the list exists when the model is built on it; the model is
// parented to the page.
JobsPage::JobsPage(const ServerSettings& settings, const platform::Clock& clock,
                   platform::Shell& shell, MessagePrompter& prompter, StatusSink status,
                   QWidget* parent)
    : QWidget(parent),
      list_(settings, clock, shell),
      prompter_(prompter),
      status_(std::move(status)),
      model_(new JobListModel(list_, this)) {
  auto* layout = new QVBoxLayout(this);
  problem_ = new QLabel(this);
  // Hidden until showList finds a problem text to show.
  problem_->setVisible(false);
  layout->addWidget(problem_);
  table_ = new QTableView(this);
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // With single selection, the first selected row that selectedTicket takes is the only one.
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->setVisible(false);
  table_->setWordWrap(false);
  // Fixed widths, the reason taking the rest: sizing columns to their contents would read
  // every row on each refresh.
  QHeaderView* header = table_->horizontalHeader();
  const std::pair<int, int> widths[] = {{JobListModel::Job, 140},
                                        {JobListModel::Destination, 120},
                                        {JobListModel::Title, 110},
                                        {JobListModel::State, 150},
                                        {JobListModel::LastAttempt, 135}};
  for (const auto& [column, width] : widths) {
    header->resizeSection(column, width);
  }
  header->setStretchLastSection(true);
  layout->addWidget(table_, 1);
  // Connected after setModel, because setting the model replaces the selection model; selection
  // changes switch Cancel and Retry on or off.
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { updateButtons(); });

  auto* buttons = new QHBoxLayout;
  auto* refreshButton = new QPushButton(QStringLiteral("Refresh"), this);
  cancelButton_ = new QPushButton(QStringLiteral("Cancel job"), this);
  retryButton_ = new QPushButton(QStringLiteral("Retry job"), this);
  auto* backButton = new QPushButton(QStringLiteral("Back"), this);
  connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(); });
  connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelSelected(); });
  connect(retryButton_, &QPushButton::clicked, this, [this] { retrySelected(); });
  connect(backButton, &QPushButton::clicked, this, [this] {
    // Back does nothing until onBack has given a callback.
    if (back_) {
      back_();
    }
  });
  buttons->addWidget(refreshButton);
  buttons->addStretch();
  buttons->addWidget(cancelButton_);
  buttons->addWidget(retryButton_);
  buttons->addWidget(backButton);
  layout->addLayout(buttons);
  // Nothing is selected yet, so both job buttons start disabled.
  updateButtons();
}

void JobsPage::scanStepped() {
  // A hidden page does not read the list; showEvent reads it when the page opens.
  if (isVisible() && list_.refreshDue()) {
    refresh();
  }
}

void JobsPage::refresh() {
  // The ticket is taken before reading, since the model reset drops the selection.
  const std::string selected = selectedTicket();
  list_.refresh();
  showList(selected);
}

void JobsPage::showList(const std::string& selected) {
  model_->reset();
  problem_->setText(QString::fromStdString(list_.problem()));
  problem_->setVisible(!list_.problem().empty());
  // When nothing was selected before, nothing is selected now.
  if (!selected.empty()) {
    selectTicket(selected);
  }
  updateButtons();
}

std::string JobsPage::selectedTicket() const {
  const QModelIndexList rows = table_->selectionModel()->selectedRows();
  return rows.isEmpty() ? std::string() : model_->ticketAt(rows.first().row());
}

bool JobsPage::selectTicket(const std::string& ticket) {
  const int row = model_->rowOf(ticket);
  // A ticket the model does not list clears any selection and returns false.
  if (row < 0) {
    table_->clearSelection();
    return false;
  }
  table_->selectRow(row);
  return true;
}

void JobsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Opening the page reads the list whether or not refreshDue would allow it.
  refresh();
}

void JobsPage::updateButtons() {
  const bool selected = !selectedTicket().empty();
  cancelButton_->setEnabled(selected);
  retryButton_->setEnabled(selected);
}

void JobsPage::cancelSelected() {
  const std::string ticket = selectedTicket();
  // Nothing happens without a selection or when the user declines.
  if (ticket.empty() ||
      !prompter_.confirm("Cancel the job " + jobName(ticket) + "? It is archived as cancelled.",
                         true)) {
    return;
  }
  std::string done;
  const platform::Status cancelled = list_.cancel(ticket, done);
  // The list is redrawn whether the cancel worked or not, the ticket staying selected if still
  // listed.
  showList(ticket);
  // A true status sends the list's line in done to the status bar; a failure shows the status
  // message instead.
  if (cancelled) {
    status_(done);
  } else {
    prompter_.inform(cancelled.message());
  }
}

void JobsPage::retrySelected() {
  const std::string ticket = selectedTicket();
  // Unlike cancelling, retrying asks for no confirmation.
  if (ticket.empty()) {
    return;
  }
  std::string done;
  const platform::Status retried = list_.retry(ticket, done);
  showList(ticket);
  if (retried) {
    status_(done);
  } else {
    prompter_.inform(retried.message());
  }
}
