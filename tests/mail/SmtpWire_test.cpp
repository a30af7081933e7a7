// Tests of the byte-level rules: reply codes and replies, dot-stuffing, header values,
// addresses, error texts.
#include "ostrel/mail/SmtpWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/mail/KwSock.h"

namespace {

// A code needs three or four digits at the very start. "25" has too few, "12345" too many, and "
// 250" does not start with a digit, so each gives 0.
TEST(ParseReplyCode, TakesUpToFourLeadingDigits) {
  struct Case {
    const char* line;
    int code;
  };
  for (const Case& c :
       {Case{"250 OK", 250}, Case{"250-x", 250}, Case{"1234 x", 1234}, Case{"250\r\n", 250},
        Case{"25", 0}, Case{"12345", 0}, Case{"abc", 0}, Case{"", 0}, Case{" 250", 0}}) {
    EXPECT_EQ(ParseReplyCode(c.line), c.code) << c.line;
  }
}

// Known codes give the number, a colon and the text; other codes give the unknown form, and 0
// gives an empty string.
TEST(SocketErrorText, GivesCodeAndTextOrTheUnknownForm) {
  struct Case {
    int code;
    const char* text;
  };
  for (const Case& c :
       {Case{10060, "10060:Connection timed out"}, Case{10061, "10061:Connection refused"},
        Case{10101, "Unknown Error No. 10101"}, Case{0, ""},
        Case{11004, "11004:Valid name, no data record of requested type"}}) {
    EXPECT_EQ(SocketErrorText(c.code), c.text) << c.code;
  }
}

// Fields count from 1. With one separator present, field 2 is everything after it, later
// separators included, and a field past the end is empty.
TEST(GetField, SplitsAtTheSeparator) {
  EXPECT_EQ(GetField("a<b>c", '<', 2), "b>c");
  EXPECT_EQ(GetField("a<b>c", '<', 1), "a");
  EXPECT_EQ(GetField("a<b>c", '<', 3), "");
  EXPECT_EQ(GetField("", ':', 1), "");
}

// Complete needs a last line whose code is followed by a space or the line end; a dash asks for
// NeedMore. Too few or too many digits, a first digit of 6, no line feed, a code that changes
// between lines, or a line without a code are Garbled. Code keeps the first line's code, and 0
// when that first line was already bad.
TEST(TSmtpReplyReader, ReadsWholeRepliesAndRefusesGarbage) {
  using State = TSmtpReplyReader::State;
  struct Case {
    std::vector<std::string> lines;
    State state;
    int code;
  };
  const Case cases[] = {
      {{"250 OK\r\n"}, State::Complete, 250},
      {{"250\r\n"}, State::Complete, 250},
      {{"354 go\n"}, State::Complete, 354},
      {{"220-first\r\n", "220 second\r\n"}, State::Complete, 220},
      {{"250-a\r\n", "250-b\r\n", "250 c\r\n"}, State::Complete, 250},
      {{"250-a\r\n"}, State::NeedMore, 250},
      {{"\r\n"}, State::Garbled, 0},
      {{"hello\r\n"}, State::Garbled, 0},
      {{"25 x\r\n"}, State::Garbled, 0},
      {{"2500 x\r\n"}, State::Garbled, 0},
      {{"250x\r\n"}, State::Garbled, 0},
      {{"650 x\r\n"}, State::Garbled, 0},
      {{"250 no line feed"}, State::Garbled, 0},
      {{"250-a\r\n", "251 b\r\n"}, State::Garbled, 250},
      {{"250-a\r\n", " continued\r\n"}, State::Garbled, 250},
  };
  for (const Case& c : cases) {
    TSmtpReplyReader reader;
    State state = State::NeedMore;
    for (const auto& line : c.lines) {
      state = reader.Feed(line);
    }
    EXPECT_EQ(state, c.state) << c.lines.front();
    EXPECT_EQ(reader.Code(), c.code) << c.lines.front();
  }
}

// Endless continuation lines are stopped at kMaxLines, so a reply cannot grow without bound. The
// 1000 cap only ends the loop should the reader keep asking for more.
TEST(TSmtpReplyReader, EndsAReplyOfTooManyLines) {
  TSmtpReplyReader reader;
  TSmtpReplyReader::State state = TSmtpReplyReader::State::NeedMore;
  int fed = 0;
  while (state == TSmtpReplyReader::State::NeedMore && fed < 1000) {
    state = reader.Feed("250-more\r\n");
    ++fed;
  }
  EXPECT_EQ(state, TSmtpReplyReader::State::Garbled);
  // The line after the last allowed one is the one that answers Garbled.
  EXPECT_EQ(fed, TSmtpReplyReader::kMaxLines + 1);
}

// Leading dots are doubled at the start of the data and after every break, and bare LF and bare CR
// become CRLF. A CR and LF split across two writes still count as one break, and Finish ends an
// unterminated last line. Nothing in gives nothing out.
TEST(TDotStuffer, DoublesLeadingDotsAndEndsEveryLineWithCrLf) {
  struct Case {
    std::vector<std::string> pieces;  // written one after the other
    std::string expected;             // after Finish
  };
  const Case cases[] = {
      {{".\r\n"}, "..\r\n"},
      {{".x\r\n"}, "..x\r\n"},
      {{"a\r\n.\r\n"}, "a\r\n..\r\n"},
      {{"a\r\n", ".", "\r\n"}, "a\r\n..\r\n"},
      {{"a\r", "\n.\r", "\n"}, "a\r\n..\r\n"},
      {{"a.b\r\n"}, "a.b\r\n"},
      {{"a\n.\n"}, "a\r\n..\r\n"},
      {{"a\r.\r"}, "a\r\n..\r\n"},
      {{"no break at the end"}, "no break at the end\r\n"},
      {{""}, ""},
      {{"x\r\n\r\n.\r\n"}, "x\r\n\r\n..\r\n"},
  };
  for (const Case& c : cases) {
    TDotStuffer stuffer;
    std::string out;
    for (const auto& piece : c.pieces) {
      stuffer.Process(piece.data(), piece.size(), out);
    }
    stuffer.Finish(out);
    EXPECT_EQ(out, c.expected) << c.pieces.front();
    // No output may hold CRLF dot CRLF, which would end the DATA section early.
    EXPECT_EQ(out.find("\r\n.\r\n"), std::string::npos);
  }
}

// A CRLF pair becomes one space, and every other control character (CR, LF, ESC, TAB, DEL, 0x01)
// becomes one space each. StripLineBreaks drops the breaks outright instead.
TEST(HeaderValues, LineBreaksCannotStartAHeaderOrCommand) {
  EXPECT_EQ(CleanHeaderValue("a\r\nBcc: x@y"), "a Bcc: x@y");
  EXPECT_EQ(CleanHeaderValue("a\nb\rc"), "a b c");
  EXPECT_EQ(CleanHeaderValue("plain"), "plain");
  // Nor can any other control character reach a reader's terminal.
  EXPECT_EQ(CleanHeaderValue("a\x1b[2Jb\tc\x7f\x01"
                             "d"),
            "a [2Jb c  d");
  EXPECT_EQ(StripLineBreaks("host\r\nMAIL FROM:<x>"), "hostMAIL FROM:<x>");
  // Addresses with a line break, a control byte or an angle bracket are refused; they would be
  // placed between brackets in MAIL FROM or RCPT TO.
  for (const char* bad : {"a@b\r\nRCPT TO:<c@d>", "a@b\n", "a\x01@b", "a>@b", "<a@b"}) {
    EXPECT_FALSE(IsSafeMailAddress(bad)) << bad;
  }
  EXPECT_TRUE(IsSafeMailAddress("someone@example.test"));
}

TEST(EhloOffer, StartTlsAndLoginMechanismsAreReadFromEveryForm) {
  struct Case {
    std::vector<std::string> lines;
    bool startTls;
    std::vector<std::string> auth;
  };
  const std::vector<Case> cases = {
      {{"250-mail.example greets gateway\r\n", "250-PIPELINING\r\n", "250-STARTTLS\r\n",
        "250 AUTH PLAIN LOGIN\r\n"},
       true,
       {"PLAIN", "LOGIN"}},
      {{"250-x\r\n", "250-auth=login plain\r\n", "250-AUTH LOGIN CRAM-MD5\r\n", "250 8BITMIME\n"},
       false,
       {"LOGIN", "PLAIN", "CRAM-MD5"}},
      // The greeting line names no extension, whatever it says.
      {{"250 STARTTLS AUTH PLAIN\r\n"}, false, {}},
      {{"250-x\r\n", "250-starttls\r\n", "250 AUTH\r\n"}, true, {}},
      // Control bytes and odd characters make no mechanism.
      {{"250-x\r\n",
        "250 AUTH PL\x8F"
        "AIN LOGIN\rXOAUTH2 ?? " +
            std::string(30, 'A') + "\r\n"},
       false,
       {"LOGIN", "XOAUTH2"}},
  };
  for (const Case& c : cases) {
    const TEhloOffer offer = ParseEhloReply(c.lines);
    EXPECT_EQ(offer.startTls, c.startTls) << c.lines.back();
    EXPECT_EQ(offer.auth, c.auth) << c.lines.back();
  }
  // A hundred AUTH lines with distinct mechanisms are cut at kMaxMechanisms.
  std::vector<std::string> many = {"250-x\r\n"};
  for (int i = 0; i < 100; ++i) {
    many.push_back("250-AUTH M" + std::to_string(i) + "\r\n");
  }
  EXPECT_EQ(ParseEhloReply(many).auth.size(), TEhloOffer::kMaxMechanisms);
}

// Round trips include the empty string and NUL bytes, which PLAIN credentials hold.
TEST(AuthChallenge, Base64IsStrictBothWays) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0user\0pass", 10)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(Base64Encode(std::string("\0fax\0s3cret", 11)), "AGZheABzM2NyZXQ=");
  // Decoding refuses missing padding, non-zero leftover bits before the padding, too much padding,
  // padding in the middle, and any byte outside the alphabet, CR and space included.
  for (const char* bad : {"QQ", "QR==", "Q===", "A=BC", "QUJD\r", "QU JD", "QUJ*"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // Only a final 334 line gives a challenge, and a bare 334 gives an empty one. Another code, a
  // 334 continuation line, or text that is not Base64 gives none.
  EXPECT_EQ(DecodeAuthChallenge("334 VXNlcm5hbWU6\r\n"), "Username:");
  EXPECT_EQ(DecodeAuthChallenge("334\r\n"), "");
  EXPECT_FALSE(DecodeAuthChallenge("235 2.7.0 ok\r\n"));
  EXPECT_FALSE(DecodeAuthChallenge("334-VXNlcm5hbWU6\r\n"));
  EXPECT_FALSE(DecodeAuthChallenge("334 not base64!\r\n"));
}

// An entry with angle brackets gives the first bracketed address, and a fax: prefix gives the next
// colon field. An unclosed bracket gives nothing; otherwise the entry comes back as it is, blanks
// included.
TEST(ExtractAddress, TakesTheAddressOutOfAnEntry) {
  struct Case {
    const char* entry;
    const char* address;
  };
  for (const Case& c :
       {Case{"\"Receiver\" <12345>", "12345"}, Case{"Name <a@b>", "a@b"}, Case{"a@b", "a@b"},
        Case{"fax:12345", "12345"}, Case{"fax:123:456", "123"}, Case{"x <a@b> <c@d>", "a@b"},
        Case{"x <", ""}, Case{"", ""}, Case{" a@b ", " a@b "}}) {
    EXPECT_EQ(ExtractAddress(c.entry), c.address) << c.entry;
  }
}

}  // namespace
