// The MIME writer on its own: mails written into memory, with no socket and no SMTP
// client, against the fixtures and Python's email package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/mail/KwStream.h"
#include "ostrel/mail/MailAddress.h"
#include "ostrel/mail/MimeWriter.h"
#include "platform/clock.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using mailtest::fixtureText;
using mailtest::parseWithPython;
using mailtest::patternBytes;

// A writer with the fixtures' clock and files, writing into a memory stream.
class Writing {
 public:
  // The clock is pinned to one value so that whatever the writer takes from it is the same on
  // every run, which the byte-for-byte fixture comparisons below depend on.
  Writing() {
    clock_.setNow(45000.5);
    writer.Clock = &clock_;
    // Each Writing adds this header through the callback, so every fixture its output is compared
    // with carries the X-Job line too.
    writer.OnHeaderReady = [this] { writer.Header.Add("X-Job: 42"); };
    testsupport::writeText(dir.file("hello.txt"), "Hello, fax world!\n");
    testsupport::writeText(dir.file("page1.gif"), patternBytes(100));
    testsupport::writeText(dir.file("page2.gif"), patternBytes(45));
    // The two patterned files differ in length and the third is empty, so the three-page fixture
    // also covers a zero-byte attachment.
    testsupport::writeText(dir.file("page3.gif"), "");
  }

  void faxMail(const std::string& subject, const std::vector<std::string>& attachments) {
    // Attachments are full paths inside this object's temporary folder; the written mail names
    // only the base name, as filename="missing.gif" below shows.
    message.FromName = message.FromAddress = "fax@example.test";
    message.ToAddress = {"\"Receiver\" <rcpt@example.test>"};
    message.Subject = subject;
    for (const auto& name : attachments) {
      message.Attachments.push_back(dir.file(name));
    }
  }

  std::string write() {
    mail::TMemoryStream out;
    // On an exception the bytes written so far are kept in written before rethrowing, so a test of
    // a failed write can still compare what went out.
    try {
      writer.Write(message, out);
    } catch (...) {
      written = out.Bytes();
      throw;
    }
    written = out.Bytes();
    return written;
  }

  testsupport::TempDir dir;
  TPostMessage message;
  TMimeWriter writer;
  std::string written;

 private:
  platform::ManualClock clock_;
};

bool parsesCleanly(const std::string& mail) {
  testsupport::TempDir dir;
  testsupport::writeText(dir.file("mail.eml"), mail);
  const auto parsed = parseWithPython(dir.file("mail.eml"));
  // A mail counts as clean only when Python parsed it and reported no defect.
  return parsed.ok && parsed.defects.empty();
}

TEST(MimeWriter, WritesThePlainFixtureWithoutAnySocket) {
  Writing w;
  // Leading dots stay single: doubling them is the dialogue's part, not the writer's.
  mailtest::fillPlainFixtureMessage(w.message);
  const std::string mail = w.write();
  EXPECT_EQ(mail, fixtureText("plain.eml"));
  // Without attachments the mail stays single-part and no boundary is made.
  EXPECT_TRUE(w.writer.Boundary.empty());
  EXPECT_TRUE(parsesCleanly(mail));
}

TEST(MimeWriter, WritesTheAttachmentFixtures) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"one.eml", {"hello.txt"}},
      {"three.eml", {"page1.gif", "page2.gif", "page3.gif"}},
  };
  // subjects pairs with cases by index, so both arrays must keep the same length and order.
  const char* subjects[] = {"Fax for Receiver", "Three pages"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Writing w;
    w.faxMail(subjects[i], cases[i].second);
    EXPECT_EQ(w.write(), fixtureText(cases[i].first)) << cases[i].first;
    // The same boundary is expected for one and for three attachments, and no encoder is left
    // behind once the write has finished.
    EXPECT_EQ(w.writer.Boundary, "=============0000000040E5F910====");
    EXPECT_EQ(w.writer.Encoder, nullptr);
    EXPECT_TRUE(parsesCleanly(w.written)) << cases[i].first;
  }
}

TEST(MimeWriter, AMissingFileIsReportedOrRaised) {
  {
    Writing w;
    std::vector<std::string> reported;
    w.writer.OnAttachmentNotFound = [&](const std::string& file) {
      reported.push_back(file);
      return true;
    };
    w.faxMail("One page lost", {"hello.txt", "missing.gif", "page1.gif"});
    // Returning true skips the file and goes on; missing.eml still holds the headers of the
    // missing.gif part, and the callback gets the full path exactly once.
    EXPECT_EQ(w.write(), fixtureText("missing.eml"));
    EXPECT_EQ(reported, std::vector<std::string>{w.dir.file("missing.gif")});
  }
  {
    Writing w;
    w.writer.OnAttachmentNotFound = [](const std::string&) { return false; };
    w.faxMail("One page lost", {"hello.txt", "missing.gif", "page1.gif"});
    EXPECT_THROW(w.write(), mail::EFileError);
    const std::string expected = fixtureText("missing.eml");
    const std::string header = "filename=\"missing.gif\"\r\n\r\n";
    // The output equals the fixture up to and including the blank line after the missing part's
    // headers: those go out before the file is found missing, and nothing follows the raised
    // error.
    EXPECT_EQ(w.written, expected.substr(0, expected.find(header) + header.size()));
    EXPECT_EQ(w.writer.Encoder, nullptr);
  }
}

TEST(MimeWriter, AStopEndsTheMailWhereItStands) {
  Writing w;
  int asked = 0;
  // The first call gives 1 > 1, false, so the first body line is written; the second gives 2 > 1,
  // true, and the mail ends there.
  w.writer.Stopped = [&] { return ++asked > 1; };
  w.faxMail("Stopped", {"hello.txt"});
  w.message.Body = {"first", "second"};
  const std::string mail = w.write();
  // The first body line went out; the second, the parts and the closing did not.
  EXPECT_NE(mail.find("\r\n\r\nfirst\r\n"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("second"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("hello.txt"), std::string::npos) << mail;
}

TEST(MimeWriter, PumpsEventsThroughItsCallbackOnly) {
  Writing w;
  int pumped = 0;
  w.writer.PumpEvents = [&] { ++pumped; };
  w.faxMail("Pumped", {"page1.gif", "page2.gif"});
  w.write();
  // Once after each attachment's encoding, once when the mail is whole.
  EXPECT_EQ(pumped, 3);

  Writing quiet;
  quiet.faxMail("Quiet", {"page1.gif"});
  // With no PumpEvents set the write still runs, and the mail starts with its From header.
  EXPECT_EQ(quiet.write().substr(0, 5), "From:");
}

TEST(MimeWriter, UuencodedPartsAreFramed) {
  Writing w;
  w.writer.EncodeType = UUMethods::uuCode;
  w.faxMail("uu", {"page1.gif"});
  const std::string mail = w.write();
  EXPECT_NE(mail.find("Content-Transfer-Encoding: x-uuencode\r\n"), std::string::npos);
  EXPECT_NE(mail.find("\r\nbegin 644 page1.gif\r\n"), std::string::npos);
  // The uuencoded block ends with an end line directly followed by the next boundary line.
  EXPECT_NE(mail.find("\r\nend\r\n--="), std::string::npos);
}

TEST(MimeWriter, NamesOutsideAsciiTravelInSevenBitForms) {
  const std::string name =
      "Gr\xC3\xBC\xC3\x9F"
      "e.pdf";
  EXPECT_EQ(AttachmentNameParameters("plain \"q\".pdf", nullptr),
            "name=\"plain \\\"q\\\".pdf\"\r\n");
  // With the third argument set, the name goes out as a percent-encoded UTF-8 filename* parameter;
  // without it, as an encoded word inside name, whose every byte the loop checks to be below 0x80.
  EXPECT_EQ(AttachmentNameParameters(name, nullptr, true),
            "filename*=utf-8''Gr%C3%BC%C3%9Fe.pdf\r\n");
  const std::string parameter = AttachmentNameParameters(name, nullptr);
  EXPECT_EQ(parameter.rfind("name=\"=?UTF-8?", 0), 0u) << parameter;
  for (const char c : parameter) {
    EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
  }
}

TEST(MimeWriter, AttachmentListsAreTrimmed) {
  std::vector<std::string> list = {"  /a/b.gif \t", "   ", "\t", "/c.gif"};
  // Entries are trimmed of spaces and tabs at both ends, those left empty are dropped, and the
  // rest keep their order.
  TrimAttachmentList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"/a/b.gif", "/c.gif"}));
}

TEST(MailAddress, HeaderLinesOfNamesAndAddresses) {
  EXPECT_EQ(FromHeaderLine("", "a@example.test"), "From: <a@example.test>");
  // A name equal to the address apart from case is left out like an empty one; a comma makes the
  // name quoted.
  EXPECT_EQ(FromHeaderLine("A@Example.test", "a@example.test"), "From: <a@example.test>");
  EXPECT_EQ(FromHeaderLine("Ann", "a@example.test"), "From: Ann <a@example.test>");
  EXPECT_EQ(FromHeaderLine("Ann, Sales", "a@example.test"),
            "From: \"Ann, Sales\" <a@example.test>");
  EXPECT_EQ(DisplayName("\"quoted\""), "\"quoted\"");
  // An already quoted name is kept as it is; other quotes are escaped and the whole name is
  // wrapped in quotes.
  EXPECT_EQ(DisplayName("say \"hi\"."), "\"say \\\"hi\\\".\"");
  // Entries are joined by a comma without a space, and a CR LF inside one becomes a single space,
  // so no entry can start a header line of its own.
  EXPECT_EQ(AddressListValue({"a@example.test", "B <b@example.test>\r\nCc: x"}),
            "a@example.test,B <b@example.test> Cc: x");
}

}  // namespace
