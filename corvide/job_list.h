#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvide/server_settings.h"
#include "jobs/job_row.h"
#include "platform/clock.h"
#include "platform/shell.h"
#include "platform/status.h"

// The context the server's settings give the job rows, at now.
RowContext rowContextFor(const ServerSettings& settings, platform::DateTime now);

// The jobs of the work directory as the Jobs page shows them: faxstat's rows, read only when
// the list is refreshed, so showing them never touches the disk. Cancel and Retry do what
// faxjob does.
class JobList {
 public:
  // A refresh takes at most this share of the time, however many tickets there are.
  static constexpr std::uint32_t kLeastRefreshIntervalMs = 2000;
  static constexpr std::uint32_t kRefreshCostFactor = 10;

  JobList(const ServerSettings& settings, const platform::Clock& clock, platform::Shell& shell);

  // Reads every ticket of the work directory again.
  void refresh();
  // Whether a scan step should refresh the list now: not sooner than the least interval
  // after the last refresh, nor sooner than ten times what that refresh took.
  bool refreshDue() const;

  const std::vector<JobRow>& rows() const { return rows_; }
  // Why the list is empty although there may be jobs (no work folder); empty otherwise.
  const std::string& problem() const { return problem_; }

  // faxjob cancel and faxjob retry for the job of the ticket. done is the line for the status
  // bar; the list is refreshed either way.
  platform::Status cancel(const std::string& ticket, std::string& done);
  platform::Status retry(const std::string& ticket, std::string& done);

 private:
  const ServerSettings& settings_;
  const platform::Clock& clock_;
  platform::Shell& shell_;
  std::vector<JobRow> rows_;
  std::string problem_;
  bool refreshed_ = false;
  std::uint32_t lastRefreshTick_ = 0;
  std::uint32_t lastRefreshCostMs_ = 0;
};
