/*
 * Keeps the Jobs page's rows of the work folder, read from disk only in refresh(). refresh() also
 * records how long its read took and when it ran, so that refreshDue() can space reads out in
 * proportion to their cost. cancel() and retry() look up the ticket with findJob and act on it.
 * They refresh the list whether or not that worked, and on success build a status-bar line from
 * the bare name of the resulting file.
 */
#include "corvide/job_list.h"

#include <algorithm>
#include <chrono>

#include "jobs/job_actions.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace paths = platform::paths;
using platform::Status;

namespace {

// Gives the file name with no folder and no extension, so a ticket path such as /work/job7.ini is
// shown as job7.
std::string nameOf(const std::string& ticket) {
  return paths::changeFileExt(paths::extractFileName(ticket), "");
}

}  // namespace

RowContext rowContextFor(const ServerSettings& settings, platform::DateTime now) {
  RowContext context;
  context.retryMinutes = settings.retryInterval;
  context.maxFailTimes = settings.maxFailTimes;
  context.now = now;
  context.codePage = settings.codePage;
  return context;
}

JobList::JobList(const ServerSettings& settings, const platform::Clock& clock,
                 platform::Shell& shell)
    : settings_(settings), clock_(clock), shell_(shell) {}

void JobList::refresh() {
  const auto started = std::chrono::steady_clock::now();
  rows_.clear();
  problem_.clear();
  const std::string workdir = settings_.workPath;
  // An empty rows_ then comes with a reason in problem_, so the page can tell "no jobs" from
  // "cannot look".
  if (workdir.empty()) {
    problem_ = "No work folder is set (Server > Setup)";
  } else if (!platform::files::directoryExists(workdir)) {
    problem_ = "The work folder " + workdir + " does not exist";
  } else {
    const RowContext context = rowContextFor(settings_, clock_.now());
    rows_ = listJobs(paths::includeTrailingDelimiter(workdir), false, context);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // A negative duration is clamped to 0 before narrowing. The cost feeds refreshDue(): a 300 ms
  // read asks for max(2000, 300 × 10) = 3000 ms before the next one.
  lastRefreshCostMs_ = static_cast<std::uint32_t>(std::max<std::int64_t>(took.count(), 0));
  lastRefreshTick_ = clock_.tickCount();
  refreshed_ = true;
}

bool JobList::refreshDue() const {
  if (!refreshed_) {
    return true;
  }
  const std::uint32_t wait =
      std::max(kLeastRefreshIntervalMs, lastRefreshCostMs_ * kRefreshCostFactor);
  // The unsigned subtraction still gives the right gap after the tick counter wraps.
  return clock_.tickCount() - lastRefreshTick_ >= wait;
}

Status JobList::cancel(const std::string& ticket, std::string& done) {
  const JobPlaces places = jobPlaces(settings_.workPath, settings_.backupPath);
  FoundJob found;
  Status status = findJob(ticket, places, found);
  std::string archived;
  std::vector<std::string> warnings;
  if (status) {
    status = cancelAndAnnounce(found, places, currentUserName(), transferLogPath(settings_),
                               settings_.notifyAp, shell_, archived, warnings);
  }
  // The list is read again even after a failure, because a partly done action may already have
  // moved files.
  refresh();
  if (!status) {
    return status;
  }
  // Each warning is appended, for example "job7 cancelled and archived; <warning 1>; <warning 2>".
  done = nameOf(archived) + " cancelled and archived";
  for (const std::string& warning : warnings) {
    done += "; " + warning;
  }
  return status;
}

Status JobList::retry(const std::string& ticket, std::string& done) {
  const JobPlaces places = jobPlaces(settings_.workPath, settings_.backupPath);
  FoundJob found;
  Status status = findJob(ticket, places, found);
  std::string back;
  if (status) {
    status = retryJob(found, places, back);
  }
  refresh();
  if (status) {
    done = nameOf(back) + " will be tried again";
  }
  return status;
}
