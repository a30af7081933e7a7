/*
 * Builds a dialog for making a demo fax job by hand: line edits for the ticket's values, a file
 * chooser and a tick for mailing with gif. done keeps OK from closing until demoJobComplete
 * accepts the number and the file. The tick can be chosen only when mailPicturesChoosable accepts
 * the number; otherwise it is forced on. Execute runs the dialog modally and, on OK, writes the
 * job with dropJob.
 */
#include "corvide/demo_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/path_edit.h"
#include "common/windowsutil.h"
#include "corvide/demo_job.h"
#include "corvide/job_drop.h"

namespace {

std::string text(const QLineEdit* edit) {
  return edit->text().toStdString();
}

}  // namespace

TIniDlg::TIniDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Create demo ini dialog"));
  auto* form = new QFormLayout;
  // Only the title starts with text; FormCreate fills in the sender.
  TitleEdit = new QLineEdit(QStringLiteral("FaxTitle"));
  SenderEdit = new QLineEdit;
  ReceiverEdit = new QLineEdit;
  NumberEdit = new QLineEdit;
  CoverEdit = new QLineEdit;
  HeaderEdit = new QLineEdit;
  FileEdit = new PathEdit(PathEdit::Kind::File, QStringLiteral("All files (*.*)|*"));
  MailgifCheckBox = new QCheckBox(QStringLiteral("Mail fax file with gif"));
  MailgifCheckBox->setChecked(true);
  form->addRow(QStringLiteral("Title"), TitleEdit);
  form->addRow(QStringLiteral("Sender"), SenderEdit);
  form->addRow(QStringLiteral("Receiver"), ReceiverEdit);
  form->addRow(QStringLiteral("FaxNumber or Email"), NumberEdit);
  form->addRow(QStringLiteral("Cover text"), CoverEdit);
  form->addRow(QStringLiteral("Page Header"), HeaderEdit);
  form->addRow(QStringLiteral("Fax file"), FileEdit);
  form->addRow(MailgifCheckBox);

  OKBtn = new QPushButton(QStringLiteral("OK"));
  OKBtn->setDefault(true);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"));
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(NumberEdit, &QLineEdit::textChanged, this, [this] { NumberEditChange(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  FormCreate();
}

void TIniDlg::FormCreate() {
  // The tick stays disabled until the number field first changes and NumberEditChange decides.
  MailgifCheckBox->setEnabled(false);
  SenderEdit->setText(QString::fromStdString(GetCurrentUserName()));
}

void TIniDlg::NumberEditChange() {
  // When it cannot be chosen, the tick is forced on, which makes mailOriginal false in WriteJob.
  const bool choosable = mailPicturesChoosable(text(NumberEdit));
  MailgifCheckBox->setEnabled(choosable);
  if (!choosable) {
    MailgifCheckBox->setChecked(true);
  }
}

bool TIniDlg::FormCloseQuery(int result) const {
  // Cancel always closes; OK closes only for a complete job.
  return result == QDialog::Rejected ||
         demoJobComplete(text(NumberEdit), FileEdit->text().toStdString());
}

void TIniDlg::done(int result) {
  // Returning without calling the base keeps the dialog open.
  if (FormCloseQuery(result)) {
    QDialog::done(result);
  }
}

platform::Status TIniDlg::WriteJob(const std::string& workDirectory, platform::DateTime openedAt,
                                   std::string& basePath) const {
  NewJob job;
  job.title = text(TitleEdit);
  job.sender = text(SenderEdit);
  job.receiver = text(ReceiverEdit);
  job.number = text(NumberEdit);
  job.coverText = text(CoverEdit);
  job.pageHeader = text(HeaderEdit);
  // The tick is inverted: ticked means gif pictures, so the original is not mailed.
  job.mailOriginal = !MailgifCheckBox->isChecked();
  job.faxFileFullPath = true;
  job.withStatus = true;
  const std::string stem = demoJobStem(openedAt);
  // The name stem comes from openedAt. dropJob gets a function that turns an attempt number into a
  // name through demoJobStemAttempt.
  return dropJob(
      workDirectory, [&](int attempt) { return demoJobStemAttempt(stem, attempt); },
      FileEdit->text().toStdString(), job, basePath);
}

platform::Status TIniDlg::Execute(QWidget* parent, const std::string& workDirectory,
                                  platform::DateTime now, std::string& basePath) {
  TIniDlg dialog(parent);
  if (dialog.exec() != QDialog::Accepted) {
    // A cancel returns a failure with no message, which keeps it apart from a failed write.
    return platform::Status::failure(std::string());
  }
  return dialog.WriteJob(workDirectory, now, basePath);
}
