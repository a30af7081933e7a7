#pragma once

#include <QMainWindow>
#include <QTimer>
#include <deque>
#include <memory>
#include <string>

#include "common/journal_text.h"
#include "ostrel/job_intake.h"
#include "ostrel/mail/Kwsmtp.h"
#include "ostrel/mail_job.h"
#include "ostrel/mailed_jobs.h"
#include "ostrel/postman_settings.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/winmsg.h"

class PathEdit;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QTreeWidget;
class QProgressBar;

// The post-man's window: its settings, the search directory and the job being handled. A
// switchboard over JobIntake and the settings; reachable by other processes under its class
// name, so a second start hands its job over.
class TOstrelMailPostMan final : public QMainWindow, private JobIntakeHost, private MailJobHost {
 public:
  TOstrelMailPostMan(platform::Registry registry, std::string exeDirectory,
                     std::string firstArgument, const platform::Clock& clock);
  ~TOstrelMailPostMan() override;

  // Whether a second start can reach this window; problem says why not.
  bool reachable() const { return messageWindow_ != nullptr && messageWindow_->published(); }
  const std::string& reachProblem() const { return reachProblem_; }

  // Reads the settings again (SIGHUP); a mail under way goes on with those it started with.
  void reloadSettings();

  // The most recent jobs mailed or tried, with their outcome, oldest first.
  static constexpr std::size_t kJobsShown = 100;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // JobIntakeHost
  void showStatus(const std::string& text) override;
  void note(const std::string& text) override;
  void setCaption(const std::string& text) override;
  void postMailJob() override;
  void MailJob(const std::string& path) override;
  // MailJobHost (showStatus is shared with the intake)
  void showProblem(const std::string& text) override;
  void showProgress(int percent) override;

  void scheduleSearch();
  // The status bar and the journal, with the line's priority.
  void showLine(const std::string& text, JournalPriority priority);

  void FormCreate();
  // Fills the settings fields from the registry.
  void showStoredSettings();
  void FormClose();
  void ServerEditChange();
  void IDEditChange();
  void DirectoryEditChange();
  void DirectoryEditDblClick();
  void AutoSearchClick();
  void ApplicationEvents1Idle();
  std::intptr_t WndProc(const platform::WindowMessage& message);
  std::intptr_t WMCopyData(const platform::COPYDATASTRUCT& copyData);
  void WMMailJob();

  platform::Registry registry_;
  std::string FExeDir;
  std::string firstArgument_;
  const platform::Clock& clock_;
  platform::PosixShell shell_;
  JobIntake intake_;
  std::string FSmtpServer;
  std::string FLoginID;
  // The settings as read at start: at close only what the window changed is written, so
  // that an administrator's edit of the key made meanwhile stays.
  PostManSettings read_;
  TKwSMTP KwSMTP;
  TMailJob mailJob_;
  MailedJobs mailed_{kJobsShown};
  std::unique_ptr<platform::MessageWindow> messageWindow_;
  std::string reachProblem_;
  bool closed_ = false;

  QLineEdit* ServerEdit;
  QLineEdit* IDEdit;
  QComboBox* SecurityBox;
  QLineEdit* SmtpUserEdit;
  QLineEdit* SmtpPasswordEdit;
  QLineEdit* CAFileEdit;
  QCheckBox* AutoSearch;
  PathEdit* DirectoryEdit;
  QProgressBar* ProgressBar;
  QTreeWidget* JobList;
  QTimer* searchTimer_;
};
