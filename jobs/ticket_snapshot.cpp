/*
 * Reads a ticket file once into a TicketSnapshot. The file is checked with lstat, opened without
 * following links, checked again with fstat on the open descriptor, read whole and parsed. Any
 * refusal leaves a one-line reason in problem, and then no value of the ticket is filled. The
 * member functions derive counts, the in-fax mark and the last attempt from the captured strings,
 * without reading the file again.
 */
#include "jobs/ticket_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jobs/FileInfo.h"
#include "jobs/ticket_keys.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace {

// Reads the whole of an open file of the given size; false on a read error.
bool readWhole(int fd, std::size_t size, std::string& bytes, int& error) {
  // Reads until size bytes or end of file and retries interrupted reads. A file that shrank after
  // fstat gives fewer bytes and still counts as read.
  bytes.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, bytes.data() + done, size - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = errno;
      return false;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return true;
}

// Why a file with these facts is no ticket; empty when it may be one.
std::string fileProblem(const struct stat& info) {
  // A link would let a ticket be read from, and written into, a file anywhere.
  if (S_ISLNK(info.st_mode)) {
    return "is a symbolic link";
  }
  if (platform::files::hasSeveralNames(info)) {
    return std::string(platform::files::kSeveralNamesText);
  }
  if (!S_ISREG(info.st_mode)) {
    return "is not a file";
  }
  // An empty file is refused before any read, and the size cap bounds the buffer by kMaxFileSize.
  if (info.st_size == 0) {
    return "is empty";
  }
  if (static_cast<std::size_t>(info.st_size) > platform::profile::kMaxFileSize) {
    return "is too large (" + std::to_string(info.st_size) + " bytes)";
  }
  return std::string();
}

}  // namespace

TicketSnapshot readTicket(const std::string& path) {
  TicketSnapshot ticket;
  ticket.path = path;
  struct stat info {};
  // lstat, not stat, so that a link itself is seen and fileProblem refuses it.
  if (::lstat(path.c_str(), &info) != 0) {
    ticket.problem = "is missing";
    return ticket;
  }
  if (ticket.problem = fileProblem(info); !ticket.problem.empty()) {
    return ticket;
  }
  // O_NOFOLLOW and the second look at the opened file: a link put in its place between the
  // two is refused all the same.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // ENOENT here means the file went away between the lstat and the open. ELOOP is what
    // O_NOFOLLOW gives for a link.
    ticket.problem = error == ENOENT ? "is missing"
                     : error == ELOOP
                         ? "is a symbolic link"
                         : "cannot be read (" + std::string(std::strerror(error)) + ")";
    return ticket;
  }
  std::string bytes;
  int error = 0;
  // The checks run again on the open descriptor, so they apply to the file that is actually read,
  // and its size decides how much is read.
  bool read = ::fstat(fd, &info) == 0;
  if (read) {
    ticket.problem = fileProblem(info);
    read = ticket.problem.empty() &&
           readWhole(fd, static_cast<std::size_t>(info.st_size), bytes, error);
  } else {
    error = errno;
  }
  ::close(fd);
  // The descriptor is closed before any return. A refusal that fstat's facts bring is reported as
  // that problem rather than as a read error.
  if (!ticket.problem.empty()) {
    return ticket;
  }
  if (!read) {
    ticket.problem = "cannot be read (" + std::string(std::strerror(error)) + ")";
    return ticket;
  }
  // Any NUL byte refuses the file, even one that comes after otherwise valid text.
  if (bytes.find('\0') != std::string::npos) {
    ticket.problem = "is not a text file";
    return ticket;
  }
  // modified and size come from the fstat of the file that was read, so they match the bytes
  // parsed.
  ticket.modified = info.st_mtim;
  ticket.size = static_cast<std::int64_t>(info.st_size);

  const auto document = platform::profile::IniDocument::parse(bytes);
  const auto text = [&](const char* section, const char* key) {
    return document.value(section, key).value_or(std::string());
  };
  using namespace ticket_keys;
  ticket.faxTitle = text(kInformation, kFaxTitle);
  ticket.sender = text(kInformation, kSender);
  ticket.receiver = text(kInformation, kReceiver);
  ticket.faxNumber = text(kInformation, kFaxNumber);
  ticket.pageHeader = text(kInformation, kPageHeader);
  ticket.coverText = text(kInformation, kCoverText);
  ticket.faxFile = text(kInformation, kFaxFile);
  // MailOriginal is set for any value that parseTicketInteger makes nonzero.
  ticket.mailOriginal = parseTicketInteger(text(kInformation, kMailOriginal)) != 0;
  ticket.mailFormat = text(kInformation, kMailFormat);
  ticket.maxPages = parseTicketInteger(text(kInformation, kMaxPages));
  // received only records that the section exists; readReceivedFax reads its values.
  ticket.received = document.hasSection(kReceived);
  ticket.inFax = text(kStatus, kInFax);
  ticket.failTimes = text(kStatus, kFailTimes);
  ticket.faxProgress = text(kStatus, kFaxProgress);
  ticket.faxTime = text(kStatus, kFaxTime);
  ticket.outcome = text(kStatus, kOutcome);
  ticket.reason = text(kStatus, kReason);
  ticket.held = text(kStatus, kHeld);
  return ticket;
}

std::string ticketProblem(const std::string& path) {
  return readTicket(path).problem;
}

std::int32_t TicketSnapshot::failTimesCount() const {
  return parseTicketInteger(failTimes);
}

std::int32_t TicketSnapshot::progress() const {
  return parseTicketInteger(faxProgress);
}

bool TicketSnapshot::markedInFax() const {
  // Only the low eight bits of the value count, so 256 reads as not in fax and 257 as in fax.
  return (parseTicketInteger(inFax) & 0xFF) != 0;
}

bool TicketSnapshot::transmittingAt(std::time_t now) const {
  // A mark counts only while the ticket was last written within kStaleTransmissionMinutes of now:
  // written 3600 s ago it is still live, 3601 s ago it is stale.
  return markedInFax() && !transmissionMarkIsStale(modified.tv_sec, now);
}

std::optional<platform::DateTime> TicketSnapshot::lastAttempt() const {
  // An empty FaxTime means no attempt yet and gives the epoch. A non-empty one is whatever
  // parseDateTime makes of it, and faxTimeProblem words a value that does not parse.
  if (faxTime.empty()) {
    return platform::DateTime{0};
  }
  return platform::parseDateTime(faxTime);
}

std::string TicketSnapshot::faxTimeProblem() const {
  return "'" + faxTime + "' is not a valid date and time";
}
