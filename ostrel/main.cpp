#include <unistd.h>

#include <QApplication>
#include <QStyleHints>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "common/journal.h"
#include "common/message_prompter.h"
#include "common/quit_signals.h"
#include "common/service_watchdog.h"
#include "common/version.h"
#include "common/windowsutil.h"
#include "ostrel/main_window.h"
#include "ostrel/picture_folder.h"
#include "ostrel/regtools.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/single_instance.h"

namespace {

constexpr const char* kUsage =
    "usage: ostrel [--] [JOB.ini]\n"
    "The mail post-man: mails the job whose job file is given, and the jobs it finds in its\n"
    "search directory. One instance runs; a second start hands its job file to it and ends.\n"
    "Settings live in the registry file\n"
    "$VANTREL_REGISTRY_DIR/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Ostrel.reg.\n"
    "Run headless with QT_QPA_PLATFORM=offscreen.\n";

constexpr const char* kClassName = "TOstrelMailPostMan";
// How long a start tries to reach or replace a running instance before it gives up.
constexpr std::chrono::seconds kStartTimeout{20};

// The running instance may have another working directory: hand over a full path.
std::string absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') {
    return path;
  }
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    return path;
  }
  return platform::paths::includeTrailingDelimiter(buffer) + path;
}

// For tests of the whole mail road only: when OSTREL_TEST_CLOCK_SHIFT_FILE names a file, its
// number (seconds, may be negative, read at every look at the clock) is added to the wall
// clock, so a test can let the 10-minute retry gate pass without waiting. Nothing else changes.
class ShiftedClock final : public platform::Clock {
 public:
  explicit ShiftedClock(std::string file) : file_(std::move(file)) {}
  std::uint32_t tickCount() const override { return platform::systemClock().tickCount(); }
  platform::DateTime now() const override {
    double seconds = 0;
    std::ifstream in(file_);
    if (!(in >> seconds)) {
      seconds = 0;
    }
    return platform::systemClock().now() + seconds / 86400.0;
  }

 private:
  std::string file_;
};

const platform::Clock& programClock() {
  const char* file = std::getenv("OSTREL_TEST_CLOCK_SHIFT_FILE");
  if (file == nullptr || *file == '\0') {
    return platform::systemClock();
  }
  static ShiftedClock shifted(file);
  return shifted;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string job;
  bool haveJob = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      std::cout << kUsage;
      return 0;
    }
    if (!optionsEnded && arg == "--version") {
      std::cout << "ostrel " << kGatewayVersion << "\n";
      return 0;
    }
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && arg.size() > 1 && arg.front() == '-') {
      std::cerr << "ostrel: unknown option " << arg << " (see ostrel --help)\n";
      return 2;
    }
    if (haveJob) {
      std::cerr << "ostrel: one job file at most, not also " << arg << " (see ostrel --help)\n";
      return 2;
    }
    job = absolute(arg);
    haveJob = true;
  }

  // Either this start becomes the instance, or it hands its job to the one that runs. An
  // instance that is closing has no window any more: wait until it is gone and take over.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  platform::InstanceElection election = platform::InstanceElection::hold(kClassName, kStartTimeout);
  while (!election.won()) {
    if (!election.problem().empty()) {
      std::cerr << "ostrel: " << election.problem() << std::endl;
      return 1;
    }
    ForwardReport report;
    if (ForwardToRunningInstance(kClassName, std::string(), job, &report)) {
      if (!report.answered) {
        std::cerr << "ostrel: the running post-man did not answer: " << report.problem << std::endl;
        return 1;
      }
      if (!job.empty()) {
        std::cerr << "ostrel: " << job
                  << (report.result == 1 ? " handed to the running post-man"
                                         : " not taken by the running post-man (busy or not a "
                                           "job file; see its status)")
                  << std::endl;
      }
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "ostrel: a post-man runs but cannot be reached" << std::endl;
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    election = platform::InstanceElection::hold(kClassName, kStartTimeout);
  }

  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Ostrel"));
  // Headless nobody sees the caret of the focused edit, and its blinking would repaint the
  // window twice a second for ever.
  if (WidgetPrompter::headless()) {
    QGuiApplication::styleHints()->setCursorFlashTime(0);
  }
  const std::string exeDir = platform::paths::includeTrailingDelimiter(
      QCoreApplication::applicationDirPath().toStdString());
  // The one post-man running clears the pictures of post-men killed mid-job.
  if (const int cleared = ostrel::removeAbandonedPictureFolders(GetTempDir(exeDir)); cleared > 0) {
    Journal journal;
    StderrJournalSink stderrSink("ostrel: ");
    journal.addSink(stderrSink);
    journal.raw("removed " + std::to_string(cleared) +
                " picture folder(s) left by a stopped post-man");
  }
  TOstrelMailPostMan window(platform::Registry::machine(), exeDir, job, programClock());
  if (!window.reachable()) {
    window.postMan().journal().raw("cannot open the hand-over window: " + window.reachProblem());
    return 1;
  }
  election.announced();
  onQuitSignal([&window] { window.close(); });
  onReloadSignal([&window] { window.reloadSettings(); });
  window.show();
  window.postMan().journal().raw("running");
  announceServiceReady(&window);
  return app.exec();
}
