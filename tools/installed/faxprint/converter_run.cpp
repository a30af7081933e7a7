/*
 * Helpers for running external converters. requireTool looks up a program and names its package
 * when it is missing. runConverter applies time limits, sends the program's output to a log in the
 * work folder, and on failure appends the log's last lines, taken by tailOf.
 */
#include "tools/installed/faxprint/converter_run.h"

#include <cctype>
#include <vector>

#include "platform/files.h"

namespace faxprint {

using platform::Status;

Status requireTool(const Tool& tool, std::string& path) {
  path = findProgram(tool.program);
  if (path.empty()) {
    return Status::failure(std::string(tool.what) + " (" + tool.program +
                           ") is not installed; install the package " + tool.package);
  }
  return Status::success();
}

std::string tailOf(const std::string& file) {
  std::string text;
  // A log that cannot be read or is over 1 MiB gives an empty tail, so the failure message gets no
  // parenthesis.
  if (!platform::files::readFile(file, text, 1 << 20)) {
    return {};
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.pop_back();
    }
    if (!line.empty()) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  std::string tail;
  // Joins the last three non-blank, right-trimmed lines with spaces and keeps at most their final
  // 400 characters.
  for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    tail += (tail.empty() ? "" : " ") + lines[i];
  }
  return tail.size() > 400 ? tail.substr(tail.size() - 400) : tail;
}

Status runConverter(ProgramRun run, Limits defaults, const WorkFolder& work,
                    const std::string& label) {
  // Limits set in the environment replace the defaults; if they cannot be read, the program is
  // never started.
  if (Status limited = limitsFromEnvironment(defaults, run.limits); !limited) {
    return limited;
  }
  // The log is named after label, so "gs" writes to the work folder's gs.log.
  run.outputFile = work.path() + label + ".log";
  const RunResult ran = runProgram(run);
  if (ran.limitReached) {
    // The limit is the reason, and the last words of the line Corvide shows.
    return ran.status;
  }
  if (!ran.status) {
    const std::string said = tailOf(run.outputFile);
    return Status::failure(ran.status.message() + (said.empty() ? "" : " (" + said + ")"));
  }
  return Status::success();
}

}  // namespace faxprint
