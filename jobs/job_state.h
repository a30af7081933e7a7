#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "jobs/ticket_keys.h"
#include "jobs/ticket_snapshot.h"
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

// What the files beside a ticket are like, looked at once before the decision.
struct JobFileFacts {
  std::string document;         // where the document is looked for
  std::string documentProblem;  // why it cannot be used as it stands; empty when it can
  std::string placeProblem;     // why the ticket may not use its files where they lie
  bool faxFileExists = false;
  bool faxFileReadable = true;  // a fax job's fax file declares its pages
  bool held = false;            // held, and nothing of it changed since
};

// Looks at the files the ticket names (the document, the fax file, the hold's files).
JobFileFacts lookAtJobFiles(const TicketSnapshot& ticket, const std::string& jobDirectory);

// What the scan does next with the job, from one snapshot of its ticket and the facts of its
// files; it reads nothing itself. now (seconds since the epoch) judges a transmission mark;
// maxFailTimes: a job that failed this often is given up; 0 never gives up.
JobPlan planJob(const TicketSnapshot& ticket, const JobFileFacts& facts, std::time_t now,
                std::int32_t maxFailTimes = 0);

// Both steps for one ticket, read once.
JobPlan planJob(const TicketSnapshot& ticket, const std::string& jobDirectory,
                std::int32_t maxFailTimes = 0);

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

// converting: the server is converting this job's document right now.
JobStanding jobStanding(const TicketSnapshot& ticket, const JobPlan& plan, double retryMinutes,
                        platform::DateTime now, bool converting);

// An archived job's state, from the outcome its ticket recorded.
JobStanding archivedStanding(const TicketSnapshot& ticket);
