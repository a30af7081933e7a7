// The mail of a received fax, sent by the real post-man: one mail to every routed address,
// the fax as one PDF whose pages pdftoppm draws back pixel for pixel, the call's facts as
// the text, and the far end's words never a header of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>

#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/pdf_pages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::writeText;

namespace {

const std::string kBin = GATEWAY_BIN_DIR;

// Fine fax pages as raw PBM images, each with bars and marks of its own.
std::string pbmPage(int page) {
  std::string data = "P4\n1728 120\n";
  for (int row = 0; row < 120; ++row) {
    std::string bits(1728 / 8, '\0');
    for (int x = 0; x < 1728 / 8; ++x) {
      if ((row / (4 + page)) % 2 == 0 && (x * 7 + row + page) % 11 < 3) {
        bits[x] = static_cast<char>(0x3C << (page % 2));
      }
    }
    data += bits;
  }
  return data;
}

class ReceivedMailProcessTest : public ::testing::Test {
 protected:
  ReceivedMailProcessTest() {
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
    key->writeString("SmtpServer", "127.0.0.1:" + std::to_string(server.port()));
    key->writeString("LOGINID", "gateway.test");
    key->writeString("MailFrom", "fax@gateway.test");
    key->writeString("TransferLog", dir.file("transfer.log"));
  }

  // The job as the intake makes it: the TIFF as document, the fax file beside it.
  std::string makeJob(const std::string& name, int pages, const std::string& format) {
    std::string pbm;
    for (int page = 1; page <= pages; ++page) {
      pbm += pbmPage(page);
    }
    writeText(dir.file("pages.pbm"), pbm);
    std::string output;
    EXPECT_EQ(runProgram(kBin + "/apftool",
                         {"frompbm", "--fine", dir.file("pages.pbm"), dir.file(name + ".apf")}, {},
                         &output),
              0)
        << output;
    writeText(dir.file(name + ".tif"), "the received TIFF");
    const std::string ticket = dir.file(name + ".ini");
    writeText(ticket, "[information]\r\nFaxTitle=Fax from ACME Legal (0301234567), " +
                          std::to_string(pages) +
                          " pages\r\nSender=\r\nFaxNumber=reception@example.com, "
                          "boss@example.com\r\nFaxFile=" +
                          name + ".tif\r\nMailOriginal=0\r\nMailFormat=" + format +
                          "\r\n[Received]\r\nCaller=0301234567\r\nCalled=100\r\n"
                          "Station=ACME Legal\r\nPages=" +
                          std::to_string(pages) +
                          "\r\nBitRate=14400\r\nECM=1\r\nBadRows=0\r\n"
                          "Time=2026-12-13T15:30:00Z\r\nCompletionText=OK\r\n");
    return ticket;
  }

  mailtest::ParsedMail mailOne(const std::string& ticket, std::string& envelope) {
    ++mails;
    const std::string log = dir.file("ostrel" + std::to_string(mails) + ".log");
    ChildProcess ostrel(kBin + "/ostrel", {ticket},
                        {{"QT_QPA_PLATFORM", "offscreen"},
                         {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                         {"XDG_RUNTIME_DIR", run}},
                        log);
    const std::string eml = server.waitForMail(mails, 60s);
    EXPECT_FALSE(eml.empty()) << readText(log);
    mailtest::ParsedMail mail;
    if (!eml.empty()) {
      envelope = readText(eml.substr(0, eml.size() - 4) + ".env");
      mail = mailtest::parseWithPython(eml);
    }
    ostrel.signal(SIGTERM);
    EXPECT_EQ(ostrel.waitForExit(20s), 0) << readText(log);
    return mail;
  }

  testsupport::TempDir dir;
  std::string run = dir.path() + "run";
  platform::Registry registry{dir.path() + "registry"};
  mailtest::RealSmtpServer server{{"strict"}};
  int mails = 0;
};

TEST_F(ReceivedMailProcessTest, OnePdfMailToEveryRoutedAddressDrawsBackAsTheFax) {
  if (!std::filesystem::exists("/usr/bin/pdftoppm") || !std::filesystem::exists("/usr/bin/qpdf")) {
    GTEST_SKIP() << "qpdf and pdftoppm (packages qpdf, poppler-utils) are not installed";
  }
  const std::string name = "fax-20261213-153000-0301234567";
  const std::string ticket = makeJob(name, 3, "pdf");
  std::string envelope;
  const mailtest::ParsedMail mail = mailOne(ticket, envelope);
  ASSERT_TRUE(mail.ok) << mail.error;
  EXPECT_TRUE(mail.defects.empty()) << mail.defects.front();
  EXPECT_EQ(envelope, "fax@gateway.test\nreception@example.com\nboss@example.com\n");
  const std::map<std::string, std::string> headers(mail.headers.begin(), mail.headers.end());
  EXPECT_EQ(headers.at("Subject"), "Fax from ACME Legal (0301234567), 3 pages");
  EXPECT_EQ(headers.at("To"), "reception@example.com, boss@example.com");

  ASSERT_EQ(mail.parts.size(), 2u);
  EXPECT_NE(mail.parts[0].payload.find("Caller:       0301234567"), std::string::npos)
      << mail.parts[0].payload;
  EXPECT_NE(mail.parts[0].payload.find("Speed:        14400 bit/s, error correction on"),
            std::string::npos);
  EXPECT_EQ(mail.parts[1].contentType, "application/pdf");
  EXPECT_EQ(mail.parts[1].filename, name + ".pdf");

  const std::string pdf = dir.file("mailed.pdf");
  writeText(pdf, mail.parts[1].payload);
  EXPECT_EQ(testsupport::pdfCheckProblem(pdf), "");
  for (int page = 1; page <= 3; ++page) {
    EXPECT_TRUE(testsupport::drawnPdfPage(pdf, page, 196, dir.file("drawn")) == pbmPage(page))
        << "page " << page << " differs";
  }

  const std::string log = readText(dir.file("transfer.log"));
  EXPECT_NE(log.find("\"kind\":\"mail\",\"direction\":\"in\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"pages\":3"), std::string::npos) << log;
  EXPECT_NE(log.find("\"result\":\"sent\""), std::string::npos) << log;
  EXPECT_EQ(platform::profile::readString(ticket, "Status", "FaxProgress").value_or(""), "100");
}

TEST_F(ReceivedMailProcessTest, FarEndWordsStayInsideTheirHeaderAndText) {
  const std::string ticket = makeJob("fax-hostile", 1, "gif");
  // What a hostile far end could send as its station ID, written as a ticket line holds it.
  platform::profile::modify(
      ticket,
      [](platform::profile::IniDocument& document) {
        document.set("information", "FaxTitle", "Fax from Evil Bcc: x@evil.example, 1 page");
        return document.set("Received", "Station", "Evil Bcc: x@evil.example");
      },
      platform::profile::Creation::ExistingOnly);
  std::string envelope;
  const mailtest::ParsedMail mail = mailOne(ticket, envelope);
  ASSERT_TRUE(mail.ok) << mail.error;
  EXPECT_EQ(envelope, "fax@gateway.test\nreception@example.com\nboss@example.com\n");
  for (const auto& [header, value] : mail.headers) {
    EXPECT_NE(header, "Bcc");
  }
  const std::map<std::string, std::string> headers(mail.headers.begin(), mail.headers.end());
  EXPECT_EQ(headers.at("Subject"), "Fax from Evil Bcc: x@evil.example, 1 page");
  // The text and one picture of the page.
  ASSERT_EQ(mail.parts.size(), 2u);
  EXPECT_NE(mail.parts[0].payload.find("Station:      Evil Bcc: x@evil.example"),
            std::string::npos);
  EXPECT_EQ(mail.parts[1].contentType, "application/octet-stream");
  EXPECT_TRUE(mail.parts[1].filename.ends_with("1.gif")) << mail.parts[1].filename;
}

TEST_F(ReceivedMailProcessTest, APdfLargerThanTheMailLimitIsHeldAndNotSent) {
  registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true)->writeInteger("MaxMailBytes", 2000);
  const std::string ticket = makeJob("fax-large", 3, "pdf");
  const std::string log = dir.file("ostrel-held.log");
  ChildProcess ostrel(kBin + "/ostrel", {ticket},
                      {{"QT_QPA_PLATFORM", "offscreen"},
                       {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                       {"XDG_RUNTIME_DIR", run}},
                      log);
  const auto reason = [&] {
    return platform::profile::readString(ticket, "Status", "Reason").value_or("");
  };
  EXPECT_TRUE(testsupport::waitUntil([&] { return !reason().empty(); }, 60s)) << readText(log);
  EXPECT_NE(reason().find("a PDF of 3 pages"), std::string::npos) << reason();
  EXPECT_FALSE(platform::profile::readString(ticket, "Status", "Held").value_or("").empty());
  ostrel.signal(SIGTERM);
  EXPECT_EQ(ostrel.waitForExit(20s), 0) << readText(log);
  EXPECT_EQ(server.waitForMail(1, 1s), "");
}

}  // namespace
