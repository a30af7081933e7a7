#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>

#include "common/journal.h"
#include "corvide/archive_retention_timer.h"
#include "corvide/converter_table.h"
#include "corvide/document_end.h"
#include "corvide/fax_sending.h"
#include "corvide/faxclient/FaxMan.h"
#include "corvide/ipc/VelnixInterface.h"
#include "corvide/job_loop.h"
#include "corvide/received_fax_intake.h"
#include "corvide/server_settings.h"
#include "corvide/work_folder_lock.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/watched_program.h"
#include "platform/winmsg.h"

inline constexpr std::uint32_t WM_FAXJOB = 2022;

// What the server tells the window it runs in. Status texts go by the journal, to which the
// window adds its status bar.
class ServerView {
 public:
  virtual ~ServerView() = default;
  virtual void setCaption(const std::string& text) = 0;
  // The Suspend tick follows the server's state.
  virtual void showSuspended(bool suspended) = 0;
  virtual void showConverters(const ConverterTable& table) = 0;
  // A turn of the scan timer has passed.
  virtual void scanStepped() {}
  // A close waited for the fax being sent; its outcome is in the job file now.
  virtual void closeNow() = 0;
};

// The job conversion server without its window: settings and their reload, the converter
// table, the job loop, the driver link, fax sending, the work folder's lock, archive
// retention, the clerks' copy of the settings and the timers that drive them.
class CorvideServer final : public QObject, private JobLoopHost {
 public:
  CorvideServer(platform::Registry registry, std::string programDirectory, ServerView& view,
                WorkFolderLock workFolderLock = {});
  ~CorvideServer() override;

  // Takes the stored settings, opens the driver link and starts scanning; the view must be
  // ready for it.
  void start();
  // Reads the settings and the converter table again (SIGHUP); waits for a fax being sent.
  void reloadSettings();
  // The Suspend command; a server without its folders stays suspended and the view is told.
  void setSuspended(bool suspended);
  // The Setup page's OK.
  SetupOutcome takeSetup(const SetupForm& form);
  void addConverter(const std::string& fileType, const std::string& program);
  void removeConverter(std::size_t row);
  // True when the server has stopped and the window may close; false while a fax is sent,
  // after which the view is told to close.
  bool closeRequested();

  // One turn of the scan timer.
  void scan();
  // Opens a document or folder with the desktop; a failure goes to the status bar.
  void openDocument(const std::string& target);

  const ServerSettings& settings() const { return settings_; }
  const ConverterTable& converters() const { return converters_; }
  const std::string& programDirectory() const { return programDirectory_; }
  Journal& journal() { return journal_; }
  platform::Shell& shell() { return shell_; }
  bool sending() const { return faxSending_.Sending(); }

 private:
  // JobLoopHost
  bool IsBusy() const override;
  void SetBusy(bool busy) override;
  void showStatus(const std::string& text) override;
  void showJobStatus(const std::string& job, const std::string& text) override;
  void showJobProblem(const std::string& job, const std::string& text,
                      JournalPriority priority) override;
  void setCaption(const std::string& text) override;
  void postFaxJob() override;
  void logLine(const std::string& text) override;

  void scheduleScan();
  // True while this server holds the work folder's lock; says once when it cannot.
  bool workFolderServed();
  // The state the server starts or reloads in, for the status bar and the service manager.
  void tellRunState();
  // Reads the settings and the converter table from the registry and runs with them.
  void takeStoredSettings();
  // Copies the values the clerks' tools need where the group may read them.
  void publishForClerks();
  void stop();

  std::intptr_t WndProc(const platform::WindowMessage& message);
  void WMFaxJob();
  void SuspendTimerTimer();
  void Velnixinterface1NextJobRequest(const std::string& job, bool& accept);
  void Velnixinterface1DocEnd(const std::string& faxFile, const std::string& jobTitle);

  platform::Registry registry_;
  std::string programDirectory_;
  ServerView& view_;
  Journal journal_;
  StderrJournalSink stderr_;
  platform::PosixShell shell_;
  WatchedConverter converter_;
  ServerSettings settings_;
  ConverterTable converters_;
  // What the server started with: at close only what the window changed since is written.
  ServerSettings startSettings_;
  ConverterTable startConverters_;
  JobLoop loop_;
  TVelnixinterface Velnixinterface1;
  TFaxMan FaxMan;
  DocumentEnd documentEnd_;
  FaxSending faxSending_;
  std::unique_ptr<platform::MessageWindow> messageWindow_;
  WorkFolderLock workFolderLock_;
  WorkFolderLock::State workFolderState_ = WorkFolderLock::State::Held;
  bool closed_ = false;
  bool closeAfterSend_ = false;
  // Set while a message handler runs; the scan waits for it, as it would for an idle queue.
  int handlerDepth_ = 0;

  QTimer SuspendTimer;
  QTimer scanTimer_;
  QTimer outcomeTimer_;
  std::unique_ptr<ReceivedFaxIntake> intake_;
  // Last, so that its pass stops before anything it reports to goes.
  std::unique_ptr<ArchiveRetentionTimer> retention_;
};
