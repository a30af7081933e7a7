// Where every job stands: reads the tickets of the work directory (and, with --all, of the
// backup directory) and derives each job's state with the same rules as the server's scan.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/FileInfo.h"
#include "common/json_text.h"
#include "common/apf/apf_reader.h"
#include "corvide/job_loop.h"
#include "corvide/job_state.h"
#include "corvide/server_settings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace files = platform::files;
namespace paths = platform::paths;

namespace {

// Printed as it stands for --help or -h; any other unknown argument only points to it on standard
// error.
constexpr const char* kUsage =
    "usage: faxstat [--workdir DIR] [--backup DIR] [--all] [--json]\n"
    "Lists every job of the work directory (with --all also the archived ones of the backup\n"
    "directory): destination, kind, state, failures, progress, last attempt.\n"
    "Directories default to the server's configured ones.\n";

// The server's converter watchdog: a marker older than this was left by a server that died.
constexpr double kConvertingMarkerMaxAgeSeconds = 360;

// One line of output per ticket, filled by describe and printed by printJson or printTable. An
// empty retryAt becomes null in JSON, and an empty faxTime becomes "-" in the table.
struct JobRow {
  std::string name;
  std::string destination;
  std::string kind;
  std::string state;
  std::string retryAt;
  std::string note;
  std::int32_t failTimes = 0;
  std::int32_t faxProgress = 0;
  std::string faxTime;
  bool hasFaxFile = false;
  // Pages of the fax file; -1 when there is none or it cannot be read.
  int pages = -1;
};

// The ticket the server is converting right now, when its marker is fresh.
std::string convertingTicket(const std::string& workdir) {
  // The directory comes from collect with a trailing delimiter, so plain concatenation gives the
  // marker's path inside it.
  const std::string marker = workdir + JobLoop::kConvertingMarker;
  struct stat info {};
  // A missing marker, or one whose mtime is more than 360 seconds old (for example 400 s), means
  // nothing is being converted, and the empty string is returned.
  if (stat(marker.c_str(), &info) != 0 ||
      std::difftime(std::time(nullptr), info.st_mtime) > kConvertingMarkerMaxAgeSeconds) {
    return std::string();
  }
  std::string ticket;
  // Reads at most 4096 bytes. describe compares this text with the full ticket path built as
  // directory + name, so only an exact match marks that job as converting. A failed read counts as
  // no marker.
  return files::readFile(marker, ticket, 4096) ? ticket : std::string();
}

// Builds one row. The name and fax file are filled before the ticket is checked, so even an
// unreadable ticket's row shows them. Archived tickets stop before planning, and the rest get
// their state from the same planJob/jobStanding pair the server scan uses.
JobRow describe(const std::string& ticket, const std::string& directory, bool archived,
                double retryMinutes, platform::DateTime now, const std::string& converting) {
  JobRow row;
  // For example "/var/fax/work/job17.ini" gives "job17", and the fax file looked for is
  // "/var/fax/work/job17.apf".
  row.name = paths::changeFileExt(paths::extractFileName(ticket), "");
  const std::string base = paths::changeFileExt(ticket, "");
  row.hasFaxFile = files::fileExists(base + ".apf");
  if (row.hasFaxFile) {
    row.pages = apf::DeclaredPageCount(base + ".apf");
  }
  // A ticket with a problem returns early, so its destination, kind, counters and retry time stay
  // empty or zero.
  if (const std::string problem = ticketProblem(ticket); !problem.empty()) {
    row.state = "unreadable";
    row.note = "job file " + problem;
    return row;
  }
  TFileRecObj record(base);
  row.destination = record.FaxNumber;
  // A destination holding '@' is taken as a mail address, and anything else as a fax number.
  row.kind = record.FaxNumber.find('@') != std::string::npos ? "mail" : "fax";
  row.failTimes = record.GetFailTimes();
  row.faxProgress = record.GetFaxProgress();
  row.faxTime = record.ReadStatus("FaxTime");
  // Backup tickets are not planned: their state is always Archived and they carry no note or retry
  // time.
  if (archived) {
    row.state = jobStateName(JobState::Archived);
    return row;
  }
  const JobPlan plan = planJob(record, ticket, directory);
  // The last argument is true only for the ticket the fresh marker names; an empty marker never
  // matches.
  const JobStanding standing =
      jobStanding(record, plan, retryMinutes, now, !converting.empty() && converting == ticket);
  row.state = jobStateName(standing.state);
  row.note = standing.note;
  // A retry time appears only when the standing gives one, for example while a failed job waits
  // for its next attempt.
  if (standing.retryAt) {
    row.retryAt = platform::formatDateTime(*standing.retryAt);
  }
  return row;
}

// Appends to rows rather than replacing them, so main can gather the work directory first and then
// the backup directory into one list.
void collect(const std::string& directory, bool archived, double retryMinutes,
             platform::DateTime now, std::vector<JobRow>& rows) {
  // Only the work directory can hold the job being converted, so the marker is not read for
  // archived jobs.
  const std::string converting = archived ? std::string() : convertingTicket(directory);
  files::DirectoryEnumerator entries;
  std::vector<std::string> names;
  for (auto name = entries.findFirst(directory, "*.ini"); name; name = entries.findNext()) {
    // Keeps only names whose extension is ".ini" in any letter case, whatever the enumerator's
    // pattern let through.
    if (paths::equalsIgnoreCase(paths::extractFileExt(*name), ".ini")) {
      names.push_back(*name);
    }
  }
  // Sorted by name so the listing has the same order on every run, whatever the directory order
  // is.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    rows.push_back(describe(directory + name, directory, archived, retryMinutes, now, converting));
  }
}

// Writes the JSON array by hand with one object per line. Strings go through jsonString, and
// retry_at and pages become null when absent.
void printJson(const std::vector<JobRow>& rows) {
  std::cout << "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const JobRow& r = rows[i];
    std::cout << (i ? ",\n " : "\n ") << "{\"name\":" << jsonString(r.name)
              << ",\"destination\":" << jsonString(r.destination)
              << ",\"kind\":" << jsonString(r.kind) << ",\"state\":" << jsonString(r.state)
              << ",\"retry_at\":" << (r.retryAt.empty() ? "null" : jsonString(r.retryAt))
              << ",\"fail_times\":" << r.failTimes << ",\"fax_progress\":" << r.faxProgress
              << ",\"fax_time\":" << jsonString(r.faxTime)
              << ",\"fax_file\":" << (r.hasFaxFile ? "true" : "false")
              << ",\"pages\":" << (r.pages >= 0 ? std::to_string(r.pages) : "null")
              << ",\"note\":" << jsonString(r.note) << "}";
  }
  // No rows gives "[]" on one line, and otherwise the closing bracket gets its own line.
  std::cout << (rows.empty() ? "]\n" : "\n]\n");
}

// Example outputs: no fax file gives "no", pages -1 gives "unreadable", 1 gives "1 page" and 3
// gives "3 pages".
std::string faxFileCell(const JobRow& row) {
  if (!row.hasFaxFile)
    return "no";
  if (row.pages < 0)
    return "unreadable";
  return std::to_string(row.pages) + (row.pages == 1 ? " page" : " pages");
}

// The first row is the header. The state cell joins state, retry time and note, for example
// "waiting until 12:30 (busy)".
void printTable(const std::vector<JobRow>& rows) {
  std::vector<std::vector<std::string>> cells{
      {"JOB", "DESTINATION", "KIND", "STATE", "FAILS", "PROGRESS", "LAST ATTEMPT", "FAX FILE"}};
  for (const JobRow& r : rows) {
    std::string state = r.state;
    if (!r.retryAt.empty())
      state += " until " + r.retryAt;
    if (!r.note.empty())
      state += " (" + r.note + ")";
    cells.push_back({r.name, r.destination, r.kind, state, std::to_string(r.failTimes),
                     std::to_string(r.faxProgress) + "%", r.faxTime.empty() ? "-" : r.faxTime,
                     faxFileCell(r)});
  }
  // Each column is as wide as its longest cell, counted in bytes.
  std::vector<std::size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < line.size(); ++c)
      widths[c] = std::max(widths[c], line[c].size());
  }
  for (const auto& line : cells) {
    std::string text;
    for (std::size_t c = 0; c < line.size(); ++c) {
      text += line[c];
      if (c + 1 < line.size())
        text += std::string(widths[c] - line[c].size() + 2, ' ');
    }
    std::cout << text << "\n";
  }
}

}  // namespace

// Exit status is 0 on success, 1 when a directory is missing and 2 for a bad argument.
int main(int argc, char* argv[]) {
  std::string workdir, backup;
  bool all = false, json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--all") {
      all = true;
    } else if (arg == "--json") {
      json = true;
    } else if ((arg == "--workdir" || arg == "--backup") && i + 1 < argc) {
      (arg == "--workdir" ? workdir : backup) = argv[++i];
    } else {
      std::cerr << "faxstat: bad argument " << arg << " (see --help)\n";
      return 2;
    }
  }
  ServerSettings settings;
  ConverterTable ignored;
  // Only the paths and the retry interval are used here; the converter table is loaded but
  // ignored.
  loadSettings(platform::Registry::machine(), settings, ignored);
  if (workdir.empty())
    workdir = settings.workPath;
  if (backup.empty())
    backup = settings.backupPath;
  if (workdir.empty() || !files::directoryExists(workdir)) {
    std::cerr << "faxstat: no work directory " << (workdir.empty() ? "is configured" : workdir)
              << "; give --workdir\n";
    return 1;
  }
  // The time is read once, so every job's retry is judged against the same moment.
  const platform::DateTime now = platform::systemClock().now();
  std::vector<JobRow> rows;
  // The trailing delimiter lets collect and convertingTicket build paths by concatenation.
  collect(paths::includeTrailingDelimiter(workdir), false, settings.retryInterval, now, rows);
  if (all) {
    // The backup directory is checked only with --all, so a missing backup does not stop a plain
    // listing.
    if (backup.empty() || !files::directoryExists(backup)) {
      std::cerr << "faxstat: no backup directory; give --backup\n";
      return 1;
    }
    collect(paths::includeTrailingDelimiter(backup), true, settings.retryInterval, now, rows);
  }
  if (json) {
    printJson(rows);
  } else {
    printTable(rows);
  }
  return 0;
}
