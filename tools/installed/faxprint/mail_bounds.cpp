/*
 * Reads a mail file once, in 64 KiB chunks, and refuses it when a header block, all header blocks
 * together, the header lines or the lines starting with "--" go past the MailBounds limits.
 * checkMailBounds hands each chunk to LineShapes, which keeps only counters for the current line
 * and running totals, so memory stays fixed whatever the mail's size. finish must follow the last
 * chunk so that a final line without a newline is counted too.
 */
#include "tools/installed/faxprint/mail_bounds.h"

#include <cstdio>
#include <memory>

#include "platform/files.h"

namespace faxprint {

using platform::Status;

namespace {

// Follows the lines as they stream by, keeping nothing of them but their shape.
class LineShapes {
 public:
  explicit LineShapes(const MailBounds& bounds) : bounds_(bounds) {}

  // Splits on '\n' only, so a line may span two chunks: the per-line counters carry over between
  // calls.
  Status add(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      const char c = bytes[i];
      if (c == '\n') {
        if (Status ended = endLine(); !ended) {
          return ended;
        }
        continue;
      }
      if (length_ < 2) {
        dashes_ += c == '-' ? 1 : 0;
      }
      // Stays true only while the line is exactly one '\r': any second byte clears it, so "\r\n"
      // is blank and "x\r\n" is not.
      carriageReturnOnly_ = length_ == 0 && c == '\r';
      ++length_;
      // A header line that never ends must not wait for its end to be refused.
      if (inHeader_ && block_ + length_ > bounds_.headerBlockBytes) {
        return tooLargeBlock();
      }
    }
    return Status::success();
  }

  // A last line without a newline is ended here so it is counted; an empty tail adds nothing.
  Status finish() { return length_ > 0 ? endLine() : Status::success(); }

 private:
  Status endLine() {
    const bool blank = length_ == 0 || (length_ == 1 && carriageReturnOnly_);
    const bool boundary = dashes_ == 2 && length_ >= 2;
    // The newline counts too: "To: a\r\n" adds 7 bytes to the block.
    const std::uint64_t length = length_ + 1;
    length_ = 0;
    dashes_ = 0;
    carriageReturnOnly_ = false;
    // A boundary line starts a new header block even inside one and is never a header line itself;
    // every "--" line in a body counts against boundaryLines as well.
    if (boundary) {
      if (++boundaries_ > bounds_.boundaryLines) {
        return Status::failure("the mail has more than " + std::to_string(bounds_.boundaryLines) +
                               " lines that may start a part");
      }
      inHeader_ = true;
      block_ = 0;
      return Status::success();
    }
    if (!inHeader_) {
      return Status::success();
    }
    // A blank line ends the block; body lines are then passed over until the next boundary.
    if (blank) {
      inHeader_ = false;
      return Status::success();
    }
    block_ += length;
    headers_ += length;
    if (block_ > bounds_.headerBlockBytes) {
      return tooLargeBlock();
    }
    if (headers_ > bounds_.headerBytes) {
      return Status::failure("the mail's headers are larger than " +
                             std::to_string(bounds_.headerBytes >> 20) + " MiB in all");
    }
    if (++headerLines_ > bounds_.headerLines) {
      return Status::failure("the mail has more than " + std::to_string(bounds_.headerLines) +
                             " header lines");
    }
    return Status::success();
  }

  Status tooLargeBlock() const {
    return Status::failure("a header of the mail is larger than " +
                           std::to_string(bounds_.headerBlockBytes >> 20) + " MiB");
  }

  const MailBounds& bounds_;
  bool inHeader_ = true;  // the mail starts with its header
  std::uint64_t length_ = 0;
  int dashes_ = 0;
  bool carriageReturnOnly_ = false;
  std::uint64_t block_ = 0;
  std::uint64_t headers_ = 0;
  std::uint64_t headerLines_ = 0;
  std::uint64_t boundaries_ = 0;
};

}  // namespace

Status checkMailBounds(const std::string& path, const MailBounds& bounds) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!in) {
    return Status::failure(platform::errnoText("cannot open the mail"));
  }
  LineShapes shapes(bounds);
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, in.get());
    if (Status added = shapes.add(buffer, got); !added) {
      return added;
    }
    // A short read means end of file or an error; ferror below tells them apart.
    if (got < sizeof buffer) {
      break;
    }
  }
  if (std::ferror(in.get()) != 0) {
    return Status::failure(platform::errnoText("cannot read the mail"));
  }
  return shapes.finish();
}

}  // namespace faxprint
