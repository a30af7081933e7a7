#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvide/server_settings.h"
#include "jobs/job_row.h"

// Whether the gateway can do its work: the programs are up, the server is not suspended, its
// folders are there for the caller to write into, and how long the oldest job has waited.

struct ProgramCheck {
  bool running = false;
  std::string detail;  // why not, or why it cannot be told
};

struct FolderCheck {
  std::string path;  // as configured or given; empty when none is
  bool exists = false;
  bool writable = false;  // by the caller
  std::string problem;    // empty when the folder is usable
};

struct WaitingJobs {
  std::size_t count = 0;
  std::string oldest;  // the oldest waiting job's name
  std::optional<std::int64_t> oldestSeconds;
};

struct ServerHealth {
  ProgramCheck corvide;
  ProgramCheck ostrel;
  bool suspended = true;
  std::string suspendedWhy;
  FolderCheck work;
  FolderCheck backup;
  WaitingJobs waiting;

  // Why the gateway cannot do its work; empty when it can. A post-man that is not running
  // is no fault: the server starts it for each mail job.
  std::vector<std::string> problems() const;
  bool healthy() const { return problems().empty(); }
};

// Whether a program's published window answers, by class and title.
ProgramCheck checkProgram(const std::string& className, const std::string& title);

FolderCheck checkFolder(const std::string& path, const std::string& settingName,
                        const std::string& unreadable);

// The waiting jobs among rows and the age of the oldest at now (seconds since the epoch).
WaitingJobs oldestWaiting(const std::vector<JobRow>& rows, std::int64_t now);

// Every check, with the server's settings; workdir and backup replace its folders when given.
ServerHealth checkServerHealth(const ServerSettings& settings, const std::string& workdir,
                               const std::string& backup);
