/*
 * Builds the JobRow values that the administrator's listings show from the tickets of one folder.
 * listJobs collects the folder's ".ini" names, sorts them, and reads the converting marker once
 * into a copy of the context. It then calls describeJob for each name. describeJob reads the fax
 * file's page count and the ticket snapshot, then takes the state from archivedStanding for backup
 * tickets, or from planJob and jobStanding for live ones. An unreadable ticket returns early, with
 * only its name, fax file facts and the problem filled in.
 */
#include "jobs/job_row.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "common/code_page.h"
#include "faxpages/format/apf_reader.h"
#include "jobs/FileInfo.h"
#include "jobs/job_files.h"
#include "jobs/job_state.h"
#include "jobs/ticket_snapshot.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace files = platform::files;
namespace paths = platform::paths;

namespace {

// The server's converter watchdog: a marker older than this was left by a server that died.
constexpr double kConvertingMarkerMaxAgeSeconds = 360;

bool isWaiting(JobState state) {
  switch (state) {
    case JobState::New:
    case JobState::Converting:
    case JobState::WaitingToSend:
    case JobState::Transmitting:
    case JobState::WaitingForRetry:
      return true;
    default:
      return false;
  }
}

// The earlier change time of ticket and document: every rewrite of the ticket makes its own
// younger, while the document keeps the moment it was put in place.
std::int64_t arrivalOf(const std::string& ticket, const std::string& document) {
  struct stat info {};
  // Zero stands for "not known yet": with a ticket at 1000 and a document at 900 the result is
  // 900; with the ticket missing it is the document's time; with both missing it is 0.
  std::int64_t since = ::stat(ticket.c_str(), &info) == 0 ? info.st_ctim.tv_sec : 0;
  if (::stat(document.c_str(), &info) == 0 && (since == 0 || info.st_ctim.tv_sec < since)) {
    since = info.st_ctim.tv_sec;
  }
  return since;
}

}  // namespace

std::string convertingTicket(const std::string& workdir) {
  const std::string marker =
      paths::includeTrailingDelimiter(workdir) + job_files::kConvertingMarker;
  struct stat info {};
  // A missing marker, or one whose last change is more than 360 seconds old, counts as no
  // conversion in progress.
  if (stat(marker.c_str(), &info) != 0 ||
      std::difftime(std::time(nullptr), info.st_mtime) > kConvertingMarkerMaxAgeSeconds) {
    return std::string();
  }
  std::string ticket;
  // The marker's content is compared as it stands with each row's ticket path; a failed read also
  // means no conversion.
  return files::readFile(marker, ticket, 4096) ? ticket : std::string();
}

JobRow describeJob(const std::string& ticket, const std::string& directory, bool archived,
                   const RowContext& context) {
  JobRow row;
  row.ticket = ticket;
  row.name = paths::changeFileExt(paths::extractFileName(ticket), "");
  const std::string faxFile = job_files::faxFileOf(ticket);
  row.hasFaxFile = files::fileExists(faxFile);
  if (row.hasFaxFile) {
    // pages keeps its -1 when there is no fax file.
    row.pages = apf::DeclaredPageCount(faxFile);
  }
  const TicketSnapshot snapshot = readTicket(ticket);
  if (!snapshot.readable()) {
    row.state = "unreadable";
    row.note = "job file " + snapshot.problem;
    return row;
  }
  // Shown in a terminal, in JSON and in the window: always UTF-8, whatever the producer wrote.
  // The gateway writes a received fax's ticket itself, in UTF-8.
  const std::string codePage = snapshot.received ? std::string("UTF-8") : context.codePage;
  row.destination = codepage::toUtf8(snapshot.faxNumber, codePage);
  row.title = codepage::toUtf8(snapshot.faxTitle, codePage);
  row.kind = snapshot.isMail() ? "mail" : "fax";
  row.direction = snapshot.direction();
  row.failTimes = snapshot.failTimesCount();
  row.faxProgress = snapshot.progress();
  row.faxTime = snapshot.faxTime;
  JobStanding standing;
  if (archived) {
    standing = archivedStanding(snapshot);
  } else {
    const JobPlan plan = planJob(snapshot, directory, context.maxFailTimes);
    // Only a marker that names exactly this ticket path marks it as converting; an empty marker
    // never matches.
    standing = jobStanding(snapshot, plan, context.retryMinutes, context.now,
                           !context.converting.empty() && context.converting == ticket);
  }
  row.state = jobStateName(standing.state);
  if (!archived && isWaiting(standing.state)) {
    row.waiting = true;
    // The document is looked up the same way planning does it: by FaxFile's path, or by its bare
    // name in the directory.
    row.since = arrivalOf(ticket, job_files::resolveJobFile(snapshot.faxFile, directory));
  }
  row.note = standing.note;
  row.reason = standing.reason;
  if (standing.retryAt) {
    row.retryAt = platform::formatDateTime(*standing.retryAt);
  }
  return row;
}

std::string stateLine(const JobRow& row) {
  std::string state = row.state;
  // This gives, for example, "waiting for retry until <time> (FaxTime ...)"; each part appears
  // only when its field is set.
  if (!row.retryAt.empty())
    state += " until " + row.retryAt;
  if (!row.note.empty())
    state += " (" + row.note + ")";
  return state;
}

std::vector<JobRow> listJobs(const std::string& directory, bool archived,
                             const RowContext& context) {
  RowContext here = context;
  // The marker is read once for the whole directory; an archived listing never has a ticket being
  // converted.
  here.converting = archived ? std::string() : convertingTicket(directory);
  files::DirectoryEnumerator entries;
  std::vector<std::string> names;
  for (auto name = entries.findFirst(directory, "*.ini"); name; name = entries.findNext()) {
    // Only names whose own extension is ".ini", in any letter case, are kept.
    if (paths::equalsIgnoreCase(paths::extractFileExt(*name), ".ini")) {
      names.push_back(*name);
    }
  }
  // The names are sorted byte by byte, so "Job10" comes before "Job2", and each listing of the
  // same folder has the same order.
  std::sort(names.begin(), names.end());
  std::vector<JobRow> rows;
  rows.reserve(names.size());
  for (const std::string& name : names) {
    // The directory must end in a delimiter, because the ticket path is formed by simply appending
    // the name.
    rows.push_back(describeJob(directory + name, directory, archived, here));
  }
  return rows;
}
