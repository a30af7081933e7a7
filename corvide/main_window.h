/*
 * Declares the server's main window, which owns the CorvideServer and acts as its ServerView. The
 * server reports its caption, its suspended state, its converter table, each scan step and a
 * request to close through the overridden view methods. Menu actions and page controls are handled
 * by the private click and change handlers. Status text is passed to the server's journal rather
 * than written to the window directly.
 */
#pragma once

#include <QMainWindow>
#include <memory>
#include <string>

#include "common/journal.h"
#include "common/message_prompter.h"
#include "corvide/corvide_server.h"
#include "corvide/work_folder_lock.h"
#include "platform/registry.h"

class JobsPage;
class PathEdit;
class QAction;
class QLabel;
class QLineEdit;
class QSlider;
class QStackedWidget;
class QTreeWidget;
class QWidget;

// The server's window: it wires menu and pages to the server.
class TForm1 final : public QMainWindow, private ServerView {
 public:
  // The work folder lock defaults to a default-constructed WorkFolderLock when the caller does not
  // pass one.
  TForm1(platform::Registry registry, std::string programDirectory,
         WorkFolderLock workFolderLock = {});
  ~TForm1() override;

  // Reads the settings and the converter table again (SIGHUP); waits for a fax being sent.
  void reloadSettings() { server_.reloadSettings(); }
  CorvideServer& server() { return server_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // ServerView
  void setCaption(const std::string& text) override;
  void showSuspended(bool suspended) override;
  void showConverters(const ConverterTable& table) override;
  void scanStepped() override;
  void closeNow() override;

  void buildMenu();
  QWidget* buildTreatmentPage();
  QWidget* buildSetupPage();
  // Status goes through the journal, so the status bar learns of it only through the sink
  // registered with that journal.
  void showStatus(const std::string& text) { server_.journal().status(text); }

  void SuspendItemClick();
  void About1Click();
  void HelpTopics1Click();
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

  // Members are built in declaration order, so server_ exists before the status sink and the
  // prompter are constructed, and it is destroyed after them.
  CorvideServer server_;
  StatusJournalSink statusBarSink_;
  WidgetPrompter prompter_;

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
