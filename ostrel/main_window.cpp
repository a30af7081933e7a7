/*
 * Builds the post-man's window and keeps it in step with the PostMan it owns. Each field's change
 * signal calls a PostMan setter, and PostMan calls back through the PostManView methods to fill
 * the fields, move the progress bar, add job lines and bring the window forward. Status lines
 * reach the status bar through a journal sink that lives only as long as the window. postMan_ is
 * built with this window as its view before any widget exists, so start() must run only after the
 * widgets are made. Closing the window stops the post-man.
 */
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
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "common/message_prompter.h"
#include "common/path_edit.h"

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
    : postMan_(std::move(registry), std::move(exeDirectory), std::move(firstArgument), clock,
               *this),
      statusBarSink_([this](const std::string& line) { statusBar()->showMessage(qs(line)); }) {
  setWindowTitle(QStringLiteral("OstrelMailPostMan"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // QMainWindow::statusBar makes the bar on its first call, so the bar is in place before the sink
  // sends it any line.
  statusBar();
  // The sink must be added before start(), because start() may report that the hand-over window
  // could not be published.
  postMan_.journal().addSink(statusBarSink_);

  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  auto* form = new QFormLayout;
  ServerEdit = new QLineEdit(page);
  IDEdit = new QLineEdit(page);
  // How the mail server is reached: "" (no TLS), STARTTLS on 587, TLS on 465.
  SecurityBox = new QComboBox(page);
  // The item data, not the text, is what reaches the post-man and what showSettings looks up with
  // findData.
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
  // showProgress clamps every value into this range.
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  // The jobs this post-man mailed or tried, newest at the bottom, each with its reason.
  JobList = new QTreeWidget(page);
  JobList->setColumnCount(4);
  JobList->setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Outcome"),
                            QStringLiteral("Job"), QStringLiteral("Reason")});
  // The list only displays lines: it has no tree lines, no selection and no keyboard focus.
  JobList->setRootIsDecorated(false);
  JobList->setSelectionMode(QAbstractItemView::NoSelection);
  JobList->setFocusPolicy(Qt::NoFocus);
  // Columns fit their contents, and the last column, Reason, takes the width that is left.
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

  // The fields edit the post-man's settings; what it fills in comes back the same way.
  connect(ServerEdit, &QLineEdit::textChanged, this,
          [this](const QString& text) { postMan_.setSmtpServer(ss(text)); });
  connect(IDEdit, &QLineEdit::textChanged, this,
          [this](const QString& text) { postMan_.setLoginId(ss(text)); });
  // Sends the current item's data, so an unknown value that showSettings added goes back exactly
  // as it was read.
  connect(SecurityBox, &QComboBox::currentIndexChanged, this,
          [this] { postMan_.setSmtpSecurity(ss(SecurityBox->currentData().toString())); });
  connect(SmtpUserEdit, &QLineEdit::textChanged, this,
          [this](const QString& text) { postMan_.setSmtpUser(ss(text)); });
  connect(SmtpPasswordEdit, &QLineEdit::textChanged, this,
          [this](const QString& text) { postMan_.setSmtpPassword(ss(text)); });
  connect(CAFileEdit, &QLineEdit::textChanged, this,
          [this](const QString& text) { postMan_.setSmtpCAFile(ss(text)); });
  // setText in showSettings also fires this, so a folder read from the settings passes through
  // setSearchFolder like a typed one.
  connect(DirectoryEdit->lineEdit(), &QLineEdit::textChanged, this,
          [this](const QString& text) { postMan_.setSearchFolder(ss(text)); });
  // openSearchFolder does nothing while the search folder does not exist.
  DirectoryEdit->onDoubleClick([this] { postMan_.openSearchFolder(); });
  // When setAutoSearch refuses and unticks the box through showAutoSearch, toggled(false) fires
  // once more and is taken as off.
  connect(AutoSearch, &QCheckBox::toggled, this, [this](bool on) { postMan_.setAutoSearch(on); });
  // Comes last because start() calls showSettings and showAutoSearch, which need every widget.
  postMan_.start();
}

TOstrelMailPostMan::~TOstrelMailPostMan() {
  // The sink member is destroyed before postMan_, so it is removed here and lines written while
  // postMan_ ends never reach a destroyed sink or status bar.
  postMan_.journal().removeSink(statusBarSink_);
}

void TOstrelMailPostMan::showSettings(const PostManSettings& settings) {
  // Each setText that changes a text fires textChanged, and the matching setter writes the same
  // value back into the post-man.
  ServerEdit->setText(qs(settings.smtpServer));
  IDEdit->setText(qs(settings.loginId));
  // The post-man holds the choice already: rebuilding the box must not tell it otherwise.
  const QSignalBlocker quiet(SecurityBox);
  // Only the three known choices stay; an unknown value read before goes with a reload.
  while (SecurityBox->count() > 3) {
    SecurityBox->removeItem(SecurityBox->count() - 1);
  }
  const int security = SecurityBox->findData(qs(settings.smtpSecurity));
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
}

void TOstrelMailPostMan::showAutoSearch(bool on) {
  AutoSearch->setChecked(on);
}

void TOstrelMailPostMan::handOverArrived() {
  // A second start means someone wants to see the post-man; headless nobody can.
  if (!WidgetPrompter::headless()) {
    if (isMinimized()) {
      // The attribute holds only for this restore and is cleared afterwards; focus is then given
      // by activateWindow below.
      setAttribute(Qt::WA_ShowWithoutActivating);
      showNormal();
      setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
    raise();
    activateWindow();
  }
}

void TOstrelMailPostMan::jobMailed(const MailedJob& job, std::size_t jobsShown) {
  // The columns follow the header order: Time, Outcome, Job, Reason.
  auto* item = new QTreeWidgetItem({qs(job.time), qs(job.outcome), qs(job.job), qs(job.reason)});
  // The Job column shows only the base name, so its tooltip gives the full ticket path; the Reason
  // tooltip shows text cut off by the column.
  item->setToolTip(2, qs(job.ticket));
  item->setToolTip(3, qs(job.reason));
  JobList->addTopLevelItem(item);
  // Mirrors the post-man's list: with 100 lines kept, the 101st line removes row 0.
  // takeTopLevelItem hands over the item, so it is deleted here.
  while (static_cast<std::size_t>(JobList->topLevelItemCount()) > jobsShown) {
    delete JobList->takeTopLevelItem(0);
  }
  JobList->scrollToBottom();
}

void TOstrelMailPostMan::mailJobEnded() {
  // For the screenshot script only: the window as it stands after a mail job.
  if (const char* shot = std::getenv("OSTREL_SCREENSHOT_FILE"); shot != nullptr && *shot != '\0') {
    // Lets pending repaints, such as the new row and the progress bar, happen before the window is
    // grabbed.
    QCoreApplication::processEvents();
    if (!grab().save(QString::fromLocal8Bit(shot), "PNG")) {
      postMan_.journal().note(std::string("screenshot not saved to ") + shot);
    }
  }
}

void TOstrelMailPostMan::showProgress(int percent) {
  // For example, 130 shows as 100 and -5 shows as 0.
  ProgressBar->setValue(std::clamp(percent, 0, 100));
}

void TOstrelMailPostMan::setCaption(const std::string& text) {
  setWindowTitle(qs(text));
}

void TOstrelMailPostMan::closeEvent(QCloseEvent* event) {
  // stop() runs only once, because it returns at once when the post-man is already closed, so a
  // second close reaches it harmlessly.
  postMan_.stop();
  event->accept();
}
