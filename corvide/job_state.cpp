#include "corvide/job_state.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"

using platform::paths::changeFileExt;
using platform::paths::extractFileName;
using platform::paths::extractFilePath;
using platform::paths::includeTrailingDelimiter;
namespace files = platform::files;

std::string resolveJobFile(const std::string& file, const std::string& jobDirectory) {
  if (extractFilePath(file).empty() || !files::fileExists(file)) {
    return includeTrailingDelimiter(jobDirectory) + extractFileName(file);
  }
  return file;
}

std::string ticketProblem(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return "is missing";
  }
  if (!S_ISREG(info.st_mode)) {
    return "is not a file";
  }
  if (info.st_size == 0) {
    return "is empty";
  }
  if (static_cast<std::size_t>(info.st_size) > platform::profile::kMaxFileSize) {
    return "is too large (" + std::to_string(info.st_size) + " bytes)";
  }
  std::string bytes;
  if (const auto read = files::readFile(path, bytes, platform::profile::kMaxFileSize); !read) {
    return "cannot be read (" + read.message() + ")";
  }
  if (bytes.find('\0') != std::string::npos) {
    return "is not a text file";
  }
  return std::string();
}

JobPlan planJob(TFileRecObj& record, const std::string& ticket, const std::string& jobDirectory) {
  JobPlan plan;
  plan.mail = record.FaxNumber.find('@') != std::string::npos;
  if (record.GetInFax() == 0 && record.GetFaxProgress() >= 100) {
    plan.step = JobStep::Archive;
    return plan;
  }
  if (files::fileExists(changeFileExt(ticket, ".apf"))) {
    plan.step = JobStep::Transmit;
    return plan;
  }
  plan.document = resolveJobFile(record.FaxFile, jobDirectory);
  plan.documentFound = files::fileExists(plan.document);
  plan.step = record.MailOriginal || record.GetInFax() != 0 || record.GetFaxProgress() >= 100 ||
                      !plan.documentFound
                  ? JobStep::HandOver
                  : JobStep::Convert;
  return plan;
}

bool retryGateOpen(double retryMinutes, platform::DateTime lastAttempt, platform::DateTime now) {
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
  }
  return "unknown";
}

JobStanding jobStanding(TFileRecObj& record, const JobPlan& plan, double retryMinutes,
                        platform::DateTime now, bool converting) {
  JobStanding standing;
  if (plan.step == JobStep::Archive) {
    standing.state = JobState::DoneWaitingForArchive;
    return standing;
  }
  if (record.GetInFax() != 0) {
    standing.state = JobState::Transmitting;
    return standing;
  }
  if (plan.step == JobStep::Convert) {
    standing.state = converting ? JobState::Converting : JobState::New;
    return standing;
  }
  if (plan.step == JobStep::HandOver && !record.MailOriginal) {
    standing.state = JobState::New;
    standing.note = "document " + plan.document + " not found";
    return standing;
  }
  // Ready to go out: the fax or the mail waits only for its retry gate.
  platform::DateTime lastAttempt = 0;
  try {
    lastAttempt = record.GetFaxTime();
  } catch (const EConvertError& error) {
    standing.note = std::string("FaxTime ") + error.what();
  }
  const double wait = plan.mail ? std::max(retryMinutes, kMailRetryMinutes) : retryMinutes;
  if (lastAttempt != 0 && !retryGateOpen(wait, lastAttempt, now)) {
    standing.state = JobState::WaitingForRetry;
    standing.retryAt = lastAttempt + wait / platform::kMinutesPerDay;
    return standing;
  }
  standing.state = JobState::WaitingToSend;
  return standing;
}
