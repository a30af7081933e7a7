#include "corvide/main_window.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolTip>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdlib>
#include <iostream>

#include "common/journal_text.h"
#include "common/path_edit.h"
#include "common/windowsutil.h"
#include "corvide/archive_retention_timer.h"
#include "corvide/clerk_settings.h"
#include "corvide/demo_dialog.h"
#include "corvide/jobs_page.h"
#include "corvide/setup_texts.h"
#include "faxpages/combine/combinefiles.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "platform/watched_program.h"

namespace {

constexpr int kWatchdogMs = 360000;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}
std::string ss(const QString& text) {
  return text.toStdString();
}

// The converter watchdog; an environment override lets the demo and the tests run without
// a fax driver reporting back.
int watchdogInterval() {
  if (const char* value = std::getenv("CORVIDE_WATCHDOG_MS")) {
    const int ms = std::atoi(value);
    if (ms > 0) {
      return ms;
    }
  }
  return kWatchdogMs;
}

constexpr int kFaxServerTimeoutMs = 10000;

bool makeCoverPage(const std::string& faxFile, const std::string& coverTextFile,
                   const std::string& subject, const std::string& sender,
                   const std::string& receiver, const std::string& codePage, std::string& error) {
  return AddCoverPage(faxFile, coverTextFile, subject, sender, receiver, platform::systemClock(),
                      &error, codePage);
}

}  // namespace

TForm1::TForm1(platform::Registry registry, std::string programDirectory,
               WorkFolderLock workFolderLock)
    : registry_(std::move(registry)),
      programDirectory_(std::move(programDirectory)),
      loop_(settings_, converters_, *this, shell_, converter_, platform::systemClock()),
      prompter_(this, [this](const std::string& text) { showStatus(text); }),
      documentEnd_(
          loop_, *this,
          [this](const std::string& fax, const std::string& coverText, const std::string& subject,
                 const std::string& sender, const std::string& receiver, std::string& error) {
            return makeCoverPage(fax, coverText, subject, sender, receiver, settings_.codePage,
                                 error);
          },
          GetTempDir(programDirectory_)),
      faxSending_(loop_, *this, settings_, FaxMan, platform::systemClock()),
      workFolderLock_(std::move(workFolderLock)) {
  FaxMan.timeout = kFaxServerTimeoutMs;
  FaxMan.DeleteFax = DFNever;  // the fax file stays for archiving
  FaxMan.OnRemoteState = [this](TFaxMan&, const std::string& state, int progress) {
    faxSending_.FaxManRemoteState(state, progress);
  };
  FaxMan.OnRemoteFaxException = [this](TFaxMan&, TRFaxEResponse& response) {
    faxSending_.FaxManRemoteFaxException(response);
  };
  Velnixinterface1.OnLinkRequest = [this](int processId, bool& accept) {
    Velnixinterface1LinkRequest(processId, accept);
  };
  Velnixinterface1.OnNextJobRequest = [this](const std::string& job, bool& accept) {
    Velnixinterface1NextJobRequest(job, accept);
  };
  Velnixinterface1.OnDocEnd = [this](const std::string& faxFile, const std::string& title) {
    Velnixinterface1DocEnd(faxFile, title);
  };
  setWindowTitle(QStringLiteral("Fax converter"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  statusBar();

  SuspendTimer = new QTimer(this);
  SuspendTimer->setInterval(watchdogInterval());
  connect(SuspendTimer, &QTimer::timeout, this, [this] { SuspendTimerTimer(); });
  // Outcomes the disk could not take are tried again whether or not the scan runs.
  outcomeTimer_ = new QTimer(this);
  outcomeTimer_->setInterval(static_cast<int>(JobLoop::kScanIntervalMs));
  connect(outcomeTimer_, &QTimer::timeout, this, [this] { loop_.pendingOutcomes().retry(); });
  outcomeTimer_->start();
  scanTimer_ = new QTimer(this);
  scanTimer_->setSingleShot(true);
  scanTimer_->setTimerType(Qt::PreciseTimer);
  connect(scanTimer_, &QTimer::timeout, this, [this] { ApplicationEvents1Idle(); });

  buildMenu();
  PageControl1 = new QStackedWidget(this);
  TabSheet1 = buildTreatmentPage();
  TabSheet2 = buildSetupPage();
  JobsSheet = new JobsPage(settings_, platform::systemClock(), shell_, prompter_,
                           [this](const std::string& text) { showStatus(text); });
  JobsSheet->onBack([this] { PageControl1->setCurrentWidget(TabSheet1); });
  PageControl1->addWidget(TabSheet1);
  PageControl1->addWidget(TabSheet2);
  PageControl1->addWidget(JobsSheet);
  PageControl1->setCurrentWidget(TabSheet1);
  setCentralWidget(PageControl1);
  resize(900, 460);  // room for the Jobs page's columns
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  messageWindow_ = std::make_unique<platform::MessageWindow>(
      "TForm1", "Fax converter",
      [this](const platform::WindowMessage& message) { return WndProc(message); });
  FormCreate();
  startArchiveRetention(this, settings_, [this](const std::string& text) { logLine(text); });
}

TForm1::~TForm1() = default;

void TForm1::buildMenu() {
  QMenu* server = menuBar()->addMenu(QStringLiteral("Server"));
  SuspendItem = server->addAction(QStringLiteral("Suspend"));
  SuspendItem->setCheckable(true);
  SuspendItem->setChecked(true);
  connect(SuspendItem, &QAction::triggered, this, [this] { SuspendItemClick(); });
  connect(server->addAction(QStringLiteral("Setup")), &QAction::triggered, this,
          [this] { Setup1Click(); });
  connect(server->addAction(QStringLiteral("Jobs")), &QAction::triggered, this,
          [this] { JobsItemClick(); });
  server->addSeparator();
  connect(server->addAction(QStringLiteral("Exit")), &QAction::triggered, this,
          [this] { close(); });

  QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
  connect(help->addAction(QStringLiteral("Create demo ini file")), &QAction::triggered, this,
          [this] { CreateDemoInifile1Click(); });
  help->addSeparator();
  connect(help->addAction(QStringLiteral("About")), &QAction::triggered, this,
          [this] { About1Click(); });
  connect(help->addAction(QStringLiteral("Help Topics")), &QAction::triggered, this,
          [this] { HelpTopics1Click(); });
}

QWidget* TForm1::buildTreatmentPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  ListView = new QTreeWidget(page);
  ListView->setColumnCount(2);
  ListView->setHeaderLabels({QStringLiteral("FileType"), QStringLiteral("Convert application")});
  ListView->setRootIsDecorated(false);
  ListView->header()->resizeSection(1, 350);
  connect(ListView, &QTreeWidget::itemClicked, this, [this] { ListViewClick(); });
  layout->addWidget(ListView);

  auto* form = new QFormLayout;
  TypeEdit = new QLineEdit(page);
  APEdit = new PathEdit(PathEdit::Kind::File,
                        QStringLiteral("Exe files (*.exe)|*.exe|All files (*.*)|*.*"), page);
  form->addRow(QStringLiteral("FileType"), TypeEdit);
  form->addRow(QStringLiteral("application"), APEdit);
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout;
  auto* clear = new QPushButton(QStringLiteral("Clear"), page);
  auto* remove = new QPushButton(QStringLiteral("Delete"), page);
  auto* add = new QPushButton(QStringLiteral("Add/Save"), page);
  connect(clear, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(remove, &QPushButton::clicked, this, [this] { Button2Click(); });
  connect(add, &QPushButton::clicked, this, [this] { Button1Click(); });
  buttons->addStretch();
  buttons->addWidget(clear);
  buttons->addWidget(remove);
  buttons->addWidget(add);
  layout->addLayout(buttons);
  return page;
}

QWidget* TForm1::buildSetupPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* form = new QFormLayout;
  ServerEdit = new QLineEdit(page);
  IDEdit = new QLineEdit(page);
  PasswordEdit = new QLineEdit(page);
  PasswordEdit->setEchoMode(QLineEdit::Password);
  RetryBar = new QSlider(Qt::Horizontal, page);
  RetryBar->setRange(1, 1440);
  RetryBar->setTickInterval(60);
  RetryBar->setTickPosition(QSlider::TicksBelow);
  RetryBar->setValue(1);
  RetryLabel = new QLabel(qs(retryMinutesText(1)), page);
  RetryLabel->setMinimumWidth(
      RetryLabel->fontMetrics().horizontalAdvance(qs(retryMinutesText(1439))));
  connect(RetryBar, &QSlider::valueChanged, this,
          [this](int position) { RetryBarChange(position); });
  WorkDirectoryEdit = new PathEdit(PathEdit::Kind::Directory, QString(), page);
  BackupDirectoryEdit = new PathEdit(PathEdit::Kind::Directory, QString(), page);
  MailServerEdit = new PathEdit(PathEdit::Kind::File, QString(), page);
  WorkDirectoryEdit->onDoubleClick([this] { WorkDirectoryEditDblClick(); });
  BackupDirectoryEdit->onDoubleClick([this] { WorkDirectoryEditDblClick(); });
  form->addRow(QStringLiteral("Fax Server IP"), ServerEdit);
  form->addRow(QStringLiteral("Login ID"), IDEdit);
  form->addRow(QStringLiteral("Login Password"), PasswordEdit);
  auto* retryRow = new QHBoxLayout;
  retryRow->addWidget(RetryBar, 1);
  retryRow->addWidget(RetryLabel);
  form->addRow(QStringLiteral("Retry interval"), retryRow);
  form->addRow(QStringLiteral("Work Path"), WorkDirectoryEdit);
  form->addRow(QStringLiteral("Backup Path"), BackupDirectoryEdit);
  form->addRow(QStringLiteral("Mail application"), MailServerEdit);
  layout->addLayout(form);

  auto* buttons = new QHBoxLayout;
  auto* ok = new QPushButton(QStringLiteral("OK"), page);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), page);
  connect(ok, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(cancel, &QPushButton::clicked, this, [this] { BitBtn2Click(); });
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  return page;
}

void TForm1::FormCreate() {
  SetBusy(false);
  takeStoredSettings();
  SetBusy(false);
  scheduleScan();
  Velnixinterface1.StartServer();
  if (!Velnixinterface1.Server()->LoadProblem().empty()) {
    showStatus("The fax driver cannot reach this server: " +
               Velnixinterface1.Server()->LoadProblem());
  }
}

bool TForm1::IsBusy() const {
  return SuspendTimer->isActive();
}

void TForm1::SetBusy(bool busy) {
  if (busy) {
    SuspendTimer->start();
  } else {
    SuspendTimer->stop();
    loop_.conversionEnded();
  }
}

void TForm1::SuspendTimerTimer() {
  loop_.converterTimedOut(static_cast<std::uint32_t>(SuspendTimer->interval()));
  SetBusy(false);
}

void TForm1::showStatus(const std::string& text) {
  showJobStatus(std::string(), text);
}

void TForm1::showJobStatus(const std::string& job, const std::string& text) {
  showJobProblem(job, text, JournalPriority::Info);
}

void TForm1::showJobProblem(const std::string& job, const std::string& text,
                            JournalPriority priority) {
  const std::string line = journalText(text);
  statusBar()->showMessage(qs(line));
  // The journal gets the same text, naming the job it is about when the text does not.
  const std::string name =
      journalText(platform::paths::extractFileName(platform::paths::changeFileExt(job, "")));
  std::cerr << journalPriorityPrefix(priority);
  if (!name.empty() && line.find(name) == std::string::npos) {
    std::cerr << "[" << name << "] ";
  }
  std::cerr << line << std::endl;
}

void TForm1::logLine(const std::string& text) {
  std::cerr << journalPriorityPrefix(JournalPriority::Info) << journalText(text) << std::endl;
}

void TForm1::setCaption(const std::string& text) {
  setWindowTitle(qs(text));
}

void TForm1::postFaxJob() {
  platform::postMessage(messageWindow_->handle(), WM_FAXJOB);
}

std::intptr_t TForm1::WndProc(const platform::WindowMessage& message) {
  ++handlerDepth_;
  if (message.message == WM_FAXJOB) {
    WMFaxJob();
  }
  --handlerDepth_;
  return 0;
}

void TForm1::WMFaxJob() {
  faxSending_.WMFaxJob();
  if (closeAfterSend_ && !faxSending_.Sending()) {
    closeAfterSend_ = false;
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
  }
}

void TForm1::Velnixinterface1LinkRequest(int, bool& accept) {
  accept = false;
}

void TForm1::Velnixinterface1NextJobRequest(const std::string& job, bool& accept) {
  // Only the converter of the current job (or a program it started) prints to us.
  const platform::MessageSender sender = Velnixinterface1.Sender();
  accept = fromConverter(sender, loop_.converterProcess());
  if (!accept) {
    showJobProblem(loop_.currentJob(),
                   "Job request refused: " + sender.describe() + " is not the converter: " + job,
                   JournalPriority::Warning);
  }
}

void TForm1::Velnixinterface1DocEnd(const std::string& faxFile, const std::string&) {
  documentEnd_.handle(faxFile, Velnixinterface1.Sender());
}

void TForm1::scheduleScan() {
  if (closed_ || settings_.suspended) {
    scanTimer_->stop();
    return;
  }
  scanTimer_->start(static_cast<int>(std::max<std::uint32_t>(loop_.msUntilNextStep(), 1)));
}

// The scan runs off a timer paced to the step interval, so an idle server sleeps.
void TForm1::ApplicationEvents1Idle() {
  // The scan goes on while a fax is sent; only the handler of another message holds it.
  const int sendingDepth = faxSending_.Sending() ? 1 : 0;
  if (!SuspendItem->isChecked() && handlerDepth_ == sendingDepth && workFolderServed()) {
    loop_.scanStep();
  }
  JobsSheet->scanStepped();
  scheduleScan();
}

bool TForm1::workFolderServed() {
  const std::string folder = platform::paths::includeTrailingDelimiter(settings_.workPath);
  const WorkFolderLock::State state = workFolderLock_.acquire(folder);
  if (state != workFolderState_) {
    const std::string text = workFolderLock_.describe(state, folder);
    if (state == WorkFolderLock::State::Held) {
      showStatus(text);
    } else {
      showJobProblem(std::string(), text, JournalPriority::Error);
    }
    platform::service::notifyStatus(text);
    workFolderState_ = state;
  }
  return state == WorkFolderLock::State::Held;
}

void TForm1::publishForClerks() {
  if (const auto published = clerk_settings::publish(registry_, settings_); !published) {
    showJobProblem(std::string(), published.message(), JournalPriority::Warning);
  }
}

void TForm1::tellRunState() {
  publishForClerks();
  std::string text;
  if (const std::string unreadable = unreadableFolders(settings_); !unreadable.empty()) {
    text = "Suspended: " + unreadable;
    showJobProblem(std::string(), text, JournalPriority::Error);
  } else if (settings_.suspended) {
    text =
        "Suspended: no job is taken until Server > Suspend is unticked or the setting "
        "\"suspend\" is 0";
    showJobProblem(std::string(), text, JournalPriority::Warning);
  } else {
    text = "Running";
    showStatus(text);
  }
  platform::service::notifyStatus(text);
  if (const std::string folder = settings_.workPath;
      !folder.empty() && !platform::files::directoryExists(folder)) {
    showJobProblem(std::string(), "The work folder " + folder + " does not exist",
                   JournalPriority::Error);
  }
}

void TForm1::takeStoredSettings() {
  ServerSettings stored;
  ConverterTable table;
  for (const std::string& problem : loadSettings(registry_, stored, table)) {
    showJobProblem(std::string(), problem, JournalPriority::Error);
  }
  applyDefaults(stored, programDirectory_);
  // Without its folders the server must not guess them: it waits for the Setup page or a
  // corrected registry.
  if (!unreadableFolders(stored).empty()) {
    stored.suspended = true;
  }
  settings_ = stored;
  converters_ = table;
  // At close only what the window changes from here on is written back.
  startSettings_ = settings_;
  startConverters_ = converters_;
  SuspendItem->setChecked(settings_.suspended);
  refreshConverterTable();
  tellRunState();
}

void TForm1::reloadSettings() {
  if (closed_) {
    return;
  }
  // A send runs in a nested event loop with the settings it started with; the reload waits.
  if (faxSending_.Sending() || handlerDepth_ > 0) {
    QTimer::singleShot(500, this, [this] { reloadSettings(); });
    return;
  }
  platform::service::notifyReloading();
  showStatus("settings reloaded");
  takeStoredSettings();
  platform::service::notifyReady();
  scheduleScan();
}

void TForm1::SuspendItemClick() {
  if (const std::string unreadable = unreadableFolders(settings_);
      !unreadable.empty() && !SuspendItem->isChecked()) {
    SuspendItem->setChecked(true);
    showStatus("Still suspended: " + unreadable);
    return;
  }
  settings_.suspended = SuspendItem->isChecked();
  showStatus(settings_.suspended ? "Suspended" : "Running");
  platform::service::notifyStatus(settings_.suspended ? "Suspended" : "Running");
  publishForClerks();
  scheduleScan();
}

void TForm1::About1Click() {
  prompter_.inform(aboutText());
}

void TForm1::HelpTopics1Click() {
  // Beside the program in a build, in the documentation folder when installed.
  std::string page = programDirectory_ + "html/help.htm";
  if (!platform::files::fileExists(page)) {
    page = programDirectory_ + "../share/doc/vantrel/html/help.htm";
  }
  if (const auto opened = shell_.openDocument(page); !opened) {
    showStatus(opened.message());
  }
}

void TForm1::CreateDemoInifile1Click() {
  // The scan goes on meanwhile; only suspending is held back while the dialog is open.
  const bool suspendWasEnabled = SuspendItem->isEnabled();
  SuspendItem->setEnabled(false);
  std::string basePath;
  const platform::Status written =
      TIniDlg::Execute(this, settings_.workPath, platform::systemClock().now(), basePath);
  SuspendItem->setEnabled(suspendWasEnabled);
  if (written) {
    if (const auto opened = shell_.openDocument(basePath + ".ini"); !opened) {
      showStatus(opened.message());
    }
  } else if (!written.message().empty()) {
    prompter_.inform("The demo job was not written: " + written.message());
  }
}

void TForm1::refreshConverterTable() {
  ListView->clear();
  for (const ConverterRow& row : converters_.rows()) {
    ListView->addTopLevelItem(new QTreeWidgetItem({qs(row.fileType), qs(row.program)}));
  }
}

void TForm1::Setup1Click() {
  WorkDirectoryEdit->setText(qs(settings_.workPath));
  BackupDirectoryEdit->setText(qs(settings_.backupPath));
  ServerEdit->setText(qs(settings_.faxServerIp));
  IDEdit->setText(qs(settings_.loginId));
  PasswordEdit->setText(qs(settings_.loginPassword));
  PageControl1->setCurrentWidget(TabSheet2);
  RetryBar->setValue(settings_.retryInterval);
  MailServerEdit->setText(qs(settings_.mailAp));
}

void TForm1::BitBtn1Click() {
  const SetupForm form{ss(WorkDirectoryEdit->text()),
                       ss(BackupDirectoryEdit->text()),
                       ss(ServerEdit->text()),
                       ss(IDEdit->text()),
                       ss(PasswordEdit->text()),
                       ss(MailServerEdit->text()),
                       RetryBar->value()};
  const SetupOutcome outcome = applySetup(form, settings_);
  publishForClerks();
  if (outcome == SetupOutcome::Taken) {
    PageControl1->setCurrentWidget(TabSheet1);
  } else {
    prompter_.inform(setupRefusal(outcome, form));
  }
}

void TForm1::JobsItemClick() {
  // Showing the page reads the list.
  PageControl1->setCurrentWidget(JobsSheet);
}

void TForm1::BitBtn2Click() {
  PageControl1->setCurrentWidget(TabSheet1);
}

void TForm1::RetryBarChange(int position) {
  RetryBar->setToolTip(qs(retryHint(position)));
  RetryLabel->setText(qs(retryMinutesText(position)));
}

void TForm1::WorkDirectoryEditDblClick() {
  if (const auto opened = shell_.openDocument(ss(WorkDirectoryEdit->text())); !opened) {
    showStatus(opened.message());
  }
}

void TForm1::ListViewClick() {
  const QTreeWidgetItem* item = ListView->currentItem();
  if (item == nullptr) {
    return;
  }
  TypeEdit->setText(item->text(0));
  APEdit->setText(item->text(1));
}

void TForm1::Button1Click() {
  converters_.AddFileType(ss(TypeEdit->text()), ss(APEdit->text()));
  refreshConverterTable();
}

void TForm1::Button2Click() {
  QTreeWidgetItem* item = ListView->currentItem();
  if (item == nullptr) {
    return;
  }
  if (prompter_.confirm("Delete " + ss(item->text(0)) + "?", true)) {
    converters_.removeRow(static_cast<std::size_t>(ListView->indexOfTopLevelItem(item)));
    refreshConverterTable();
    prompter_.inform("Delete OK");
  }
}

void TForm1::Button3Click() {
  TypeEdit->clear();
  APEdit->setText(QString());
}

void TForm1::FormClose() {
  platform::service::notifyStopping();
  SetBusy(true);
  closed_ = true;
  scanTimer_->stop();
  // A last try; what still waits is lost with this program, and the administrator must know.
  loop_.pendingOutcomes().retry();
  for (const std::string& ticket : loop_.pendingOutcomes().waitingTickets()) {
    showJobProblem(ticket,
                   "Closing with the outcome of " + ticket +
                       " unwritten: the job stays marked as in transmission and goes out again "
                       "once that mark is an hour old, unless it is cancelled",
                   JournalPriority::Error);
  }
  if (const auto saved =
          saveChangedSettings(registry_, startSettings_, startConverters_, settings_, converters_);
      !saved) {
    std::cerr << "settings not saved: " << saved.message() << std::endl;
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (faxSending_.Sending()) {
    // The send runs in a nested event loop below us: the window closes once its outcome
    // is in the job file.
    closeAfterSend_ = true;
    platform::service::notifyStopping();
    showStatus("Closing once the fax being sent has its outcome");
    event->ignore();
    return;
  }
  if (!closed_) {
    FormClose();
  }
  event->accept();
}
