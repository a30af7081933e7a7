// Renders Corvide's pages, the demo job dialog and the About box into PNG files, the way a user
// sees them, for reviewing the layout: corvide-screens OUTPUT_DIR. Menu commands are triggered as a
// user would, by their captions.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <string>

#include "corvide/main_window.h"
#include "platform/paths.h"

namespace {

bool save(QWidget& widget, const std::string& path) {
  widget.repaint();
  QApplication::processEvents();
  const bool saved = widget.grab().save(QString::fromStdString(path));
  std::printf("%s %s\n", saved ? "wrote" : "could not write", path.c_str());
  return saved;
}

QAction* action(QWidget& window, const QString& caption) {
  for (QAction* candidate : window.findChildren<QAction*>()) {
    if (candidate->text() == caption)
      return candidate;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvide-screens OUTPUT_DIR\n");
    return 2;
  }
  const std::string out = platform::paths::includeTrailingDelimiter(argv[1]);
  QApplication app(argc, argv);
  TForm1 window(platform::Registry::machine(),
                platform::paths::includeTrailingDelimiter(
                    QCoreApplication::applicationDirPath().toStdString()));
  window.show();
  bool ok = save(window, out + "corvide-treatment.png");
  QAction* setup = action(window, QStringLiteral("Setup"));
  QAction* demo = action(window, QStringLiteral("Create demo ini file"));
  if (setup == nullptr || demo == nullptr) {
    std::fprintf(stderr, "corvide-screens: menu commands not found\n");
    return 1;
  }
  setup->trigger();
  ok = save(window, out + "corvide-setup.png") && ok;
  if (QAction* jobs = action(window, QStringLiteral("Jobs")); jobs != nullptr) {
    jobs->trigger();
    ok = save(window, out + "corvide-jobs.png") && ok;
  } else {
    std::fprintf(stderr, "corvide-screens: no Jobs menu command\n");
    ok = false;
  }
  // Dialogs and message boxes run modally: grab each once it shows, then close it.
  const auto grabNextDialog = [&](const std::string& file) {
    QTimer::singleShot(300, [&, file] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible()) {
          ok = save(*dialog, out + file) && ok;
          dialog->reject();
        }
      }
    });
  };
  grabNextDialog("corvide-demo-dialog.png");
  demo->trigger();
  if (QAction* about = action(window, QStringLiteral("About")); about != nullptr) {
    grabNextDialog("corvide-about.png");
    about->trigger();
  }
  window.close();
  return ok ? 0 : 1;
}
