// Where every job stands: reads the tickets of the work directory (and, with --all, of the
// backup directory) and derives each job's state with the same rules as the server's scan.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/journal_text.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "common/version.h"
#include "corvide/clerk_settings.h"
#include "corvide/job_list.h"
#include "corvide/server_settings.h"
#include "jobs/job_row.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "receiving/received_listing.h"
#include "tools/installed/faxstat/health_report.h"
#include "tools/installed/faxstat/server_health.h"

namespace files = platform::files;
namespace paths = platform::paths;

namespace {

constexpr const char* kUsage =
    "usage: faxstat [--workdir DIR] [--backup DIR] [--all] [--json]\n"
    "       faxstat --received [--receive DIR] [--workdir DIR] [--backup DIR] [--all] [--json]\n"
    "       faxstat --server [--workdir DIR] [--backup DIR] [--json]\n"
    "Lists every job of the work directory (with --all also the archived ones of the backup\n"
    "directory): destination, kind, state, failures, progress, last attempt, fax file and\n"
    "why a job is held or failed. States: new, converting, converted, waiting to send,\n"
    "transmitting, waiting for retry, held, failed, cancelled, sent, archived.\n"
    "Directories default to the server's configured ones. faxjob show JOB tells more.\n"
    "Received faxes are marked \"in\" (the KIND column says \"mail (in)\"). --received lists\n"
    "only them: those still in the receive folder (held there, with why, or waiting to be\n"
    "taken) and the mail jobs made of them.\n"
    "--server checks the gateway instead: Corvide and Ostrel running, Corvide suspended,\n"
    "work and backup folders writable, the oldest waiting job; exit status 0 when healthy.\n";

// The reason column when the table does not go to a terminal.
constexpr std::size_t kReasonWidth = 60;
// The least room the reason keeps on a narrow terminal.
constexpr std::size_t kReasonMinimumWidth = 20;

// The new rows are moved onto the end of rows, so the order is received-folder rows, then work,
// then backup.
void collect(const std::string& directory, bool archived, const RowContext& context,
             std::vector<JobRow>& rows) {
  std::vector<JobRow> found = listJobs(directory, archived, context);
  rows.insert(rows.end(), std::make_move_iterator(found.begin()),
              std::make_move_iterator(found.end()));
}

// Writes one JSON array with one object per row, each on its own line indented by one space; two
// rows print as "[\n {...},\n {...}\n]".
void printJson(const std::vector<JobRow>& rows) {
  std::cout << "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const JobRow& r = rows[i];
    JsonObject row;
    row.string("name", r.name)
        .string("destination", r.destination)
        .string("kind", r.kind)
        .string("direction", r.direction)
        .string("state", r.state);
    // An empty retry time becomes JSON null rather than an empty string.
    if (r.retryAt.empty()) {
      row.null("retry_at");
    } else {
      row.string("retry_at", r.retryAt);
    }
    row.number("fail_times", r.failTimes)
        .number("fax_progress", r.faxProgress)
        .string("fax_time", r.faxTime)
        .boolean("fax_file", r.hasFaxFile);
    // A negative page count, which faxFileCell shows as "unreadable", becomes null.
    if (r.pages >= 0) {
      row.number("pages", r.pages);
    } else {
      row.null("pages");
    }
    row.string("note", r.note).string("reason", r.reason);
    std::cout << (i ? ",\n " : "\n ") << row.text();
  }
  // With no rows, the array closes on the same line as "[", so the output is "[]".
  std::cout << (rows.empty() ? "]\n" : "\n]\n");
}

// Example: 1 gives "1 page", 3 gives "3 pages", and a fax file whose count is negative gives
// "unreadable".
std::string faxFileCell(const JobRow& row) {
  if (!row.hasFaxFile)
    return "no";
  if (row.pages < 0)
    return "unreadable";
  return std::to_string(row.pages) + (row.pages == 1 ? " page" : " pages");
}

// The text cut to at most width bytes, ending in "..." when cut; never inside a UTF-8
// character.
std::string cutToWidth(const std::string& text, std::size_t width) {
  if (text.size() <= width) {
    return text;
  }
  // Three bytes are kept for "...", so width 20 on a 50-byte reason keeps at most 17 bytes, fewer
  // when a UTF-8 character straddles the cut.
  return text.substr(0, utf8::cutPoint(text, width > 3 ? width - 3 : 0)) + "...";
}

// The room of the last column: what a terminal leaves of its width, else a fixed width.
std::size_t lastColumnWidth(std::size_t used) {
  winsize size{};
  // Only a terminal that reports a column count sizes the column; a pipe or a file gets the fixed
  // 60.
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    // Subtraction is guarded because both sides are unsigned. With 120 columns and 95 used, 25
    // remain; with 110 used, the 10 left is raised to 20, and the line wraps.
    return std::max(kReasonMinimumWidth, size.ws_col > used ? size.ws_col - used : 0);
  }
  return kReasonWidth;
}

// The header is the first row of cells, so it is measured and cut like every job row.
void printTable(const std::vector<JobRow>& rows) {
  std::vector<std::vector<std::string>> cells{{"JOB", "DESTINATION", "KIND", "STATE", "FAILS",
                                               "PROGRESS", "LAST ATTEMPT", "FAX FILE", "REASON"}};
  for (const JobRow& r : rows) {
    // Ticket texts and file names are anybody's bytes: escaped as the journal has them, one
    // row stays one line and a terminal is never sent a control sequence.
    cells.push_back({journalText(r.name), journalText(r.destination),
                     r.direction == "in" ? r.kind + " (in)" : r.kind, journalText(stateLine(r)),
                     std::to_string(r.failTimes), std::to_string(r.faxProgress) + "%",
                     r.faxTime.empty() ? "-" : journalText(r.faxTime), faxFileCell(r),
                     r.reason.empty() ? "-" : journalText(r.reason)});
  }
  const std::size_t columns = cells[0].size();
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < columns; ++c)
      widths[c] = std::max(widths[c], line[c].size());
  }
  // Adds every column but the reason, each with its two-space gap; the reason's measured width is
  // replaced by what the terminal leaves.
  std::size_t used = 0;
  for (std::size_t c = 0; c + 1 < columns; ++c)
    used += widths[c] + 2;
  const std::size_t reasonWidth = lastColumnWidth(used);
  for (auto& line : cells) {
    // Only the reason column is cut, so the other columns keep their full width even on a narrow
    // terminal.
    line.back() = cutToWidth(line.back(), reasonWidth);
    std::string text;
    for (std::size_t c = 0; c < columns; ++c) {
      text += line[c];
      // Padding follows every column but the last, so no line ends in spaces.
      if (c + 1 < columns)
        text += std::string(widths[c] - line[c].size() + 2, ' ');
    }
    std::cout << text << "\n";
  }
}

}  // namespace

// Options may come in any order; settings load afterwards, and a directory given on the command
// line wins over the configured one.
int main(int argc, char* argv[]) {
  std::string workdir, backup, receive;
  bool all = false, json = false, server = false, received = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "faxstat " << kGatewayVersion << "\n";
      return 0;
    } else if (arg == "--all") {
      all = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--server") {
      server = true;
    } else if (arg == "--received") {
      received = true;
    } else if ((arg == "--workdir" || arg == "--backup" || arg == "--receive") && i + 1 < argc) {
      (arg == "--workdir" ? workdir : arg == "--backup" ? backup : receive) = argv[++i];
    } else {
      // Also reached when --workdir, --backup or --receive is the last argument and has no value.
      // Usage errors exit 2, missing directories exit 1.
      std::cerr << "faxstat: bad argument " << arg << " (see --help)\n";
      return 2;
    }
  }
  ServerSettings settings;
  // The problems found while loading settings are printed only when no work directory can be
  // found.
  const std::vector<std::string> problems = clerk_settings::loadForTools(settings);
  if (workdir.empty())
    workdir = settings.workPath;
  if (backup.empty())
    backup = settings.backupPath;
  if (receive.empty())
    receive = settings.receivePath;
  if (server && received) {
    std::cerr << "faxstat: --server and --received are two different views (see --help)\n";
    return 2;
  }
  if (server && all) {
    std::cerr << "faxstat: --server lists no jobs, so it takes no --all (see --help)\n";
    return 2;
  }
  // The health view neither lists jobs nor checks the work directory itself; --json still picks
  // its format.
  if (server) {
    const ServerHealth health = checkServerHealth(settings, workdir, backup);
    if (json) {
      printHealthJson(std::cout, health);
    } else {
      printHealthTable(std::cout, health);
    }
    return health.healthy() ? 0 : 1;
  }
  // Required even with --received, because mail jobs made from received faxes are read from the
  // work directory.
  if (workdir.empty() || !files::directoryExists(workdir)) {
    for (const std::string& problem : problems) {
      std::cerr << "faxstat: " << journalText(problem) << "\n";
    }
    std::cerr << "faxstat: no work directory "
              << (workdir.empty() ? "is configured" : journalText(workdir)) << "; give --workdir\n";
    return 1;
  }
  // One clock reading is shared by every row, so all derived states are judged at the same moment.
  const RowContext context = rowContextFor(settings, platform::systemClock().now());
  std::vector<JobRow> rows;
  if (received) {
    if (receive.empty() || !files::directoryExists(receive)) {
      std::cerr << "faxstat: no receive directory "
                << (receive.empty() ? "is configured" : journalText(receive))
                << "; give --receive\n";
      return 1;
    }
    // Rows is empty here, so the receive folder's entries come first.
    rows = listReceivedFolder(paths::includeTrailingDelimiter(receive));
  }
  collect(paths::includeTrailingDelimiter(workdir), false, context, rows);
  if (all) {
    if (backup.empty() || !files::directoryExists(backup)) {
      std::cerr << "faxstat: no backup directory; give --backup\n";
      return 1;
    }
    collect(paths::includeTrailingDelimiter(backup), true, context, rows);
  }
  // Filtering happens after all folders are read, and it keeps only rows marked "in", whichever
  // folder they came from.
  if (received) {
    std::erase_if(rows, [](const JobRow& row) { return row.direction != "in"; });
  }
  if (json) {
    printJson(rows);
  } else {
    // An empty listing still prints the header and exits 0.
    printTable(rows);
  }
  return 0;
}
