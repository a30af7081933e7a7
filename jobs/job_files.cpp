/*
 * Turns a ticket's FaxFile into concrete paths and checks whether those files may be used where
 * they lie. faxFileOf and resolveJobFile build the paths. aliasProblem, documentPlaceProblem and
 * documentProblem each return an empty string when a file passes, or a phrase that callers append
 * to its path. documentPlaceProblem checks in a fixed order: ".." in FaxFile, then the folder,
 * then a link or a file with several names. lstat is used where a link itself must be seen, and
 * stat where only the file behind it matters.
 */
#include "jobs/job_files.h"

#include <sys/stat.h>

#include "platform/files.h"
#include "platform/paths.h"

using platform::paths::changeFileExt;
using platform::paths::equalsIgnoreCase;
using platform::paths::extractFileExt;
using platform::paths::extractFileName;
using platform::paths::extractFilePath;
using platform::paths::includeTrailingDelimiter;
namespace files = platform::files;

namespace job_files {

std::string faxFileOf(const std::string& ticket) {
  return changeFileExt(ticket, ".apf");
}

// A bare name, or a path that does not exist, falls back to the job's folder: a missing
// "/in/doc.pdf" gives jobDirectory plus "doc.pdf".
std::string resolveJobFile(const std::string& file, const std::string& jobDirectory) {
  if (extractFilePath(file).empty() || !files::fileExists(file)) {
    return includeTrailingDelimiter(jobDirectory) + extractFileName(file);
  }
  return file;
}

std::string mailAttachment(const std::string& ticket, const std::string& faxFile,
                           bool mailOriginal) {
  // Only the document's file name is kept, so the attachment always comes from the ticket's own
  // folder.
  return mailOriginal ? extractFilePath(ticket) + extractFileName(faxFile) : faxFileOf(ticket);
}

std::string aliasProblem(const std::string& path) {
  struct stat info {};
  // A file that cannot be examined has no alias problem here; documentProblem is what reports a
  // missing one.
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

std::string documentPlaceProblem(const std::string& faxFile, const std::string& document,
                                 const std::string& jobDirectory) {
  const std::string folder = extractFilePath(faxFile);
  // This tests FaxFile's text for ".." as a whole path component: "..", "a/../b" and "a/.." are
  // caught, "a..b" is not.
  if (faxFile == ".." || faxFile.starts_with("../") || faxFile.find("/../") != std::string::npos ||
      faxFile.ends_with("/..")) {
    return "FaxFile " + faxFile + " climbs out of its folder with \"..\"";
  }
  // A bare name has no folder and passes, since resolveJobFile places it in the job's folder.
  if (!folder.empty() && !files::sameFolder(folder, jobDirectory)) {
    return "the document " + faxFile + " lies outside the job's folder " + jobDirectory;
  }
  if (const std::string alias = aliasProblem(document); !alias.empty()) {
    return "the document " + document + " " + alias;
  }
  return std::string();
}

std::string documentProblem(const std::string& document) {
  struct stat info {};
  // stat follows links, so a link to a regular file passes here; aliasProblem refuses the link
  // itself.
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

bool isPlainFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         !files::hasSeveralNames(info);
}

std::vector<std::string> holdFiles(const std::string& ticket, const std::string& faxFile) {
  // For a FaxFile of "/in/doc.pdf" this gives the fax file, the ticket's folder plus "doc.pdf",
  // and "/in/doc.pdf"; "doc.pdf" gives the first two; an empty name gives only the fax file.
  std::vector<std::string> held = {faxFileOf(ticket)};
  const std::string name = extractFileName(faxFile);
  if (!name.empty()) {
    held.push_back(extractFilePath(ticket) + name);
    if (!extractFilePath(faxFile).empty()) {
      held.push_back(faxFile);
    }
  }
  return held;
}

bool isTicketOrFaxFile(const std::string& path) {
  const std::string ext = extractFileExt(path);
  return equalsIgnoreCase(ext, ".ini") || equalsIgnoreCase(ext, ".apf");
}

std::string archivedDocumentName(const std::string& faxFile) {
  const std::string name = extractFileName(faxFile);
  // Hidden names and ticket or fax file names yield empty, so "a.INI" or ".x" is never reported as
  // the archived document.
  if (name.empty() || name[0] == '.' || isTicketOrFaxFile(name)) {
    return std::string();
  }
  return name;
}

}  // namespace job_files
