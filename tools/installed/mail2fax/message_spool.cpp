/*
 * Stores one incoming message in a hidden file in the work folder and later moves it under its job
 * name. store creates the hidden file, copies the input into it in blocks while feeding each block
 * to the MailShape checker, and syncs it. placeAs and unplace move the file between the hidden
 * name and a visible one. When placed_ is set it is where the file is, otherwise hidden_ is. The
 * destructor removes the file under whichever name it has, unless keep was called.
 */
#include "tools/installed/mail2fax/message_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/write_all.h"

namespace files = platform::files;
using platform::Status;

namespace {

constexpr std::size_t kBlock = 256 * 1024;
// The file is created 0600 and widened to this mode only after the whole message is written.
constexpr unsigned kJobFileMode = 0660;  // the gateway's group reads and rewrites its jobs
constexpr int kNameAttempts = 100;

Status failed(const std::string& what, int error) {
  return Status::failure(what + ": " + std::strerror(error), error);
}

}  // namespace

// Unless kept, the file is removed under its current name, so every early return of the program
// removes the spooled message.
SpooledMessage::~SpooledMessage() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!kept_) {
    discard();
  }
}

void SpooledMessage::discard() {
  if (!placed_.empty()) {
    ::unlink(placed_.c_str());
  } else if (!hidden_.empty()) {
    ::unlink(hidden_.c_str());
  }
}

SpooledMessage::Outcome SpooledMessage::store(int input, const std::string& folder,
                                              std::uint64_t maxBytes, MailShape& shape) {
  // A name that is already taken is tried again with a fresh name, up to 100 times; any other
  // error fails at once.
  for (int attempt = 0; attempt < kNameAttempts && fd_ < 0; ++attempt) {
    hidden_ = files::hiddenTempName(folder, "mail2fax.eml");
    fd_ = ::open(hidden_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EEXIST) {
      const int error = errno;
      hidden_.clear();
      failure_ = failed("cannot create a file in the work folder " + folder, error);
      return Outcome::Failed;
    }
  }
  if (fd_ < 0) {
    hidden_.clear();
    failure_ = failed("cannot create a file in the work folder " + folder, EEXIST);
    return Outcome::Failed;
  }
  std::vector<char> block(kBlock);
  for (;;) {
    // One byte past the limit tells a message that is too large; nothing after it is read.
    const std::uint64_t wanted = std::min<std::uint64_t>(block.size(), maxBytes + 1 - bytes_);
    // For example, with maxBytes 10 and nothing read yet, up to 11 bytes are asked for, and
    // getting 11 gives TooLarge. Since bytes_ never exceeds maxBytes here, wanted is at least 1,
    // so a read of 0 always means the end of input.
    const ssize_t got = ::read(input, block.data(), static_cast<std::size_t>(wanted));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      failure_ = failed("cannot read the message", errno);
      return Outcome::Failed;
    }
    if (got == 0) {
      // The shape checker is told the input has ended only when it actually has; a message it
      // rejects is Misshapen, not Failed.
      if (Status ended = shape.finish(); !ended) {
        failure_ = ended;
        return Outcome::Misshapen;
      }
      break;
    }
    bytes_ += static_cast<std::uint64_t>(got);
    if (bytes_ > maxBytes) {
      // TooLarge leaves failure_ unset; main builds its own text from the limit.
      return Outcome::TooLarge;
    }
    // Each block is checked before it is written, so a misshapen block never reaches the file.
    if (Status shaped = shape.add(block.data(), static_cast<std::size_t>(got)); !shaped) {
      failure_ = shaped;
      return Outcome::Misshapen;
    }
    if (const int error = platform::writeAll(fd_, block.data(), static_cast<std::size_t>(got));
        error != 0) {
      failure_ = failed("cannot write the message into the work folder", error);
      return Outcome::Failed;
    }
  }
  if (::fchmod(fd_, kJobFileMode) != 0) {
    failure_ = failed("cannot write the message into the work folder", errno);
    return Outcome::Failed;
  }
  // The mail server forgets the message once we said it is queued: it must be on the disk.
  while (::fsync(fd_) != 0) {
    // An fsync interrupted by a signal is simply repeated.
    if (errno != EINTR) {
      failure_ = failed("cannot write the message into the work folder", errno);
      return Outcome::Failed;
    }
  }
  return Outcome::Stored;
}

// After success the file is known by target, so the destructor removes target rather than the
// hidden name.
Status SpooledMessage::placeAs(const std::string& target) {
  if (Status moved = files::moveFile(hidden_, target); !moved) {
    return moved;
  }
  placed_ = target;
  return Status::success();
}

// Moves the file back to its hidden name so another job name can be tried, and so the destructor
// removes the hidden file again.
Status SpooledMessage::unplace() {
  if (Status moved = files::moveFile(placed_, hidden_); !moved) {
    return moved;
  }
  placed_.clear();
  return Status::success();
}
