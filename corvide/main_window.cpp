/*
 * Main window of the server: a stacked widget holding the converter table, the setup form and the
 * Jobs page, under a Server and a Help menu. The window owns the server, hands it the user's
 * actions (suspend, setup, converter changes, help, demo job) and is given back caption, suspended
 * state, converter table, scan steps and closing through the methods it implements. Journal lines
 * are mirrored to the status bar by a sink added in the constructor and removed in the destructor.
 * The server is started only after all pages are built, so any callback it makes on starting finds
 * the widgets.
 */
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

#include "common/path_edit.h"
#include "corvide/demo_dialog.h"
#include "corvide/jobs_page.h"
#include "corvide/setup_texts.h"
#include "faxpages/combine/combinefiles.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// QString::fromStdString and toStdString convert through UTF-8.
QString qs(const std::string& text) {
  return QString::fromStdString(text);
}
std::string ss(const QString& text) {
  return text.toStdString();
}

}  // namespace

// server_ is built first with *this, though the pages do not exist until the constructor body;
// each journal line reaching statusBarSink_ becomes the status bar message.
TForm1::TForm1(platform::Registry registry, std::string programDirectory,
               WorkFolderLock workFolderLock)
    : server_(std::move(registry), std::move(programDirectory), *this, std::move(workFolderLock)),
      statusBarSink_([this](const std::string& line) { statusBar()->showMessage(qs(line)); }),
      prompter_(this, [this](const std::string& text) { showStatus(text); }) {
  setWindowTitle(QStringLiteral("Fax converter"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // statusBar() creates the bar now, so the sink has a bar to write to.
  statusBar();
  server_.journal().addSink(statusBarSink_);

  buildMenu();
  PageControl1 = new QStackedWidget(this);
  TabSheet1 = buildTreatmentPage();
  TabSheet2 = buildSetupPage();
  // The Jobs page reads its own list from the server's settings and shell with the system clock;
  // its messages go through showStatus.
  JobsSheet = new JobsPage(server_.settings(), platform::systemClock(), server_.shell(), prompter_,
                           [this](const std::string& text) { showStatus(text); });
  JobsSheet->onBack([this] { PageControl1->setCurrentWidget(TabSheet1); });
  PageControl1->addWidget(TabSheet1);
  PageControl1->addWidget(TabSheet2);
  PageControl1->addWidget(JobsSheet);
  PageControl1->setCurrentWidget(TabSheet1);
  setCentralWidget(PageControl1);
  // The window is centred on the primary screen's free area; with no screen it keeps its default
  // place.
  resize(900, 460);  // room for the Jobs page's columns
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  server_.start();
}

TForm1::~TForm1() {
  server_.journal().removeSink(statusBarSink_);
}

void TForm1::buildMenu() {
  QMenu* server = menuBar()->addMenu(QStringLiteral("Server"));
  SuspendItem = server->addAction(QStringLiteral("Suspend"));
  SuspendItem->setCheckable(true);
  // Suspend starts checked; showSuspended later sets it from the server.
  SuspendItem->setChecked(true);
  // triggered comes after the check has toggled, so SuspendItemClick reads the new state.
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
  // One minute up to 1440 minutes, a day, with a tick every 60.
  RetryBar->setRange(1, 1440);
  RetryBar->setTickInterval(60);
  RetryBar->setTickPosition(QSlider::TicksBelow);
  RetryBar->setValue(1);
  RetryLabel = new QLabel(qs(retryMinutesText(1)), page);
  // The label keeps the width of the text for 1439, so the row does not reflow as the text
  // changes.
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

void TForm1::setCaption(const std::string& text) {
  setWindowTitle(qs(text));
}

void TForm1::showSuspended(bool suspended) {
  // setChecked does not emit triggered, so mirroring the state does not call SuspendItemClick
  // back.
  SuspendItem->setChecked(suspended);
}

void TForm1::showConverters(const ConverterTable& table) {
  // Rows are rebuilt in the table's order; Button2Click relies on it when it passes an item's row
  // as the converter's index.
  ListView->clear();
  for (const ConverterRow& row : table.rows()) {
    ListView->addTopLevelItem(new QTreeWidgetItem({qs(row.fileType), qs(row.program)}));
  }
}

void TForm1::scanStepped() {
  JobsSheet->scanStepped();
}

void TForm1::closeNow() {
  close();
}

void TForm1::SuspendItemClick() {
  server_.setSuspended(SuspendItem->isChecked());
}

void TForm1::About1Click() {
  prompter_.inform(aboutText());
}

void TForm1::HelpTopics1Click() {
  // Beside the program in a build, in the documentation folder when installed.
  std::string page = server_.programDirectory() + "html/help.htm";
  // The build layout is tried first, then the installed documentation folder beside the program's
  // parent.
  if (!platform::files::fileExists(page)) {
    page = server_.programDirectory() + "../share/doc/vantrel/html/help.htm";
  }
  server_.openDocument(page);
}

void TForm1::CreateDemoInifile1Click() {
  // The scan goes on meanwhile; only suspending is held back while the dialog is open.
  const bool suspendWasEnabled = SuspendItem->isEnabled();
  SuspendItem->setEnabled(false);
  std::string basePath;
  const platform::Status written =
      TIniDlg::Execute(this, server_.settings().workPath, platform::systemClock().now(), basePath);
  SuspendItem->setEnabled(suspendWasEnabled);
  // basePath comes from the dialog; on success its ini file is opened, and a failure with no
  // message is passed over silently.
  if (written) {
    server_.openDocument(basePath + ".ini");
  } else if (!written.message().empty()) {
    prompter_.inform("The demo job was not written: " + written.message());
  }
}

void TForm1::Setup1Click() {
  // Fields are filled from the current settings each time the page opens, so earlier unsaved edits
  // are dropped.
  WorkDirectoryEdit->setText(qs(server_.settings().workPath));
  BackupDirectoryEdit->setText(qs(server_.settings().backupPath));
  ServerEdit->setText(qs(server_.settings().faxServerIp));
  IDEdit->setText(qs(server_.settings().loginId));
  PasswordEdit->setText(qs(server_.settings().loginPassword));
  PageControl1->setCurrentWidget(TabSheet2);
  // Setting the bar fires valueChanged only when the value changes, which updates the label and
  // tooltip through RetryBarChange.
  RetryBar->setValue(server_.settings().retryInterval);
  MailServerEdit->setText(qs(server_.settings().mailAp));
}

void TForm1::BitBtn1Click() {
  // The form takes the fields in SetupForm's member order.
  const SetupForm form{ss(WorkDirectoryEdit->text()),
                       ss(BackupDirectoryEdit->text()),
                       ss(ServerEdit->text()),
                       ss(IDEdit->text()),
                       ss(PasswordEdit->text()),
                       ss(MailServerEdit->text()),
                       RetryBar->value()};
  const SetupOutcome outcome = server_.takeSetup(form);
  // Only an accepted setup leaves the page; otherwise the form stays with the refusal shown.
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
  // Both tooltip and label follow every slider position.
  RetryBar->setToolTip(qs(retryHint(position)));
  RetryLabel->setText(qs(retryMinutesText(position)));
}

void TForm1::WorkDirectoryEditDblClick() {
  server_.openDocument(ss(WorkDirectoryEdit->text()));
}

void TForm1::ListViewClick() {
  // Clicking a row copies its file type and program into the fields, ready for Add/Save.
  const QTreeWidgetItem* item = ListView->currentItem();
  if (item == nullptr) {
    return;
  }
  TypeEdit->setText(item->text(0));
  APEdit->setText(item->text(1));
}

void TForm1::Button1Click() {
  server_.addConverter(ss(TypeEdit->text()), ss(APEdit->text()));
}

void TForm1::Button2Click() {
  QTreeWidgetItem* item = ListView->currentItem();
  if (item == nullptr) {
    return;
  }
  if (prompter_.confirm("Delete " + ss(item->text(0)) + "?", true)) {
    // The item's row is the converter's index, since showConverters lists the rows in the table's
    // order.
    server_.removeConverter(static_cast<std::size_t>(ListView->indexOfTopLevelItem(item)));
    prompter_.inform("Delete OK");
  }
}

void TForm1::Button3Click() {
  TypeEdit->clear();
  // Clear empties both fields without touching the table.
  APEdit->setText(QString());
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The window closes only when the server agrees; otherwise any close, one from a quit signal
  // included, is ignored.
  if (!server_.closeRequested()) {
    event->ignore();
    return;
  }
  event->accept();
}
