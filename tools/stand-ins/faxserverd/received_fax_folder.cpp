/*
 * Delivers faxes from a receiver into one folder as a TIFF plus a one-line JSON record that share
 * a fax-STAMP-NNNNNN name. The constructor creates the folder and starts the counter after the
 * highest number found there. file flushes the TIFF, renames it under the next name without
 * replacing anything, flushes the folder, then writes the record atomically. nextName holds the
 * mutex over next_, which all stamps share.
 */
#include "tools/stand-ins/faxserverd/received_fax_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/json_text.h"
#include "platform/files.h"

namespace {

// The number of a name this folder gave, "fax-STAMP-NNNNNN.tif"; 0 for any other name.
unsigned numberOf(const std::string& fileName) {
  if (fileName.rfind("fax-", 0) != 0) {
    return 0;
  }
  // The stem ends at the first dot, or is the whole name if there is none:
  // "fax-20261213T153000Z-000042.tif" gives a stem ending "-000042" and the number 42.
  const std::string stem = fileName.substr(0, fileName.find('.'));
  const std::size_t dash = stem.rfind('-');
  const std::string digits = stem.substr(dash + 1);
  // A dash at index 3 is the one in "fax-", so "fax-12.tif" yields 0. Allowing at most nine digits
  // keeps stoul in range.
  if (dash < 4 || digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return static_cast<unsigned>(std::stoul(digits));
}

// Returns an errno value, or 0 on success, so callers pass it straight to failure(). fsync is
// retried when a signal interrupts it.
int syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  return error;
}

// Renames without replacing: EEXIST when the target is there. File systems that cannot
// do that atomically get a look first.
int renameNew(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  std::error_code error;
  if (std::filesystem::exists(to, error)) {
    return EEXIST;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// fixed(1.23456, 4) gives "1.2346". The text goes into the record as a raw JSON number.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

platform::Status failure(const std::string& what, int error) {
  return platform::Status::failure(what + ": " + std::strerror(error));
}

}  // namespace

ReceivedFaxFolder::ReceivedFaxFolder(std::string directory) : directory_(std::move(directory)) {
  if (!directory_.empty() && directory_.back() != '/') {
    directory_ += '/';
  }
  std::error_code error;
  // Errors here are ignored: a folder that cannot be created or listed leaves next_ at 1.
  std::filesystem::create_directories(directory_, error);
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
    const unsigned number = numberOf(entry.path().filename());
    if (number >= next_) {
      next_ = number + 1;
    }
  }
}

std::string ReceivedFaxFolder::temporaryTiff() const {
  return platform::files::hiddenTempName(directory_, "fax.tif");
}

std::string ReceivedFaxFolder::nextName(std::time_t received) {
  std::lock_guard lock(mutex_);
  std::tm utc{};
  // received 0 gives the stamp "19700101T000000Z", so the first name is
  // "fax-19700101T000000Z-000001".
  gmtime_r(&received, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // One counter serves every stamp, and a number taken by either a .tif or a .json is skipped.
  for (;; ++next_) {
    char name[64];
    std::snprintf(name, sizeof name, "fax-%s-%06u", stamp, next_);
    std::error_code error;
    if (!std::filesystem::exists(directory_ + name + ".tif", error) &&
        !std::filesystem::exists(directory_ + name + ".json", error)) {
      ++next_;
      return name;
    }
  }
}

platform::Status ReceivedFaxFolder::file(const std::string& tiff, const ReceivedFax& fax,
                                         std::string& name) {
  // The TIFF's data reaches the disk before it becomes visible under its final name.
  if (const int error = syncPath(tiff, O_RDONLY); error != 0) {
    return failure("cannot flush " + tiff, error);
  }
  std::string candidate;
  for (;;) {
    candidate = nextName(fax.received);
    // nextName only checked that the name was free. renameNew makes the claim, failing with EEXIST
    // if the name was taken since.
    const int error = renameNew(tiff, directory_ + candidate + ".tif");
    if (error == 0) {
      break;
    }
    // Another writer took the name meanwhile: the next one.
    if (error != EEXIST) {
      return failure("cannot file " + tiff + " as " + directory_ + candidate + ".tif", error);
    }
  }
  name = candidate;
  // Makes the rename durable before the record that marks the fax complete is written.
  if (const int error = syncPath(directory_, O_RDONLY | O_DIRECTORY); error != 0) {
    return failure("cannot flush " + directory_, error);
  }
  return platform::files::writeFileAtomically(directory_ + name + ".json",
                                              receivedFaxRecord(fax) + "\n");
}

std::string receivedFaxRecord(const ReceivedFax& fax) {
  JsonObject record;
  record.string("caller", fax.caller)
      .string("called", fax.called)
      .string("station", fax.station)
      .string("line", fax.line)
      .number("pages", fax.pages)
      .number("bitRate", fax.bitRate)
      .boolean("ecm", fax.ecm)
      .number("badRows", fax.badRows)
      .string("received", isoUtc(fax.received))
      .string("completionText", fax.completionText);
  // Negative means not known. CPU time gets four decimals and line time gets two.
  if (fax.cpuSeconds >= 0) {
    record.json("cpuSeconds", fixed(fax.cpuSeconds, 4));
  }
  if (fax.lineSeconds >= 0) {
    record.json("lineSeconds", fixed(fax.lineSeconds, 2));
  }
  return record.text();
}

std::string isoUtc(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}
