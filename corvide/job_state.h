#pragma once

#include <optional>
#include <string>

#include "common/FileInfo.h"
#include "platform/datetime.h"

// What the scan does next with a job, read from its ticket and the files beside it. The
// scan acts on it; faxstat reports it. Both ask this one function.
enum class JobStep {
  Archive,   // finished: ticket, document and fax file go to the backup directory
  Transmit,  // the fax file exists: send the fax, or hand a mail job to the post-man
  HandOver,  // no conversion possible or wanted: hand the job to the post-man as it is
  Convert,   // the document goes to the converter for its type
};

struct JobPlan {
  JobStep step = JobStep::Convert;
  bool mail = false;     // the destination is an e-mail address
  std::string document;  // where the document was looked for (HandOver, Convert)
  bool documentFound = false;
};

// Why a ticket cannot be read as one ("is empty", "is not a text file"...); empty when it can.
std::string ticketProblem(const std::string& path);

JobPlan planJob(TFileRecObj& record, const std::string& ticket, const std::string& jobDirectory);

// The document a ticket names: the path itself when it has a folder and exists, else the
// bare name looked for in the job's folder.
std::string resolveJobFile(const std::string& file, const std::string& jobDirectory);

// A job may be transmitted again once retryMinutes have passed since its last attempt; an
// elapsed time equal to the interval passes.
bool retryGateOpen(double retryMinutes, platform::DateTime lastAttempt, platform::DateTime now);

// Where a job stands, as an administrator asks it.
enum class JobState {
  New,
  Converting,
  WaitingToSend,
  Transmitting,
  WaitingForRetry,
  DoneWaitingForArchive,
  Archived,
};

const char* jobStateName(JobState state);

struct JobStanding {
  JobState state = JobState::New;
  std::optional<platform::DateTime> retryAt;  // WaitingForRetry: when the gate opens
  std::string note;                           // e.g. why a new job cannot be converted
};

// The post-man waits this long between two mail attempts of a job.
inline constexpr double kMailRetryMinutes = 10;

// converting: the server is converting this job's document right now.
JobStanding jobStanding(TFileRecObj& record, const JobPlan& plan, double retryMinutes,
                        platform::DateTime now, bool converting);
