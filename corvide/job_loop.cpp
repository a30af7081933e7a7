#include "corvide/job_loop.h"

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "corvide/abandoned_temporaries.h"
#include "jobs/FileInfo.h"
#include "jobs/job_archive.h"
#include "jobs/job_hold.h"
#include "jobs/job_state.h"
#include "jobs/ticket_snapshot.h"
#include "platform/paths.h"
#include "platform/profile.h"

using platform::paths::changeFileExt;
using platform::paths::equalsIgnoreCase;
using platform::paths::extractFileExt;
using platform::paths::extractFileName;
using platform::paths::extractFilePath;
using platform::paths::includeTrailingDelimiter;
namespace files = platform::files;

JobLoop::JobLoop(const ServerSettings& settings, const ConverterTable& converters,
                 JobLoopHost& host, platform::Shell& shell, ConverterRunner& converter,
                 const platform::Clock& clock)
    : settings_(settings),
      converters_(converters),
      host_(host),
      shell_(shell),
      converter_(converter),
      clock_(clock),
      pendingOutcomes_([this](const std::string& ticket, const std::string& text) {
        host_.showJobProblem(ticket, text, JournalPriority::Warning);
      }) {}

std::uint32_t JobLoop::msUntilNextStep() const {
  return pacer_.msUntilNextStep();
}

void JobLoop::scanStep() {
  if (!pacer_.takeStep()) {
    return;
  }
  // While a document converts the scan goes on: only another conversion has to wait.
  // A changed work path starts a new pass: entries of the old folder are not carried over.
  const std::string pattern = settings_.workPath + "*.ini";
  std::optional<std::string> entry;
  if (FFindResult != 0 || pattern != FSearchPattern) {
    FSearchPattern = pattern;
    entry = FSearchRec.findFirst(extractFilePath(pattern), extractFileName(pattern));
  } else {
    entry = FSearchRec.findNext();
  }
  FFindResult = entry ? 0 : -1;
  if (!entry) {
    FSearchRec.close();
    sweepAbandonedTemporaries();
    return;
  }
  const std::string path = FSearchRec.directory() + *entry;
  host_.setCaption("Process : " + path);
  ProcessJob(path);
}

void JobLoop::sweepAbandonedTemporaries() {
  // Once a pass is plenty: nothing goes stale in less than an hour.
  if (lastSweepTick_ && clock_.tickCount() - *lastSweepTick_ < kSweepIntervalMs) {
    return;
  }
  lastSweepTick_ = clock_.tickCount();
  const std::string dir = extractFilePath(FSearchPattern);
  // File times are real times, so the real clock judges their age.
  if (const int removed = removeAbandonedTemporaries(dir, std::time(nullptr)); removed > 0) {
    say("Removed " + std::to_string(removed) + " temporary file(s) left in " + dir +
        " by a stopped program");
  }
}

bool JobLoop::ticketIsReadable(const TicketSnapshot& ticket) {
  const std::string& path = ticket.path;
  const std::string& problem = ticket.problem;
  if (problem.empty()) {
    if (!reportedTickets_.empty()) {
      reportedTickets_.erase(path);
    }
    return true;
  }
  struct stat info {};
  ReportedTicket seen{0, 0, problem};
  if (::lstat(path.c_str(), &info) == 0) {
    seen.modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    seen.size = static_cast<std::int64_t>(info.st_size);
  }
  // Said once per change of the ticket, not on every pass.
  const auto known = reportedTickets_.find(path);
  if (known != reportedTickets_.end() && known->second.modified == seen.modified &&
      known->second.size == seen.size && known->second.problem == seen.problem) {
    return false;
  }
  if (known == reportedTickets_.end() && reportedTickets_.size() >= kMaxReportedTickets) {
    reportedTickets_.clear();
  }
  reportedTickets_[path] = seen;
  warn("Job file " + path + " " + problem + "; skipped");
  return false;
}

void JobLoop::ProcessJob(const std::string& path) {
  if (!equalsIgnoreCase(extractFileExt(path), ".ini")) {
    return;
  }
  // Whatever this step says is about this job.
  jobInStep_ = path;
  struct Release {
    std::string& slot;
    ~Release() { slot.clear(); }
  } release{jobInStep_};
  // The one read of the ticket this step decides on.
  TicketSnapshot ticket = readTicket(path);
  if (!ticketIsReadable(ticket)) {
    return;
  }
  // Its transmission ended; the scan takes it up once that is on the disk.
  if (pendingOutcomes_.holds(path)) {
    return;
  }
  const std::string jobDirectory =
      extractFilePath(path).empty() ? settings_.workPath : extractFilePath(path);
  releaseAbandonedTransmission(ticket);
  const JobPlan plan = planJob(ticket, lookAtJobFiles(ticket, jobDirectory), std::time(nullptr),
                               settings_.maxFailTimes);
  switch (plan.step) {
    case JobStep::Archive:
      archive(ticket, jobDirectory, plan.outcome);
      return;
    case JobStep::Held:
      return;
    case JobStep::Hold:
      holdJob(path, ticket.faxFile, plan.problem);
      return;
    case JobStep::GiveUp:
      warn("Gave up " + path + " after " + std::to_string(ticket.failTimesCount()) +
           " failed attempts" + (ticket.reason.empty() ? "" : ": " + ticket.reason));
      archive(ticket, jobDirectory, TFileRecObj::kOutcomeFailed);
      return;
    case JobStep::Transmit:
      if (plan.mail) {
        StartMail(ticket);
      } else {
        StartFax(path);
      }
      return;
    case JobStep::HandOver:
      // The job of a running conversion keeps its name: the driver's report is its.
      if (!host_.IsBusy()) {
        FCurrentJob = path;
      }
      StartMail(ticket);
      return;
    case JobStep::Convert:
      // One document at a time goes to the converter; this one waits for the next pass.
      if (host_.IsBusy()) {
        return;
      }
      FCurrentJob = path;
      convert(ticket, jobDirectory, plan.document);
      return;
  }
}

void JobLoop::releaseAbandonedTransmission(TicketSnapshot& ticket) {
  if (!ticket.markedInFax() || ticket.transmittingAt(std::time(nullptr))) {
    return;
  }
  if (!::releaseAbandonedTransmission(ticket.path)) {
    return;
  }
  warn("Job file " + ticket.path + " was left marked as transmitting by a program that " +
       "stopped; released");
  ticket.inFax = "0";
  // The write gave the ticket a new time, which a hold compares with.
  struct stat info {};
  if (::stat(ticket.path.c_str(), &info) == 0) {
    ticket.modified = info.st_mtim;
  }
}

void JobLoop::holdJob(const std::string& ticket, const std::string& faxFile,
                      const std::string& reason) {
  warn("Held " + ticket + ": " + oneLine(reason));
  if (const platform::Status held = job_hold::hold(ticket, faxFile, reason); !held) {
    complain("Cannot hold " + ticket + ": " + held.message());
  }
}

void JobLoop::archive(const TicketSnapshot& ticket, const std::string& jobDirectory,
                      const std::string& outcome) {
  const std::string& path = ticket.path;
  // The archived ticket tells how the job ended, for whoever asks later.
  if (ticket.outcome.empty()) {
    if (const platform::Status written = writeTicketStatus(path, ticket_keys::kOutcome, outcome);
        !written) {
      complain("Cannot record the outcome of " + path + ": " + written.message());
    }
  }
  const std::string archived = archiveJob(path, ticket.faxFile, jobDirectory, settings_.backupPath,
                                          [this](const std::string& text) { say(text); });
  if (archived.empty()) {
    return;
  }
  say("Archived " + path + " (" + outcome + ")");
  if (const auto told = notifyJobEnded(shell_, settings_.notifyAp, archived); !told) {
    complain("Cannot tell the end of " + archived + ": " + told.message());
  }
}

void JobLoop::convert(const TicketSnapshot& ticket, const std::string& jobDirectory,
                      const std::string& document) {
  const std::string& path = ticket.path;
  const auto holdJob = [&](const std::string& reason) {
    this->holdJob(path, ticket.faxFile, reason);
  };
  const std::string extension = extractFileExt(document);
  const ConverterRow* row = converters_.findForExtension(extension);
  if (row == nullptr) {
    holdJob("no converter for documents of type \"" + extension + "\" (" + document +
            "); add one to the converter table, then run faxjob retry");
    return;
  }
  std::string entryProblem;
  const auto words = splitConverterEntry(row->program, entryProblem);
  if (!words) {
    holdJob("the converter entry \"" + row->program + "\" for " + extension +
            " documents cannot be read (" + entryProblem +
            "); correct the converter table, then run faxjob retry");
    return;
  }
  if (!files::isExecutableFile(words->front())) {
    holdJob("the converter " + words->front() +
            " is not an executable file; install it or correct the converter "
            "table, then run faxjob retry");
    return;
  }
  host_.SetBusy(true);
  say(document);
  const std::string program = row->program;
  // Messages name the program itself, not the options that follow it in the entry.
  const std::string programFile = words->front();
  const std::string name = extractFileName(changeFileExt(path, ""));
  // A converter that floods its error output must not flood the journal too.
  auto linesShown = std::make_shared<int>(0);
  const auto started = converter_.start(
      program, document,
      [this, name, linesShown](const std::string& line) {
        if (*linesShown < kMaxConverterLinesShown) {
          host_.logLine("[" + name + "] converter: " + line);
        } else if (*linesShown == kMaxConverterLinesShown) {
          host_.logLine("[" + name + "] converter: (further lines not shown)");
        }
        ++*linesShown;
      },
      [this, path, programFile](int exitCode, const std::string& lastLine) {
        converterEnded(path, programFile, exitCode, lastLine);
      });
  if (!started) {
    // Nothing will ever report this document: waiting for the watchdog would only stall the loop.
    host_.SetBusy(false);
    holdJob("the converter " + program + " cannot be started (" + started.message() +
            "); run faxjob retry once it is fixed");
    return;
  }
  convertingTicket_ = path;
  converterProgram_ = programFile;
  FConvertingMarker = includeTrailingDelimiter(jobDirectory) + kConvertingMarker;
  // Only informative (faxstat shows the job as converting); the loop never reads it back.
  (void)files::writeFileAtomically(FConvertingMarker, path);
}

void JobLoop::converterEnded(const std::string& ticket, const std::string& program, int exitCode,
                             const std::string& lastLine) {
  // The fax came back (the driver reported it before its program ended), or the
  // conversion was ended by the watchdog: nothing left to decide.
  if (ticket != convertingTicket_ || files::fileExists(changeFileExt(ticket, ".apf"))) {
    return;
  }
  convertingTicket_.clear();
  const std::string why =
      !lastLine.empty() ? lastLine
                        : "it ended with status " + std::to_string(exitCode) + " and said nothing";
  holdJob(ticket, TFileRecObj(changeFileExt(ticket, "")).FaxFile,
          "the converter " + extractFileName(program) + " produced no fax: " + why +
              "; correct or replace the document, then the job is tried again");
  host_.SetBusy(false);
}

void JobLoop::converterTimedOut(std::uint32_t watchdogMs) {
  if (convertingTicket_.empty()) {
    return;
  }
  const std::string ticket = convertingTicket_;
  convertingTicket_.clear();
  converter_.stop();
  holdJob(ticket, TFileRecObj(changeFileExt(ticket, "")).FaxFile,
          "the converter " + extractFileName(converterProgram_) + " reported no fax within " +
              std::to_string(watchdogMs / 1000) +
              " seconds and was stopped; check the document, then run faxjob retry");
}

void JobLoop::MoveToBackup(const std::string& file, const std::string& jobDirectory) {
  moveJobFileToBackup(file, jobDirectory, settings_.backupPath,
                      [this](const std::string& text) { say(text); });
}

void JobLoop::conversionEnded() {
  // A fax file reported from now on belongs to no conversion.
  FCurrentJob.clear();
  convertingTicket_.clear();
  if (FConvertingMarker.empty() && settings_.workPath.empty()) {
    return;
  }
  const std::string marker = FConvertingMarker.empty()
                                 ? includeTrailingDelimiter(settings_.workPath) + kConvertingMarker
                                 : FConvertingMarker;
  if (files::fileExists(marker)) {
    (void)files::deleteFile(marker);
  }
  FConvertingMarker.clear();
}

void JobLoop::StartFax(const std::string& path) {
  if (files::fileExists(path) && files::fileExists(changeFileExt(path, ".apf")) &&
      FPendingFaxJob.empty()) {
    FPendingFaxJob = path;
    host_.postFaxJob();
  }
}

void JobLoop::StartMail(const TicketSnapshot& ticket) {
  const std::string& path = ticket.path;
  const platform::DateTime now = clock_.now();
  if (ticket.transmittingAt(std::time(nullptr)) || ticket.progress() >= 100) {
    return;
  }
  platform::DateTime lastAttempt = 0;
  if (const auto attempt = ticket.lastAttempt()) {
    lastAttempt = *attempt;
  } else {
    // An unreadable time must not hold the job back for ever: count it as never tried.
    warn("Job " + path + ": FaxTime " + ticket.faxTimeProblem());
  }
  if (!retryGateOpen(settings_.retryInterval, lastAttempt, now)) {
    return;
  }
  if (!files::isExecutableFile(settings_.mailAp)) {
    warn("Mail job " + path + " waits: the mail program \"" + settings_.mailAp +
         "\" is not an executable file");
    return;
  }
  if (const auto started = shell_.startProgram(settings_.mailAp, path); !started) {
    complain("Cannot hand " + path + " to the mail program: " + started.message());
  } else {
    say("Handed " + path + " to the mail program");
  }
}
