// Tests of the mail's bytes: whole mails against fixtures, and Python's email package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/mail/Kwsmtp.h"
#include "platform/clock.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using mailtest::fixtureText;
using mailtest::parseWithPython;
using mailtest::patternBytes;

// Writes the mail as SendMail does after DATA, into a string instead of the socket.
class Composer {
 public:
  // The fixed time makes TimeStampHex, and so the boundary, the same on every run, which lets
  // whole mails be compared with fixtures.
  Composer() {
    clock_.setNow(45000.5);
    smtp.Clock = &clock_;
    // Copies Pending bytes straight from the memory stream's storage, so it needs the buffer never
    // to spill to a file; the attachments here are small.
    smtp.OutBuffer.OnFlush = [this](TBufferStream& buffer) {
      const auto* memory = dynamic_cast<const mail::TMemoryStream*>(buffer.Stream.get());
      mail.append(memory->Memory(), static_cast<std::size_t>(buffer.Pending));
      buffer.Stream->Seek(0, mail::TSeekOrigin::Beginning);
      buffer.Pending = 0;
    };
    // Each mail gets an X-Job header before it is written; tests that must not have it clear this
    // handler.
    smtp.OnSendStart = [](TKwSMTP& s) { s.FinalHeader.Add("X-Job: 42"); };
    // page3.gif is empty, so a zero-byte attachment is covered too.
    files = {{"hello.txt", "Hello, fax world!\n"},
             {"page1.gif", patternBytes(100)},
             {"page2.gif", patternBytes(45)},
             {"page3.gif", ""}};
    for (const auto& [name, bytes] : files) {
      testsupport::writeText(dir.file(name), bytes);
    }
  }

  // Sets the sender, one recipient with a display name and the subject. Attachments are paths in
  // the temporary folder, and a name may point to no file.
  void faxMail(const std::string& subject, const std::vector<std::string>& attachments) {
    TPostMessage& m = smtp.PostMessage;
    m.FromName = m.FromAddress = "fax@example.test";
    m.ToAddress = {"\"Receiver\" <rcpt@example.test>"};
    m.Subject = subject;
    for (const auto& name : attachments) {
      m.Attachments.push_back(dir.file(name));
    }
  }

  // If writing throws, what was buffered is still flushed into mail before the rethrow, so a test
  // can see how far the mail got.
  std::string compose() {
    mail.clear();
    smtp.TrimAttachments();
    try {
      smtp.SendMessageData();
    } catch (...) {
      smtp.OutBuffer.Flush();
      throw;
    }
    smtp.OutBuffer.Flush();
    return mail;
  }

  testsupport::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  TKwSMTP smtp;
  std::string mail;

 private:
  platform::ManualClock clock_;
};

// Parses the mail with Python's email package. It expects no defects, and the decoded payloads of
// all parts with a file name must equal the given bytes, in order.
void expectCleanParse(const std::string& mail, const std::vector<std::string>& attachmentBytes,
                      const std::string& what) {
  testsupport::TempDir dir;
  testsupport::writeText(dir.file("mail.eml"), mail);
  const auto parsed = parseWithPython(dir.file("mail.eml"));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  // gtest evaluates the message only when the check fails, so front() is read only when defects is
  // not empty.
  EXPECT_TRUE(parsed.defects.empty()) << what << ": " << parsed.defects.front();
  std::vector<std::string> decoded;
  for (const auto& part : parsed.parts) {
    if (!part.filename.empty()) {
      decoded.push_back(part.payload);
    }
  }
  EXPECT_EQ(decoded, attachmentBytes) << what;
}

// Without attachments no boundary is made.
TEST(Composition, APlainMailMatchesItsFixture) {
  Composer c;
  mailtest::fillPlainFixtureMessage(c.smtp.PostMessage);
  const std::string mail = c.compose();
  EXPECT_EQ(mail, fixtureText("plain.eml"));
  EXPECT_TRUE(c.smtp.Boundary.empty());
  expectCleanParse(mail, {}, "plain");
}

TEST(Composition, FaxMailsWithAttachmentsMatchTheirFixtures) {
  struct Case {
    const char* fixture;
    const char* subject;
    std::vector<std::string> attachments;
  };
  const Case cases[] = {
      {"one.eml", "Fax for Receiver", {"hello.txt"}},
      {"three.eml", "Three pages", {"page1.gif", "page2.gif", "page3.gif"}},
  };
  for (const Case& test : cases) {
    Composer c;
    c.faxMail(test.subject, test.attachments);
    const std::string mail = c.compose();
    EXPECT_EQ(mail, fixtureText(test.fixture)) << test.fixture;
    // The boundary is thirteen equals signs, the 16-digit TimeStampHex of the fixed clock, and
    // four more: 33 characters.
    EXPECT_EQ(c.smtp.Boundary, "=============0000000040E5F910====");
    EXPECT_EQ(c.smtp.Boundary.size(), 33u);
    std::vector<std::string> originals;
    for (const auto& name : test.attachments) {
      originals.push_back(testsupport::readText(c.dir.file(name)));
    }
    expectCleanParse(mail, originals, test.fixture);
  }
}

// With OnAttachmentNotFound set, the missing file is reported with its full path and gets an empty
// part between the others; without it, EFileError is raised. In both cases Encoder is back to
// nullptr afterwards.
TEST(Composition, AMissingAttachmentLeavesAnEmptyPartOrRaises) {
  {
    Composer c;
    std::vector<std::string> reported;
    c.smtp.OnAttachmentNotFound = [&](TKwSMTP&, const std::string& file) {
      reported.push_back(file);
    };
    c.faxMail("One page lost", {"hello.txt", "missing.gif", "page1.gif"});
    const std::string mail = c.compose();
    EXPECT_EQ(mail, fixtureText("missing.eml"));
    EXPECT_EQ(reported, std::vector<std::string>{c.dir.file("missing.gif")});
    EXPECT_EQ(c.smtp.Encoder, nullptr);
    expectCleanParse(mail, {"Hello, fax world!\n", "", patternBytes(100)}, "missing");
  }
  {
    Composer c;
    c.faxMail("One page lost", {"hello.txt", "missing.gif", "page1.gif"});
    EXPECT_THROW(c.compose(), mail::EFileError);
    // Everything up to the missing part's header went out; nothing after it.
    const std::string expected = fixtureText("missing.eml");
    const std::string header = "filename=\"missing.gif\"\r\n\r\n";
    // The output is cut just after the missing part's header and its blank line.
    EXPECT_EQ(c.mail, expected.substr(0, expected.find(header) + header.size()));
    EXPECT_EQ(c.smtp.Encoder, nullptr);
  }
}

// OnSendStart comes once, then OnEncodeStart and OnEncodeEnd pair up around each attachment in
// list order, with an Encoder in place while it encodes.
TEST(Composition, EventsAroundEachAttachmentInOrder) {
  Composer c;
  std::vector<std::string> events;
  c.smtp.OnSendStart = [&](TKwSMTP&) { events.push_back("start"); };
  c.smtp.OnEncodeStart = [&](TKwSMTP& s, const std::string& file) {
    events.push_back("encode " + file.substr(file.rfind('/') + 1));
    EXPECT_NE(s.Encoder, nullptr);
  };
  c.smtp.OnEncodeEnd = [&](TKwSMTP&, const std::string& file) {
    events.push_back("done " + file.substr(file.rfind('/') + 1));
  };
  c.faxMail("x", {"page1.gif", "page2.gif"});
  c.compose();
  EXPECT_EQ(events, (std::vector<std::string>{"start", "encode page1.gif", "done page1.gif",
                                              "encode page2.gif", "done page2.gif"}));
}

// Each case changes one setting on a mail without attachments. Present texts must appear and
// absent ones must not. With no charset set, the text part says BIG5, and a clean Python parse is
// required unless wellFormed is false.
TEST(Composition, HeaderDetailsByTable) {
  struct Case {
    const char* what;
    std::function<void(TKwSMTP&)> setup;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    bool wellFormed = true;  // whether Python should find no defect
  };
  const Case cases[] = {
      {"html without attachments",
       [](TKwSMTP& s) { s.SubType = TSubType::mtHtml; },
       {"\r\nContent-Type: text/html; charset=BIG5\r\n"},
       {"boundary"}},
      {"other text types",
       [](TKwSMTP& s) {
         s.SubType = TSubType::mtTabSeperated;
         s.PostMessage.Charset = "UTF-8";
       },
       {"\r\nContent-Type: text/tab-separated-values; charset=UTF-8\r\n"},
       {}},
      {"empty subject and name",
       [](TKwSMTP& s) {
         s.PostMessage.Subject.clear();
         s.PostMessage.FromName.clear();
       },
       {"From: <fax@example.test>\r\n"},
       {"Subject"}},
      {"blind copies in no header",
       [](TKwSMTP& s) { s.PostMessage.ToBlindCarbonCopy = {"hidden@example.test"}; },
       {},
       {"hidden"}},
      {"line breaks in values start no header line",
       [](TKwSMTP& s) {
         // Each line break in the subject, display name and To entry becomes a space, so no Bcc,
         // X-Injected or Cc line starts. The case does not ask for a clean parse.
         s.PostMessage.Subject = "Hi\r\nBcc: victim@example.test";
         s.PostMessage.FromName = "Evil\nX-Injected: 1";
         s.PostMessage.ToAddress = {"a@example.test\r\nCc: other@example.test"};
       },
       {"Subject: Hi Bcc: victim@example.test\r\n",
        "From: \"Evil X-Injected: 1\" <fax@example.test>\r\n",
        "To: a@example.test Cc: other@example.test\r\n"},
       {"\r\nBcc:", "\r\nX-Injected", "\r\nCc:"},
       false},
      {"attachment list trimmed",
       [](TKwSMTP& s) {
         // Blank-only paths are trimmed away, leaving a single-part mail.
         s.PostMessage.Attachments = {"   ", "\t"};
       },
       {"charset=BIG5"},
       {"multipart"}},
  };
  for (const Case& test : cases) {
    Composer c;
    // No X-Job header for these cases.
    c.smtp.OnSendStart = nullptr;
    c.faxMail("Subject here", {});
    test.setup(c.smtp);
    const std::string mail = c.compose();
    for (const auto& text : test.present) {
      EXPECT_NE(mail.find(text), std::string::npos) << test.what << "\n" << mail;
    }
    for (const auto& text : test.absent) {
      EXPECT_EQ(mail.find(text), std::string::npos) << test.what << "\n" << mail;
    }
    if (test.wellFormed) {
      expectCleanParse(mail, {}, test.what);
    }
  }
}

// A ticket's title and a document's name are anybody's bytes: no control character of
// theirs reaches a header, where a reader's screen would obey it.
TEST(Composition, ControlCharactersReachNoHeader) {
  Composer c;
  const std::string name = std::string("esc\x1b[2J del\x7f tab\tbell\x07.txt");
  testsupport::writeText(c.dir.file(name), "a document");
  c.faxMail("Offer\x1b]0;owned\x07 now\x7f", {name});
  c.smtp.PostMessage.FromName = "Ann\x1b[31m";
  const std::string mail = c.compose();
  // Every byte of the whole mail is checked: below 0x20 only a CR followed by LF, or an LF after a
  // CR, passes, and DEL never does.
  for (std::size_t i = 0; i < mail.size(); ++i) {
    const auto byte = static_cast<unsigned char>(mail[i]);
    const bool lineBreak = (byte == '\r' && i + 1 < mail.size() && mail[i + 1] == '\n') ||
                           (byte == '\n' && i > 0 && mail[i - 1] == '\r');
    EXPECT_FALSE((byte < 0x20 && !lineBreak) || byte == 0x7F)
        << "byte " << int(byte) << " at " << i << "\n"
        << mail;
  }
  // ESC, BEL and DEL each became a space, while the printable rest stays.
  EXPECT_NE(mail.find("Subject: Offer ]0;owned  now \r\n"), std::string::npos) << mail;
  // In the file name, TAB turns into a space as well.
  EXPECT_NE(mail.find("filename=\"esc [2J del  tab bell .txt\""), std::string::npos) << mail;
  expectCleanParse(mail, {"a document"}, "control characters");
}

// Blanks around a path are removed and an all-blank entry is dropped in PostMessage itself; the
// part names the file by its base name.
TEST(Composition, AttachmentPathsWithBlanksAroundAreTrimmed) {
  Composer c;
  c.faxMail("x", {});
  c.smtp.PostMessage.Attachments = {"  " + c.dir.file("hello.txt") + " \t", "   "};
  const std::string mail = c.compose();
  EXPECT_EQ(c.smtp.PostMessage.Attachments, std::vector<std::string>{c.dir.file("hello.txt")});
  EXPECT_NE(mail.find("name=\"hello.txt\""), std::string::npos);
}

// 5014 bytes end in a short uuencode line, and the part must still decode back to the same bytes.
TEST(Composition, UuencodedAttachmentsDecodeBackToo) {
  Composer c;
  c.smtp.EncodeType = UUMethods::uuCode;
  const std::string bytes = mailtest::randomBytes(5000, 21) + patternBytes(14);
  testsupport::writeText(c.dir.file("data.bin"), bytes);
  c.faxMail("uu", {});
  c.smtp.PostMessage.Attachments = {c.dir.file("data.bin")};
  const std::string mail = c.compose();
  EXPECT_NE(mail.find("Content-Transfer-Encoding: x-uuencode\r\n"), std::string::npos);
  EXPECT_NE(mail.find("\r\nbegin 644 data.bin\r\n"), std::string::npos);
  expectCleanParse(mail, {bytes}, "uuencode");
}

}  // namespace
