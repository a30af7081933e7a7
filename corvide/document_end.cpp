/*
 * Accepts the fax file reported for the conversion under way. handle checks that a conversion is
 * running and that the report comes from the converter. It then checks that the file is one of
 * this user's regular fax files, lying in the job's folder and owned by no other job. The file is
 * moved beside the ticket as .apf, may get a cover page through a temporary text file, and the job
 * is started on the mail or fax road. Busy is cleared when the fax is dropped and after the
 * hand-on, but left set on refusals and on a failed move.
 */
#include "corvide/document_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "faxpages/format/apf_reader.h"
#include "jobs/FileInfo.h"
#include "jobs/job_archive.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/watched_program.h"
#include "platform/write_all.h"

namespace files = platform::files;
namespace paths = platform::paths;

// The checks run cheapest first, and the file is opened only at the end. lstat sees a symlink as
// itself, so a link fails the regular-file test instead of being followed.
platform::Status checkReportedFaxFile(const std::string& path) {
  if (path.empty()) {
    return platform::Status::failure("no fax file was named");
  }
  // Empty was handled above, so path[0] is valid here. An embedded NUL would make c_str() name a
  // shorter path than the one being checked.
  if (path.find('\0') != std::string::npos || path[0] != '/') {
    return platform::Status::failure("the fax file " + path + " is not an absolute path");
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return platform::Status::failure("the fax file " + path + " " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return platform::Status::failure("the fax file " + path + " is not a regular file");
  }
  // The owner must be the effective user, so a file of another account in the same folder is
  // refused.
  if (info.st_uid != ::geteuid()) {
    return platform::Status::failure("the fax file " + path + " belongs to another user");
  }
  apf::FileSource source;
  apf::FileHeader header;
  // A file that cannot be opened and one whose header cannot be read both count as not a fax file.
  if (!source.open(path) || !apf::ReadApfHeader(source, header)) {
    return platform::Status::failure("the file " + path + " is not a fax file");
  }
  return platform::Status::success();
}

// The job folder is the ticket's folder. The report must be a file directly in it that is not a
// ticket (.ini), not the .apf of a job whose ticket exists, and not a document ticketNaming ties
// to a job.
platform::Status checkReportedFilePlace(const std::string& path, const std::string& ticket) {
  const std::string folder = paths::extractFilePath(ticket);
  if (!files::sameFolder(paths::extractFilePath(path), folder)) {
    return platform::Status::failure("the fax file " + path + " lies outside the job's folder " +
                                     folder);
  }
  const std::string ext = paths::extractFileExt(path);
  if (paths::equalsIgnoreCase(ext, ".ini")) {
    return platform::Status::failure("the fax file " + path + " is a ticket");
  }
  // For /w/a.apf the stem is /w/a; if the ticket of /w/a exists, the file is that job's fax and is
  // refused.
  if (paths::equalsIgnoreCase(ext, ".apf") &&
      files::fileExists(TFileRecObj(paths::changeFileExt(path, "")).IniFileName())) {
    return platform::Status::failure("the fax file " + path + " belongs to another job");
  }
  // A non-empty answer names the job whose document this path is.
  if (const std::string owner = ticketNaming(path, folder); !owner.empty()) {
    return platform::Status::failure("the fax file " + path + " is the document of " + owner);
  }
  return platform::Status::success();
}

// Messages from the server's own thread pass. A process sender passes when it is the converter or
// descends from it, and other threads or unknown origins never pass.
bool fromConverter(const platform::MessageSender& sender, int converterProcess) {
  using Origin = platform::MessageSender::Origin;
  switch (sender.origin) {
    case Origin::OwnThread:
      return true;
    case Origin::Process:
      return platform::processDescendsFrom(sender.process, converterProcess);
    case Origin::OtherThread:
    case Origin::Unknown:
      break;
  }
  return false;
}

// The trailing delimiter is added once here, so writeCoverText can append a file name directly.
DocumentEnd::DocumentEnd(JobLoop& loop, JobLoopHost& host, CoverPageMaker coverPage,
                         std::string temporaryDirectory)
    : loop_(loop),
      host_(host),
      coverPage_(std::move(coverPage)),
      temporaryDirectory_(paths::includeTrailingDelimiter(std::move(temporaryDirectory))) {}

void DocumentEnd::handle(const std::string& faxFile, platform::MessageSender sender) {
  // Only the conversion under way may claim a fax: a late report of an earlier job must
  // never become the current job's fax.
  if (!host_.IsBusy() || loop_.currentJob().empty()) {
    warn("A fax file was reported while no conversion was under way; ignored: " + faxFile);
    return;
  }
  // The job path is read once, so every later check and the move refer to the same ticket.
  const std::string job = loop_.currentJob();
  // Any program of the user can reach the link; only the converter may hand in a fax.
  if (!fromConverter(sender, loop_.converterProcess())) {
    // An unknown origin gets its own wording, because there is no sender to describe.
    const std::string who = sender.origin == platform::MessageSender::Origin::Unknown
                                ? "its sender cannot be established"
                                : sender.describe() + " is not the converter of " + job;
    warn("Reported fax file refused: " + who + ": " + faxFile);
    return;
  }
  if (const platform::Status checked = checkReportedFaxFile(faxFile); !checked) {
    warn("Reported fax file refused: " + checked.message());
    return;
  }
  if (const platform::Status placed = checkReportedFilePlace(faxFile, job); !placed) {
    warn("Reported fax file refused: " + placed.message());
    return;
  }
  // A job cancelled (or gone) while its document was converted wants no fax any more: it
  // would lie in the work directory for ever without a ticket.
  if (!files::fileExists(job) || !TFileRecObj(paths::changeFileExt(job, "")).GetOutcome().empty()) {
    (void)files::deleteFile(faxFile);
    warn("The job " + job + " ended while its document was converted; its fax is dropped");
    // Clearing busy lets the loop take the next job; the refusals above return without doing so.
    host_.SetBusy(false);
    return;
  }
  // The fax lies beside its ticket under the .apf extension: the job /w/j.ini yields /w/j.apf.
  const std::string target = paths::changeFileExt(job, ".apf");
  if (const platform::Status moved = files::moveFile(faxFile, target); !moved) {
    warn("Cannot take the fax file " + faxFile + ": " + moved.message());
    // A failed move returns with busy still set.
    return;
  }
  say("get apf file");
  try {
    // The record is read after the move, so the cover page is put onto the file at its final
    // place.
    TFileRecObj record(paths::changeFileExt(job, ""));
    if (!record.CoverText.empty()) {
      addCoverPage(record, target);
    }
    // Any '@' in the number sends by mail, the same test mailPicturesChoosable uses.
    if (record.FaxNumber.find('@') != std::string::npos) {
      loop_.StartMail(job);
    } else {
      loop_.StartFax(job);
    }
  } catch (const std::exception& error) {
    // The fax file is in place; a later scan passes the job on.
    warn("The job " + job + " could not be passed on: " + error.what());
  }
  // Reached also after a failed hand-on, so the conversion ends either way.
  host_.SetBusy(false);
}

void DocumentEnd::addCoverPage(const TFileRecObj& record, const std::string& faxFile) {
  // Whatever goes wrong here, the fax goes on without its cover and the conversion ends:
  // the status bar says why.
  const std::string coverFile = writeCoverText(record.CoverText);
  if (coverFile.empty()) {
    return;
  }
  std::string error;
  bool added = false;
  try {
    // If the maker throws, its message takes the place of the error text, and added stays false.
    added = coverPage_(faxFile, coverFile, record.FaxTitle, record.Sender, record.Receiver, error);
  } catch (const std::exception& raised) {
    error = raised.what();
  }
  if (!added) {
    warn("No cover page for " + faxFile + ": " + error);
  }
  (void)files::deleteFile(coverFile);
}

// mkstemps replaces the six X's with unique characters and keeps the last 4 characters (".txt") as
// a suffix. It creates the file exclusively and returns its descriptor.
std::string DocumentEnd::writeCoverText(const std::string& text) {
  std::string path = temporaryDirectory_ + "corvide-cover-XXXXXX.txt";
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) {
    warn("Cannot write the cover text in " + temporaryDirectory_ + ": " + std::strerror(errno));
    return std::string();
  }
  // The text is written as a single CRLF-terminated line.
  const std::string line = text + "\r\n";
  // The descriptor is closed before the result is checked, so it is released on both paths.
  const bool written = platform::writeAll(fd, line) == 0;
  ::close(fd);
  if (!written) {
    warn("Cannot write the cover text " + path);
    (void)files::deleteFile(path);
    return std::string();
  }
  return path;
}
