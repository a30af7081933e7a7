#include "common/job_hold.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/profile.h"

namespace job_hold {
namespace {

constexpr const char* kStatus = "Status";
constexpr const char* kHeld = "Held";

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

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

platform::Status hold(TFileRecObj& record, const std::string& reason) {
  // Files changed before this moment never show a later time, whichever clock their file
  // system takes times from.
  timespec since{};
  ::clock_gettime(CLOCK_REALTIME, &since);
  const std::string line = oneLine(reason);
  platform::Status written = platform::profile::modify(
      record.IniFileName(),
      [&](platform::profile::IniDocument& ticket) {
        if (platform::Status set = ticket.set(kStatus, "Reason", line); !set) {
          return set;
        }
        return ticket.set(kStatus, kHeld, formatMoment(since));
      },
      platform::profile::Creation::ExistingOnly);
  if (!written) {
    return written;
  }
  // The ticket gets the hold's moment as its time: any later write gives it another.
  const timespec times[2] = {{0, UTIME_NOW}, since};
  if (::utimensat(AT_FDCWD, record.IniFileName().c_str(), times, 0) != 0) {
    return platform::Status::failure("cannot mark " + record.IniFileName() + " as held");
  }
  return platform::Status::success();
}

bool isHeld(const TFileRecObj& record, const std::vector<std::string>& files) {
  if (record.GetReason().empty()) {
    return false;
  }
  const auto since = parseMoment(record.ReadStatus(kHeld));
  if (!since) {
    return false;
  }
  struct stat ticket {};
  if (::stat(record.IniFileName().c_str(), &ticket) != 0 ||
      ticket.st_mtim.tv_sec != since->tv_sec || ticket.st_mtim.tv_nsec != since->tv_nsec) {
    return false;
  }
  for (const std::string& file : files) {
    struct stat info {};
    // The change time cannot be set back by anybody: a file written, copied, renamed or
    // made readable since the hold ends it.
    if (!file.empty() && ::lstat(file.c_str(), &info) == 0 && later(info.st_ctim, *since)) {
      return false;
    }
  }
  return true;
}

platform::Status release(TFileRecObj& record) {
  return platform::profile::modify(
      record.IniFileName(),
      [](platform::profile::IniDocument& ticket) {
        if (!ticket.value(kStatus, kHeld) && !ticket.value(kStatus, "Reason")) {
          return platform::Status::success();
        }
        if (platform::Status set = ticket.set(kStatus, "Reason", ""); !set) {
          return set;
        }
        return ticket.set(kStatus, kHeld, "");
      },
      platform::profile::Creation::ExistingOnly);
}

}  // namespace job_hold
