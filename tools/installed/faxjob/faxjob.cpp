// Shows, cancels and retries single jobs for the administrator, with the server's own rules
// and safe against a running server and post-man.
#include <iostream>
#include <string>
#include <vector>

#include "common/journal_text.h"
#include "common/transfer_log.h"
#include "common/version.h"
#include "corvide/clerk_settings.h"
#include "corvide/job_list.h"
#include "corvide/server_settings.h"
#include "jobs/job_actions.h"
#include "jobs/job_row.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "tools/common/command_line.h"

namespace paths = platform::paths;

namespace {

// Printed unchanged for --help; the exit statuses it promises are the ones main returns: 0, 1 when
// any job fails, and 2 from usageError.
constexpr const char* kUsage =
    "usage: faxjob [--workdir DIR] [--backup DIR] show|cancel|retry JOB...\n"
    "JOB is a job's base name in the work directory (or, once archived, in the backup\n"
    "directory), or the path of its ticket.\n"
    "  show    prints the job's state, why it is held or failed, its failures, its last\n"
    "          attempt and its lines of the transfer log\n"
    "  cancel  ends a job that is not being transmitted: it is archived as cancelled and\n"
    "          the notification program is started\n"
    "  retry   takes a held, failed or cancelled job back (from the backup directory too),\n"
    "          with its failures forgotten\n"
    "Directories default to the server's configured ones. Exit status: 0 done, 1 a job could\n"
    "not be handled (the reason on stderr), 2 bad usage.\n";

// Returns 2, the bad-usage status that kUsage announces, after writing the problem to stderr.
int usageError(const std::string& problem) {
  std::cerr << "faxjob: " << problem << " (see --help)\n";
  return 2;
}

// Built once in main, after the command-line overrides, and passed read-only to whichever action
// handles each job.
struct Context {
  JobPlaces places;
  ServerSettings settings;
  std::string transferLog;
};

// Ticket texts and paths are anybody's bytes: escaped as the journal has them, a field
// stays one line and a terminal is never sent a control sequence.
void printField(const std::string& label, const std::string& value) {
  // Pads the label to a 14-column field, or to a single space when it is 14 characters or longer.
  // For example, "job" (3) gets 11 spaces and "transfer log" (12) gets 2. An empty value prints as
  // "-".
  std::cout << label << std::string(label.size() < 14 ? 14 - label.size() : 1, ' ')
            << (value.empty() ? "-" : journalText(value)) << "\n";
}

// A transfer log line is JSON already, its own escapes kept; only control bytes a writer
// of the file put there raw are escaped.
std::string logLineText(const std::string& line) {
  std::string text;
  // Each byte below 0x20 and the 0x7F byte go through journalText one at a time. Bytes of 0x80 and
  // above, and the line's existing backslash escapes, are copied unchanged.
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    text += byte < 0x20 || byte == 0x7F ? journalText(std::string(1, c)) : std::string(1, c);
  }
  return text;
}

platform::Status show(const FoundJob& job, const Context& context) {
  RowContext rowContext = rowContextFor(context.settings, platform::systemClock().now());
  const std::string directory = paths::extractFilePath(job.ticket);
  // Only a job that is not archived asks its directory for the converting ticket; an archived job
  // keeps the value rowContextFor gave.
  if (!job.archived) {
    rowContext.converting = convertingTicket(directory);
  }
  const JobRow row = describeJob(job.ticket, directory, job.archived, rowContext);
  printField("job", row.name);
  printField("ticket", row.ticket);
  printField("state", stateLine(row));
  printField("reason", row.reason);
  printField("destination", row.destination);
  printField("kind", row.kind);
  printField("fail times", std::to_string(row.failTimes));
  printField("progress", std::to_string(row.faxProgress) + "%");
  printField("last attempt", row.faxTime);
  // Prints "no" without a fax file, "unreadable" when the page count is negative, and otherwise
  // the count.
  printField("fax file", !row.hasFaxFile ? "no"
                         : row.pages < 0 ? "unreadable"
                                         : std::to_string(row.pages) + " pages");
  const auto lines = transferLogLinesOf(context.transferLog, row.name);
  // Tells apart "no log configured", "configured but no lines for this job" and the log's path;
  // any matching lines follow, indented by two spaces.
  printField("transfer log", context.transferLog.empty() ? "none is configured"
                             : lines.empty()             ? "no lines in " + context.transferLog
                                                         : context.transferLog);
  for (const std::string& line : lines) {
    std::cout << "  " << logLineText(line) << "\n";
  }
  return platform::Status::success();
}

platform::Status cancel(const FoundJob& job, const Context& context) {
  std::string archived;
  std::vector<std::string> warnings;
  platform::PosixShell shell;
  // A failed cancel returns before anything is printed. Warnings do not fail the job; they go to
  // stderr only once the cancel has succeeded.
  if (platform::Status cancelled =
          cancelAndAnnounce(job, context.places, currentUserName(), context.transferLog,
                            context.settings.notifyAp, shell, archived, warnings);
      !cancelled) {
    return cancelled;
  }
  for (const std::string& warning : warnings) {
    std::cerr << "faxjob: " << journalText(warning) << "\n";
  }
  // The job is named by the archived file's name with its extension changed to empty, then the
  // full archived path.
  std::cout << journalText(paths::changeFileExt(paths::extractFileName(archived), ""))
            << " cancelled and archived as " << journalText(archived) << "\n";
  return platform::Status::success();
}

platform::Status retry(const FoundJob& job, const Context& context) {
  std::string ticket;
  // On success, ticket holds the path the job was taken back to, which is printed below.
  if (platform::Status retried = retryJob(job, context.places, ticket); !retried) {
    return retried;
  }
  std::cout << journalText(paths::changeFileExt(paths::extractFileName(ticket), ""))
            << " will be tried again: " << journalText(ticket) << "\n";
  return platform::Status::success();
}

}  // namespace

int main(int argc, char* argv[]) {
  Arguments arguments;
  std::string problem;
  // Parsing starts at argv[1]. --help and --version are flags; --workdir and --backup take a
  // value.
  if (!parseArguments(1, argc, argv, {"--help", "--version"}, {"--workdir", "--backup"}, arguments,
                      problem)) {
    return usageError(problem);
  }
  // --help and --version are answered before any verb is required.
  if (arguments.has("--help")) {
    std::cout << kUsage;
    return 0;
  }
  if (arguments.has("--version")) {
    std::cout << "faxjob " << kGatewayVersion << "\n";
    return 0;
  }
  if (arguments.operands.empty()) {
    return usageError("a verb is needed: show, cancel or retry");
  }
  const std::string verb = arguments.operands.front();
  using Action = platform::Status (*)(const FoundJob&, const Context&);
  // The verb is resolved before settings are loaded, so an unknown verb is a usage error that
  // touches no files.
  Action action = verb == "show"     ? show
                  : verb == "cancel" ? cancel
                  : verb == "retry"  ? retry
                                     : nullptr;
  if (action == nullptr) {
    return usageError("unknown verb " + verb);
  }
  // operands[0] is the verb; every later operand is a job.
  if (arguments.operands.size() < 2) {
    return usageError(verb + " needs at least one JOB");
  }

  Context context;
  // What kept a setting from being read explains a job that cannot be found.
  for (const std::string& problem : clerk_settings::loadForTools(context.settings)) {
    std::cerr << "faxjob: " << problem << "\n";
  }
  // Command-line directories override the configured ones.
  if (const auto workdir = arguments.option("--workdir")) {
    context.settings.workPath = *workdir;
  }
  if (const auto backup = arguments.option("--backup")) {
    context.settings.backupPath = *backup;
  }
  context.places = jobPlaces(context.settings.workPath, context.settings.backupPath);
  // Settings then carry the backup folder that jobPlaces settled on, before transferLogPath reads
  // them.
  context.settings.backupPath = context.places.backup;
  context.transferLog = transferLogPath(context.settings);

  int status = 0;
  // Each job is handled on its own. A failed one sets status 1 and the loop goes on to the rest.
  for (std::size_t i = 1; i < arguments.operands.size(); ++i) {
    const std::string& job = arguments.operands[i];
    FoundJob found;
    platform::Status done = findJob(job, context.places, found);
    if (done) {
      // Under show, a blank line separates each job from the previous operand's output, starting
      // with the second job, even when the previous one failed.
      if (verb == "show" && i > 1) {
        std::cout << "\n";
      }
      done = action(found, context);
    }
    if (!done) {
      std::cerr << "faxjob: " << journalText(done.message()) << "\n";
      status = 1;
    }
  }
  return status;
}
