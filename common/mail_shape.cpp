/*
 * Follows a message's lines as the bytes stream in and fails as soon as a header or boundary limit
 * is passed. add tracks the current line and calls endLine at each '\n'. endLine classifies the
 * finished line as a boundary, a header line or the blank line that ends a header, and adds it to
 * the totals. finish closes a last line that has no newline.
 */
#include "common/mail_shape.h"

#include <string>

using platform::Status;

Status MailShape::add(const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      if (Status ended = endLine(); !ended) {
        return ended;
      }
      continue;
    }
    // Only the first two bytes are counted, so dashes_ is 2 exactly when the line starts with
    // "--".
    if (length_ < 2) {
      dashes_ += c == '-' ? 1 : 0;
    }
    // This is true only while the line holds a single '\r', which is how a CRLF blank line looks.
    carriageReturnOnly_ = length_ == 0 && c == '\r';
    ++length_;
    // A header line that never ends is refused before its end.
    if (inHeader_ && block_ + length_ > limits_.headerBlockBytes) {
      return tooLargeBlock();
    }
  }
  return Status::success();
}

Status MailShape::finish() {
  return length_ > 0 ? endLine() : Status::success();
}

Status MailShape::endLine() {
  const bool blank = length_ == 0 || (length_ == 1 && carriageReturnOnly_);
  const bool boundary = dashes_ == 2 && length_ >= 2;
  // A line counts with its newline: "From: a\r\n" adds 9 bytes to the header totals.
  const std::uint64_t length = length_ + 1;
  length_ = 0;
  dashes_ = 0;
  carriageReturnOnly_ = false;
  if (boundary) {
    if (++boundaries_ > limits_.boundaryLines) {
      return Status::failure("the message has more than " + std::to_string(limits_.boundaryLines) +
                             " lines that may start a part");
    }
    // Any "--" line, in the body or in a header, starts a new header block because a part may
    // begin there; the line's own bytes count toward no header total.
    inHeader_ = true;
    block_ = 0;
    return Status::success();
  }
  if (!inHeader_) {
    return Status::success();
  }
  if (blank) {
    inHeader_ = false;
    return Status::success();
  }
  block_ += length;
  headers_ += length;
  if (block_ > limits_.headerBlockBytes) {
    return tooLargeBlock();
  }
  if (headers_ > limits_.headerBytes) {
    return Status::failure("the message's headers are larger than " +
                           std::to_string(limits_.headerBytes) + " bytes in all");
  }
  if (++headerLines_ > limits_.headerLines) {
    return Status::failure("the message has more than " + std::to_string(limits_.headerLines) +
                           " header lines");
  }
  return Status::success();
}

Status MailShape::tooLargeBlock() const {
  return Status::failure("a header block of the message is larger than " +
                         std::to_string(limits_.headerBlockBytes) + " bytes");
}

Status checkMailShape(std::string_view bytes, const MailShapeLimits& limits) {
  MailShape shape(limits);
  if (Status added = shape.add(bytes.data(), bytes.size()); !added) {
    return added;
  }
  return shape.finish();
}
