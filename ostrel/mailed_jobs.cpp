/*
 * Builds one list line per mail attempt and keeps only the newest capacity lines in jobs_,
 * dropping from the front so the list stays oldest first.
 */
#include "ostrel/mailed_jobs.h"

#include "platform/paths.h"

bool MailedJobs::add(const MailJobResult& result, const std::string& ticket,
                     platform::DateTime when) {
  // A skipped job, or a list that may hold nothing, adds no line, and the caller then shows
  // nothing.
  if (result.outcome == MailOutcome::Skipped || capacity_ == 0) {
    return false;
  }
  MailedJob job;
  job.time = platform::formatDateTime(when);
  job.outcome = result.outcome == MailOutcome::Sent   ? "Mailed"
                : result.outcome == MailOutcome::Held ? "Held"
                                                      : "Failed";
  job.ticket = ticket;
  job.job = platform::paths::changeFileExt(platform::paths::extractFileName(ticket), "");
  if (result.outcome != MailOutcome::Sent) {
    job.reason = result.problem.empty() ? "no reason was given" : result.problem;
  }
  jobs_.push_back(std::move(job));
  // A loop rather than one pop; with capacity 100, the 101st line drops the oldest.
  while (jobs_.size() > capacity_) {
    jobs_.pop_front();
  }
  return true;
}
