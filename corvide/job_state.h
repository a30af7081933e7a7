#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/FileInfo.h"
#include "platform/datetime.h"

// What the scan does next with a job, read from its ticket and the files beside it. The
// scan acts on it; faxstat reports it. Both ask this one function.
enum class JobStep {
  Archive,   // ended (sent, given up, cancelled): ticket, document and fax file go to the
             // backup directory
  Held,      // held, and nothing changed since: left alone
  Hold,      // cannot go on until somebody changes something (problem says what): to be held
  GiveUp,    // failed as often as allowed: to be marked failed and archived
  Transmit,  // the fax file exists: send the fax, or hand a mail job to the post-man
  HandOver,  // no conversion possible or wanted: hand the job to the post-man as it is
  Convert,   // the document goes to the converter for its type
};

struct JobPlan {
  JobStep step = JobStep::Convert;
  bool mail = false;     // the destination is an e-mail address
  std::string document;  // where the document was looked for (HandOver, Convert)
  bool documentFound = false;
  std::string outcome;  // Archive: "sent", "failed" or "cancelled"
  std::string problem;  // Hold: one line saying why and what to do
};

// Why a ticket cannot be read as one ("is empty", "is not a text file"...); empty when it can.
std::string ticketProblem(const std::string& path);

// maxFailTimes: a job that failed this often is given up; 0 never gives up.
JobPlan planJob(TFileRecObj& record, const std::string& ticket, const std::string& jobDirectory,
                std::int32_t maxFailTimes = 0);

// Why a ticket may not use its document where it names it: a FaxFile climbing out with
// "..", a folder other than the job's own, a document that is a link. Empty when it may.
std::string documentPlaceProblem(const std::string& faxFile, const std::string& document,
                                 const std::string& jobDirectory);

// Why a document cannot be converted or mailed as it stands ("is missing", "is a folder");
// empty when it is a regular file.
std::string documentProblem(const std::string& document);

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
  Archived,   // in the backup directory, without a recorded outcome
  Held,       // waits for somebody to change the ticket or document, or for faxjob retry
  Failed,     // given up
  Cancelled,  // cancelled with faxjob
  Sent,       // sent or mailed (archived, or waiting for archiving)
};

const char* jobStateName(JobState state);

struct JobStanding {
  JobState state = JobState::New;
  std::optional<platform::DateTime> retryAt;  // WaitingForRetry: when the gate opens
  std::string note;                           // e.g. why a new job cannot be converted
  std::string reason;                         // the ticket's Reason: why held or failed
};

// The post-man waits this long between two mail attempts of a job.
inline constexpr double kMailRetryMinutes = 10;

// converting: the server is converting this job's document right now.
JobStanding jobStanding(TFileRecObj& record, const JobPlan& plan, double retryMinutes,
                        platform::DateTime now, bool converting);

// An archived job's state, from the outcome its ticket recorded.
JobStanding archivedStanding(const TFileRecObj& record);
