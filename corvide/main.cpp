#include <QApplication>
#include <cstring>
#include <iostream>

#include "common/quit_signals.h"
#include "corvide/main_window.h"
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "corvide: unknown argument " << argv[i] << "\n";
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Corvide"));
  TForm1 window(platform::Registry::machine(),
                platform::paths::includeTrailingDelimiter(
                    QCoreApplication::applicationDirPath().toStdString()));
  onQuitSignal([&window] { window.close(); });
  window.show();
  std::cerr << "corvide: running" << std::endl;
  return app.exec();
}
