// apftool-cover: the cover verb of apftool, which starts it with its own command line. It
// is the one verb that draws, so only it loads the GUI library.
#include <QGuiApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "faxpages/combine/combinefiles.h"
#include "faxpages/cover/cover_page.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/status.h"
#include "tools/common/command_line.h"
#include "tools/installed/apftool/messages.h"

namespace {

using apftool::failed;
using apftool::usageError;
using platform::Status;

int coverPage(int argc, char** argv, const Arguments& arguments) {
  const bool render = arguments.has("--render");
  if (arguments.operands.size() != 2) {
    return usageError(render ? "cover --render takes a text file and an output file"
                             : "cover takes a fax file and a cover source");
  }
  if (!render && (arguments.has("--fine") || arguments.has("--wide"))) {
    return usageError("--fine and --wide go with --render; a cover follows its fax");
  }
  if (render &&
      (arguments.has("--subject") || arguments.has("--sender") || arguments.has("--receiver"))) {
    return usageError("--render draws the text as it is; job values go with a fax file");
  }
  // Texts are ticket bytes in the producer's code page; an unknown one would draw nonsense.
  const std::string codePage = arguments.option("--code-page").value_or(codepage::kDefault);
  if (!codepage::known(codePage)) {
    return usageError("unknown code page " + codePage + " (try UTF-8, windows-1252, ISO-8859-15)");
  }
  // A command-line tool never needs a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // The tool speaks its own messages; Qt's notes about the desktop session it runs
  // without are noise in a script's output.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
      std::fprintf(stderr, "apftool: %s\n", message.toLocal8Bit().constData());
    }
  });
  QGuiApplication application(argc, argv);
  if (render) {
    std::string text;
    if (Status read = platform::files::readFile(arguments.operands[0], text, 1024 * 1024); !read) {
      return failed(read.message());
    }
    if (Status rendered = RenderCoverPage(arguments.operands[1], codepage::toUtf8(text, codePage),
                                          arguments.has("--fine"), arguments.has("--wide"));
        !rendered) {
      return failed(rendered.message());
    }
    return 0;
  }
  std::string error;
  if (!AddCoverPage(
          arguments.operands[0], arguments.operands[1], arguments.option("--subject").value_or(""),
          arguments.option("--sender").value_or(""), arguments.option("--receiver").value_or(""),
          platform::systemClock(), &error, codePage)) {
    return failed(error);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usageError("a command is missing");
  }
  const std::vector<Verb> verbs = {
      {"cover",
       {"--render", "--fine", "--wide"},
       {"--subject", "--sender", "--receiver", "--code-page"},
       [&](const Arguments& arguments) { return coverPage(argc, argv, arguments); }},
  };
  if (const auto status = runVerb(verbs, argc, argv, usageError, true)) {
    return *status;
  }
  return usageError("unknown command " + std::string(argv[1]));
}
