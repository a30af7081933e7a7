#include "ostrel/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/journal_text.h"
#include "common/message_prompter.h"
#include "common/path_edit.h"
#include "ostrel/mail_gate.h"
#include "ostrel/postman_settings.h"
#include "platform/files.h"
#include "platform/service_manager.h"

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}
std::string ss(const QString& text) {
  return text.toStdString();
}

}  // namespace

TOstrelMailPostMan::TOstrelMailPostMan(platform::Registry registry, std::string exeDirectory,
                                       std::string firstArgument, const platform::Clock& clock)
    : registry_(std::move(registry)),
      FExeDir(std::move(exeDirectory)),
      firstArgument_(std::move(firstArgument)),
      clock_(clock),
      intake_(*this, clock),
      mailJob_(KwSMTP, *this, clock) {
  setWindowTitle(QStringLiteral("OstrelMailPostMan"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  statusBar();

  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* form = new QFormLayout;
  ServerEdit = new QLineEdit(page);
  IDEdit = new QLineEdit(page);
  // How the mail server is reached: "" (no TLS), STARTTLS on 587, TLS on 465.
  SecurityBox = new QComboBox(page);
  SecurityBox->addItem(QStringLiteral("none"), QString());
  SecurityBox->addItem(QStringLiteral("STARTTLS"), QStringLiteral("starttls"));
  SecurityBox->addItem(QStringLiteral("TLS"), QStringLiteral("tls"));
  SmtpUserEdit = new QLineEdit(page);
  SmtpPasswordEdit = new QLineEdit(page);
  SmtpPasswordEdit->setEchoMode(QLineEdit::Password);
  CAFileEdit = new QLineEdit(page);
  CAFileEdit->setPlaceholderText(QStringLiteral("the system's trusted CAs only"));
  AutoSearch = new QCheckBox(QStringLiteral("Auto Search"), page);
  DirectoryEdit = new PathEdit(PathEdit::Kind::Directory, QString(), page);
  ProgressBar = new QProgressBar(page);
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  // The jobs this post-man mailed or tried, newest at the bottom, each with its reason.
  JobList = new QTreeWidget(page);
  JobList->setColumnCount(4);
  JobList->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Outcome"),
                            QStringLiteral("Job"), QStringLiteral("Reason")});
  JobList->setRootIsDecorated(false);
  JobList->setSelectionMode(QAbstractItemView::NoSelection);
  JobList->setFocusPolicy(Qt::NoFocus);
  JobList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  JobList->header()->setStretchLastSection(true);
  form->addRow(QStringLiteral("Smtp Server"), ServerEdit);
  form->addRow(QStringLiteral("LoginID"), IDEdit);
  form->addRow(QStringLiteral("Security"), SecurityBox);
  form->addRow(QStringLiteral("Smtp User"), SmtpUserEdit);
  form->addRow(QStringLiteral("Smtp Password"), SmtpPasswordEdit);
  form->addRow(QStringLiteral("CA File"), CAFileEdit);
  form->addRow(QString(), AutoSearch);
  form->addRow(QStringLiteral("Search Path"), DirectoryEdit);
  layout->addLayout(form);
  layout->addWidget(ProgressBar);
  layout->addWidget(new QLabel(QStringLiteral("Jobs mailed, held or failed"), page));
  layout->addWidget(JobList, 1);
  setCentralWidget(page);
  resize(640, 420);  // room for the list of jobs with their reasons

  connect(ServerEdit, &QLineEdit::textChanged, this, [this] { ServerEditChange(); });
  connect(IDEdit, &QLineEdit::textChanged, this, [this] { IDEditChange(); });
  connect(DirectoryEdit->lineEdit(), &QLineEdit::textChanged, this,
          [this] { DirectoryEditChange(); });
  DirectoryEdit->onDoubleClick([this] { DirectoryEditDblClick(); });
  connect(AutoSearch, &QCheckBox::toggled, this, [this] { AutoSearchClick(); });

  // The search runs off a timer paced to the step interval, so an idle post-man sleeps.
  searchTimer_ = new QTimer(this);
  searchTimer_->setSingleShot(true);
  searchTimer_->setTimerType(Qt::PreciseTimer);
  connect(searchTimer_, &QTimer::timeout, this, [this] { ApplicationEvents1Idle(); });

  messageWindow_ = std::make_unique<platform::MessageWindow>(
      "TOstrelMailPostMan", "OstrelMailPostMan",
      [this](const platform::WindowMessage& message) { return WndProc(message); });
  if (const auto published = messageWindow_->publish(); !published) {
    reachProblem_ = published.message();
    showStatus("A second start cannot reach this window: " + reachProblem_);
  }
  FormCreate();
}

TOstrelMailPostMan::~TOstrelMailPostMan() = default;

void TOstrelMailPostMan::FormCreate() {
  showStoredSettings();
  intake_.TakeJob(firstArgument_);
  scheduleSearch();
}

void TOstrelMailPostMan::reloadSettings() {
  if (closed_) {
    return;
  }
  platform::service::notifyReloading();
  showStoredSettings();
  scheduleSearch();
  showStatus("settings reloaded");
  platform::service::notifyReady();
}

void TOstrelMailPostMan::showStoredSettings() {
  const PostManSettings settings = loadPostManSettings(registry_);
  read_ = settings;
  // Each assignment runs the control's handler, which fills the fields.
  ServerEdit->setText(qs(settings.smtpServer));
  IDEdit->setText(qs(settings.loginId));
  // Only the three known choices stay; an unknown value read before goes with a reload.
  while (SecurityBox->count() > 3) {
    SecurityBox->removeItem(SecurityBox->count() - 1);
  }
  const int security = SecurityBox->findData(qs(settings.smtpSecurity).trimmed().toLower());
  if (security >= 0) {
    SecurityBox->setCurrentIndex(security);
  } else {
    // A value the box does not know is kept as it is, so the mail job can say what is wrong.
    SecurityBox->addItem(qs(settings.smtpSecurity), qs(settings.smtpSecurity));
    SecurityBox->setCurrentIndex(SecurityBox->count() - 1);
  }
  SmtpUserEdit->setText(qs(settings.smtpUser));
  SmtpPasswordEdit->setText(qs(settings.smtpPassword));
  CAFileEdit->setText(qs(settings.smtpCAFile));
  DirectoryEdit->setText(qs(settings.searchPath));
  AutoSearch->setChecked(settings.autoSearch);
}

void TOstrelMailPostMan::ServerEditChange() {
  FSmtpServer = ss(ServerEdit->text());
}

void TOstrelMailPostMan::IDEditChange() {
  FLoginID = ss(IDEdit->text());
}

void TOstrelMailPostMan::DirectoryEditChange() {
  intake_.DirectoryEditChange(ss(DirectoryEdit->text()));
}

void TOstrelMailPostMan::DirectoryEditDblClick() {
  if (!intake_.searchPathExists()) {
    return;
  }
  if (const auto opened = shell_.openDocument(intake_.searchPath()); !opened) {
    showStatus(opened.message());
  }
}

void TOstrelMailPostMan::AutoSearchClick() {
  if (AutoSearch->isChecked() && !intake_.searchPathExists()) {
    AutoSearch->setChecked(false);
    return;  // the unchecking runs this handler again
  }
  scheduleSearch();
}

void TOstrelMailPostMan::scheduleSearch() {
  if (closed_ || !AutoSearch->isChecked()) {
    searchTimer_->stop();
    return;
  }
  searchTimer_->start(static_cast<int>(std::max<std::uint32_t>(intake_.msUntilNextStep(), 1)));
}

void TOstrelMailPostMan::ApplicationEvents1Idle() {
  if (AutoSearch->isChecked()) {
    intake_.searchStep();
  }
  scheduleSearch();
}

std::intptr_t TOstrelMailPostMan::WndProc(const platform::WindowMessage& message) {
  switch (message.message) {
    case platform::WM_COPYDATA:
      if (message.lParam == 0) {
        return 0;
      }
      return WMCopyData(*reinterpret_cast<const platform::COPYDATASTRUCT*>(message.lParam));
    case WM_MAILJOB:
      WMMailJob();
      return 0;
    default:
      return 0;
  }
}

// Answers 1 when the job became the pending one.
std::intptr_t TOstrelMailPostMan::WMCopyData(const platform::COPYDATASTRUCT& copyData) {
  // A second start means someone wants to see the post-man; headless nobody can.
  if (!WidgetPrompter::headless()) {
    if (isMinimized()) {
      setAttribute(Qt::WA_ShowWithoutActivating);
      showNormal();
      setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
    raise();
    activateWindow();
  }
  return intake_.WMCopyData(copyData) == Intake::Taken ? 1 : 0;
}

void TOstrelMailPostMan::WMMailJob() {
  intake_.WMMailJob();
}

void TOstrelMailPostMan::MailJob(const std::string& path) {
  if (path.empty()) {
    return;
  }
  if (const std::string problem = jobFileProblem(path); !problem.empty()) {
    showStatus("Refused " + path + ": it " + problem);
    return;
  }
  MailJobSettings settings;
  settings.smtpServer = FSmtpServer.empty() ? ss(ServerEdit->text()) : FSmtpServer;
  settings.loginId = FLoginID.empty() ? ss(IDEdit->text()) : FLoginID;
  settings.exeDir = FExeDir;
  const MailLimits limits = mailLimits(read_);
  settings.timeOutMs = limits.replyMs;
  settings.maxSessionMs = limits.sessionMs;
  settings.transferLog = read_.transferLog;
  settings.maxMailBytes = read_.maxMailBytes;
  settings.security = ss(SecurityBox->currentData().toString());
  settings.smtpUser = ss(SmtpUserEdit->text());
  settings.smtpPassword = ss(SmtpPasswordEdit->text());
  settings.smtpCAFile = ss(CAFileEdit->text());
  settings.codePage = read_.codePage;
  settings.mailFrom = read_.mailFrom;
  if (mailJob_.outcomePending(path)) {
    note("Not mailing " + path + " now: its last outcome waits to be written");
    return;
  }
  const MailGate gate = mailGate(path, clock_.now());
  if (gate == MailGate::Held || gate == MailGate::NoAttachment) {
    // Said once, when it is held; a job offered again meanwhile is passed by quietly.
  } else if (gate != MailGate::Open) {
    note("Not mailing " + path + " now: " + mailGateText(gate));
  } else {
    note("Job taken: " + path);
  }
  const MailJobResult result = mailJob_.MailJob(path, settings);
  if (result.outcome == MailOutcome::Skipped) {
    return;
  }
  if (mailed_.add(result, path, clock_.now())) {
    const MailedJob& job = mailed_.jobs().back();
    auto* item = new QTreeWidgetItem({qs(job.time), qs(job.outcome), qs(job.job), qs(job.reason)});
    item->setToolTip(2, qs(job.ticket));
    item->setToolTip(3, qs(job.reason));
    JobList->addTopLevelItem(item);
    while (static_cast<std::size_t>(JobList->topLevelItemCount()) > mailed_.jobs().size()) {
      delete JobList->takeTopLevelItem(0);
    }
    JobList->scrollToBottom();
  }
  // For the screenshot script only: the window as it stands after a mail job.
  if (const char* shot = std::getenv("OSTREL_SCREENSHOT_FILE"); shot != nullptr && *shot != '\0') {
    QCoreApplication::processEvents();
    if (!grab().save(QString::fromLocal8Bit(shot), "PNG")) {
      note(std::string("screenshot not saved to ") + shot);
    }
  }
}

void TOstrelMailPostMan::showProgress(int percent) {
  ProgressBar->setValue(std::clamp(percent, 0, 100));
}

void TOstrelMailPostMan::showStatus(const std::string& text) {
  showLine(text, JournalPriority::Info);
}

void TOstrelMailPostMan::showProblem(const std::string& text) {
  showLine(text, JournalPriority::Warning);
}

void TOstrelMailPostMan::showLine(const std::string& text, JournalPriority priority) {
  // Paths and texts come from tickets: one status stays one journal line.
  const std::string line = journalText(text);
  statusBar()->showMessage(qs(line));
  std::cerr << journalPriorityPrefix(priority) << "ostrel: " << line << std::endl;
}

void TOstrelMailPostMan::note(const std::string& text) {
  std::cerr << journalPriorityPrefix(JournalPriority::Info) << "ostrel: " << journalText(text)
            << std::endl;
}

void TOstrelMailPostMan::setCaption(const std::string& text) {
  setWindowTitle(qs(text));
}

void TOstrelMailPostMan::postMailJob() {
  if (messageWindow_ != nullptr) {
    platform::postMessage(messageWindow_->handle(), WM_MAILJOB);
  }
}

void TOstrelMailPostMan::FormClose() {
  platform::service::notifyStopping();
  closed_ = true;
  searchTimer_->stop();
  mailJob_.closeOutcomes();
  // A start from now on must not hand its job to a window that no longer handles messages;
  // it waits for this process to end and runs on its own.
  messageWindow_.reset();
  PostManSettings settings = read_;
  settings.smtpServer = FSmtpServer;
  settings.loginId = FLoginID;
  settings.smtpSecurity = ss(SecurityBox->currentData().toString());
  settings.smtpUser = ss(SmtpUserEdit->text());
  settings.smtpPassword = ss(SmtpPasswordEdit->text());
  settings.smtpCAFile = ss(CAFileEdit->text());
  settings.searchPath = intake_.searchPath();
  settings.autoSearch = AutoSearch->isChecked();
  if (!saveChangedPostManSettings(registry_, read_, settings)) {
    std::cerr << journalPriorityPrefix(JournalPriority::Error)
              << "ostrel: settings not saved to the registry key " << kOstrelKey << std::endl;
  }
}

void TOstrelMailPostMan::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    FormClose();
  }
  event->accept();
}
