#pragma once

#include <cstdint>
#include <string>

#include "common/mail_shape.h"
#include "platform/status.h"

// The message as it arrives on standard input, kept under a hidden name in the work folder
// (the scan never takes it for a job, and Corvide removes it if this program is killed)
// until it becomes a job's document. Removed on every way out unless it was placed.
class SpooledMessage {
 public:
  enum class Outcome { Stored, TooLarge, Misshapen, Failed };

  SpooledMessage() = default;
  ~SpooledMessage();
  SpooledMessage(const SpooledMessage&) = delete;
  SpooledMessage& operator=(const SpooledMessage&) = delete;

  // Copies everything from `input` into a new hidden file in folder (with a trailing
  // delimiter) and flushes it to the disk, following the shape of its lines. Stops reading,
  // and keeps nothing, once more than maxBytes have come or the shape passes a limit.
  // Misshapen and Failed leave why in failure().
  Outcome store(int input, const std::string& folder, std::uint64_t maxBytes, MailShape& shape);

  // The stored file, open for reading.
  int fd() const { return fd_; }
  std::uint64_t bytes() const { return bytes_; }
  const platform::Status& failure() const { return failure_; }

  // Gives the stored file the name target without replacing anything (EEXIST when taken).
  platform::Status placeAs(const std::string& target);
  // Takes a placed file back under its hidden name, for a job that could not be made.
  platform::Status unplace();
  // From now on the placed file is the job's and stays.
  void keep() { kept_ = true; }

 private:
  void discard();

  int fd_ = -1;
  std::string hidden_;
  std::string placed_;
  std::uint64_t bytes_ = 0;
  bool kept_ = false;
  platform::Status failure_ = platform::Status::success();
};
