#include "tools/installed/mail2fax/mail_job.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/files.h"

using platform::Status;

namespace {

constexpr int kNameAttempts = 100;

std::string freshName() {
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    random = static_cast<std::uint32_t>(::getpid()) * 2654435761U ^
             static_cast<std::uint32_t>(platform::systemClock().now() * 86400000.0);
  }
  const platform::DateTimeParts now = platform::decodeDateTime(platform::systemClock().now());
  char name[64];
  std::snprintf(name, sizeof name, "mail-%04d%02d%02d-%02d%02d%02d-%08x", now.year, now.month,
                now.day, now.hour, now.minute, now.second, static_cast<unsigned>(random));
  return name;
}

// The entries of the folder on the disk, so the job outlives a crash of the machine once the
// mail server has been told it is queued.
Status syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Status::success();  // the entries are in place; their durability is the system's
  }
  int error = 0;
  while (::fsync(fd) != 0 && (error = errno) == EINTR) {
  }
  ::close(fd);
  if (error != 0 && error != EINTR && error != EINVAL && error != EROFS && error != ENOTSUP) {
    return Status::failure("cannot write the work folder " + folder + ": " + std::strerror(error),
                           error);
  }
  return Status::success();
}

bool taken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

bool isTemporary(int error) {
  switch (error) {
    case 0:  // a refusal of our own: trying again changes nothing
    case EACCES:
    case EPERM:
    case ENAMETOOLONG:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case EINVAL:
    case EEXIST:
    case EXDEV:
      return false;
    default:
      return true;
  }
}

Status placeMailJob(const std::string& workdir, SpooledMessage& message, const NewJob& job,
                    std::string& name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string stem = freshName();
    const std::string base = workdir + stem;
    if (taken(base + ".ini") || taken(base + ".eml")) {
      continue;
    }
    if (Status placed = message.placeAs(base + ".eml"); !placed) {
      if (placed.error() == EEXIST) {
        continue;
      }
      return placed;
    }
    Status ticket = placeTicket(base, job, stem + ".eml");
    if (ticket) {
      if (Status synced = syncFolder(workdir); !synced) {
        // Never a job that might vanish: the ticket goes, the spool removes the document.
        ::unlink((base + ".ini").c_str());
        return synced;
      }
      message.keep();
      name = stem;
      return ticket;
    }
    // Another producer took the name between our look and our ticket: choose again.
    if (ticket.error() != EEXIST || !message.unplace()) {
      return ticket;
    }
  }
  return Status::failure("no free job name in the work folder " + workdir, EEXIST);
}
