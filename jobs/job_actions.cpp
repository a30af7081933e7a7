/*
 * Carries out faxjob's commands on one job: findJob turns a name into a ticket path and whether it
 * lies in the backup directory, and cancelJob, retryJob and cancelAndAnnounce act on that result.
 * Each decision that depends on the ticket's status is made inside a platform::profile::modify
 * callback with ExistingOnly, so the check and the writes go together and a vanished ticket is not
 * recreated. Whether a transmission mark is stale is judged from the ticket's modification time
 * before that step. Cancel archives the job afterwards; retry resets its status and, for an
 * archived job, moves its files back into the work directory.
 */
#include "jobs/job_actions.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/transfer_log.h"
#include "faxpages/format/apf_reader.h"
#include "jobs/FileInfo.h"
#include "jobs/job_archive.h"
#include "jobs/job_files.h"
#include "jobs/job_hold.h"
#include "jobs/job_state.h"
#include "jobs/ticket_keys.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace files = platform::files;
namespace paths = platform::paths;
namespace profile = platform::profile;
using platform::Status;

namespace {

using namespace ticket_keys;

std::string jobName(const std::string& ticket) {
  // "/work/report.ini" gives "report".
  return paths::changeFileExt(paths::extractFileName(ticket), "");
}

// A transmission mark nobody refreshed for this long was left by a program that died; the
// programs themselves read it as 0.
bool transmissionIsStale(const std::string& ticket) {
  struct stat info {};
  // A ticket that cannot be stat'ed counts as not stale, so its mark is honoured.
  return ::stat(ticket.c_str(), &info) == 0 &&
         transmissionMarkIsStale(info.st_mtime, std::time(nullptr));
}

std::string statusOf(const profile::IniDocument& ticket, const char* key) {
  return ticket.value(kStatus, key).value_or(std::string());
}

bool transmitting(const profile::IniDocument& ticket, bool stale) {
  // Only the low byte of "InFax" counts, and a stale mark counts as not transmitting.
  return (parseTicketInteger(statusOf(ticket, kInFax)) & 0xFF) != 0 && !stale;
}

// How the job ended, when it has: its recorded outcome, or "sent" once its progress says so.
std::string endedAs(const profile::IniDocument& ticket) {
  const std::string outcome = statusOf(ticket, kOutcome);
  if (!outcome.empty()) {
    return outcome;
  }
  // An outcome wins over progress: Outcome "failed" with progress 100 gives "failed"; no outcome
  // with progress 100 gives "sent"; neither gives an empty string.
  return parseTicketInteger(statusOf(ticket, kFaxProgress)) >= 100 ? TFileRecObj::kOutcomeSent
                                                                   : std::string();
}

Status beingTransmitted(const std::string& ticket) {
  return Status::failure(jobName(ticket) + " is being transmitted; try again when it ends");
}

// Forgets failures, the last attempt's time, reason and outcome in one locked step; refuses a job
// that is being transmitted or was sent.
Status resetStatus(const std::string& ticket) {
  const bool stale = transmissionIsStale(ticket);
  Status reset = profile::modify(
      ticket,
      [&](profile::IniDocument& document) {
        if (transmitting(document, stale)) {
          return beingTransmitted(ticket);
        }
        if (endedAs(document) == TFileRecObj::kOutcomeSent) {
          return Status::failure(jobName(ticket) + " was sent; there is nothing to retry");
        }
        // Outcome and FaxTime are blanked only where the key exists, so a reset adds no empty
        // keys, while FailTimes is always written as "0".
        if (document.value(kStatus, kOutcome)) {
          if (Status set = document.set(kStatus, kOutcome, ""); !set) {
            return set;
          }
        }
        // Tried again now, not after the retry interval of the last failure.
        if (document.value(kStatus, kFaxTime)) {
          if (Status set = document.set(kStatus, kFaxTime, ""); !set) {
            return set;
          }
        }
        return document.set(kStatus, kFailTimes, "0");
      },
      profile::Creation::ExistingOnly);
  if (!reset) {
    return reset;
  }
  // The hold is released only after the status reset succeeded.
  TFileRecObj record(paths::changeFileExt(ticket, ""));
  return job_hold::release(record);
}

}  // namespace

JobPlaces jobPlaces(const std::string& workdir, const std::string& backup) {
  const auto absolute = [](const std::string& path) {
    if (path.empty()) {
      return path;
    }
    char resolved[PATH_MAX];
    // A path realpath cannot resolve, such as a missing folder, is kept as given; either way it
    // ends with a delimiter so file names can be appended directly.
    return paths::includeTrailingDelimiter(realpath(path.c_str(), resolved) ? resolved : path);
  };
  return JobPlaces{absolute(workdir), absolute(backup)};
}

std::string currentUserName() {
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  // A uid with no passwd entry is named by number, e.g. "user 1000".
  return "user " + std::to_string(getuid());
}

Status findJob(const std::string& job, const JobPlaces& places, FoundJob& found) {
  if (job.empty()) {
    return Status::failure("an empty job name");
  }
  // The extension test ignores case, so "report.INI" is kept while "report" becomes "report.ini".
  const std::string ticketName =
      paths::equalsIgnoreCase(paths::extractFileExt(job), ".ini") ? job : job + ".ini";
  const std::string name = paths::extractFileName(ticketName);
  // Any delimiter makes the name a path: it is looked for as given, then by file name in the
  // backup directory; a bare name tries the work directory, then the backup.
  const bool path = job.find(paths::kDelimiter) != std::string::npos;
  std::vector<std::string> candidates;
  if (path) {
    candidates.push_back(ticketName);
  } else if (!places.workdir.empty()) {
    candidates.push_back(places.workdir + name);
  }
  if (!places.backup.empty()) {
    candidates.push_back(places.backup + name);
  }
  for (const std::string& candidate : candidates) {
    if (files::fileExists(candidate)) {
      found.ticket = candidate;
      // The first existing candidate wins, and it counts as archived when its folder is the backup
      // directory.
      found.archived = files::sameFolder(paths::extractFilePath(candidate), places.backup);
      return Status::success();
    }
  }
  if (!path && places.workdir.empty()) {
    return Status::failure("no work directory is configured to look for " + job +
                           " in; give --workdir or the ticket's path");
  }
  std::string where = path ? ticketName : places.workdir;
  if (!places.backup.empty()) {
    where += " or " + places.backup;
  }
  return Status::failure("no job " + job + " (looked in " + where + ")");
}

Status cancelJob(const FoundJob& job, const JobPlaces& places, const std::string& who,
                 std::string& archivedTicket) {
  const std::string name = jobName(job.ticket);
  if (job.archived) {
    const std::string outcome = TFileRecObj(paths::changeFileExt(job.ticket, "")).GetOutcome();
    return Status::failure(name + " has already ended" +
                           (outcome.empty() ? std::string() : " (" + outcome + ")") +
                           " and is archived");
  }
  // The backup directory is checked before anything is written, so a cancel that cannot archive
  // leaves the ticket untouched.
  if (places.backup.empty() || !files::directoryExists(places.backup)) {
    return Status::failure(
        "cannot cancel " + name + ": no backup directory " +
        (places.backup.empty() ? "is configured; give --backup" : places.backup));
  }
  const bool stale = transmissionIsStale(job.ticket);
  Status marked = profile::modify(
      job.ticket,
      [&](profile::IniDocument& ticket) {
        if (transmitting(ticket, stale)) {
          return beingTransmitted(job.ticket);
        }
        const std::string ended = endedAs(ticket);
        if (ended == TFileRecObj::kOutcomeCancelled) {
          return Status::success();  // a cancel that stopped before archiving goes on
        }
        // Any other outcome, or progress of 100 or more, refuses the cancel.
        if (!ended.empty()) {
          return Status::failure(name + " has already ended (" + ended +
                                 "); the server archives it");
        }
        // The mark of a program that died mid-send must not outlive the job.
        if (parseTicketInteger(statusOf(ticket, kInFax)) != 0) {
          if (Status set = ticket.set(kStatus, kInFax, "0"); !set) {
            return set;
          }
        }
        // The reason is written before the outcome; if that write fails the callback returns
        // before the outcome is set.
        if (Status set = ticket.set(kStatus, kReason, oneLine("cancelled by " + who)); !set) {
          return set;
        }
        return ticket.set(kStatus, kOutcome, TFileRecObj::kOutcomeCancelled);
      },
      profile::Creation::ExistingOnly);
  if (!marked) {
    return marked;
  }
  std::string problems;
  // Problems archiveJob reports are joined with "; ", and an empty returned path is treated as not
  // archived.
  archivedTicket = archiveJob(
      job.ticket, paths::extractFilePath(job.ticket), places.backup,
      [&](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; });
  if (archivedTicket.empty()) {
    return Status::failure(name + " is cancelled but stays in " +
                           paths::extractFilePath(job.ticket) +
                           (problems.empty() ? std::string() : " (" + problems + ")") +
                           "; the server archives it on a later pass");
  }
  return Status::success();
}

Status retryJob(const FoundJob& job, const JobPlaces& places, std::string& ticket) {
  const std::string name = jobName(job.ticket);
  // A job still in the work directory is only reset in place; its ticket path stays the same.
  if (!job.archived) {
    ticket = job.ticket;
    return resetStatus(job.ticket);
  }
  const std::string base = paths::changeFileExt(job.ticket, "");
  const TFileRecObj record(base);
  const std::string outcome = record.GetOutcome();
  // An empty outcome in the backup is treated like "sent" and refused.
  if (outcome != TFileRecObj::kOutcomeFailed && outcome != TFileRecObj::kOutcomeCancelled) {
    return Status::failure(
        name + " was sent" +
        (outcome.empty() ? std::string(" (archived without an outcome)") : std::string()) +
        "; there is nothing to retry");
  }
  if (places.workdir.empty() || !files::directoryExists(places.workdir)) {
    return Status::failure(
        "cannot bring " + name + " back: no work directory " +
        (places.workdir.empty() ? "is configured; give --workdir" : places.workdir));
  }
  // The ticket goes last: until it is back the server sees nothing of the job.
  std::vector<std::string> moving;
  const std::string backupDirectory = paths::extractFilePath(job.ticket);
  if (documentBelongsToJob(record.FaxFile, job.ticket)) {
    const std::string document = job_files::resolveJobFile(record.FaxFile, backupDirectory);
    if (files::fileExists(document)) {
      moving.push_back(document);
    }
  }
  if (files::fileExists(base + ".apf")) {
    moving.push_back(base + ".apf");
  }
  moving.push_back(job.ticket);
  for (const std::string& file : moving) {
    const std::string target = places.workdir + paths::extractFileName(file);
    struct stat info {};
    // lstat rather than stat, so even a dangling symbolic link at the target blocks the move;
    // every target is checked before any file moves.
    if (::lstat(target.c_str(), &info) == 0) {
      return Status::failure("cannot bring " + name + " back: " + target +
                             " already exists; move it away first");
    }
  }
  // Cleared while still archived, so the job never shows in the work directory as ended.
  if (Status reset = resetStatus(job.ticket); !reset) {
    return reset;
  }
  for (const std::string& file : moving) {
    const std::string target = places.workdir + paths::extractFileName(file);
    // Moves stop at the first failure; the ticket, last in the list, moves only after the document
    // and page file are in place.
    if (Status moved = files::moveFile(file, target); !moved) {
      return Status::failure("cannot bring " + name + " back: " + moved.message());
    }
  }
  ticket = places.workdir + paths::extractFileName(job.ticket);
  return Status::success();
}

Status cancelAndAnnounce(const FoundJob& job, const JobPlaces& places, const std::string& who,
                         const std::string& transferLog, const std::string& notifyAp,
                         platform::Shell& shell, std::string& archivedTicket,
                         std::vector<std::string>& warnings) {
  if (Status cancelled = cancelJob(job, places, who, archivedTicket); !cancelled) {
    return cancelled;
  }
  const std::string name = jobName(archivedTicket);
  const TFileRecObj record(paths::changeFileExt(archivedTicket, ""));
  TransferRecord line;
  line.time = std::time(nullptr);
  line.job = name;
  // An '@' in the number marks a mail destination; anything else is logged as a fax.
  line.kind = record.FaxNumber.find('@') != std::string::npos ? "mail" : "fax";
  line.destination = record.FaxNumber;
  // The page count is read from the archived job's .apf file beside its ticket.
  line.pages = apf::DeclaredPageCount(paths::changeFileExt(archivedTicket, ".apf"));
  line.result = TFileRecObj::kOutcomeCancelled;
  line.reason = record.GetReason();
  // Failures from here on only add warnings: the cancel is already written and archived, so
  // success is returned regardless.
  if (Status logged = appendTransferRecord(transferLog, line); !logged) {
    warnings.push_back(name + " is cancelled, but " + logged.message());
  }
  if (Status notified = notifyJobEnded(shell, notifyAp, archivedTicket); !notified) {
    warnings.push_back(name + " is cancelled, but " + notified.message());
  }
  return Status::success();
}
