#include "jobs/job_archive.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "jobs/FileInfo.h"
#include "jobs/job_files.h"
#include "platform/files.h"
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

}  // namespace

std::string ticketNaming(const std::string& file, const std::string& folder,
                         const std::string& except) {
  const std::string target = canonical(file);
  files::DirectoryEnumerator tickets;
  for (auto name = tickets.findFirst(folder, "*.ini"); name; name = tickets.findNext()) {
    const std::string ticket = includeTrailingDelimiter(folder) + *name;
    if (!except.empty() && extractFileName(except) == *name) {
      continue;
    }
    const auto named = platform::profile::readString(ticket, "information", "FaxFile");
    if (named && !extractFileName(*named).empty() &&
        canonical(job_files::resolveJobFile(*named, folder)) == target) {
      return ticket;
    }
  }
  return std::string();
}

bool documentBelongsToJob(const std::string& document, const std::string& ticket) {
  if (extractFileName(document).empty()) {
    return false;
  }
  const std::string jobDirectory = extractFilePath(ticket);
  const std::string resolved = job_files::resolveJobFile(document, jobDirectory);
  if (job_files::isTicketOrFaxFile(resolved) ||
      !files::sameFolder(extractFilePath(resolved), jobDirectory)) {
    return false;
  }
  return ticketNaming(resolved, jobDirectory, ticket).empty();
}

bool moveJobFileToBackup(const std::string& file, const std::string& jobDirectory,
                         const std::string& backupPath, const ArchiveReport& report) {
  const std::string name = extractFileName(file);
  if (name.empty()) {
    return false;
  }
  const std::string source = job_files::resolveJobFile(file, jobDirectory);
  if (!files::fileExists(source)) {
    return false;
  }
  // A link is never archived: moving it to another file system would copy what it
  // points at into the backup directory.
  struct stat info {};
  if (::lstat(source.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    report("Not archived: " + source + " is a symbolic link");
    return false;
  }
  // A ticket may only archive what lies beside it in the work directory.
  if (!files::sameFolder(extractFilePath(source), jobDirectory)) {
    report("Not archived: " + source + " lies outside " + jobDirectory);
    return false;
  }
  const std::string target = includeTrailingDelimiter(backupPath) + name;
  if (const auto moved = files::moveFile(source, target); !moved) {
    // Another archiver (the server's scan, faxjob) may have taken it a moment ago.
    if (files::fileExists(source)) {
      report("Cannot archive " + source + ": " + moved.message());
    }
    return false;
  }
  return true;
}

std::string archiveJob(const std::string& ticket, const std::string& jobDirectory,
                       const std::string& backupPath, const ArchiveReport& report) {
  return archiveJob(ticket, TFileRecObj(changeFileExt(ticket, "")).FaxFile, jobDirectory,
                    backupPath, report);
}

std::string archiveJob(const std::string& ticket, const std::string& document,
                       const std::string& jobDirectory, const std::string& backupPath,
                       const ArchiveReport& report) {
  if (documentBelongsToJob(document, ticket)) {
    moveJobFileToBackup(document, jobDirectory, backupPath, report);
  }
  moveJobFileToBackup(job_files::faxFileOf(ticket), jobDirectory, backupPath, report);
  // Only the archiver that moved the ticket answers it, so a job that two archivers end at
  // once is told and logged once.
  if (!moveJobFileToBackup(ticket, jobDirectory, backupPath, report)) {
    return std::string();
  }
  return includeTrailingDelimiter(backupPath) + extractFileName(ticket);
}

platform::Status notifyJobEnded(platform::Shell& shell, const std::string& program,
                                const std::string& archivedTicket) {
  if (program.empty() || archivedTicket.empty()) {
    return platform::Status::success();
  }
  if (!files::isExecutableFile(program)) {
    return platform::Status::failure("the notification program \"" + program +
                                     "\" is not an executable file");
  }
  return shell.startProgram(program, archivedTicket);
}
