#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Archived jobs are kept for a number of days, then deleted whole: ticket, document and fax
// file together, as the archive put them into the backup folder.

struct RetentionRules {
  std::string backupPath;
  std::string workPath;        // a backup folder that is the work folder is never pruned
  std::string transferLog;     // never deleted, wherever it lies
  std::uint32_t keepDays = 0;  // 0: keep for ever
};

struct RetentionOutcome {
  std::size_t removedJobs = 0;
  std::vector<std::string> problems;  // one journal line each
};

// Deletes every job of the backup folder whose ticket was last written more than keepDays
// days before now (the archive writes the outcome just before it moves the ticket, and a
// move keeps the time). Per job the document goes first, then the fax file, the ticket
// last: a job cut short keeps its ticket and is finished on the next pass. Only regular
// files of the backup folder itself are deleted, never through a link, never a document
// another ticket still names, never the transfer log. A set stop ends the pass between two
// jobs.
RetentionOutcome removeExpiredJobs(const RetentionRules& rules, std::time_t now,
                                   const std::atomic<bool>* stop = nullptr);

// The journal line of a pass: "Removed 12 archived jobs older than 90 days".
std::string retentionSummary(std::size_t removedJobs, std::uint32_t keepDays);
