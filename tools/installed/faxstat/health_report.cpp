/*
 * Formats an already gathered ServerHealth either for people or for scripts. printHealthTable
 * assembles the waiting-jobs text and the verdict first, then writes one padded label-and-value
 * line per check, passing each value through journalText. printHealthJson writes the same facts as
 * a single JSON object built with JsonObject. Each printer calls ServerHealth::problems once, so
 * the verdict or the "healthy" flag always matches the listed reasons. The anonymous helpers turn
 * one ProgramCheck or FolderCheck into a table phrase or a nested JSON object.
 */
#include "tools/installed/faxstat/health_report.h"

#include <cstdio>
#include <vector>

#include "common/journal_text.h"
#include "common/json_text.h"

namespace {

std::string programLine(const ProgramCheck& check) {
  return check.running ? "running" : "not running (" + check.detail + ")";
}

// An empty path means nothing was configured, so the problem text, which then names the setting,
// is shown in place of a path.
std::string folderLine(const FolderCheck& check) {
  if (check.path.empty()) {
    return check.problem;
  }
  if (!check.exists) {
    return check.path + " (missing)";
  }
  return check.path + (check.writable ? " (writable)" : " (not writable)");
}

std::string programJson(const ProgramCheck& check) {
  return JsonObject().boolean("running", check.running).string("detail", check.detail).text();
}

std::string folderJson(const FolderCheck& check) {
  return JsonObject()
      .string("path", check.path)
      .boolean("exists", check.exists)
      .boolean("writable", check.writable)
      .string("problem", check.problem)
      .text();
}

}  // namespace

// Picks the largest unit that fits and adds at most one smaller unit, truncating rather than
// rounding: 59 gives "59 s", 3599 gives "59 min", 7505 gives "2 h 05 min", 90000 gives "1 d 1 h".
std::string waitingTime(std::int64_t seconds) {
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(seconds));
  } else if (seconds < 60 * 60) {
    std::snprintf(text, sizeof text, "%lld min", static_cast<long long>(seconds / 60));
  } else if (seconds < 24 * 60 * 60) {
    std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld d %lld h", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds / 3600 % 24));
  }
  return text;
}

void printHealthTable(std::ostream& out, const ServerHealth& health) {
  std::string waiting = std::to_string(health.waiting.count);
  // An age is present only when some waiting job had a start time, so a count can be shown without
  // naming an oldest job.
  if (health.waiting.oldestSeconds) {
    waiting += ", the oldest " + health.waiting.oldest + " for " +
               waitingTime(*health.waiting.oldestSeconds);
  }
  const std::vector<std::string> problems = health.problems();
  std::string verdict = problems.empty() ? "healthy" : "not healthy";
  // The reasons follow the verdict, the first after a colon and the rest after semicolons, as in
  // "not healthy: A; B".
  for (std::size_t i = 0; i < problems.size(); ++i) {
    verdict += (i == 0 ? ": " : "; ") + problems[i];
  }
  const std::pair<const char*, std::string> lines[] = {
      {"corvide", programLine(health.corvide)},
      {"ostrel", programLine(health.ostrel)},
      {"suspended", health.suspended ? "yes (" + health.suspendedWhy + ")" : std::string("no")},
      {"work folder", folderLine(health.work)},
      {"backup folder", folderLine(health.backup)},
      {"waiting jobs", waiting},
      {"health", verdict},
  };
  // Pads each label after its colon to column 16, so "health:" is followed by nine spaces; the
  // longest label, "backup folder", still gets two.
  for (const auto& [check, value] : lines) {
    // The oldest job's name and the reasons come from the work folder: one line each, and
    // nothing a terminal would obey.
    out << check << ":" << std::string(15 - std::string(check).size(), ' ') << journalText(value)
        << "\n";
  }
}

void printHealthJson(std::ostream& out, const ServerHealth& health) {
  const std::vector<std::string> problems = health.problems();
  std::string list;
  // Joins the already quoted problem strings with commas; with no problems the array is written as
  // "[]".
  for (const std::string& problem : problems) {
    list += (list.empty() ? "" : ",") + jsonString(problem);
  }
  const WaitingJobs& waiting = health.waiting;
  JsonObject report;
  report.boolean("healthy", problems.empty())
      .json("problems", "[" + list + "]")
      .json("corvide", programJson(health.corvide))
      .json("ostrel", programJson(health.ostrel))
      .boolean("suspended", health.suspended)
      .string("suspended_reason", health.suspendedWhy)
      .json("work_folder", folderJson(health.work))
      .json("backup_folder", folderJson(health.backup))
      .number("waiting_jobs", waiting.count);
  // Without an age, both keys are written as null rather than left out, so every report carries
  // the same keys.
  if (waiting.oldestSeconds) {
    report.string("oldest_waiting_job", waiting.oldest)
        .number("oldest_waiting_seconds", *waiting.oldestSeconds);
  } else {
    report.null("oldest_waiting_job").null("oldest_waiting_seconds");
  }
  out << report.text() << "\n";
}
