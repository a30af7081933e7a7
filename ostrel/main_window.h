#pragma once

#include <QMainWindow>
#include <string>

#include "common/journal.h"
#include "ostrel/postman.h"
#include "platform/clock.h"
#include "platform/registry.h"

class PathEdit;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QTreeWidget;
class QProgressBar;

// The post-man's window: its settings, the search directory and the jobs handled, wired to
// the post-man.
class TOstrelMailPostMan final : public QMainWindow, private PostManView {
 public:
  TOstrelMailPostMan(platform::Registry registry, std::string exeDirectory,
                     std::string firstArgument, const platform::Clock& clock);
  ~TOstrelMailPostMan() override;

  // Whether a second start can reach this post-man; problem says why not.
  bool reachable() const { return postMan_.reachable(); }
  const std::string& reachProblem() const { return postMan_.reachProblem(); }
  // Reads the settings again (SIGHUP); a mail under way goes on with those it started with.
  void reloadSettings() { postMan_.reloadSettings(); }
  PostMan& postMan() { return postMan_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // PostManView
  void setCaption(const std::string& text) override;
  void showSettings(const PostManSettings& settings) override;
  void showAutoSearch(bool on) override;
  void showProgress(int percent) override;
  void jobMailed(const MailedJob& job, std::size_t jobsShown) override;
  void mailJobEnded() override;
  void handOverArrived() override;

  PostMan postMan_;
  StatusJournalSink statusBarSink_;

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
};
