// The real post-man process, headless, against aiosmtpd: what a job ticket can make it mail.
// A ticket names its files, but only regular files of the ticket's own folder are mailed,
// never what a link there points to, and no mail grows past the size limit. Each hostile
// job is held with a reason; a harmless job mailed after it shows the server was listening.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>

#include "faxpages/format/apf_format.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

namespace {

const std::string kOstrel = std::string(GATEWAY_BIN_DIR) + "/ostrel";
const std::string kSink = std::string(GATEWAY_SOURCE_DIR) + "/tests/mail/smtp_sink.py";
const std::string kSecret = "Password=the-fax-server-secret-4711";

// A fax file of pages holding nothing but one end-of-line code each.
std::string emptyPagesFax(int pages) {
  const auto header =
      apf::makeFileHeader(0, "", static_cast<std::uint16_t>(pages), apf::kFirstPageOffset);
  std::string bytes(header.begin(), header.end());
  apf::PageHeader page;
  page.dataLength = 2;
  page.flags = apf::kFlagFine;
  const auto pageHeader = apf::makePageHeader(page);
  // Fifteen 0 bits and a 1, first bit in bit 0: an EOL.
  const std::string eol("\x00\x80", 2);
  bytes.reserve(bytes.size() + static_cast<std::size_t>(pages) * (pageHeader.size() + 2));
  for (int i = 0; i < pages; ++i) {
    bytes.append(pageHeader.begin(), pageHeader.end());
    bytes += eol;
  }
  return bytes;
}

class PostmanReachProcessTest : public ::testing::Test {
 protected:
  PostmanReachProcessTest() {
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    std::filesystem::create_directories(jobs);
    std::filesystem::create_directories(secrets);
    std::filesystem::create_directories(mailbox);
    writeText(secrets + "Corvide.reg", kSecret + "\n");
    writeText(secrets + "secret.apf", emptyPagesFax(1));
    const std::string portFile = dir.file("sink.port");
    sink_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{kSink, mailbox, portFile, "300"},
        std::map<std::string, std::string>{}, dir.file("sink.log"));
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(portFile); }, 30s))
        << readText(dir.file("sink.log"));
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
    key->writeString("SmtpServer", "127.0.0.1:" + readText(portFile));
    key->writeString("LOGINID", "gateway.test");
  }

  void start() {
    ostrel_ = std::make_unique<ChildProcess>(
        kOstrel, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                           {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                                           {"XDG_RUNTIME_DIR", run},
                                           {"TMPDIR", dir.path()}},
        dir.file("ostrel.log"));
    ASSERT_TRUE(waitUntil([&] { return logged("ostrel: running"); })) << log();
  }
  // Hands a job to the running post-man as a second start does.
  void handOver(const std::string& ticket) {
    ChildProcess second(kOstrel, {ticket},
                        {{"QT_QPA_PLATFORM", "offscreen"},
                         {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
                         {"XDG_RUNTIME_DIR", run}},
                        dir.file("second.log"));
    ASSERT_EQ(second.waitForExit(20s), 0) << readText(dir.file("second.log"));
  }
  std::string ticket(const std::string& name, const std::string& information) {
    const std::string path = jobs + name + ".ini";
    writeText(path,
              "[information]\r\nFaxTitle=Report\r\nSender=ann@example.com\r\n"
              "FaxNumber=evil@example.com\r\n" +
                  information);
    return path;
  }
  std::string status(const std::string& path, const std::string& key) const {
    return platform::profile::IniDocument::parse(readText(path)).value("Status", key).value_or("");
  }
  std::string log() const { return readText(dir.file("ostrel.log")); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::vector<std::string> mails() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(mailbox)) {
      if (entry.path().extension() == ".eml") {
        found.push_back(readText(entry.path().string()));
      }
    }
    return found;
  }

  // Hands the job over and waits until it is held for the reason; nothing is sent for it.
  void expectHeld(const std::string& path, const std::string& reason) {
    handOver(path);
    ASSERT_TRUE(waitUntil([&] { return logged("Held " + path + ": "); }, 60s)) << log();
    EXPECT_NE(status(path, "Reason").find(reason), std::string::npos) << readText(path);
    EXPECT_FALSE(status(path, "Held").empty()) << readText(path);
    EXPECT_NE(status(path, "FaxProgress"), "100");
    EXPECT_NE(status(path, "InFax"), "1");
  }
  // A harmless job mailed after the hostile ones: the server took mails all along, and
  // none of them carries the secret.
  void expectOnlyTheHarmlessMail() {
    writeText(jobs + "fine.txt", "an ordinary document");
    const std::string fine = ticket("fine", "FaxFile=fine.txt\r\nMailOriginal=1\r\n");
    handOver(fine);
    ASSERT_TRUE(waitUntil([&] { return mails().size() == 1; }, 60s)) << log();
    ASSERT_TRUE(waitUntil([&] { return status(fine, "FaxProgress") == "100"; })) << log();
    for (const std::string& mail : mails()) {
      EXPECT_EQ(mail.find("Password="), std::string::npos);
      // base64 of the start of the secret, as an attachment would carry it
      EXPECT_EQ(mail.find("UGFzc3dvcmQ9"), std::string::npos);
      EXPECT_NE(mail.find("fine.txt"), std::string::npos);
    }
    EXPECT_EQ(mails().size(), 1u);
  }

  TempDir dir;
  std::string run = dir.path() + "run";
  std::string jobs = dir.path() + "work/";
  std::string secrets = dir.path() + "secrets/";
  std::string mailbox = dir.path() + "mailbox/";
  platform::Registry registry{dir.path() + "registry"};

 private:
  std::unique_ptr<ChildProcess> sink_;
  std::unique_ptr<ChildProcess> ostrel_;
};

TEST_F(PostmanReachProcessTest, ALinkToASecretIsNeverMailedAsTheDocument) {
  ASSERT_EQ(::symlink((secrets + "Corvide.reg").c_str(), (jobs + "pw.reg").c_str()), 0);
  ASSERT_EQ(::symlink("../secrets/Corvide.reg", (jobs + "relative.reg").c_str()), 0);
  start();
  const struct {
    const char* name;
    const char* faxFile;
  } cases[] = {
      {"pw", "pw.reg"},
      {"relative", "relative.reg"},
      // Only the name counts: the file beside the ticket, which is the link again.
      {"named elsewhere", "../secrets/pw.reg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        ticket(c.name, std::string("FaxFile=") + c.faxFile + "\r\nMailOriginal=1\r\n");
    expectHeld(path, "is a symbolic link");
  }
  EXPECT_EQ(readText(secrets + "Corvide.reg"), kSecret + "\n");
  expectOnlyTheHarmlessMail();
}

TEST_F(PostmanReachProcessTest, ASecondNameOfASecretIsNeverMailed) {
  // The same files under names of the job's folder: hard links, not symbolic ones.
  ASSERT_EQ(::link((secrets + "Corvide.reg").c_str(), (jobs + "hard.reg").c_str()), 0);
  ASSERT_EQ(::link((secrets + "secret.apf").c_str(), (jobs + "hardfax.apf").c_str()), 0);
  start();
  const struct {
    const char* name;
    const char* information;
    std::string reason;
  } cases[] = {
      {"hard", "FaxFile=hard.reg\r\nMailOriginal=1\r\n",
       "the document " + jobs + "hard.reg has more than one name (a hard link)"},
      {"hardfax", "FaxFile=hardfax.txt\r\n",
       "the fax file " + jobs + "hardfax.apf has more than one name (a hard link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectHeld(ticket(c.name, c.information), c.reason);
  }
  EXPECT_EQ(readText(secrets + "Corvide.reg"), kSecret + "\n");
  expectOnlyTheHarmlessMail();
}

TEST_F(PostmanReachProcessTest, ALinkedFaxFileIsNeverDecodedIntoPictures) {
  // The job's own fax file is a link to somebody else's fax.
  ASSERT_EQ(::symlink((secrets + "secret.apf").c_str(), (jobs + "pw.apf").c_str()), 0);
  start();
  const std::string path = ticket("pw", "FaxFile=pw.txt\r\n");
  expectHeld(path, "the fax file " + jobs + "pw.apf is a symbolic link");
  expectOnlyTheHarmlessMail();
}

TEST_F(PostmanReachProcessTest, APipeOrAFolderAsTheDocumentIsHeldWithoutWaiting) {
  ASSERT_EQ(::mkfifo((jobs + "pipe.pdf").c_str(), 0600), 0);
  std::filesystem::create_directories(jobs + "folder.pdf");
  start();
  for (const char* document : {"pipe.pdf", "folder.pdf"}) {
    SCOPED_TRACE(document);
    const std::string name = std::string(document).substr(0, std::string(document).find('.'));
    const std::string path =
        ticket(name, std::string("FaxFile=") + document + "\r\nMailOriginal=1\r\n");
    expectHeld(path, "is not a regular file");
  }
  expectOnlyTheHarmlessMail();
}

// A megabyte of fax file that would become a mail of 60,000 pictures, some 70 MB: refused
// on its page count before a single picture is made.
TEST_F(PostmanReachProcessTest, SixtyThousandEmptyPagesAreNotMailed) {
  writeText(jobs + "many.apf", emptyPagesFax(60000));
  ASSERT_LT(std::filesystem::file_size(jobs + "many.apf"), 1100u * 1024);
  start();
  const auto started = std::chrono::steady_clock::now();
  const std::string path = ticket("many", "FaxFile=many.txt\r\n");
  expectHeld(path, "MaxMailBytes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const std::string reason = status(path, "Reason");
  EXPECT_NE(reason.find("at least 70,"), std::string::npos) << reason;
  EXPECT_NE(reason.find("(52,428,800 bytes)"), std::string::npos) << reason;
  EXPECT_NE(reason.find("60000 pages"), std::string::npos) << reason;
  expectOnlyTheHarmlessMail();
}

TEST_F(PostmanReachProcessTest, AMailLargerThanMaxMailBytesIsHeldAndNamesBothSizes) {
  registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true)->writeInteger("MaxMailBytes", 10000);
  writeText(jobs + "big.pdf", std::string(20000, 'x'));
  writeText(jobs + "pages.apf", emptyPagesFax(20));  // 20 pictures of some 1,200 bytes each
  start();
  const std::string big = ticket("big", "FaxFile=big.pdf\r\nMailOriginal=1\r\n");
  expectHeld(big, "about 27,266 bytes, more than MaxMailBytes allows (10,000 bytes)");
  const std::string pages = ticket("pages", "FaxFile=pages.txt\r\n");
  expectHeld(pages, "more than MaxMailBytes allows (10,000 bytes)");
  // Within the limit, the same post-man mails.
  expectOnlyTheHarmlessMail();
}

}  // namespace
