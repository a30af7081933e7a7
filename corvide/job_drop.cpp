/*
 * Places a fax job into the work directory: dropJob checks the ticket values, copies the document
 * under the first free stem, and then placeTicket builds the INI text with ticketText and
 * publishes it through a hidden file and a rename. Every step returns a Status, and dropJob
 * deletes its copy when the ticket cannot be placed.
 */
#include "corvide/job_drop.h"

#include <sys/stat.h>

#include <cerrno>

#include "jobs/ticket_keys.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace files = platform::files;
namespace paths = platform::paths;
using namespace ticket_keys;

namespace {

constexpr int kNameAttempts = 100;
constexpr unsigned kJobFileMode = 0660;

// text is assigned only on success; any value that set refuses fails the whole ticket, and the
// failure names its key.
platform::Status ticketText(const NewJob& job, const std::string& faxFile, std::string& text) {
  auto ticket = platform::profile::IniDocument::parse("");
  const std::pair<const char*, const std::string*> keys[] = {
      {kFaxTitle, &job.title},   {kSender, &job.sender},       {kReceiver, &job.receiver},
      {kFaxNumber, &job.number}, {kCoverText, &job.coverText}, {kPageHeader, &job.pageHeader},
      {kFaxFile, &faxFile},
  };
  for (const auto& [key, value] : keys) {
    if (!ticket.set(kInformation, key, *value)) {
      return platform::Status::failure(std::string(key) + " must not contain a line break");
    }
  }
  (void)ticket.set(kInformation, kMailOriginal, job.mailOriginal ? "1" : "0");
  for (const auto& [key, value] : job.moreInformation) {
    if (!ticket.set(kInformation, key, value)) {
      return platform::Status::failure(key + " cannot be written into a ticket");
    }
  }
  if (job.withStatus) {
    for (const char* key : {kInFax, kFailTimes, kFaxProgress}) {
      (void)ticket.set(kStatus, key, "0");
    }
  }
  text = ticket.text();
  return platform::Status::success();
}

}  // namespace

platform::Status placeTicket(const std::string& base, const NewJob& job,
                             const std::string& faxFile) {
  std::string text;
  if (auto made = ticketText(job, faxFile, text); !made) {
    return made;
  }
  // The hidden name sits in the same folder, starts with a dot and ends in .tmp rather than .ini,
  // so the final rename stays within one directory.
  const std::string hiddenTicket =
      paths::extractFilePath(base) + "." + paths::extractFileName(base) + ".ini.tmp";
  if (auto written = files::writeFileAtomically(hiddenTicket, text, kJobFileMode); !written) {
    return written;
  }
  if (auto placed = files::moveFile(hiddenTicket, base + ".ini"); !placed) {
    (void)files::deleteFile(hiddenTicket);
    return placed;
  }
  return platform::Status::success();
}

platform::Status dropJob(const std::string& workdir, const StemChooser& stemFor,
                         const std::string& document, const NewJob& job, std::string& basePath) {
  if (!files::fileExists(document)) {
    return platform::Status::failure("the document " + document + " is not a file");
  }
  // A document ending in .ini would be copied to base.ini, the ticket's own name; the comparison
  // ignores case.
  if (paths::equalsIgnoreCase(paths::extractFileExt(document), ".ini")) {
    return platform::Status::failure("the document " + document +
                                     " ends in .ini, the name of a job ticket");
  }
  std::string probe;
  // Checking the values with an empty fax file first means a bad value fails before any file
  // exists.
  if (auto checked = ticketText(job, std::string(), probe); !checked) {
    return checked;
  }
  const std::string extension = paths::extractFileExt(document);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string base = workdir + stemFor(attempt);
    if (files::fileExists(base + ".ini")) {
      continue;
    }
    const std::string copy = base + extension;
    if (auto copied = files::copyFile(document, copy, true); !copied) {
      if (files::fileExists(copy)) {
        continue;  // the name was taken meanwhile: pick another
      }
      return copied;
    }
    // The job's files belong to the gateway's group (the work folder passes its group on),
    // whatever the submitter's umask: the server reads and rewrites them.
    ::chmod(copy.c_str(), kJobFileMode);
    // FaxFile holds either the copy's full path or only its file name, as faxFileFullPath chooses.
    if (auto placed =
            placeTicket(base, job, job.faxFileFullPath ? copy : paths::extractFileName(copy));
        !placed) {
      (void)files::deleteFile(copy);
      // EEXIST means another ticket took base.ini after the check above; the copy is already
      // deleted, so the next stem is tried.
      if (placed.error() == EEXIST) {
        continue;
      }
      return placed;
    }
    basePath = base;
    return platform::Status::success();
  }
  return platform::Status::failure("no free job name in " + workdir);
}
