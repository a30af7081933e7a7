#pragma once

#include <QObject>
#include <QTimer>
#include <cstddef>
#include <memory>
#include <string>

#include "common/journal.h"
#include "ostrel/job_intake.h"
#include "ostrel/mail/Kwsmtp.h"
#include "ostrel/mail_job.h"
#include "ostrel/mailed_jobs.h"
#include "ostrel/postman_settings.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/winmsg.h"

// What the post-man tells the window it runs in. Status texts go by the journal, to which
// the window adds its status bar.
class PostManView {
 public:
  virtual ~PostManView() = default;
  virtual void setCaption(const std::string& text) = 0;
  // The settings as read (at start and reload), for the window's fields.
  virtual void showSettings(const PostManSettings& settings) = 0;
  // The post-man unticked Auto Search (no search folder) or took it from the settings.
  virtual void showAutoSearch(bool on) = 0;
  virtual void showProgress(int percent) = 0;
  // A job was mailed or tried; jobsShown is how many the list keeps, this one included.
  virtual void jobMailed(const MailedJob& job, std::size_t jobsShown) = 0;
  // A mail job has ended (not one passed by).
  virtual void mailJobEnded() {}
  // A second start handed a job over: somebody wants to see the post-man.
  virtual void handOverArrived() {}
};

// The mail post-man without its window: its settings, the intake of jobs (command line,
// second start, search folder) and the mail job. Reachable by other processes under its
// class name, so a second start hands its job over.
class PostMan final : public QObject, private JobIntakeHost, private MailJobHost {
 public:
  // The most recent jobs mailed or tried, with their outcome, oldest first.
  static constexpr std::size_t kJobsShown = 100;

  PostMan(platform::Registry registry, std::string exeDirectory, std::string firstArgument,
          const platform::Clock& clock, PostManView& view);
  ~PostMan() override;

  // Opens the hand-over window, reads the settings and takes the first job; the view must
  // be ready for it.
  void start();
  // Whether a second start can reach this post-man; problem says why not.
  bool reachable() const { return messageWindow_ != nullptr && messageWindow_->published(); }
  const std::string& reachProblem() const { return reachProblem_; }
  platform::WindowHandle window() const {
    return messageWindow_ != nullptr ? messageWindow_->handle() : 0;
  }

  // Reads the settings again (SIGHUP); a mail under way goes on with those it started with.
  void reloadSettings();
  // Stops taking jobs and writes back what the window changed; once.
  void stop();

  // The window's edits.
  void setSmtpServer(const std::string& server) { settings_.smtpServer = server; }
  void setLoginId(const std::string& loginId) { settings_.loginId = loginId; }
  void setSmtpSecurity(const std::string& security) { settings_.smtpSecurity = security; }
  void setSmtpUser(const std::string& user) { settings_.smtpUser = user; }
  void setSmtpPassword(const std::string& password) { settings_.smtpPassword = password; }
  void setSmtpCAFile(const std::string& file) { settings_.smtpCAFile = file; }
  // A text naming an existing folder becomes the search folder.
  void setSearchFolder(const std::string& text);
  // Auto Search stays off while there is no search folder.
  void setAutoSearch(bool on);
  // Opens the search folder with the desktop.
  void openSearchFolder();

  // One turn of the search timer.
  void search();

  // The settings the post-man runs with now.
  PostManSettings settings() const;
  bool autoSearch() const { return autoSearch_; }
  const MailedJobs& mailed() const { return mailed_; }
  Journal& journal() { return journal_; }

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

  void takeStoredSettings();
  void scheduleSearch();
  MailJobSettings mailJobSettings() const;
  std::intptr_t WndProc(const platform::WindowMessage& message);
  std::intptr_t WMCopyData(const platform::COPYDATASTRUCT& copyData);

  platform::Registry registry_;
  std::string FExeDir;
  std::string firstArgument_;
  const platform::Clock& clock_;
  PostManView& view_;
  Journal journal_;
  StderrJournalSink stderr_{"ostrel: "};
  platform::PosixShell shell_;
  JobIntake intake_;
  // The settings as read at start: at close only what the window changed is written, so
  // that an administrator's edit of the key made meanwhile stays.
  PostManSettings read_;
  // The settings as the window has them; the search folder is the intake's.
  PostManSettings settings_;
  // The search folder as last written in the window, which may name no folder.
  std::string searchFolderText_;
  bool autoSearch_ = false;
  TKwSMTP KwSMTP;
  TMailJob mailJob_;
  MailedJobs mailed_{kJobsShown};
  std::unique_ptr<platform::MessageWindow> messageWindow_;
  std::string reachProblem_;
  bool closed_ = false;
  QTimer searchTimer_;
};

// The security setting as the window's choices hold it: "", "starttls" or "tls" however it
// is written, anything else as it is, so the mail job can say what is wrong with it.
std::string securityChoice(const std::string& setting);
