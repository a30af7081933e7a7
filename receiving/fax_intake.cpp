#include "receiving/fax_intake.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/journal_text.h"
#include "common/plain_address.h"
#include "common/transfer_log.h"
#include "faxpages/format/apf_writer.h"
#include "faxpages/tiff/tiff_f.h"
#include "jobs/FileInfo.h"
#include "jobs/ticket_keys.h"
#include "platform/files.h"
#include "receiving/received_record.h"

namespace files = platform::files;

namespace {

std::string stem(const std::string& name) {
  return name.substr(0, name.rfind('.'));
}

// Reads a file of the receive folder: a regular file of one name, no link, no pipe (which
// would block), at most maxBytes. Empty problem when read.
std::string readReceivedFile(const std::string& path, std::size_t maxBytes, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    return error == ENOENT  ? "is missing"
           : error == ELOOP ? "is a symbolic link, which is never followed"
                            : "cannot be opened (" + std::string(std::strerror(error)) + ")";
  }
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = "cannot be read (" + std::string(std::strerror(errno)) + ")";
  } else if (!S_ISREG(info.st_mode)) {
    problem = "is not a regular file";
  } else if (files::hasSeveralNames(info)) {
    problem = std::string(files::kSeveralNamesText);
  } else if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    problem = "is too large (" + std::to_string(info.st_size) + " bytes; at most " +
              std::to_string(maxBytes) + " are taken)";
  }
  if (problem.empty()) {
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        problem = "cannot be read (" + std::string(std::strerror(errno)) + ")";
        break;
      }
      if (got == 0) {
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    if (problem.empty() && done > maxBytes) {
      problem = "grew while it was read";
    }
  }
  ::close(fd);
  return problem;
}

std::string compactNow(std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts) {
    text += (text.empty() ? "" : separator) + part;
  }
  return text;
}

// A job name as the intake makes them: letters, digits, "+", "-".
bool plainJobName(const std::string& name) {
  if (name.empty() || name.size() > 100) {
    return false;
  }
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '+') {
      return false;
    }
  }
  return true;
}

// The job name a take wrote down before it made the job; empty when there is none or it is
// no name the intake gives (a file anybody else put there names no job of ours).
std::string writtenJobName(const std::string& path) {
  std::string bytes;
  if (!readReceivedFile(path, 256, bytes).empty()) {
    return std::string();
  }
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) {
    bytes.pop_back();
  }
  return plainJobName(bytes) ? bytes : std::string();
}

bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::set<std::string> receivedNames(const std::string& receivePath) {
  std::set<std::string> names;
  DIR* folder = ::opendir(receivePath.c_str());
  if (folder == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') {
      continue;  // a receiver's file still being written, or our own
    }
    if (name.ends_with(".json") || name.ends_with(".job")) {
      names.insert(stem(name));
    }
  }
  ::closedir(folder);
  return names;
}

void FaxIntake::configure(IntakeSettings settings) {
  settings_ = std::move(settings);
  held_.clear();
  later_.clear();
  removeAbandonedJobNames();
}

void FaxIntake::removeAbandonedJobNames() const {
  if (settings_.receivePath.empty()) {
    return;
  }
  // The job name is written under a hidden name and renamed: a kill in between leaves
  // ".NAME.job.XXXXXX", which only this intake writes and nothing writes while it configures.
  DIR* folder = ::opendir(settings_.receivePath.c_str());
  if (folder == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    const std::size_t mark = name.rfind(".job.");
    if (name.size() > 1 && name[0] == '.' && mark != std::string::npos && mark > 0 &&
        name.size() - mark == 5 + 6) {
      struct stat info {};
      const std::string path = settings_.receivePath + name;
      if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        ::unlink(path.c_str());
      }
    }
  }
  ::closedir(folder);
}

bool FaxIntake::takeNext(std::time_t now) {
  if (settings_.receivePath.empty()) {
    return false;
  }
  for (const std::string& name : receivedNames(settings_.receivePath)) {
    if (held_.contains(name)) {
      continue;
    }
    switch (take(name, now)) {
      case Result::Taken:
        return true;
      case Result::Held:
        return true;
      case Result::Later:
        // The disk or the folders: everything else would meet the same.
        return false;
    }
  }
  return false;
}

FaxIntake::Result FaxIntake::take(const std::string& name, std::time_t now) {
  const std::string base = settings_.receivePath + name;
  // Receivers choose the names: a line break in one must not break a journal line.
  const std::string shown = journalText(name);
  // The job named before a crash: made already, or to be made under that name.
  std::string job = writtenJobName(base + ".job");
  if (!job.empty() && jobExists(job)) {
    clearReceived(name);
    return Result::Taken;
  }
  if (!present(base + ".json")) {
    // Only a job name, whose job was never made, and no record: nothing to take.
    ::unlink((base + ".job").c_str());
    return Result::Taken;
  }

  ReceivedFax fax;
  std::string bytes;
  if (std::string problem = readReceivedFile(base + ".json", kMaxRecordBytes, bytes);
      !problem.empty()) {
    return hold(name, fax, "the record " + shown + ".json " + problem);
  }
  if (std::string problem; !parseReceivedRecord(bytes, fax, problem)) {
    return hold(name, fax, "the record " + shown + ".json cannot be read: " + problem);
  }
  auto route = settings_.routes.routeFor(fax, settings_.defaultMailTo);
  if (auto* problem = std::get_if<std::string>(&route)) {
    return hold(name, fax, *problem);
  }
  const FaxRoute& to = std::get<FaxRoute>(route);

  std::string tiff;
  if (std::string problem = readReceivedFile(base + ".tif", kMaxReceivedTiffBytes, tiff);
      !problem.empty()) {
    return hold(name, fax, "the fax " + shown + ".tif " + problem);
  }
  if (job.empty()) {
    job = freshJobName(fax, now);
    if (auto written = files::writeFileAtomically(base + ".job", job + "\n", 0660); !written) {
      return later(name, written.message());
    }
  }
  const std::string jobBase = settings_.workPath + job;

  // The fax file, page by page from the TIFF's bytes: a page the TIFF cannot give whole, or
  // one page too many, holds the fax; the disk refusing a page is a passing trouble.
  apf::ApfFileWriter writer;
  if (auto created = writer.create(jobBase + ".apf"); !created) {
    return later(name, created.message());
  }
  std::string diskProblem;
  int pages = 0;
  TiffDocument document;
  const platform::Status read = readTiffPages(
      tiff,
      [&](std::string_view page) {
        if (++pages > kMaxReceivedPages) {
          return platform::Status::failure("it has more than " + std::to_string(kMaxReceivedPages) +
                                           " pages, more than the gateway takes from one call");
        }
        platform::Status added = writer.addPage(page);
        if (!added) {
          diskProblem = added.message();
        }
        return added;
      },
      document);
  if (!diskProblem.empty()) {
    return later(name, diskProblem);
  }
  if (!read) {
    ::unlink((base + ".job").c_str());
    return hold(name, fax, "the fax " + shown + ".tif cannot be read: " + read.message());
  }
  if (auto finished = writer.finish(document.stamp, document.stationId); !finished) {
    return later(name, finished.message());
  }
  if (fax.pages < 0 || fax.pages != document.pages) {
    fax.pages = document.pages;  // what the fax holds, whatever the record said
  }
  if (auto copied = files::writeFileAtomically(jobBase + ".tif", tiff, 0660); !copied) {
    return later(name, copied.message());
  }

  // The ticket last: with it the job exists.
  auto ticket = platform::profile::IniDocument::parse("");
  using namespace ticket_keys;
  const bool mailsTiff = to.format == ReceivedMailFormat::Tiff;
  const std::pair<const char*, std::string> information[] = {
      {kFaxTitle, receivedFaxSubject(fax)},
      {kSender, isPlainMailAddress(settings_.admin) ? settings_.admin : std::string()},
      {kReceiver, std::string()},
      {kFaxNumber, joined(to.addresses, ",")},
      {kFaxFile, job + ".tif"},
      {kMailOriginal, mailsTiff ? "1" : "0"},
      {kMailFormat, to.format == ReceivedMailFormat::Pdf ? kMailFormatPdf : ""},
  };
  for (const auto& [key, value] : information) {
    ticket.set(kInformation, key, value);
  }
  writeReceivedFax(ticket, fax);
  if (auto written = files::writeFileAtomically(jobBase + ".ini", ticket.text(), 0660); !written) {
    return later(name, written.message());
  }

  TransferRecord record;
  record.time = static_cast<std::int64_t>(now);
  record.job = job;
  record.kind = "fax";
  record.direction = "in";
  record.destination = joined(to.addresses, ",");
  record.pages = fax.pages;
  record.result = "received";
  if (auto logged = appendTransferRecord(settings_.transferLog, record); !logged) {
    host_.intakeProblem(logged.message());
  }
  host_.intakeNews("Received " + journalText(name) + ": " + receivedFaxSubject(fax) +
                   "; mail job " + job + " to " + record.destination + " as " +
                   formatName(to.format) + " (route " + journalText(to.rule) + ")");
  clearReceived(name);
  return Result::Taken;
}

FaxIntake::Result FaxIntake::hold(const std::string& name, const ReceivedFax& fax,
                                  const std::string& reason) {
  held_.insert(name);
  later_.erase(name);
  const std::string record = settings_.receivePath + name + ".ini";
  // Held already for the same reason (before a restart or reload): said once is enough.
  if (const auto before =
          platform::profile::readString(record, ticket_keys::kStatus, ticket_keys::kReason);
      before && *before == oneLine(reason)) {
    return Result::Held;
  }
  auto ticket = platform::profile::IniDocument::parse("");
  using namespace ticket_keys;
  ticket.set(kInformation, kFaxTitle, receivedFaxSubject(fax));
  ticket.set(kInformation, kSender,
             isPlainMailAddress(settings_.admin) ? settings_.admin : std::string());
  ticket.set(kInformation, kFaxNumber, "");
  writeReceivedFax(ticket, fax);
  ticket.set(kStatus, kOutcome, "held");
  ticket.set(kStatus, kReason, oneLine(reason));
  if (auto written = files::writeFileAtomically(record, ticket.text(), 0660); !written) {
    host_.intakeProblem("Received fax " + journalText(name) + " held (" + reason +
                        "), but its record cannot be written: " + written.message());
    return Result::Held;
  }
  TransferRecord line;
  line.time = static_cast<std::int64_t>(std::time(nullptr));
  line.job = name;
  line.kind = "fax";
  line.direction = "in";
  line.pages = fax.pages;
  line.result = "held";
  line.reason = oneLine(reason);
  if (auto logged = appendTransferRecord(settings_.transferLog, line); !logged) {
    host_.intakeProblem(logged.message());
  }
  host_.intakeProblem("Received fax " + journalText(name) + " held: " + reason);
  host_.receivedFaxHeld(record);
  return Result::Held;
}

FaxIntake::Result FaxIntake::later(const std::string& name, const std::string& problem) {
  if (auto& said = later_[name]; said != problem) {
    said = problem;
    host_.intakeProblem("Received fax " + journalText(name) + " cannot be taken now: " + problem +
                        "; it is tried again");
  }
  return Result::Later;
}

bool FaxIntake::jobExists(const std::string& job) const {
  return present(settings_.workPath + job + ".ini") ||
         (!settings_.backupPath.empty() && present(settings_.backupPath + job + ".ini"));
}

std::string FaxIntake::freshJobName(const ReceivedFax& fax, std::time_t now) const {
  const std::string base = receivedFaxName(fax, compactNow(now));
  // Names other faxes of the folder were given and have not used yet.
  std::set<std::string> promised;
  for (const std::string& name : receivedNames(settings_.receivePath)) {
    if (std::string job = writtenJobName(settings_.receivePath + name + ".job"); !job.empty()) {
      promised.insert(std::move(job));
    }
  }
  for (int n = 1;; ++n) {
    const std::string job = n == 1 ? base : base + "-" + std::to_string(n);
    const std::string work = settings_.workPath + job;
    if (!promised.contains(job) && !jobExists(job) && !present(work + ".tif") &&
        !present(work + ".apf") &&
        (settings_.backupPath.empty() || (!present(settings_.backupPath + job + ".tif") &&
                                          !present(settings_.backupPath + job + ".apf")))) {
      return job;
    }
  }
}

void FaxIntake::clearReceived(const std::string& name) {
  const std::string base = settings_.receivePath + name;
  // The record first: without it nobody takes the fax again; the job name last, so that a
  // crash in between still finds the job made.
  for (const char* extension : {".ini", ".json", ".tif", ".job"}) {
    ::unlink((base + extension).c_str());
  }
  held_.erase(name);
  later_.erase(name);
}
