#pragma once

#include <QDialog>
#include <string>

#include "platform/datetime.h"
#include "platform/status.h"

class PathEdit;
class QCheckBox;
class QLineEdit;
class QPushButton;

// The dialog that makes a complete demo job by hand: the values of its ticket and a
// document to copy beside it.
class TIniDlg final : public QDialog {
 public:
  explicit TIniDlg(QWidget* parent = nullptr);

  // Runs the dialog for the work directory (with a trailing delimiter). On OK the job is
  // written and basePath names it; false with an empty message means cancelled.
  static platform::Status Execute(QWidget* parent, const std::string& workDirectory,
                                  platform::DateTime now, std::string& basePath);

  // Writes the job the fields describe; the name comes from the time the dialog opened.
  platform::Status WriteJob(const std::string& workDirectory, platform::DateTime openedAt,
                            std::string& basePath) const;

  QLineEdit* TitleEdit;
  QLineEdit* SenderEdit;
  QLineEdit* ReceiverEdit;
  QLineEdit* NumberEdit;
  QLineEdit* CoverEdit;
  QLineEdit* HeaderEdit;
  PathEdit* FileEdit;
  QCheckBox* MailgifCheckBox;
  QPushButton* OKBtn;
  QPushButton* CancelBtn;

  void done(int result) override;

 private:
  void FormCreate();
  void NumberEditChange();
  bool FormCloseQuery(int result) const;
};
