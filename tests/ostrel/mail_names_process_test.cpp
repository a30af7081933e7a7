// The real post-man process mailing to a server as strict as a careful Postfix: a sender
// that is no plain address is refused, and so is a header byte of 8 bits without 8BITMIME.
// Python's email package reads back what the producer wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::writeText;

namespace {

const std::string kBin = GATEWAY_BIN_DIR;

// Fax pages as raw PBM images, each with a bar of its own.
std::string pbmPages(int pages) {
  std::string data;
  for (int page = 0; page < pages; ++page) {
    data += "P4\n1728 64\n";
    for (int row = 0; row < 64; ++row) {
      data += std::string(1728 / 8, row == page + 10 ? '\xFF' : '\0');
    }
  }
  return data;
}

struct Mailed {
  std::string envelope;  // the .env file: sender, then the recipients
  mailtest::ParsedMail mail;
  std::map<std::string, std::string> headers;
  std::string raw;  // the mail as the server took it
};

class MailNamesProcessTest : public ::testing::Test {
 protected:
  MailNamesProcessTest() {
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
  }

  // Mails one ticket with a post-man of its own whose key has this code page.
  Mailed mailOne(const std::string& ticket, const std::string& codePage) {
    {
      auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
      key->writeString("SmtpServer", "127.0.0.1:" + std::to_string(server.port()));
      key->writeString("LOGINID", "gateway.test");
      key->writeString("MailFrom", "fax@gateway.test");
      key->writeString("CodePage", codePage);
    }
    ++mails;
    const std::string log = dir.file("ostrel" + std::to_string(mails) + ".log");
    ChildProcess ostrel(kBin + "/ostrel", {ticket},
                        {{"QT_QPA_PLATFORM", "offscreen"},
                         {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                         {"XDG_RUNTIME_DIR", run}},
                        log);
    const std::string eml = server.waitForMail(mails, 60s);
    Mailed mailed;
    EXPECT_FALSE(eml.empty()) << readText(log);
    if (!eml.empty()) {
      mailed.envelope = readText(eml.substr(0, eml.size() - 4) + ".env");
      mailed.mail = mailtest::parseWithPython(eml);
      mailed.raw = readText(eml);
      mailed.headers = {mailed.mail.headers.begin(), mailed.mail.headers.end()};
    }
    ostrel.signal(SIGTERM);
    EXPECT_EQ(ostrel.waitForExit(20s), 0) << readText(log);
    return mailed;
  }

  testsupport::TempDir dir;
  std::string run = dir.path() + "run";
  platform::Registry registry{dir.path() + "registry"};
  mailtest::RealSmtpServer server{{"strict"}};
  int mails = 0;
};

TEST_F(MailNamesProcessTest, NamesAndSendersReachAStrictServerAndReadAsWritten) {
  struct Case {
    const char* codePage;
    std::string document;  // the file's name as the ticket's bytes have it
    std::string sender;
    std::string title;
    std::string filename;     // what a reader shows
    std::string from;         // the From header as a reader shows it
    std::string envelope;     // the envelope's sender
    std::string messageIdAt;  // the Message-ID's domain
  };
  const Case cases[] = {
      {"UTF-8",
       "Bericht Gr\xC3\xBC\xC3\x9F"
       "e.pdf",
       "Ann M\xC3\xBCller", "=?utf-8?q?Gef=C3=A4lscht?= as written", "Bericht Grüße.pdf",
       "Ann Müller <fax@gateway.test>", "fax@gateway.test", "@gateway.test>"},
      {"windows-1252",
       "Gr\xFC\xDF"
       "e \x80 5.pdf",
       "Ann", "Angebot", "Grüße € 5.pdf", "Ann <fax@gateway.test>", "fax@gateway.test",
       "@gateway.test>"},
      {"UTF-8", "report.pdf", "ann@example.com", "Report", "report.pdf", "ann@example.com",
       "ann@example.com", "@example.com>"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    const std::string name = "job" + std::to_string(++number);
    const std::string content = "%PDF-1.4 document " + c.filename;
    writeText(dir.file(c.document), content);
    const std::string ticket = dir.file(name + ".ini");
    writeText(ticket, "[information]\r\nFaxTitle=" + c.title + "\r\nSender=" + c.sender +
                          "\r\nFaxNumber=zoe@example.com\r\nFaxFile=" + c.document +
                          "\r\nMailOriginal=1\r\n");
    const Mailed mailed = mailOne(ticket, c.codePage);
    ASSERT_TRUE(mailed.mail.ok) << mailed.mail.error;
    // The encoded word in the quoted name= is there on purpose, for older readers; Python
    // notes it and reads filename*= instead. Nothing else may look wrong.
    for (const std::string& defect : mailed.mail.defects) {
      EXPECT_TRUE(defect.rfind("Content-Type: InvalidHeaderDefect: ", 0) == 0 &&
                  defect.find("encoded") != std::string::npos)
          << defect;
    }
    EXPECT_EQ(mailed.envelope, c.envelope + "\nzoe@example.com\n");
    EXPECT_EQ(mailed.headers.at("From"), c.from);
    EXPECT_EQ(mailed.headers.at("Subject"), c.title);
    const std::string id = mailed.headers.at("Message-ID");
    EXPECT_EQ(id.substr(id.size() - std::min(id.size(), c.messageIdAt.size())), c.messageIdAt);
    ASSERT_EQ(mailed.mail.parts.size(), 2u);
    EXPECT_EQ(mailed.mail.parts[1].filename, c.filename);
    EXPECT_EQ(mailed.mail.parts[1].payload, content);
  }
}

TEST_F(MailNamesProcessTest, APictureMailsNamesSortInPageOrder) {
  writeText(dir.file("pages.pbm"), pbmPages(12));
  std::string output;
  ASSERT_EQ(testsupport::runProgram(kBin + "/apftool",
                                    {"frompbm", dir.file("pages.pbm"), dir.file("pages.apf")}, {},
                                    &output),
            0)
      << output;
  const std::string ticket = dir.file("pages.ini");
  writeText(ticket,
            "[information]\r\nFaxTitle=Twelve pages\r\nSender=ann@example.com\r\n"
            "FaxNumber=zoe@example.com\r\n");
  const Mailed mailed = mailOne(ticket, "UTF-8");
  ASSERT_TRUE(mailed.mail.ok) << mailed.mail.error;
  std::vector<std::string> names;
  for (const auto& part : mailed.mail.parts) {
    if (!part.filename.empty()) {
      names.push_back(part.filename);
    }
  }
  ASSERT_EQ(names.size(), 12u);
  // Saved and listed by name, the pictures come in the order of the pages they show.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, names);
  EXPECT_EQ(names.front().substr(names.front().size() - 6), "01.gif") << names.front();
  EXPECT_EQ(names.back().substr(names.back().size() - 6), "12.gif") << names.back();
  EXPECT_EQ(names.front().rfind("~tmpmail", 0), 0u) << names.front();
  // The empty text part says what it is: plain ASCII.
  EXPECT_NE(mailed.raw.find("Content-Type: text/plain; Charset=us-ascii\r\n"), std::string::npos)
      << mailed.raw.substr(0, 800);
}

TEST(FaxSubmitSender, AMailJobsSenderThatIsNoAddressIsToldWhereTheMailComesFrom) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() + "work");
  writeText(dir.file("report.pdf"), "%PDF-1.4 a document");
  const struct {
    std::string to;
    std::string sender;
    bool told;
  } cases[] = {
      {"zoe@example.com", "Ann M\xC3\xBCller", true},
      {"zoe@example.com", "", true},
      {"zoe@example.com", "ann@example.com", false},
      {"0123456789", "Ann", false},  // a fax has no mail sender
  };
  for (const auto& c : cases) {
    std::string output;
    ASSERT_EQ(testsupport::runProgram(kBin + "/faxsubmit",
                                      {"--workdir", dir.path() + "work", "--to", c.to, "--sender",
                                       c.sender, dir.file("report.pdf")},
                                      {}, &output),
              0)
        << output;
    EXPECT_EQ(output.find("comes from Ostrel's MailFrom address") != std::string::npos, c.told)
        << c.to << " " << c.sender << ": " << output;
  }
}

}  // namespace
