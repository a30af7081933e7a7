#include "corvide/job_loop.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/FileInfo.h"
#include "corvide/abandoned_temporaries.h"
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

namespace {

// The canonical form of a path for comparing places; the path itself when it cannot be
// resolved.
std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool sameDirectory(const std::string& a, const std::string& b) {
  return canonical(includeTrailingDelimiter(a)) == canonical(includeTrailingDelimiter(b));
}

bool isTicketOrFaxFile(const std::string& path) {
  const std::string ext = extractFileExt(path);
  return equalsIgnoreCase(ext, ".ini") || equalsIgnoreCase(ext, ".apf");
}

}  // namespace

JobLoop::JobLoop(const ServerSettings& settings, const ConverterTable& converters,
                 JobLoopHost& host, platform::Shell& shell, const platform::Clock& clock)
    : settings_(settings), converters_(converters), host_(host), shell_(shell), clock_(clock) {}

std::uint32_t JobLoop::msUntilNextStep() const {
  return pacer_.msUntilNextStep();
}

void JobLoop::scanStep() {
  if (!pacer_.takeStep()) {
    return;
  }
  if (host_.IsBusy()) {
    return;
  }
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
    host_.showStatus("Removed " + std::to_string(removed) + " temporary file(s) left in " + dir +
                     " by a stopped program");
  }
}

bool JobLoop::ticketIsReadable(const std::string& path) {
  const std::string problem = ticketProblem(path);
  if (problem.empty()) {
    return true;
  }
  host_.showStatus("Job file " + path + " " + problem + "; skipped");
  return false;
}

void JobLoop::ProcessJob(const std::string& path) {
  if (!equalsIgnoreCase(extractFileExt(path), ".ini")) {
    return;
  }
  if (!ticketIsReadable(path)) {
    return;
  }
  const std::string base = changeFileExt(path, "");
  const std::string jobDirectory =
      extractFilePath(path).empty() ? settings_.workPath : extractFilePath(path);
  std::string document;
  {
    TFileRecObj record(base);
    if (record.ReleaseAbandonedTransmission()) {
      host_.showStatus("Job file " + path + " was left marked as transmitting by a program that " +
                       "stopped; released");
    }
    const JobPlan plan = planJob(record, path, jobDirectory);
    switch (plan.step) {
      case JobStep::Archive:
        if (documentBelongsToJob(record.FaxFile, path)) {
          MoveToBackup(record.FaxFile, jobDirectory);
        }
        // The ticket goes last: should anything stop the archiving half-way, the job is
        // still there and the next pass finishes it.
        MoveToBackup(base + ".apf", jobDirectory);
        MoveToBackup(path, jobDirectory);
        if (!files::fileExists(path)) {
          host_.showStatus("Archived " + path);
        }
        return;
      case JobStep::Transmit:
        if (plan.mail) {
          StartMail(path);
        } else {
          StartFax(path);
        }
        return;
      case JobStep::HandOver:
        FCurrentJob = path;
        StartMail(FCurrentJob);
        return;
      case JobStep::Convert:
        FCurrentJob = path;
        document = plan.document;
        break;
    }
  }
  const ConverterRow* row = converters_.findForExtension(extractFileExt(document));
  if (row == nullptr) {
    host_.showStatus("No converter for the document " + document);
    return;
  }
  if (!files::isExecutableFile(row->program)) {
    host_.showStatus("The converter " + row->program + " is not an executable file");
    return;
  }
  host_.SetBusy(true);
  host_.showStatus(document);
  if (const auto started = shell_.startProgram(row->program, document); !started) {
    // Nothing will ever report this document: waiting for the watchdog would only stall the loop.
    host_.SetBusy(false);
    host_.showStatus("Cannot convert " + document + ": " + started.message());
    return;
  }
  FConvertingMarker = includeTrailingDelimiter(jobDirectory) + kConvertingMarker;
  // Only informative (faxstat shows the job as converting); the loop never reads it back.
  (void)files::writeFileAtomically(FConvertingMarker, path);
}

bool JobLoop::documentBelongsToJob(const std::string& document, const std::string& ticket) const {
  if (extractFileName(document).empty()) {
    return false;
  }
  const std::string jobDirectory = extractFilePath(ticket);
  const std::string resolved = resolveJobFile(document, jobDirectory);
  if (isTicketOrFaxFile(resolved) || !sameDirectory(extractFilePath(resolved), jobDirectory)) {
    return false;
  }
  const std::string mine = canonical(resolved);
  files::DirectoryEnumerator others;
  for (auto name = others.findFirst(jobDirectory, "*.ini"); name; name = others.findNext()) {
    const std::string other = includeTrailingDelimiter(jobDirectory) + *name;
    if (extractFileName(ticket) == *name) {
      continue;
    }
    const auto theirs = platform::profile::readString(other, "information", "FaxFile");
    if (theirs && !theirs->empty() && canonical(resolveJobFile(*theirs, jobDirectory)) == mine) {
      return false;
    }
  }
  return true;
}

void JobLoop::MoveToBackup(const std::string& file, const std::string& jobDirectory) {
  const std::string name = extractFileName(file);
  if (name.empty()) {
    return;
  }
  const std::string source = resolveJobFile(file, jobDirectory);
  if (!files::fileExists(source)) {
    return;
  }
  // A ticket may only archive what lies beside it in the work directory.
  if (!sameDirectory(extractFilePath(source), jobDirectory)) {
    host_.showStatus("Not archived: " + source + " lies outside " + jobDirectory);
    return;
  }
  const std::string target = includeTrailingDelimiter(settings_.backupPath) + name;
  if (const auto moved = files::moveFile(source, target); !moved) {
    host_.showStatus("Cannot archive " + source + ": " + moved.message());
  }
}

void JobLoop::conversionEnded() {
  // A fax file reported from now on belongs to no conversion.
  FCurrentJob.clear();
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
    host_.showStatus("Job " + path + ": FaxTime " + error.what());
  }
  if (!retryGateOpen(settings_.retryInterval, lastAttempt, now)) {
    return;
  }
  if (!files::isExecutableFile(settings_.mailAp)) {
    host_.showStatus("Mail job " + path + " waits: the mail program \"" + settings_.mailAp +
                     "\" is not an executable file");
    return;
  }
  if (const auto started = shell_.startProgram(settings_.mailAp, path); !started) {
    host_.showStatus("Cannot hand " + path + " to the mail program: " + started.message());
  } else {
    host_.showStatus("Handed " + path + " to the mail program");
  }
}
