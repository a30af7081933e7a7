#include "jobs/job_hold.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "jobs/job_files.h"
#include "jobs/ticket_keys.h"
#include "platform/profile.h"

namespace job_hold {
namespace {

using ticket_keys::kHeld;
using ticket_keys::kReason;
using ticket_keys::kStatus;

// "seconds.nanoseconds", exactly as the ticket's time is set.
std::string formatMoment(const timespec& moment) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(moment.tv_sec),
                moment.tv_nsec);
  return text;
}

std::optional<timespec> parseMoment(const std::string& text) {
  long long seconds = 0;
  long nanoseconds = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%lld.%9ld%n", &seconds, &nanoseconds, &used) != 2 ||
      static_cast<std::size_t>(used) != text.size() || seconds <= 0 || nanoseconds < 0) {
    return std::nullopt;
  }
  return timespec{static_cast<std::time_t>(seconds), nanoseconds};
}

// What the files are right now: which file, how long, when last changed (missing ones
// included). Looking at a change time makes the file system give the next change a time
// of its own, so even a change in the same clock tick shows.
std::string fingerprint(const std::vector<std::string>& files) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  const auto mix = [&hash](std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash = (hash ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
    }
  };
  for (const std::string& file : files) {
    struct stat info {};
    // A ticket that names no document resolves to its folder, which changes with every
    // other job: it is no file of this job.
    if (file.empty() || file.back() == '/' || ::lstat(file.c_str(), &info) != 0) {
      mix(0);
      continue;
    }
    mix(static_cast<std::uint64_t>(info.st_dev));
    mix(static_cast<std::uint64_t>(info.st_ino));
    mix(static_cast<std::uint64_t>(info.st_mode));
    mix(static_cast<std::uint64_t>(info.st_size));
    mix(static_cast<std::uint64_t>(info.st_ctim.tv_sec));
    mix(static_cast<std::uint64_t>(info.st_ctim.tv_nsec));
  }
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

platform::Status hold(const std::string& ticketPath, const std::string& faxFile,
                      const std::string& reason) {
  timespec since{};
  ::clock_gettime(CLOCK_REALTIME, &since);
  const std::string line = oneLine(reason);
  const std::vector<std::string> files = job_files::holdFiles(ticketPath, faxFile);
  platform::Status written = platform::profile::modify(
      ticketPath,
      [&](platform::profile::IniDocument& ticket) {
        if (platform::Status set = ticket.set(kStatus, kReason, line); !set) {
          return set;
        }
        return ticket.set(kStatus, kHeld, formatMoment(since) + " " + fingerprint(files));
      },
      platform::profile::Creation::ExistingOnly);
  if (!written) {
    return written;
  }
  // The ticket gets the hold's moment as its time: any later write gives it another.
  const timespec times[2] = {{0, UTIME_NOW}, since};
  if (::utimensat(AT_FDCWD, ticketPath.c_str(), times, 0) != 0) {
    return platform::Status::failure("cannot mark " + ticketPath + " as held");
  }
  return platform::Status::success();
}

platform::Status hold(TFileRecObj& record, const std::string& reason) {
  return hold(record.IniFileName(), record.FaxFile, reason);
}

bool isHeld(const TicketSnapshot& ticket) {
  if (!ticket.readable() || ticket.reason.empty()) {
    return false;
  }
  const std::size_t blank = ticket.held.find(' ');
  const auto since = parseMoment(ticket.held.substr(0, blank));
  if (!since || ticket.modified.tv_sec != since->tv_sec ||
      ticket.modified.tv_nsec != since->tv_nsec) {
    return false;
  }
  return blank != std::string::npos &&
         fingerprint(job_files::holdFiles(ticket.path, ticket.faxFile)) ==
             ticket.held.substr(blank + 1);
}

bool isHeld(const TFileRecObj& record) {
  return isHeld(readTicket(record.IniFileName()));
}

platform::Status release(TFileRecObj& record) {
  return platform::profile::modify(
      record.IniFileName(),
      [](platform::profile::IniDocument& ticket) {
        if (!ticket.value(kStatus, kHeld) && !ticket.value(kStatus, kReason)) {
          return platform::Status::success();
        }
        if (platform::Status set = ticket.set(kStatus, kReason, ""); !set) {
          return set;
        }
        return ticket.set(kStatus, kHeld, "");
      },
      platform::profile::Creation::ExistingOnly);
}

}  // namespace job_hold
