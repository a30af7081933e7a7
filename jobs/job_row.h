#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/datetime.h"

// One job as the administrator's tools show it: faxstat lists these, faxjob show prints one.
// The state comes from the server's own rules, so the tools never disagree with the scan.
struct JobRow {
  std::string name;  // the ticket's file name without extension
  std::string ticket;
  std::string destination;
  std::string title;
  std::string kind;               // "fax" or "mail"
  std::string direction = "out";  // "in": the mail job of a received fax
  std::string state;
  std::string retryAt;  // waiting for retry: when the gate opens
  std::string note;
  std::string reason;  // why the job is held or failed
  std::int32_t failTimes = 0;
  std::int32_t faxProgress = 0;
  std::string faxTime;
  bool hasFaxFile = false;
  int pages = -1;  // pages of the fax file; -1 when there is none or it cannot be read
  // Not ended and not held: the server still owes this job something.
  bool waiting = false;
  // A waiting job's arrival: when its ticket or document last came into the work folder
  // (their change times, which no producer can set back), in seconds since the epoch.
  std::int64_t since = 0;
};

// What the state of a job depends on besides its files.
struct RowContext {
  double retryMinutes = 0;
  std::int32_t maxFailTimes = 0;
  platform::DateTime now = 0;
  std::string converting;  // the ticket the server is converting right now, if any
  std::string codePage;    // what the ticket texts are written in; empty: UTF-8
};

// The ticket the server of workdir is converting right now, when its marker is fresh.
std::string convertingTicket(const std::string& workdir);

// archived: the ticket lies in the backup directory, where only its recorded outcome counts.
JobRow describeJob(const std::string& ticket, const std::string& directory, bool archived,
                   const RowContext& context);

// The state as the tools and the Jobs page show it: with the time a retry waits for and the
// note, when there are.
std::string stateLine(const JobRow& row);

// Every job of one directory (with a trailing delimiter), by ticket name.
std::vector<JobRow> listJobs(const std::string& directory, bool archived,
                             const RowContext& context);
