/*
 * Decides what the job loop does with one ticket, and how the Jobs page describes that ticket.
 * File checks on the ticket, its document and their places feed planJob. planJob walks an ordered
 * chain: archive, held, give up, unusable number or name, unsafe place, transmit, then convert or
 * hand over. jobStanding maps the plan, together with InFax and FaxTime, to a displayed state.
 * retryGateOpen compares DateTimes counted in days against a retry interval given in minutes.
 */
#include "corvide/job_state.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/fax_number.h"
#include "common/job_hold.h"
#include "faxpages/format/apf_reader.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"

using platform::paths::changeFileExt;
using platform::paths::extractFileName;
using platform::paths::extractFilePath;
using platform::paths::includeTrailingDelimiter;
namespace files = platform::files;

// If the file is a bare name, or a path that does not exist, it is looked for by its name in the
// job folder. For example, a missing "/old/doc.pdf" becomes <jobDirectory>/doc.pdf. An existing
// path with a folder is kept as it is.
std::string resolveJobFile(const std::string& file, const std::string& jobDirectory) {
  if (extractFilePath(file).empty() || !files::fileExists(file)) {
    return includeTrailingDelimiter(jobDirectory) + extractFileName(file);
  }
  return file;
}

// An empty result means the ticket may be read. The checks run cheapest first, and lstat is used
// so that a link is reported instead of followed.
std::string ticketProblem(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return "is missing";
  }
  // A link would let a ticket be read from, and written into, a file anywhere.
  if (S_ISLNK(info.st_mode)) {
    return "is a symbolic link";
  }
  if (files::hasSeveralNames(info)) {
    return std::string(files::kSeveralNamesText);
  }
  if (!S_ISREG(info.st_mode)) {
    return "is not a file";
  }
  if (info.st_size == 0) {
    return "is empty";
  }
  // The size is capped before the read, so an oversized file is never loaded; readFile is given
  // the same cap.
  if (static_cast<std::size_t>(info.st_size) > platform::profile::kMaxFileSize) {
    return "is too large (" + std::to_string(info.st_size) + " bytes)";
  }
  std::string bytes;
  if (const auto read = files::readFile(path, bytes, platform::profile::kMaxFileSize); !read) {
    return "cannot be read (" + read.message() + ")";
  }
  // A NUL byte anywhere marks the file as binary, not as a ticket.
  if (bytes.find('\0') != std::string::npos) {
    return "is not a text file";
  }
  return std::string();
}

std::string documentProblem(const std::string& document) {
  struct stat info {};
  // stat follows links here. Links and extra names are judged separately, in documentPlaceProblem
  // through aliasProblem.
  if (::stat(document.c_str(), &info) != 0) {
    return "is missing";
  }
  if (S_ISDIR(info.st_mode)) {
    return "is a folder, not a document";
  }
  if (!S_ISREG(info.st_mode)) {
    return "is not a regular file";
  }
  return std::string();
}

namespace {

// The hold reason of a job whose document cannot be used.
std::string documentHoldReason(const TFileRecObj& record, const std::string& document,
                               const std::string& problem) {
  // An empty FaxFile resolves to the job folder itself, so it gets its own message rather than "is
  // a folder".
  if (extractFileName(record.FaxFile).empty()) {
    return "the ticket names no document (FaxFile is empty); set FaxFile, then run faxjob retry";
  }
  return "the document " + document + " " + problem +
         "; put the document there or correct FaxFile, then the job is tried again";
}

// Why a file beside the ticket may not be taken as it is: a symbolic link, or a file that is
// also some other file of the system; empty when neither.
std::string aliasProblem(const std::string& path) {
  struct stat info {};
  // A missing file is no alias problem; whether it exists is judged elsewhere.
  if (::lstat(path.c_str(), &info) != 0) {
    return std::string();
  }
  if (S_ISLNK(info.st_mode)) {
    return "is a symbolic link";
  }
  if (S_ISREG(info.st_mode) && files::hasSeveralNames(info)) {
    return std::string(files::kSeveralNamesText);
  }
  return std::string();
}

bool hasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL count; bytes from 0x80 up pass, so UTF-8 names are accepted.
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

std::string documentPlaceProblem(const std::string& faxFile, const std::string& document,
                                 const std::string& jobDirectory) {
  const std::string folder = extractFilePath(faxFile);
  // Matches ".." as a whole segment only: "a/../b" is caught, while "a..b" and "..x" pass.
  if (faxFile == ".." || faxFile.starts_with("../") || faxFile.find("/../") != std::string::npos ||
      faxFile.ends_with("/..")) {
    return "FaxFile " + faxFile + " climbs out of its folder with \"..\"";
  }
  // A bare name has no folder, so it lies in the job folder by definition and goes straight to the
  // alias check.
  if (!folder.empty()) {
    if (!files::sameFolder(folder, jobDirectory)) {
      return "the document " + faxFile + " lies outside the job's folder " + jobDirectory;
    }
  }
  if (const std::string alias = aliasProblem(document); !alias.empty()) {
    return "the document " + document + " " + alias;
  }
  return std::string();
}

JobPlan planJob(TFileRecObj& record, const std::string& ticket, const std::string& jobDirectory,
                std::int32_t maxFailTimes) {
  JobPlan plan;
  // An '@' anywhere in FaxNumber makes this a mail job.
  plan.mail = record.FaxNumber.find('@') != std::string::npos;
  const std::uint8_t inFax = record.GetInFax();
  // Only a job that is not being transmitted can count as ended. It is ended if an outcome is
  // recorded or its progress reached 100, with "sent" assumed when there is no outcome.
  if (inFax == 0) {
    std::string outcome = record.GetOutcome();
    if (!outcome.empty() || record.GetFaxProgress() >= 100) {
      plan.step = JobStep::Archive;
      plan.outcome = outcome.empty() ? TFileRecObj::kOutcomeSent : outcome;
      return plan;
    }
  }
  const std::string faxFile = changeFileExt(ticket, ".apf");
  plan.document = resolveJobFile(record.FaxFile, jobDirectory);
  // Holds and give-ups never interrupt a transmission. A maxFailTimes of 0 or less turns giving up
  // off; with 3, the third failure gives up.
  if (inFax == 0) {
    if (job_hold::isHeld(record)) {
      plan.step = JobStep::Held;
      return plan;
    }
    if (maxFailTimes > 0 && record.GetFailTimes() >= maxFailTimes) {
      plan.step = JobStep::GiveUp;
      return plan;
    }
  }
  // Number and name checks apply only to fax jobs that are not transmitting and do not mail the
  // original.
  if (inFax == 0 && !plan.mail && !record.MailOriginal) {
    const std::optional<std::string> number = dialableNumber(record.FaxNumber);
    if (!number) {
      plan.step = JobStep::Hold;
      plan.problem = "the fax number \"" + record.FaxNumber + "\" cannot be dialled (" +
                     kDialableNumberText + "); correct FaxNumber, then run faxjob retry";
      return plan;
    }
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
  // A ticket reaches only the files of its own folder: nothing it names elsewhere, and
  // nothing through a link, is converted, sent, mailed or moved.
  if (inFax == 0) {
    // A problem with the document's place is reported in preference to a problem with the fax
    // file's alias.
    std::string unsafe = documentPlaceProblem(record.FaxFile, plan.document, jobDirectory);
    if (const std::string alias = aliasProblem(faxFile); unsafe.empty() && !alias.empty()) {
      unsafe = "the fax file " + faxFile + " " + alias;
    }
    if (!unsafe.empty()) {
      plan.step = JobStep::Hold;
      plan.problem = unsafe +
                     "; only regular files in the job's own folder are sent, so put the "
                     "document there and correct FaxFile";
      return plan;
    }
  }
  // An existing fax file means the document is already converted. Only a fax job checks the page
  // count, since a mail job does not send it to the fax server.
  if (files::fileExists(faxFile)) {
    plan.step = JobStep::Transmit;
    // A fax file the server cannot read fails every attempt the same way.
    if (inFax == 0 && !plan.mail && apf::DeclaredPageCount(faxFile) < 0) {
      plan.step = JobStep::Hold;
      plan.problem = "the fax file " + faxFile +
                     " is not a readable fax file; delete it to have the document converted "
                     "again, then the job is tried again";
    }
    return plan;
  }
  const std::string problem = documentProblem(plan.document);
  plan.documentFound = problem.empty();
  // The job is handed over rather than converted when the original is mailed, it is transmitting,
  // its progress reached 100, or its document is missing.
  plan.step =
      record.MailOriginal || inFax != 0 || record.GetFaxProgress() >= 100 || !plan.documentFound
          ? JobStep::HandOver
          : JobStep::Convert;
  // A fax job without its document can only fail: it waits for somebody to bring the
  // document instead of being handed to the mail program on every pass.
  if (plan.step == JobStep::HandOver && !plan.documentFound && !plan.mail && !record.MailOriginal &&
      inFax == 0) {
    // This fires only for a fax job that is not transmitting and not mailing its original.
    plan.step = JobStep::Hold;
    plan.problem = documentHoldReason(record, plan.document, problem);
  }
  return plan;
}

bool retryGateOpen(double retryMinutes, platform::DateTime lastAttempt, platform::DateTime now) {
  // DateTime counts days, so minutes are divided by the minutes in a day. With 10 minutes the gate
  // needs 10/1440 ≈ 0.0069 days since lastAttempt. A lastAttempt of 0 is far in the past, so the
  // gate is open.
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
  // Reached only for a value outside the enum.
  return "unknown";
}

namespace {

JobState endedState(const std::string& outcome) {
  if (outcome == TFileRecObj::kOutcomeFailed) {
    return JobState::Failed;
  }
  if (outcome == TFileRecObj::kOutcomeCancelled) {
    return JobState::Cancelled;
  }
  // Any outcome other than failed or cancelled counts as sent.
  return JobState::Sent;
}

}  // namespace

JobStanding archivedStanding(const TFileRecObj& record) {
  JobStanding standing;
  standing.reason = record.GetReason();
  const std::string outcome = record.GetOutcome();
  // An archived ticket without an outcome is shown only as archived.
  standing.state = outcome.empty() ? JobState::Archived : endedState(outcome);
  return standing;
}

JobStanding jobStanding(TFileRecObj& record, const JobPlan& plan, double retryMinutes,
                        platform::DateTime now, bool converting) {
  JobStanding standing;
  standing.reason = record.GetReason();
  if (plan.step == JobStep::Archive) {
    // Ended, only not yet moved: what counts for the asker is how it ended.
    standing.state = endedState(plan.outcome);
    return standing;
  }
  if (plan.step == JobStep::Held || plan.step == JobStep::Hold) {
    standing.state = JobState::Held;
    if (plan.step == JobStep::Hold) {
      standing.reason = plan.problem;
    }
    return standing;
  }
  if (plan.step == JobStep::GiveUp) {
    standing.state = JobState::Failed;
    return standing;
  }
  // Checked before Convert, so that a job that is transmitting shows as transmitting whatever its
  // plan is.
  if (record.GetInFax() != 0) {
    standing.state = JobState::Transmitting;
    return standing;
  }
  if (plan.step == JobStep::Convert) {
    standing.state = converting ? JobState::Converting : JobState::New;
    return standing;
  }
  // Here HandOver without MailOriginal can only come from a missing document on a mail job.
  // Transmitting jobs returned above, and a finished job with InFax 0 was planned as Archive.
  if (plan.step == JobStep::HandOver && !record.MailOriginal) {
    standing.state = JobState::New;
    standing.note = "document " + plan.document + " not found";
    return standing;
  }
  // Ready to go out: the fax or the mail waits only for its retry gate.
  platform::DateTime lastAttempt = 0;
  // An unreadable FaxTime leaves lastAttempt at 0, so the job counts as never tried and the note
  // says why.
  try {
    lastAttempt = record.GetFaxTime();
  } catch (const EConvertError& error) {
    standing.note = std::string("FaxTime ") + error.what();
  }
  // A mail job waits at least kMailRetryMinutes, even when the retry interval is shorter.
  const double wait = plan.mail ? std::max(retryMinutes, kMailRetryMinutes) : retryMinutes;
  if (lastAttempt != 0 && !retryGateOpen(wait, lastAttempt, now)) {
    standing.state = JobState::WaitingForRetry;
    // For example, an attempt at day D with a 30-minute wait gives a retry time of D + 30/1440.
    standing.retryAt = lastAttempt + wait / platform::kMinutesPerDay;
    return standing;
  }
  standing.state = JobState::WaitingToSend;
  return standing;
}
