/*
 * Decides the server's next step for a job and the state the tools show for it. lookAtJobFiles
 * gathers the file facts once: the resolved document, problems of place or alias, whether the fax
 * file exists and can be read, and whether the job is held. planJob turns the ticket and those
 * facts into one JobStep. Its checks run in order: a recorded end, a hold, giving up, the dial
 * checks, the document's place, an existing fax file, and finally convert or hand over.
 * jobStanding maps a plan to a JobState, and archivedStanding does the same for a backup ticket
 * from its outcome alone. While a ticket is transmitting, planJob skips most of its checks.
 */
#include "jobs/job_state.h"

#include <sys/stat.h>

#include <algorithm>

#include "faxpages/format/apf_reader.h"
#include "jobs/FileInfo.h"
#include "jobs/fax_number.h"
#include "jobs/job_files.h"
#include "jobs/job_hold.h"
#include "platform/files.h"
#include "platform/paths.h"

using platform::paths::extractFileName;
namespace files = platform::files;

namespace {

// The hold reason of a job whose document cannot be used.
std::string documentHoldReason(const TicketSnapshot& ticket, const std::string& document,
                               const std::string& problem) {
  // An empty FaxFile gets a reason of its own because there is no document path to name; a missing
  // "doc.pdf" instead gives "the document /work/doc.pdf is missing; ...".
  if (extractFileName(ticket.faxFile).empty()) {
    return "the ticket names no document (FaxFile is empty); set FaxFile, then run faxjob retry";
  }
  return "the document " + document + " " + problem +
         "; put the document there or correct FaxFile, then the job is tried again";
}

bool hasControlCharacter(const std::string& text) {
  // Bytes 0 to 31 and 127 count, line breaks included; bytes above 127 do not, so UTF-8 names
  // pass.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

JobFileFacts lookAtJobFiles(const TicketSnapshot& ticket, const std::string& jobDirectory) {
  JobFileFacts facts;
  const std::string faxFile = job_files::faxFileOf(ticket.path);
  facts.document = job_files::resolveJobFile(ticket.faxFile, jobDirectory);
  facts.placeProblem =
      job_files::documentPlaceProblem(ticket.faxFile, facts.document, jobDirectory);
  // The document's own place problem comes first; a fax file that is a link is reported only when
  // the document passes.
  if (const std::string alias = job_files::aliasProblem(faxFile);
      facts.placeProblem.empty() && !alias.empty()) {
    facts.placeProblem = "the fax file " + faxFile + " " + alias;
  }
  facts.faxFileExists = files::fileExists(faxFile);
  if (facts.faxFileExists && !ticket.isMail()) {
    // Readability is checked only for fax jobs; a mail job leaves faxFileReadable false, and
    // planJob reads that field only for fax jobs.
    facts.faxFileReadable = apf::DeclaredPageCount(faxFile) >= 0;
  }
  // The document matters only while there is no fax file; otherwise documentProblem stays empty.
  if (!facts.faxFileExists) {
    facts.documentProblem = job_files::documentProblem(facts.document);
  }
  facts.held = job_hold::isHeld(ticket);
  return facts;
}

JobPlan planJob(const TicketSnapshot& ticket, const JobFileFacts& facts, std::time_t now,
                std::int32_t maxFailTimes) {
  JobPlan plan;
  plan.mail = ticket.isMail();
  const bool inFax = ticket.transmittingAt(now);
  const std::int32_t progress = ticket.progress();
  // A job not transmitting that has an outcome, or whose progress has reached 100, is archived;
  // progress 100 with no outcome is recorded as sent.
  if (!inFax && (!ticket.outcome.empty() || progress >= 100)) {
    plan.step = JobStep::Archive;
    plan.outcome = ticket.outcome.empty() ? TFileRecObj::kOutcomeSent : ticket.outcome;
    return plan;
  }
  const std::string faxFile = job_files::faxFileOf(ticket.path);
  plan.document = facts.document;
  if (!inFax) {
    if (facts.held) {
      plan.step = JobStep::Held;
      return plan;
    }
    // A maxFailTimes of zero or less never gives up; with 3 allowed, a third failure gives up.
    if (maxFailTimes > 0 && ticket.failTimesCount() >= maxFailTimes) {
      plan.step = JobStep::GiveUp;
      return plan;
    }
  }
  // The dial checks apply only to a job that goes out as a fax; mail jobs and jobs that mail their
  // original skip them.
  if (!inFax && !plan.mail && !ticket.mailOriginal) {
    const std::optional<std::string> number = dialableNumber(ticket.faxNumber);
    if (!number) {
      plan.step = JobStep::Hold;
      plan.problem = "the fax number \"" + ticket.faxNumber + "\" cannot be dialled (" +
                     kDialableNumberText + "); correct FaxNumber, then run faxjob retry";
      return plan;
    }
    // The length is measured on the dialable form that dialableNumber returns, not on the ticket's
    // text.
    if (number->size() > kMaxDialledLength) {
      plan.step = JobStep::Hold;
      plan.problem = "the fax number " + *number + " is longer than " +
                     std::to_string(kMaxDialledLength) +
                     " characters, more than the fax server takes; correct FaxNumber, then run "
                     "faxjob retry";
      return plan;
    }
    // The fax file's name goes to the fax server as a line of its own.
    if (hasControlCharacter(extractFileName(faxFile))) {
      plan.step = JobStep::Hold;
      plan.problem =
          "the job's name holds a line break or another control character, which the fax "
          "server cannot take; give the ticket and its files a plain name";
      return plan;
    }
  }
  // A place problem holds even a mail job, because only files in the job's own folder may be used.
  if (!inFax && !facts.placeProblem.empty()) {
    plan.step = JobStep::Hold;
    plan.problem = facts.placeProblem +
                   "; only regular files in the job's own folder are sent, so put the "
                   "document there and correct FaxFile";
    return plan;
  }
  // An existing fax file means transmitting, even during a send in progress; only a fax job that
  // is not transmitting is held when the file cannot be read.
  if (facts.faxFileExists) {
    plan.step = JobStep::Transmit;
    // A fax file the server cannot read fails every attempt the same way.
    if (!inFax && !plan.mail && !facts.faxFileReadable) {
      plan.step = JobStep::Hold;
      plan.problem = "the fax file " + faxFile +
                     " is not a readable fax file; delete it to have the document converted "
                     "again, then the job is tried again";
    }
    return plan;
  }
  plan.documentFound = facts.documentProblem.empty();
  // With no fax file, the job converts only when its document was found, it does not mail the
  // original, it is not transmitting and progress is under 100; everything else hands over.
  plan.step = ticket.mailOriginal || inFax || progress >= 100 || !plan.documentFound
                  ? JobStep::HandOver
                  : JobStep::Convert;
  // A fax job without its document can only fail: it waits for somebody to bring the
  // document instead of being handed to the mail program on every pass.
  if (plan.step == JobStep::HandOver && !plan.documentFound && !plan.mail && !ticket.mailOriginal &&
      !inFax) {
    plan.step = JobStep::Hold;
    plan.problem = documentHoldReason(ticket, plan.document, facts.documentProblem);
  }
  return plan;
}

JobPlan planJob(const TicketSnapshot& ticket, const std::string& jobDirectory,
                std::int32_t maxFailTimes) {
  // The current clock is used as "now" for the transmitting test.
  return planJob(ticket, lookAtJobFiles(ticket, jobDirectory), std::time(nullptr), maxFailTimes);
}

bool retryGateOpen(double retryMinutes, platform::DateTime lastAttempt, platform::DateTime now) {
  // The times are counted in days, so the minutes are divided by kMinutesPerDay. With 30 minutes,
  // an attempt 0.01 days ago keeps the gate closed, since 30 / 1440 is about 0.0208; exactly the
  // wait opens it.
  return !(retryMinutes / platform::kMinutesPerDay > now - lastAttempt);
}

const char* jobStateName(JobState state) {
  switch (state) {
    case JobState::New:
      return "new";
    case JobState::Converting:
      return "converting";
    case JobState::WaitingToSend:
      return "converted, waiting to send";
    case JobState::Transmitting:
      return "transmitting";
    case JobState::WaitingForRetry:
      return "waiting for retry";
    case JobState::DoneWaitingForArchive:
      return "done, waiting for archiving";
    case JobState::Archived:
      return "archived";
    case JobState::Held:
      return "held";
    case JobState::Failed:
      return "failed";
    case JobState::Cancelled:
      return "cancelled";
    case JobState::Sent:
      return "sent";
  }
  // A value outside the listed states is shown as "unknown".
  return "unknown";
}

namespace {

JobState endedState(const std::string& outcome) {
  // Any outcome other than failed or cancelled, unknown text included, counts as sent.
  if (outcome == TFileRecObj::kOutcomeFailed) {
    return JobState::Failed;
  }
  if (outcome == TFileRecObj::kOutcomeCancelled) {
    return JobState::Cancelled;
  }
  return JobState::Sent;
}

}  // namespace

JobStanding archivedStanding(const TicketSnapshot& ticket) {
  JobStanding standing;
  standing.reason = ticket.reason;
  // A backup ticket with no recorded outcome shows simply as archived.
  standing.state = ticket.outcome.empty() ? JobState::Archived : endedState(ticket.outcome);
  return standing;
}

JobStanding jobStanding(const TicketSnapshot& ticket, const JobPlan& plan, double retryMinutes,
                        platform::DateTime now, bool converting) {
  JobStanding standing;
  standing.reason = ticket.reason;
  if (plan.step == JobStep::Archive) {
    // Ended, only not yet moved: what counts for the asker is how it ended.
    standing.state = endedState(plan.outcome);
    return standing;
  }
  if (plan.step == JobStep::Held || plan.step == JobStep::Hold) {
    standing.state = JobState::Held;
    // A new hold replaces the ticket's reason with the planned problem; an existing hold keeps the
    // reason its ticket records.
    if (plan.step == JobStep::Hold) {
      standing.reason = plan.problem;
    }
    return standing;
  }
  if (plan.step == JobStep::GiveUp) {
    standing.state = JobState::Failed;
    return standing;
  }
  // The transmitting test here reads the clock at the moment of the call, not the now passed in.
  if (ticket.transmittingAt(std::time(nullptr))) {
    standing.state = JobState::Transmitting;
    return standing;
  }
  if (plan.step == JobStep::Convert) {
    standing.state = converting ? JobState::Converting : JobState::New;
    return standing;
  }
  // A hand-over that does not mail the original, for a job not transmitting, means the document
  // was not found; for a mail job this shows as new rather than held.
  if (plan.step == JobStep::HandOver && !ticket.mailOriginal) {
    standing.state = JobState::New;
    standing.note = "document " + plan.document + " not found";
    return standing;
  }
  // Ready to go out: the fax or the mail waits only for its retry gate.
  platform::DateTime lastAttempt = 0;
  // Without a usable attempt time, lastAttempt stays 0, so the gate counts as open and the note
  // names the FaxTime problem.
  if (const auto attempt = ticket.lastAttempt()) {
    lastAttempt = *attempt;
  } else {
    standing.note = "FaxTime " + ticket.faxTimeProblem();
  }
  // A mail job waits at least kMailRetryMinutes, however short the configured retry is.
  const double wait = plan.mail ? std::max(retryMinutes, kMailRetryMinutes) : retryMinutes;
  if (lastAttempt != 0 && !retryGateOpen(wait, lastAttempt, now)) {
    standing.state = JobState::WaitingForRetry;
    // With a wait of 30 minutes, retryAt is the last attempt plus 30 / kMinutesPerDay days.
    standing.retryAt = lastAttempt + wait / platform::kMinutesPerDay;
    return standing;
  }
  standing.state = JobState::WaitingToSend;
  return standing;
}
