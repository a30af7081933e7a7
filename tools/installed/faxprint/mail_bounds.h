#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

// GMime holds every header and every part of a mail in memory while the content stays in
// the file. Before it builds a mail, one pass over the mail's lines bounds what that
// would cost: the header blocks (the mail's own and each after a line starting with "--",
// where a part begins) and the lines that could start a part.
namespace faxprint {

struct MailBounds {
  std::uint64_t headerBlockBytes = 1u << 20;
  std::uint64_t headerBytes = 16u << 20;  // all header blocks together
  std::uint64_t headerLines = 100000;
  std::uint64_t boundaryLines = 4000;
};

platform::Status checkMailBounds(const std::string& path, const MailBounds& bounds = {});

}  // namespace faxprint
