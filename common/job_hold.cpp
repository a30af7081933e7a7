#include "common/job_hold.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "platform/profile.h"

namespace job_hold {
namespace {

constexpr const char* kStatus = "Status";
constexpr const char* kHeld = "Held";

}  // namespace

platform::Status hold(TFileRecObj& record, const std::string& reason) {
  const std::time_t since = std::time(nullptr);
  const std::string line = oneLine(reason);
  platform::Status written = platform::profile::modify(
      record.IniFileName(),
      [&](platform::profile::IniDocument& ticket) {
        if (platform::Status set = ticket.set(kStatus, "Reason", line); !set) {
          return set;
        }
        return ticket.set(kStatus, kHeld, std::to_string(since));
      },
      platform::profile::Creation::ExistingOnly);
  if (!written) {
    return written;
  }
  // A whole second with no fraction: no editor or copy ever gives a ticket that time by
  // chance, so any other time means the ticket was changed after the hold.
  const timespec times[2] = {{0, UTIME_NOW}, {since, 0}};
  if (::utimensat(AT_FDCWD, record.IniFileName().c_str(), times, 0) != 0) {
    return platform::Status::failure("cannot mark " + record.IniFileName() + " as held");
  }
  return platform::Status::success();
}

bool isHeld(const TFileRecObj& record, const std::vector<std::string>& files) {
  if (record.GetReason().empty()) {
    return false;
  }
  const std::int32_t since = parseTicketInteger(record.ReadStatus(kHeld));
  if (since <= 0) {
    return false;
  }
  struct stat ticket {};
  if (::stat(record.IniFileName().c_str(), &ticket) != 0 || ticket.st_mtim.tv_sec != since ||
      ticket.st_mtim.tv_nsec != 0) {
    return false;
  }
  for (const std::string& file : files) {
    struct stat info {};
    // The change time cannot be set back by anybody: a file written, copied, renamed or
    // made readable since the hold (or in its second) ends it.
    if (!file.empty() && ::lstat(file.c_str(), &info) == 0 && info.st_ctim.tv_sec >= since) {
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
