#include "corvide/job_loop.h"

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "common/FileInfo.h"
#include "common/job_hold.h"
#include "corvide/abandoned_temporaries.h"
#include "corvide/job_archive.h"
#include "corvide/job_state.h"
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

bool JobLoop::ticketIsReadable(const std::string& path) {
  const std::string problem = ticketProblem(path);
  if (problem.empty()) {
    reportedTickets_.erase(path);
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
  if (!ticketIsReadable(path)) {
    return;
  }
  // Its transmission ended; the scan takes it up once that is on the disk.
  if (pendingOutcomes_.holds(path)) {
    return;
  }
  const std::string base = changeFileExt(path, "");
  const std::string jobDirectory =
      extractFilePath(path).empty() ? settings_.workPath : extractFilePath(path);
  std::string document;
  {
    TFileRecObj record(base);
    if (record.ReleaseAbandonedTransmission()) {
      warn("Job file " + path + " was left marked as transmitting by a program that " +
           "stopped; released");
    }
    const JobPlan plan = planJob(record, path, jobDirectory, settings_.maxFailTimes);
    switch (plan.step) {
      case JobStep::Archive:
        archive(record, path, jobDirectory, plan.outcome);
        return;
      case JobStep::Held:
        return;
      case JobStep::Hold:
        holdJob(record, plan.problem);
        return;
      case JobStep::GiveUp: {
        const std::string reason = record.GetReason();
        warn("Gave up " + path + " after " + std::to_string(record.GetFailTimes()) +
             " failed attempts" + (reason.empty() ? "" : ": " + reason));
        record.SetOutcome(TFileRecObj::kOutcomeFailed);
        archive(record, path, jobDirectory, TFileRecObj::kOutcomeFailed);
        return;
      }
      case JobStep::Transmit:
        if (plan.mail) {
          StartMail(path);
        } else {
          StartFax(path);
        }
        return;
      case JobStep::HandOver:
        // The job of a running conversion keeps its name: the driver's report is its.
        if (!host_.IsBusy()) {
          FCurrentJob = path;
        }
        StartMail(path);
        return;
      case JobStep::Convert:
        // One document at a time goes to the converter; this one waits for the next pass.
        if (host_.IsBusy()) {
          return;
        }
        FCurrentJob = path;
        document = plan.document;
        break;
    }
  }
  convert(path, jobDirectory, document);
}

void JobLoop::holdJob(TFileRecObj& record, const std::string& reason) {
  warn("Held " + record.IniFileName() + ": " + oneLine(reason));
  if (const platform::Status held = job_hold::hold(record, reason); !held) {
    complain("Cannot hold " + record.IniFileName() + ": " + held.message());
  }
}

void JobLoop::archive(TFileRecObj& record, const std::string& path, const std::string& jobDirectory,
                      const std::string& outcome) {
  // The archived ticket tells how the job ended, for whoever asks later.
  if (record.GetOutcome().empty()) {
    record.SetOutcome(outcome);
  }
  const std::string archived = archiveJob(path, jobDirectory, settings_.backupPath,
                                          [this](const std::string& text) { say(text); });
  if (archived.empty()) {
    return;
  }
  say("Archived " + path + " (" + outcome + ")");
  if (const auto told = notifyJobEnded(shell_, settings_.notifyAp, archived); !told) {
    complain("Cannot tell the end of " + archived + ": " + told.message());
  }
}

void JobLoop::convert(const std::string& path, const std::string& jobDirectory,
                      const std::string& document) {
  TFileRecObj record(changeFileExt(path, ""));
  const std::string extension = extractFileExt(document);
  const ConverterRow* row = converters_.findForExtension(extension);
  if (row == nullptr) {
    holdJob(record, "no converter for documents of type \"" + extension + "\" (" + document +
                        "); add one to the converter table, then run faxjob retry");
    return;
  }
  std::string entryProblem;
  const auto words = splitConverterEntry(row->program, entryProblem);
  if (!words) {
    holdJob(record, "the converter entry \"" + row->program + "\" for " + extension +
                        " documents cannot be read (" + entryProblem +
                        "); correct the converter table, then run faxjob retry");
    return;
  }
  if (!files::isExecutableFile(words->front())) {
    holdJob(record, "the converter " + words->front() +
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
    holdJob(record, "the converter " + program + " cannot be started (" + started.message() +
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
  TFileRecObj record(changeFileExt(ticket, ""));
  const std::string why =
      !lastLine.empty() ? lastLine
                        : "it ended with status " + std::to_string(exitCode) + " and said nothing";
  holdJob(record, "the converter " + extractFileName(program) + " produced no fax: " + why +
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
  TFileRecObj record(changeFileExt(ticket, ""));
  holdJob(record, "the converter " + extractFileName(converterProgram_) +
                      " reported no fax within " + std::to_string(watchdogMs / 1000) +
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

void JobLoop::StartMail(const std::string& path) {
  TFileRecObj record(changeFileExt(path, ""));
  const platform::DateTime now = clock_.now();
  if (record.GetInFax() != 0 || record.GetFaxProgress() >= 100) {
    return;
  }
  platform::DateTime lastAttempt = 0;
  try {
    lastAttempt = record.GetFaxTime();
  } catch (const EConvertError& error) {
    // An unreadable time must not hold the job back for ever: count it as never tried.
    warn("Job " + path + ": FaxTime " + error.what());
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
