#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/mail/KwExtstr.h"
#include "ostrel/mail/KwStream.h"
#include "ostrel/mail/KwUUE.h"
#include "ostrel/mail/event_pump.h"
#include "platform/clock.h"

enum class TSubType { mtPlain, mtEnriched, mtSgml, mtTabSeperated, mtHtml };

// One mail: the sender, the recipients, the text and the files to attach.
class TPostMessage {
 public:
  std::string FromName;
  std::string FromAddress;
  std::string Subject;
  std::string LocalProgram;  // "X-Mailer"
  std::string Date;          // written as given; never filled in
  std::string ReplyTo;
  std::string Charset = "BIG5";
  // How the attachments' file names are read into UTF-8 (their code page); none: as UTF-8.
  std::function<std::string(std::string_view)> NameCodePage;
  std::vector<std::string> Attachments;  // full paths
  std::vector<std::string> ToAddress;
  std::vector<std::string> ToCarbonCopy;
  std::vector<std::string> ToBlindCarbonCopy;  // get the mail, appear in no header
  std::vector<std::string> Body;               // one line per entry
};

// An attachment part's name parameter ("name=", or with disposition "filename="), line
// break included. A plain ASCII name is quoted as it is; any other is decoded by toUtf8 and
// written in 7-bit forms only (an encoded word in name=, RFC 2231's filename*=).
std::string AttachmentNameParameters(std::string_view name,
                                     const std::function<std::string(std::string_view)>& toUtf8,
                                     bool disposition = false);

// Drops the attachment entries that are blank and trims blanks and control characters
// around the others: a path read from a list often carries them.
void TrimAttachmentList(std::vector<std::string>& attachments);

// Writes a mail as it goes out after DATA, before any dot is doubled: the header, the text
// and each attachment as a part of its own (base64, or uuencode). Knows nothing of the
// network; the output may be a buffer bound for a socket or a string in memory.
class TMimeWriter {
 public:
  TSubType SubType = TSubType::mtPlain;
  UUMethods EncodeType = UUMethods::uuMime;
  // The clock of the boundary's time stamp.
  const platform::Clock* Clock = &platform::systemClock();

  // The header lines of the last mail, without line breaks; OnHeaderReady may add more.
  TExStringList Header;
  // The last multipart mail's boundary; empty for a mail without attachments.
  std::string Boundary;
  // The encoder at work on an attachment, so that a cancel can stop it; null otherwise.
  TKwUUProcessor* Encoder = nullptr;

  // Hooks; each may be left empty.
  std::function<void()> OnHeaderReady;  // the header lines are made, not yet written
  std::function<void(const std::string& file)> OnEncodeStart;
  std::function<void(const std::string& file)> OnEncodeEnd;
  // A file that cannot be opened: true when it was dealt with (its part stays empty),
  // false to let the error go on.
  std::function<bool(const std::string& file)> OnAttachmentNotFound;
  // Asked between lines and parts: true ends the mail where it stands.
  std::function<bool()> Stopped;
  // Lets the caller's other work run once the mail is written.
  mail::EventPump PumpEvents;

  // The whole mail into output.
  void Write(const TPostMessage& message, mail::TStream& output);
  // The numbered (from 1) attachment's part into output; Boundary must be set.
  void WriteAttachment(const TPostMessage& message, int number, mail::TStream& output);

 private:
  bool IsStopped() const { return Stopped && Stopped(); }
  void MakeHeader(const TPostMessage& message, bool multipart);
};
