// Header values that are not ASCII: encoded words, folding, display names, and what a mail
// reader makes of them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "ostrel/mail/HeaderWords.h"
#include "ostrel/mail/Kwsmtp.h"
#include "tests/mail/mail_test_support.h"

namespace {

// Splits text on CRLF only and always returns at least one element: the piece after the last CRLF,
// which is empty when the text ends in CRLF. When find gives npos, substr takes the rest of the
// text. Example: "a\r\n b" gives {"a", " b"}, and "a" alone gives {"a"}.
std::vector<std::string> linesOf(const std::string& folded) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = folded.find("\r\n", start);
    lines.push_back(folded.substr(start, end - start));
    if (end == std::string::npos) {
      return lines;
    }
    start = end + 2;
  }
}

// Pure ASCII lines must come back unchanged. This includes the 209-character Subject, so an
// all-ASCII line is not folded even past 78 characters. Double blanks, a parenthesis inside a
// quoted name, and an address glued to its name are all kept too.
TEST(HeaderWords, AsciiLinesStayByteForByte) {
  for (const std::string& line :
       std::vector<std::string>{"Subject: Quarterly report", "To: \"Bob (b@x)\" <bob@example.com>",
                                "From: Ann<ann@example.com>", "Subject: " + std::string(200, 'x'),
                                "X-Odd:  two  blanks "}) {
    EXPECT_EQ(EncodeHeaderLine(line), line);
  }
}

TEST(HeaderWords, NonAsciiTextBecomesEncodedWordsInLinesOfAtMost78) {
  struct Case {
    std::string line;
    std::string expected;  // "" when only the line rules are checked
  };
  const std::vector<Case> cases = {
      {"Subject: Grüße aus Köln – 5 €", ""},
      {"Subject: Report Zoë", "Subject: Report =?UTF-8?Q?Zo=C3=AB?="},
      {"Subject: Ζωή – Жизнь " + std::string(30, 'a') + " Ζωή Жизнь Ζωή Жизнь Ζωή Жизнь Ζωή", ""},
      {"To: \"Zoë Weiß\" <zoe@example.com>", "To: =?UTF-8?B?Wm/DqyBXZWnDnw==?= <zoe@example.com>"},
      {"From: Zoë<zoe@example.com>", "From: =?UTF-8?Q?Zo=C3=AB?= <zoe@example.com>"},
      {"To: a@example.com,\"Weiß, Zoë\" <z@example.com>",
       "To: a@example.com,=?UTF-8?B?V2Vpw58sIFpvw6s=?= <z@example.com>"},
      {"Subject: €€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€", ""},
  };
  for (const Case& c : cases) {
    const std::string encoded = EncodeHeaderLine(c.line);
    SCOPED_TRACE(encoded);
    EXPECT_TRUE(IsAsciiText(encoded));
    if (!c.expected.empty()) {
      EXPECT_EQ(encoded, c.expected);
    }
    // The 78-character limit applies to each physical line of the folded result, not to the header
    // as a whole.
    for (const std::string& line : linesOf(encoded)) {
      EXPECT_LE(line.size(), 78u) << line;
    }
    // The search for "?=" starts at at+10, past the ten-character "=?UTF-8?Q?" or "=?UTF-8?B?"
    // prefix. The length then counts from "=?" through "?=" inclusive. Example:
    // "=?UTF-8?Q?Zo=C3=AB?=" has at 0 and end 18, so it measures 20.
    for (std::size_t at = encoded.find("=?UTF-8?"); at != std::string::npos;) {
      const std::size_t end = encoded.find("?=", at + 10);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end + 2 - at, 75u) << "an encoded word is too long";
      at = encoded.find("=?UTF-8?", end + 2);
    }
  }
}

// An address cannot be encoded; an entry whose address is not ASCII goes as text rather
// than as raw bytes.
TEST(HeaderWords, AnAddressThatIsNotAsciiNeverGoesRaw) {
  // Each entry holds a non-ASCII or invalid byte inside an address. The output must still be
  // ASCII, whether or not a quoted name is present.
  for (const std::string line : {"From: Zo\xC3\xAB<Zo\xC3\xAB>", "To: b@x, Wei\xC3\x9F@example.com",
                                 "CC: \"Ann\" <\xFF@x>"}) {
    const std::string encoded = EncodeHeaderLine(line);
    EXPECT_TRUE(IsAsciiText(encoded)) << encoded;
  }
  EXPECT_EQ(EncodeHeaderLine("To: b@x, Wei\xC3\x9F@example.com"),
            "To: b@x, =?UTF-8?B?V2Vpw59AZXhhbXBsZS5jb20=?=");
}

// Every byte that cannot start or continue valid UTF-8 becomes U+FFFD (EF BF BD). The lone FF and
// the truncated C3 give one each. The encoded surrogate ED A0 80 gives three, one per byte. Valid
// text passes through unchanged.
TEST(HeaderWords, InvalidUtf8NeverPassesRaw) {
  EXPECT_EQ(utf8::makeValid("a\xFF"
                            "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8::makeValid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8::makeValid("Zo\xC3\xAB"), "Zo\xC3\xAB");
  EXPECT_TRUE(IsAsciiText(EncodeHeaderLine("Subject: \xFF\xFE broken")));
}

// What a mail reader makes of the header: Python's email package with its default policy
// reads back exactly the texts, without defects.
TEST(HeaderWords, AMailReaderReadsTheTextsBack) {
  // The message goes through the real client to a local SMTP sink. The stored .eml file is then
  // checked both raw and as read by Python.
  mailtest::RealSmtpServer server;
  TKwSMTP smtp;
  smtp.Host = "127.0.0.1";
  smtp.Port = server.port();
  smtp.UserID = "gateway.test";
  TPostMessage& m = smtp.PostMessage;
  m.FromName = "Ärger, Müller";
  m.FromAddress = "fax@example.test";
  m.ToAddress = {"\"Zoë Weiß\" <zoe@example.test>", "\"Ωμέγα Жук\" <w@example.test>"};
  // The 60 x's push the Subject well past one line, so folding happens between the non-ASCII words
  // at both ends.
  m.Subject = "Grüße aus Köln – 5 € " + std::string(60, 'x') + " Ζωή и Жизнь";
  smtp.Connect();
  ASSERT_TRUE(smtp.SendMail());
  smtp.Disconnect();
  const std::string path = server.waitForMail(1, std::chrono::seconds(20));
  ASSERT_FALSE(path.empty());
  const std::string raw = testsupport::readText(path);
  // The header is everything before the first blank line, that is, the first CRLFCRLF.
  const std::string header = raw.substr(0, raw.find("\r\n\r\n"));
  EXPECT_TRUE(IsAsciiText(header));
  for (const std::string& line : linesOf(header)) {
    EXPECT_LE(line.size(), 78u) << line;
  }
  const auto parsed = mailtest::parseWithPython(path);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  // gtest evaluates the streamed message only on failure, so front() is called only when defects
  // is non-empty.
  EXPECT_TRUE(parsed.defects.empty()) << parsed.defects.front();
  // A std::map built from a range keeps the first value for a repeated header name.
  std::map<std::string, std::string> headers(parsed.headers.begin(), parsed.headers.end());
  EXPECT_EQ(headers["Subject"], m.Subject);
  // The name containing a comma reads back quoted, while the names in To read back without quotes.
  EXPECT_EQ(headers["From"], "\"Ärger, Müller\" <fax@example.test>");
  EXPECT_EQ(headers["To"], "Zoë Weiß <zoe@example.test>, Ωμέγα Жук <w@example.test>");
}

TEST(HeaderWords, TextThatLooksLikeEncodedWordsReadsAsWritten) {
  mailtest::RealSmtpServer server;
  TKwSMTP smtp;
  smtp.Host = "127.0.0.1";
  smtp.Port = server.port();
  smtp.UserID = "gateway.test";
  struct Case {
    std::string subject;
    std::string fromName;
    bool lineKept;  // the Subject line goes out byte for byte
  };
  // The first three subjects contain both "=?" and "?=", so they cannot go out as written; a
  // reader would take them for encoded words. The fourth has '=' and '?' apart, so its line is
  // sent byte for byte. In every case the reader must get back the exact text.
  const Case cases[] = {
      {"=?utf-8?q?Gef=C3=A4lscht?=", "=?utf-8?b?QW5u?=", false},
      {"Report =?iso-8859-1?q?caf=E9?= and more", "Ann =?x?q?y?= Lee", false},
      {"Sums: a=?b and c?=d", "Ann", false},
      {"Plain = sign ? question", "Ann", true},
  };
  // The sink numbers stored mails from 1 across connections, so the n-th case waits for n.eml.
  int number = 0;
  for (const Case& c : cases) {
    TPostMessage& m = smtp.PostMessage;
    m.FromName = c.fromName;
    m.FromAddress = "fax@example.test";
    m.ToAddress = {"zoe@example.test"};
    m.Subject = c.subject;
    smtp.Connect();
    ASSERT_TRUE(smtp.SendMail()) << c.subject;
    smtp.Disconnect();
    const std::string path = server.waitForMail(++number, std::chrono::seconds(20));
    ASSERT_FALSE(path.empty());
    // The raw file is searched for the exact, unencoded Subject line followed by CRLF.
    EXPECT_EQ(
        testsupport::readText(path).find("Subject: " + c.subject + "\r\n") != std::string::npos,
        c.lineKept)
        << c.subject;
    const auto parsed = mailtest::parseWithPython(path);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    std::map<std::string, std::string> headers(parsed.headers.begin(), parsed.headers.end());
    EXPECT_EQ(headers["Subject"], c.subject);
    EXPECT_EQ(headers["From"], c.fromName + " <fax@example.test>") << c.fromName;
  }
}

}  // namespace
