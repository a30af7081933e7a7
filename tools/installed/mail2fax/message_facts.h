#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/status.h"

// What a mail message tells its fax job: read with GMime, parts left on disk.
struct MessageFacts {
  // The Subject decoded into UTF-8, without control characters, at most kMaxTitleBytes.
  std::string subject;
  // The display name the To or Cc header gives the recipient's address; empty when none.
  std::string receiverName;
  // A text body, or an attachment of a kind that is faxed.
  bool faxable = false;
  // When nothing is faxable: what the message holds instead, for the refusal.
  std::string contents;
};

// A fax title longer than this is cut: it must fit a cover page and a status line.
inline constexpr std::size_t kMaxTitleBytes = 200;

// Reads the message in the file open as fd (from its start; fd stays open and the caller's)
// for the given envelope recipient. Fails when the bytes are no mail message. The caller has
// followed the message's shape (common/mail_shape.h) while storing it.
platform::Status readMessageFile(int fd, std::string_view recipient, MessageFacts& facts);

// The same from bytes in memory, whose shape is checked first.
platform::Status readMessageBytes(std::string_view bytes, std::string_view recipient,
                                  MessageFacts& facts);

// A header text as a ticket may hold it: valid UTF-8, each run of blanks, line breaks and tabs
// one blank,
// other control characters (C0, DEL, C1) removed, blanks at the ends trimmed, at most
// maxBytes and never cut inside a character.
std::string cleanHeaderText(std::string_view text, std::size_t maxBytes);
