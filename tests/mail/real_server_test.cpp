// Tests against a real SMTP server (aiosmtpd) on a loopback port.
#include <gtest/gtest.h>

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

}  // namespace
