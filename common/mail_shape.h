#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/status.h"

// GMime keeps every header and every part of a mail in memory (the contents stay on the
// disk), some hundred bytes each: a message of nothing but header lines or part boundaries
// would cost many times its size. The shape of the lines, followed as they stream in, bounds
// that before GMime builds anything: the header blocks (the message's own and each after a
// line starting with "--", where a part may begin) and the lines that may start a part.
// Far above what mail programs write (a few dozen header lines a part, a few parts), and
// together some 8 MiB of GMime's memory at most.
struct MailShapeLimits {
  std::uint64_t headerBlockBytes = 128 * 1024;
  std::uint64_t headerBytes = 512 * 1024;  // all header blocks together
  std::uint64_t headerLines = 5000;
  std::uint64_t boundaryLines = 1000;
};

class MailShape {
 public:
  explicit MailShape(const MailShapeLimits& limits = {}) : limits_(limits) {}

  // The next bytes of the message; fails, saying which limit, once one is passed.
  platform::Status add(const char* bytes, std::size_t length);
  // After the last bytes.
  platform::Status finish();

 private:
  platform::Status endLine();
  platform::Status tooLargeBlock() const;

  MailShapeLimits limits_;
  bool inHeader_ = true;  // a message starts with its header
  std::uint64_t length_ = 0;
  int dashes_ = 0;
  bool carriageReturnOnly_ = false;
  std::uint64_t block_ = 0;
  std::uint64_t headers_ = 0;
  std::uint64_t headerLines_ = 0;
  std::uint64_t boundaries_ = 0;
};

// The whole message in memory, through the same limits.
platform::Status checkMailShape(std::string_view bytes, const MailShapeLimits& limits = {});
