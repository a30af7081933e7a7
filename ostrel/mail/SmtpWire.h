#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/mail/MailAddress.h"
#include "ostrel/mail/MailHeader.h"

// The byte-level rules of the SMTP dialogue: what a reply is, how the mail's data is made
// safe to send, and which texts may go into a command or header line.

// Reads one reply, line by line: "ddd-text" lines followed by one "ddd text" (or "ddd")
// line, all with the same three-digit code.
class TSmtpReplyReader {
 public:
  enum class State { NeedMore, Complete, Garbled };
  static constexpr int kMaxLines = 100;

  // line ends with its line feed (CR LF or LF).
  State Feed(std::string_view line);
  int Code() const { return code_; }
  int Lines() const { return lines_; }
  void Reset() { *this = TSmtpReplyReader(); }

 private:
  int code_ = 0;
  int lines_ = 0;
  State state_ = State::NeedMore;
};

// Makes the mail's data safe for DATA: every line ends with CR LF (a lone CR or LF becomes
// CR LF) and a line that begins with "." gets one more in front, so that no byte sequence
// of the mail can end the data early.
class TDotStuffer {
 public:
  // Appends the safe form of the bytes to out.
  void Process(const char* data, std::size_t count, std::string& out);
  // Ends the data on a line break; appends what that takes.
  void Finish(std::string& out);
  void Reset() { *this = TDotStuffer(); }

 private:
  bool lineStart_ = true;
  bool afterCr_ = false;
};

// The text without CR and LF, for the argument of a command.
std::string StripLineBreaks(std::string_view text);
// What a server offers in its reply to EHLO.
struct TEhloOffer {
  static constexpr std::size_t kMaxMechanisms = 32;
  bool startTls = false;
  std::vector<std::string> auth;  // SASL mechanisms, upper case, as offered
  bool Offers(std::string_view mechanism) const;
};
// lines: every line of a positive EHLO reply, each with its line break. The first line
// greets; each further one names an extension ("250-STARTTLS", "250 AUTH PLAIN LOGIN",
// the old "250-AUTH=LOGIN").
TEhloOffer ParseEhloReply(const std::vector<std::string>& lines);

// base64 of the bytes, in one line.
std::string Base64Encode(std::string_view bytes);
// The bytes of strict base64 (padding as needed, nothing else); nullopt otherwise.
std::optional<std::string> Base64Decode(std::string_view text);
// The decoded text of an AUTH challenge ("334 " and base64, or "334" alone for an empty
// one); nullopt when the line is no challenge.
std::optional<std::string> DecodeAuthChallenge(std::string_view line);
