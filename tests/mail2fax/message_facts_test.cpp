// What a message gives its fax job: the title, the receiver's name and whether anything in it
// can be faxed at all.
#include "tools/installed/mail2fax/message_facts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Receiver names are taken for this address; one case spells its domain in capitals and still
// expects a match.
const char* const kRecipient = "0301234567@fax.example";

// A failed read adds a test failure with the reason but still returns the facts, so the caller's
// checks run too.
MessageFacts factsOf(const std::string& message) {
  MessageFacts facts;
  const platform::Status read = readMessageBytes(message, kRecipient, facts);
  EXPECT_TRUE(read) << read.message();
  return facts;
}

// The rest must begin with the remaining header lines or a blank line; headed("", "\r\n") gives
// headers and an empty body.
std::string headed(const std::string& headers, const std::string& rest) {
  return "From: ann@example.com\r\n" + headers + "MIME-Version: 1.0\r\n" + rest;
}

// One MIME part for boundary "b": the blank line separates the part's headers from its body.
std::string part(const std::string& headers, const std::string& body) {
  return "--b\r\n" + headers + "\r\n" + body + "\r\n";
}

std::string mixed(const std::string& parts) {
  return headed("To: 0301234567@fax.example\r\n",
                "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + parts + "--b--\r\n");
}

// The table expects control bytes (escape, bell, DEL and a UTF-8 encoded C1 control) to be
// dropped. Runs of CR, LF and tab become one space and the ends are trimmed. Valid UTF-8 is kept,
// and a lone invalid byte becomes the three-byte replacement character.
TEST(CleanHeaderText, ControlCharactersNeverReachTheTicket) {
  const struct {
    const char* text;
    const char* clean;
  } cases[] = {
      {"Quarterly report", "Quarterly report"},
      {"  a\r\nb\tc  ", "a b c"},
      {"a\r\n\r\nb", "a b"},
      {"red\x1b[31m alert\x07", "red[31m alert"},
      {"del\x7f", "del"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 31m"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"latin \xFC", "latin \xEF\xBF\xBD"},
      {"\r\n\t ", ""},
  };
  for (const auto& c : cases) {
    // A limit of 100 exceeds every case, so this test checks cleaning, not cutting.
    EXPECT_EQ(cleanHeaderText(c.text, 100), c.clean) << c.text;
  }
}

TEST(CleanHeaderText, ALongTextIsCutBetweenCharacters) {
  const std::string umlauts(300, 'x');
  EXPECT_EQ(cleanHeaderText(umlauts, kMaxTitleBytes).size(), kMaxTitleBytes);
  std::string wide;
  for (int i = 0; i < 150; ++i) {
    wide += "\xC3\xBC";  // two bytes each
  }
  // The input is 1 + 300 bytes; the expected length of one less than the limit means that a
  // two-byte character straddling the limit is dropped whole, leaving a complete character at the
  // end.
  const std::string cut = cleanHeaderText("x" + wide, kMaxTitleBytes);
  EXPECT_EQ(cut.size(), kMaxTitleBytes - 1);
  EXPECT_EQ(cut.substr(cut.size() - 2), "\xC3\xBC");
}

// Encoded words in q and b form are decoded, ISO-8859-1 text comes out as UTF-8, control bytes
// produced by decoding are dropped like literal ones, and folded lines join with single spaces.
TEST(MessageFacts, TheSubjectIsDecodedAndCleaned) {
  const struct {
    const char* subject;
    const char* title;
  } cases[] = {
      {"Plain", "Plain"},
      {"=?utf-8?q?Gr=C3=BC=C3=9Fe?= aus Berlin",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus Berlin"},
      {"=?iso-8859-1?q?J=F6rg?=", "J\xC3\xB6rg"},
      {"=?utf-8?b?SGVsbG8NCkZheE51bWJlcj02NjYbWzMxbQ==?=", "Hello FaxNumber=666[31m"},
      {"folded\r\n  over   lines", "folded over lines"},
  };
  for (const auto& c : cases) {
    const MessageFacts facts = factsOf(headed(std::string("Subject: ") + c.subject + "\r\n",
                                              "Content-Type: text/plain\r\n\r\nHi\r\n"));
    EXPECT_EQ(facts.subject, c.title) << c.subject;
  }
}

// The name comes from the To or Cc entry for kRecipient, including inside a group. A bare address
// or a different number yields an empty name, Bcc is not used, and a quoted local part still
// matches.
TEST(MessageFacts, TheReceiverIsTheNameTheHeadersGiveTheRecipient) {
  const struct {
    const char* headers;
    const char* name;
  } cases[] = {
      {"To: \"Bob Smith\" <0301234567@fax.example>\r\n", "Bob Smith"},
      {"To: other@example.com, =?utf-8?q?J=C3=B6rg?= <0301234567@FAX.example>\r\n", "J\xC3\xB6rg"},
      {"To: Ann <ann@example.com>\r\nCc: Bob <0301234567@fax.example>\r\n", "Bob"},
      {"To: Office: Bob <0301234567@fax.example>, Ann <1@fax.example>;\r\n", "Bob"},
      {"To: 0301234567@fax.example\r\n", ""},
      {"To: Somebody <0301234568@fax.example>\r\n", ""},
      {"Bcc: Bob <0301234567@fax.example>\r\n", ""},
      {"To: =?utf-8?q?Evil=0D=0A=1B=5B2J?= <0301234567@fax.example>\r\n", "Evil [2J"},
      {"To: Quoted <\"0301234567\"@fax.example>\r\n", "Quoted"},
  };
  for (const auto& c : cases) {
    const MessageFacts facts = factsOf(headed(c.headers, "Content-Type: text/plain\r\n\r\nHi\r\n"));
    EXPECT_EQ(facts.receiverName, c.name) << c.headers;
  }
}

TEST(MessageFacts, AMessageIsFaxableWithATextOrAnAttachmentOfAKindThatIsFaxed) {
  const std::string pdf = part(
      "Content-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment; "
      "filename=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n",
      "JVBERi0xLjQK");
  // blankBody holds only whitespace; blankBase64 is expected to be reported as the same empty text
  // body, so the blank check applies after base64 decoding.
  const std::string blankBody = part("Content-Type: text/plain\r\n", "  \r\n\t\r\n");
  const std::string blankBase64 =
      part("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n", "ICAKCSA=");
  const std::string unknown = part(
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
      "filename=\"data.bin\"\r\n",
      "abc");
  const std::string signature =
      part("Content-Type: application/pgp-signature\r\n", "-----BEGIN PGP-----");
  const struct {
    const char* what;
    std::string message;
    bool faxable;
    const char* contents;
  } cases[] = {
      {"a plain text mail", headed("", "\r\nHello\r\n"), true, ""},
      {"a text body", headed("", "Content-Type: text/plain\r\n\r\nHello\r\n"), true, ""},
      {"an HTML body", headed("", "Content-Type: text/html\r\n\r\n<p>Hi</p>\r\n"), true, ""},
      {"a quoted-printable body",
       headed("",
              "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
              "\r\n=20=20x\r\n"),
       true, ""},
      {"a blank body and a PDF", mixed(blankBody + pdf), true, ""},
      {"a PDF alone", mixed(pdf), true, ""},
      {"a text and an unknown attachment",
       mixed(part("Content-Type: text/plain\r\n", "Hi") + unknown), true, ""},
      {"an inline picture",
       mixed(part("Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n", "iVBORw0K")),
       true, ""},
      {"an attached empty text file",
       mixed(part("Content-Type: text/plain\r\nContent-Disposition: attachment; "
                  "filename=\"empty.txt\"\r\n",
                  "")),
       true, ""},
      {"an empty mail", headed("", "\r\n"), false, ""},
      {"a blank body", mixed(blankBody), false, "an empty text/plain body (text)"},
      {"a blank base64 body", mixed(blankBase64), false, "an empty text/plain body (text)"},
      {"an unknown attachment alone", mixed(blankBody + unknown), false, "data.bin (unknown)"},
      {"a signature alone", mixed(signature), false, "a application/pgp-signature part (left out)"},
      {"a forwarded message",
       mixed(part("Content-Type: message/rfc822\r\n",
                  "From: b@example.com\r\nSubject: inner\r\n\r\nHello\r\n")),
       false, "a message/rfc822 part (unknown)"},
  };
  // For faxable cases contents is "", and find("") always returns 0, so the second check only
  // constrains the unfaxable cases.
  for (const auto& c : cases) {
    const MessageFacts facts = factsOf(c.message);
    EXPECT_EQ(facts.faxable, c.faxable) << c.what;
    EXPECT_NE(facts.contents.find(c.contents), std::string::npos)
        << c.what << ": " << facts.contents;
  }
}

// Both empty input and lines without any header are refused with the same fixed message.
TEST(MessageFacts, BytesThatAreNoMessageAreRefused) {
  for (const std::string& bytes :
       {std::string(), std::string("garbage without a colon\nmore of it\n")}) {
    MessageFacts facts;
    const platform::Status read = readMessageBytes(bytes, kRecipient, facts);
    EXPECT_FALSE(read) << bytes;
    EXPECT_EQ(read.message(), "malformed message: no mail headers and body could be read");
  }
}

}  // namespace
