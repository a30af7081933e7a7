#include "ostrel/mail_gate.h"

#include <sys/stat.h>

#include <cmath>

#include "common/FileInfo.h"
#include "common/job_hold.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"

using platform::paths::changeFileExt;
using platform::paths::equalsIgnoreCase;
using platform::paths::extractFileExt;
using platform::paths::extractFileName;
using platform::paths::extractFilePath;

std::string jobFileProblem(const std::string& path) {
  if (path.empty()) {
    return "is empty";
  }
  if (!equalsIgnoreCase(extractFileExt(path), ".ini")) {
    return "is not a job file (.ini)";
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    return "is missing";
  }
  // A link would make another file's values the job's own; so would a second name.
  if (S_ISLNK(info.st_mode)) {
    return "is a symbolic link";
  }
  if (!S_ISREG(info.st_mode)) {
    return "is not a file";
  }
  if (platform::files::hasSeveralNames(info)) {
    return std::string(platform::files::kSeveralNamesText);
  }
  std::string bytes;
  if (const auto read = platform::files::readFile(path, bytes, platform::profile::kMaxFileSize);
      !read) {
    return "cannot be read (" + read.message() + ")";
  }
  if (bytes.find('\0') != std::string::npos) {
    return "is not a text file";
  }
  return std::string();
}

const char* mailGateText(MailGate gate) {
  switch (gate) {
    case MailGate::Open:
      return "ready to mail";
    case MailGate::NoJobFile:
      return "not a job file";
    case MailGate::Transmitting:
      return "being sent by another program";
    case MailGate::Finished:
      return "already sent";
    case MailGate::Ended:
      return "it has ended already";
    case MailGate::Held:
      return "it is held";
    case MailGate::NoAttachment:
      return "its document is missing";
    case MailGate::TooSoon:
      return "last tried less than 10 minutes ago";
    case MailGate::BadFaxTime:
      return "its FaxTime is not a date and time";
  }
  return "unknown";
}

long long millisecondsBetween(platform::DateTime from, platform::DateTime to) {
  return std::llround((to - from) * 86'400'000.0);
}

MailGate mailGate(const std::string& path, platform::DateTime now, std::string* attachment) {
  if (!jobFileProblem(path).empty()) {
    return MailGate::NoJobFile;
  }
  TFileRecObj job(changeFileExt(path, ""));
  const std::string source = job.MailOriginal ? extractFilePath(path) + extractFileName(job.FaxFile)
                                              : job.BaseName + ".apf";
  if (attachment != nullptr) {
    *attachment = source;
  }
  if (job.GetInFax() != 0) {
    return MailGate::Transmitting;
  }
  if (job.GetFaxProgress() >= 100) {
    return MailGate::Finished;
  }
  if (!job.GetOutcome().empty()) {
    return MailGate::Ended;
  }
  if (job_hold::isHeld(job)) {
    return MailGate::Held;
  }
  // The file itself, never what a link in its place points to, nor a file of several names.
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      platform::files::hasSeveralNames(info)) {
    return MailGate::NoAttachment;
  }
  platform::DateTime lastAttempt = 0;
  try {
    lastAttempt = job.GetFaxTime();
  } catch (const EConvertError&) {
    return MailGate::BadFaxTime;
  }
  if (millisecondsBetween(lastAttempt, now) < static_cast<long long>(kMailWaitMinutes * 60'000)) {
    return MailGate::TooSoon;
  }
  return MailGate::Open;
}
