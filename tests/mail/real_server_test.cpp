// Tests against a real SMTP server (aiosmtpd) on a loopback port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ostrel/mail/Kwsmtp.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using mailtest::parseWithPython;
using mailtest::RealSmtpServer;

std::unique_ptr<TKwSMTP> makeClient(const RealSmtpServer& server) {
  auto smtp = std::make_unique<TKwSMTP>();
  smtp->Host = "127.0.0.1";
  smtp->Port = server.port();
  smtp->UserID = "gateway.example.test";
  TPostMessage& m = smtp->PostMessage;
  m.FromName = "Fax Gateway";
  m.FromAddress = "fax@example.test";
  m.ToAddress = {"\"Receiver\" <rcpt@example.test>"};
  m.ToBlindCarbonCopy = {"archive@example.test"};
  m.Subject = "Your fax";
  m.Body = {"Pages follow.", ".", ".leading dot", "last line"};
  return smtp;
}

TEST(RealServer, ATwentyMegabyteAttachmentArrivesIntact) {
  RealSmtpServer server;
  testsupport::TempDir dir;
  const std::string big = mailtest::randomBytes(20 * 1024 * 1024, 2024);
  const std::string small = "small page\n";
  testsupport::writeText(dir.file("fax.apf"), big);
  testsupport::writeText(dir.file("note.txt"), small);
  auto smtp = makeClient(server);
  smtp->PostMessage.Attachments = {dir.file("fax.apf"), dir.file("note.txt")};
  smtp->OnSendStart = [](TKwSMTP& s) { s.FinalHeader.Add("X-Fax-Pages: 2"); };
  smtp->Connect();
  ASSERT_TRUE(smtp->SendMail());
  smtp->Disconnect();

  const std::string path = server.waitForMail(1, std::chrono::seconds(60));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(testsupport::readText(server.mailDir() + "1.env"),
            "fax@example.test\nrcpt@example.test\narchive@example.test\n");
  const auto parsed = parseWithPython(path);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_TRUE(parsed.defects.empty()) << parsed.defects.front();
  ASSERT_EQ(parsed.parts.size(), 3u);
  EXPECT_EQ(parsed.parts[0].contentType, "text/plain");
  EXPECT_EQ(parsed.parts[0].payload, "Pages follow.\r\n.\r\n.leading dot\r\nlast line");
  EXPECT_EQ(parsed.parts[1].filename, "fax.apf");
  EXPECT_TRUE(parsed.parts[1].payload == big) << "the attachment differs";
  EXPECT_EQ(parsed.parts[2].filename, "note.txt");
  EXPECT_EQ(parsed.parts[2].payload, small);
  bool pages = false;
  for (const auto& [name, value] : parsed.headers) {
    pages = pages || (name == "X-Fax-Pages" && value == "2");
  }
  EXPECT_TRUE(pages);
}

TEST(RealServer, TwoMailsOnOneConnection) {
  RealSmtpServer server;
  auto smtp = makeClient(server);
  smtp->Connect();
  ASSERT_TRUE(smtp->SendMail());
  EXPECT_TRUE(smtp->PostMessage.ToAddress.empty());
  smtp->PostMessage.ToAddress = {"second@example.test"};
  smtp->PostMessage.Subject = "Second";
  ASSERT_TRUE(smtp->SendMail());
  smtp->Disconnect();
  ASSERT_FALSE(server.waitForMail(2, std::chrono::seconds(20)).empty());
  EXPECT_EQ(testsupport::readText(server.mailDir() + "2.env"),
            "fax@example.test\nsecond@example.test\n");
  const auto second = parseWithPython(server.mailDir() + "2.eml");
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(second.defects.empty());
  // A single-part mail: its text runs to the end, line break included.
  EXPECT_EQ(second.parts.at(0).payload, "Pages follow.\r\n.\r\n.leading dot\r\nlast line\r\n");
}

// Sends a mail without attachments on a new connection and expects it to be the server's
// first: nothing of an attempt before it arrived.
void expectFirstMailIsTheHarmlessOne(RealSmtpServer& server) {
  auto smtp = makeClient(server);
  smtp->PostMessage.Subject = "Harmless";
  smtp->Connect();
  ASSERT_TRUE(smtp->SendMail());
  smtp->Disconnect();
  const std::string path = server.waitForMail(1, std::chrono::seconds(20));
  ASSERT_FALSE(path.empty());
  EXPECT_NE(testsupport::readText(path).find("Subject: Harmless"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(server.mailDir() + "2.eml"));
}

// The caller looked at the file; by the time it is attached it has become a link to a secret
// (symbolic, or a second name of it), a pipe nobody writes or a folder. None of them is read: the
// mail is cut off unsent.
TEST(RealServer, AnAttachmentThatIsNoLongerARegularFileIsNotSent) {
  testsupport::TempDir dir;
  testsupport::writeText(dir.file("secret.reg"), "Password=secret\n");
  ASSERT_EQ(::symlink(dir.file("secret.reg").c_str(), dir.file("fax.apf").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("pipe.apf").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder.apf"));
  ASSERT_EQ(::link(dir.file("secret.reg").c_str(), dir.file("hard.apf").c_str()), 0);
  RealSmtpServer server;
  for (const char* name : {"fax.apf", "pipe.apf", "folder.apf", "hard.apf"}) {
    SCOPED_TRACE(name);
    auto smtp = makeClient(server);
    smtp->PostMessage.Attachments = {dir.file(name)};
    smtp->Connect();
    try {
      smtp->SendMail();
      ADD_FAILURE() << "the mail went out";
    } catch (const mail::EFileError& error) {
      EXPECT_NE(std::string(error.what()).find(dir.file(name)), std::string::npos) << error.what();
    }
    smtp->Disconnect();
  }
  expectFirstMailIsTheHarmlessOne(server);
}

// A file that grows after its size was checked cannot take a mail past its limit.
TEST(RealServer, AMailGrowingPastMaxDataBytesIsCutOffUnsent) {
  testsupport::TempDir dir;
  testsupport::writeText(dir.file("grown.pdf"), mailtest::randomBytes(100 * 1024, 7));
  RealSmtpServer server;
  auto smtp = makeClient(server);
  smtp->PostMessage.Attachments = {dir.file("grown.pdf")};
  smtp->MaxDataBytes = 50 * 1024;
  smtp->Connect();
  EXPECT_THROW(smtp->SendMail(), EMailTooLarge);
  smtp->Disconnect();
  expectFirstMailIsTheHarmlessOne(server);
}

}  // namespace
