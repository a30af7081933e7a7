/*
 * Entry point of the conversion server: it answers --help, -h and --version, rejects any other
 * argument with exit code 2, and otherwise starts the Qt application with the machine registry.
 * Before the window is built it locks the configured work folder; when another server holds it,
 * the reason is written to stderr through a journal and the process exits with 1. The registry,
 * program directory and lock then move into the main window, whose close and settings reload
 * follow the quit and reload signals.
 */
#include <QApplication>
#include <cstring>
#include <iostream>

#include "common/journal.h"
#include "common/quit_signals.h"
#include "common/service_watchdog.h"
#include "common/version.h"
#include "corvide/main_window.h"
#include "corvide/work_folder_lock.h"
#include "platform/paths.h"

namespace {

constexpr const char* kUsage =
    "usage: corvide\n"
    "The job conversion server: watches the work directory for job tickets, converts their\n"
    "documents and sends the faxes. Settings live in the registry file\n"
    "$VANTREL_REGISTRY_DIR/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg.\n"
    "Run headless with QT_QPA_PLATFORM=offscreen.\n";

}  // namespace

int main(int argc, char* argv[]) {
  // Arguments are checked before QApplication exists, so help and version print without a display;
  // the first unknown argument ends the program.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "corvide " << kGatewayVersion << "\n";
      return 0;
    }
    std::cerr << "corvide: unknown argument " << argv[i] << "\n";
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Corvide"));
  platform::Registry registry = platform::Registry::machine();
  // The trailing delimiter lets file names be appended directly, as the help lookup does.
  const std::string programDirectory = platform::paths::includeTrailingDelimiter(
      QCoreApplication::applicationDirPath().toStdString());
  // A second server on the same work folder ends before it touches anything.
  WorkFolderLock lock;
  // With no work path configured, acquire is not called and the window starts anyway.
  if (const std::string workPath = configuredWorkPath(registry, programDirectory);
      !workPath.empty()) {
    // Only a Busy lock stops the start; every other state goes on.
    if (const auto state = lock.acquire(workPath); state == WorkFolderLock::State::Busy) {
      // A journal is built here just for this line, as the server and its journal do not exist
      // yet.
      Journal journal;
      StderrJournalSink stderrSink;
      journal.addSink(stderrSink);
      journal.raw("corvide: " + lock.describe(state, workPath) + "; this one ends",
                  JournalPriority::Error);
      return 1;
    }
  }
  TForm1 window(std::move(registry), programDirectory, std::move(lock));
  // A quit signal closes the window as the user would, so closeEvent still asks the server first.
  onQuitSignal([&window] { window.close(); });
  onReloadSignal([&window] { window.reloadSettings(); });
  window.show();
  window.server().journal().raw("corvide: running", JournalPriority::Info);
  announceServiceReady(&window);
  return app.exec();
}
