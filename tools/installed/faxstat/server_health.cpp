/*
 * Gathers what faxstat reports: whether the two programs' windows answer, whether the server
 * counts as suspended, whether the work and backup folders exist and can be written, and how many
 * job tickets wait and for how long. checkServerHealth runs these checks in that order and fills
 * one ServerHealth. The job scan runs only after checkFolder has found that the work folder
 * exists. problems() later turns the stored results into reasons, reading only Corvide's check,
 * the suspension and the folders' problem texts.
 */
#include "tools/installed/faxstat/server_health.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "corvide/ipc/VelnixInterface.h"
#include "corvide/job_list.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/winmsg.h"
#include "platform/winmsg_ipc.h"

namespace files = platform::files;
namespace paths = platform::paths;

namespace {

// A window busy with a long send still answers between its steps; one that does not answer
// within this is taken for hung.
constexpr std::chrono::seconds kAnswerTimeout{3};

}  // namespace

std::vector<std::string> ServerHealth::problems() const {
  std::vector<std::string> found;
  if (!corvide.running) {
    found.push_back("Corvide is not running" +
                    (corvide.detail.empty() ? std::string() : " (" + corvide.detail + ")"));
  }
  if (suspended) {
    found.push_back("Corvide is suspended" +
                    (suspendedWhy.empty() ? std::string() : " (" + suspendedWhy + ")"));
  }
  // Work comes before backup, so their reasons keep that order in the report.
  for (const FolderCheck* folder : {&work, &backup}) {
    if (!folder->problem.empty()) {
      found.push_back(folder->problem);
    }
  }
  return found;
}

ProgramCheck checkProgram(const std::string& className, const std::string& title) {
  ProgramCheck check;
  // Windows are published in the caller's own runtime folder; without it nothing can be told.
  std::string runtime;
  // An unusable runtime directory leaves running false, with the reason in detail, before any
  // window is looked up.
  if (const auto usable = platform::ipc::runtimeDirectory(runtime); !usable) {
    check.detail = "cannot tell: " + usable.message();
    return check;
  }
  const platform::WindowHandle window = platform::findWindow(className, title);
  if (window == 0) {
    check.detail = "no window " + className + " in " + runtime;
    return check;
  }
  const platform::SendOutcome answer = platform::sendMessageTimeout(
      window, platform::kQueryUserDataMessage, 0, 0,
      std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerTimeout));
  // Any outcome other than an answer, a timeout included, counts as not running.
  check.running = answer.status == platform::SendStatus::Answered;
  if (!check.running) {
    check.detail = "its window does not answer: " + answer.problem;
  }
  return check;
}

FolderCheck checkFolder(const std::string& path, const std::string& settingName,
                        const std::string& unreadable) {
  FolderCheck check;
  check.path = path;
  // When the setting could not be read, its reason is appended, as in "no work folder is
  // configured: ...".
  if (path.empty()) {
    check.problem = "no " + settingName + " is configured" +
                    (unreadable.empty() ? std::string() : ": " + unreadable);
    return check;
  }
  check.exists = files::directoryExists(path);
  if (!check.exists) {
    check.problem = "the " + settingName + " " + path + " does not exist";
    return check;
  }
  // Creating files in a directory needs both write and search permission, so both are checked for
  // the calling user.
  check.writable = ::access(path.c_str(), W_OK | X_OK) == 0;
  if (!check.writable) {
    check.problem = "the " + settingName + " " + path + " is not writable for this user";
  }
  return check;
}

WaitingJobs oldestWaiting(const std::vector<JobRow>& rows, std::int64_t now) {
  WaitingJobs waiting;
  const JobRow* oldest = nullptr;
  for (const JobRow& row : rows) {
    if (!row.waiting) {
      continue;
    }
    ++waiting.count;
    // Every waiting row is counted, but only rows with a positive start time can be the oldest,
    // and on a tie the first such row is kept. With now 1000 and waiting rows started at 700 and
    // 400, the 400 row is the oldest at 600 seconds.
    if (row.since > 0 && (oldest == nullptr || row.since < oldest->since)) {
      oldest = &row;
    }
  }
  if (oldest != nullptr) {
    waiting.oldest = oldest->name;
    // A start time later than now gives an age of zero instead of a negative one.
    waiting.oldestSeconds = std::max<std::int64_t>(0, now - oldest->since);
  }
  return waiting;
}

namespace {

// Builds one JobRow per ticket. workdir must end with a delimiter because file names are appended
// to it directly. The row context is taken once, so every row is described against the same
// moment.
std::vector<JobRow> jobsOf(const std::string& workdir, const ServerSettings& settings) {
  RowContext context = rowContextFor(settings, platform::systemClock().now());
  context.converting = convertingTicket(workdir);
  std::vector<JobRow> rows;
  files::DirectoryEnumerator entries;
  for (auto name = entries.findFirst(workdir, "*.ini"); name; name = entries.findNext()) {
    // The enumerator's pattern is narrowed again here: only names whose extension equals ".ini",
    // without regard to case, become rows.
    if (paths::equalsIgnoreCase(paths::extractFileExt(*name), ".ini")) {
      rows.push_back(describeJob(workdir + *name, workdir, false, context));
    }
  }
  return rows;
}

// Returns the reason a setting could not be read, or an empty string when it was read.
std::string unreadableValue(const ServerSettings& settings, const char* name) {
  const auto it = settings.unreadable.find(name);
  return it == settings.unreadable.end() ? std::string() : it->second;
}

}  // namespace

ServerHealth checkServerHealth(const ServerSettings& settings, const std::string& workdir,
                               const std::string& backup) {
  ServerHealth health;
  health.corvide = checkProgram(kIPCServerClassName, kDriverServerName);
  health.ostrel = checkProgram("TOstrelMailPostMan", "OstrelMailPostMan");
  // The server stays suspended without its folders, whatever "suspend" says.
  const std::string unreadable = unreadableFolders(settings);
  // Unreadable folders force suspended, and their reason takes precedence over the one from the
  // "suspend" setting.
  health.suspended = settings.suspended || !unreadable.empty();
  if (!unreadable.empty()) {
    health.suspendedWhy = unreadable;
  } else if (settings.suspended) {
    health.suspendedWhy = settings.unreadable.contains("suspend")
                              ? "the \"suspend\" value cannot be read"
                              : "\"suspend\" is set in its settings, or they are missing";
  }
  // A folder given by the caller replaces the configured one. The unreadable reason is passed
  // either way, but checkFolder uses it only when the chosen path is empty.
  health.work = checkFolder(workdir.empty() ? settings.workPath : workdir, "work folder",
                            unreadableValue(settings, "workpath"));
  health.backup = checkFolder(backup.empty() ? settings.backupPath : backup, "backup folder",
                              unreadableValue(settings, "backupPath"));
  // Without a work folder, waiting keeps its defaults: a count of zero and no oldest job.
  if (health.work.exists) {
    health.waiting =
        oldestWaiting(jobsOf(paths::includeTrailingDelimiter(health.work.path), settings),
                      static_cast<std::int64_t>(std::time(nullptr)));
  }
  return health;
}
