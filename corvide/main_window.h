#pragma once

#include <QMainWindow>
#include <QTimer>
#include <memory>
#include <string>

#include "common/message_prompter.h"
#include "corvide/converter_table.h"
#include "corvide/document_end.h"
#include "corvide/fax_sending.h"
#include "corvide/faxclient/FaxMan.h"
#include "corvide/ipc/VelnixInterface.h"
#include "corvide/job_loop.h"
#include "corvide/server_settings.h"
#include "corvide/work_folder_lock.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/winmsg.h"

class JobsPage;
class PathEdit;
class QAction;
class QLabel;
class QLineEdit;
class QSlider;
class QStackedWidget;
class QTreeWidget;
class QWidget;

inline constexpr std::uint32_t WM_FAXJOB = 2022;

// The server's window: it wires menu, pages and timers to the job loop and the settings.
class TForm1 final : public QMainWindow, private JobLoopHost {
 public:
  TForm1(platform::Registry registry, std::string programDirectory,
         WorkFolderLock workFolderLock = {});
  ~TForm1() override;

  // Reads the settings and the converter table again (SIGHUP); waits for a fax being sent.
  void reloadSettings();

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

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildMenu();
  QWidget* buildTreatmentPage();
  QWidget* buildSetupPage();
  void refreshConverterTable();
  void scheduleScan();
  // True while this server holds the work folder's lock; says once when it cannot.
  bool workFolderServed();
  // The state the server starts or reloads in, for the status bar and the service manager.
  void tellRunState();
  // Reads the settings and the converter table from the registry and runs with them.
  void takeStoredSettings();
  // Copies the values the clerks' tools need where the group may read them.
  void publishForClerks();

  void FormCreate();
  void FormClose();
  void ApplicationEvents1Idle();
  void SuspendItemClick();
  void About1Click();
  void HelpTopics1Click();
  void SuspendTimerTimer();
  void CreateDemoInifile1Click();
  void Setup1Click();
  void JobsItemClick();
  void BitBtn1Click();
  void BitBtn2Click();
  void RetryBarChange(int position);
  void WorkDirectoryEditDblClick();
  void ListViewClick();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  std::intptr_t WndProc(const platform::WindowMessage& message);
  void WMFaxJob();
  void Velnixinterface1LinkRequest(int processId, bool& accept);
  void Velnixinterface1NextJobRequest(const std::string& job, bool& accept);
  void Velnixinterface1DocEnd(const std::string& faxFile, const std::string& jobTitle);

  platform::Registry registry_;
  std::string programDirectory_;
  platform::PosixShell shell_;
  WatchedConverter converter_;
  ServerSettings settings_;
  ConverterTable converters_;
  // What the server started with: at close only what the window changed since is written.
  ServerSettings startSettings_;
  ConverterTable startConverters_;
  JobLoop loop_;
  WidgetPrompter prompter_;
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

  QTimer* SuspendTimer;
  QTimer* scanTimer_;
  QTimer* outcomeTimer_;
  QAction* SuspendItem;
  QStackedWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  JobsPage* JobsSheet;
  QTreeWidget* ListView;
  QLineEdit* TypeEdit;
  PathEdit* APEdit;
  QLineEdit* ServerEdit;
  QLineEdit* IDEdit;
  QLineEdit* PasswordEdit;
  QSlider* RetryBar;
  QLabel* RetryLabel;  // the slider's value in minutes
  PathEdit* WorkDirectoryEdit;
  PathEdit* BackupDirectoryEdit;
  PathEdit* MailServerEdit;
};
