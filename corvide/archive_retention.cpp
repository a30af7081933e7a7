/*
 * Deletes archived jobs whose ticket is older than the retention period, working through one open
 * descriptor of the backup folder. Folder lists the .ini tickets, stats entries without following
 * links and reads a ticket's FaxFile. removeExpiredJobs first collects every regular ticket and
 * the expired ones among them. It then counts how many tickets name each document, so a shared
 * document goes only with its last ticket. Finally it deletes each expired job's parts and then
 * its ticket, collecting one problem line per failure.
 */
#include "corvide/archive_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "jobs/job_files.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/status.h"

using platform::paths::changeFileExt;
using platform::paths::equalsIgnoreCase;
using platform::paths::extractFileExt;

namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
// Beyond a thousand years every job is young; keeps the cut-off arithmetic in range.
constexpr std::int64_t kLongestKeepDays = 366 * 1000;

// The backup folder, opened once: every name below is looked up in it, so a folder swapped
// for a link half-way cannot lead the pass elsewhere.
class Folder {
 public:
  // A failed open leaves fd_ at -1, which removeExpiredJobs checks before any other use.
  explicit Folder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }

  // The entry itself, never what a link points at.
  std::optional<struct stat> entry(const std::string& name) const {
    struct stat info {};
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
    return info;
  }

  std::vector<std::string> ticketNames() const {
    std::vector<std::string> names;
    // The listing works on a duplicate because closedir closes the descriptor it was given. The
    // duplicate shares fd_'s read position, so it is rewound before reading.
    const int listing = ::dup(fd_);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
      if (listing >= 0) {
        ::close(listing);
      }
      return names;
    }
    ::rewinddir(dir);
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      // The leading-dot test skips hidden names, including "." and "..". The extension test
      // ignores case.
      if (name[0] != '.' && equalsIgnoreCase(extractFileExt(name), ".ini")) {
        names.push_back(name);
      }
    }
    ::closedir(dir);
    // Sorting makes the pass visit tickets in name order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The ticket's FaxFile, read without following a link; nullopt when it cannot be read.
  std::optional<std::string> faxFileOf(const std::string& ticket) const {
    // O_NONBLOCK stops a FIFO in the ticket's place from blocking the open. fstat then refuses
    // anything that is not a regular file or exceeds the profile size limit.
    const int file = ::openat(fd_, ticket.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
      return std::nullopt;
    }
    std::string text;
    struct stat info {};
    bool readable = ::fstat(file, &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<std::size_t>(info.st_size) <= platform::profile::kMaxFileSize;
    if (readable) {
      text.resize(static_cast<std::size_t>(info.st_size));
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t got = ::read(file, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got <= 0) {
          break;
        }
        done += static_cast<std::size_t>(got);
      }
      // A file that shrank while being read keeps only the bytes actually read.
      text.resize(done);
    }
    ::close(file);
    if (!readable) {
      return std::nullopt;
    }
    return platform::profile::IniDocument::parse(text).value("information", "FaxFile");
  }

 private:
  int fd_;
};

// Device and inode identify one file under any name, hard links included. known is false when no
// path was given or stat failed.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
  bool is(const struct stat& info) const {
    return known && info.st_dev == device && info.st_ino == inode;
  }
};

Identity identityOf(const std::string& path) {
  struct stat info {};
  // stat follows links here, so the log's real file is what gets compared.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    return {};
  }
  return {info.st_dev, info.st_ino, true};
}

struct Ticket {
  std::string name;
  std::string document;  // empty: none to delete
};

}  // namespace

RetentionOutcome removeExpiredJobs(const RetentionRules& rules, std::time_t now,
                                   const std::atomic<bool>* stop) {
  // A null stop pointer means the pass is never stopped.
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  RetentionOutcome outcome;
  if (rules.keepDays == 0 || rules.backupPath.empty()) {
    return outcome;
  }
  if (!platform::files::directoryExists(rules.backupPath)) {
    outcome.problems.push_back("Archived jobs are not removed: the backup folder " +
                               rules.backupPath + " does not exist");
    return outcome;
  }
  // Tickets there are jobs still to do, not archived ones.
  if (!rules.workPath.empty() && platform::files::sameFolder(rules.backupPath, rules.workPath)) {
    outcome.problems.push_back("Archived jobs are not removed: the backup folder " +
                               rules.backupPath + " is the work folder");
    return outcome;
  }
  const Folder folder(rules.backupPath);
  if (folder.fd() < 0) {
    outcome.problems.push_back(
        platform::errnoText("Archived jobs are not removed: cannot open " + rules.backupPath));
    return outcome;
  }

  // The cap keeps the product in range, since 366000 days are 31622400000 seconds. With 90 days
  // the cut-off is now minus 7776000, and only a ticket written strictly before it expires.
  const std::int64_t keepSeconds =
      std::min<std::int64_t>(rules.keepDays, kLongestKeepDays) * kSecondsPerDay;
  const std::int64_t cutOff = static_cast<std::int64_t>(now) - keepSeconds;
  std::vector<std::string> tickets;
  std::vector<std::string> expired;
  // Tickets that have not expired are kept as well, because their documents must count below.
  for (const std::string& name : folder.ticketNames()) {
    const auto info = folder.entry(name);
    if (!info || !S_ISREG(info->st_mode)) {
      continue;  // a link or anything else in a ticket's place is no archived job
    }
    tickets.push_back(name);
    if (static_cast<std::int64_t>(info->st_mtime) < cutOff) {
      expired.push_back(name);
    }
  }
  if (expired.empty()) {
    return outcome;
  }

  // A document stays while any other ticket still names it.
  std::map<std::string, int> namedBy;
  // Maps a ticket's name to its document, and only for tickets whose FaxFile could be read and
  // named one.
  std::map<std::string, std::string> documents;
  for (const std::string& name : tickets) {
    // A stop here returns before anything has been deleted.
    if (stopped()) {
      return outcome;
    }
    if (const auto faxFile = folder.faxFileOf(name)) {
      if (std::string document = job_files::archivedDocumentName(*faxFile); !document.empty()) {
        ++namedBy[document];
        documents[name] = std::move(document);
      }
    }
  }
  // A log that cannot be stat'ed has an unknown identity, which matches no entry.
  const Identity transferLog = identityOf(rules.transferLog);
  const std::string where = platform::paths::includeTrailingDelimiter(rules.backupPath);

  for (const std::string& ticket : expired) {
    if (stopped()) {
      break;
    }
    const auto known = documents.find(ticket);
    const std::string document = known != documents.end() ? known->second : std::string();
    std::vector<std::string> parts;
    // Suppose expired tickets A and B name one document. At A the count is 2, so only A's fax file
    // and ticket go, and the count drops to 1. At B the document goes too.
    if (!document.empty() && namedBy[document] == 1) {
      parts.push_back(document);
    }
    parts.push_back(changeFileExt(ticket, ".apf"));
    bool whole = true;
    for (const std::string& part : parts) {
      const auto info = folder.entry(part);
      if (!info || !S_ISREG(info->st_mode) || transferLog.is(*info)) {
        continue;  // gone already, or no file of the job: a link, a folder, the log
      }
      // A part that is already gone counts as deleted.
      if (::unlinkat(folder.fd(), part.c_str(), 0) != 0 && errno != ENOENT) {
        outcome.problems.push_back(platform::errnoText("Cannot remove the archived job " + where +
                                                       ticket + ": cannot delete " + part));
        whole = false;
      }
    }
    if (!whole) {
      continue;  // the ticket stays, so the next pass still knows the rest
    }
    const auto info = folder.entry(ticket);
    // The ticket is checked again before the last step, since it may have changed after it was
    // listed.
    if (!info || !S_ISREG(info->st_mode) || static_cast<std::int64_t>(info->st_mtime) >= cutOff) {
      continue;  // taken back or rewritten meanwhile
    }
    if (::unlinkat(folder.fd(), ticket.c_str(), 0) != 0) {
      if (errno != ENOENT) {
        outcome.problems.push_back(
            platform::errnoText("Cannot remove the archived ticket " + where + ticket));
      }
      continue;
    }
    // The count is lowered only once the ticket is gone, so a later ticket naming the same
    // document can then delete it.
    if (!document.empty()) {
      --namedBy[document];
    }
    ++outcome.removedJobs;
  }
  return outcome;
}

// With 1 job and 1 day this gives "Removed 1 archived job older than 1 day".
std::string retentionSummary(std::size_t removedJobs, std::uint32_t keepDays) {
  return "Removed " + std::to_string(removedJobs) + " archived job" +
         (removedJobs == 1 ? "" : "s") + " older than " + std::to_string(keepDays) + " day" +
         (keepDays == 1 ? "" : "s");
}
