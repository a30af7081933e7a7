#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mail_part_kind.h"
#include "common/mail_shape.h"
#include "platform/status.h"

// A mail as faxprint renders it: the few header fields of a printout and its parts in the
// order they are faxed. The message is parsed from its file, whose parts stay there until
// one is saved; nothing big is held in memory.
namespace faxprint {

// A part the HTML text shows by a cid: link.
struct InlinePart {
  std::string contentId;    // without angle brackets
  std::string contentType;  // type/subtype in lower case
  int handle = 0;
};

struct MailPart {
  MailPartKind kind = MailPartKind::Unknown;
  std::string fileName;                 // as the mail names it, printable, cut short; may be empty
  std::string contentType;              // type/subtype in lower case
  std::string charset;                  // a text part's, as its header names it; may be empty
  bool body = false;                    // the message's own text rather than an attachment
  std::vector<InlinePart> inlineParts;  // of an HTML text: its multipart/related siblings
  int handle = 0;
};

// "the attachment "x.pdf" (application/pdf)", "the mail's text (text/plain)" or, for an
// attachment without a name, "attachment 3 (image/png)": for messages, one line always.
std::string describe(const MailPart& part, std::size_t position);

struct MailHeader {
  std::string from, to, cc, date, subject;  // UTF-8, one line each; empty when absent
};

// How much a mail may ask of the gateway; more fails the job with the reason.
inline constexpr int kMaxNesting = 20;
inline constexpr int kMaxParts = 1000;
inline constexpr int kMaxFaxedParts = 100;
inline constexpr std::uint64_t kMaxMailBytes = 256ull << 20;

class MailMessage {
 public:
  MailMessage();
  ~MailMessage();
  MailMessage(const MailMessage&) = delete;
  MailMessage& operator=(const MailMessage&) = delete;

  // Parses the mail; fails when it is no mail or asks too much. The shape limits are the
  // ones mail2fax takes a message by, so a mail it queued is never refused here for them.
  platform::Status open(const std::string& path, const MailShapeLimits& shape = {});

  const MailHeader& header() const { return header_; }
  // Alternatives reduced to the one faxed (text/plain before text/html), a related part's
  // pictures to its HTML text, every other part in order, left-out and unknown ones
  // included.
  const std::vector<MailPart>& parts() const { return parts_; }

  // Writes the content of the part behind handle, its transfer encoding undone, to a new
  // file at path; fails when it unpacks to more than limit bytes.
  platform::Status save(int handle, const std::string& path, std::uint64_t limit) const;
  // The same content in base64, on one line.
  platform::Status base64(int handle, std::uint64_t limit, std::string& text) const;

 private:
  // Gives sink the content in pieces as it is decoded.
  platform::Status unpack(
      int handle, std::uint64_t limit,
      const std::function<platform::Status(const char*, std::size_t)>& sink) const;

  struct Tree;
  std::unique_ptr<Tree> tree_;
  MailHeader header_;
  std::vector<MailPart> parts_;
};

}  // namespace faxprint
