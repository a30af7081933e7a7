// The whole mail road with real processes: a job dropped with faxsubmit is converted by
// faxprint, handed by Corvide to Ostrel through the "MailAp" setting, mailed to aiosmtpd on
// loopback, and archived once the ticket says it went out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeText;

// Both paths come from compile-time macros: one holds the built programs, the other holds the
// helper scripts.
const std::string kBin = GATEWAY_BIN_DIR;
const std::string kSource = GATEWAY_SOURCE_DIR;

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads back.
// The socket is closed again before the port is returned, and a failed bind gives 0.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The next search starts one character after the previous match, so overlapping matches count:
// "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// aiosmtpd on a fixed loopback port, so that a server that was down comes back where the
// post-man looks for it.
class GateSink {
 public:
  // The ready file is removed first, so a file left by an earlier sink in the same test does not
  // pass for this one's start. If the script does not create the file within 30 seconds, the
  // constructor throws with the sink's log.
  GateSink(const std::string& mailDir, int port, bool refuseRecipients, const std::string& log) {
    ready_ = mailDir + "../sink.ready";
    std::filesystem::remove(ready_);
    std::vector<std::string> arguments = {kSource + "/tests/corvide/smtp_gate_sink.py", mailDir,
                                          std::to_string(port), ready_};
    if (refuseRecipients) {
      // With this flag the sink rejects recipients, which lets the test make the mail fail.
      arguments.push_back("--refuse-rcpt");
    }
    process_ = std::make_unique<ChildProcess>("/usr/bin/python3", arguments,
                                              std::map<std::string, std::string>{}, log);
    if (!waitUntil([&] { return std::filesystem::exists(ready_); }, std::chrono::seconds(30))) {
      throw std::runtime_error("aiosmtpd did not start: " + readText(log));
    }
  }
  // The destructor waits for the sink to end, so the fixed port is free again when the next sink
  // starts on it.
  ~GateSink() {
    process_->signal(SIGTERM);
    process_->waitForExit(std::chrono::seconds(10));
  }

 private:
  std::string ready_;
  std::unique_ptr<ChildProcess> process_;
};

class MailRoadProcessTest : public ::testing::Test {
 protected:
  MailRoadProcessTest() {
    for (const auto& folder : {work, backup, run, mails, tmp}) {
      std::filesystem::create_directories(folder);
    }
    // Qt expects an owner-only runtime directory, and this folder is passed to the programs as
    // XDG_RUNTIME_DIR.
    chmod(run.c_str(), 0700);
    // The mail program as Corvide starts it; the wrapper only notes the process so the test
    // can end it, and keeps the post-man's log apart.
    writeText(mailAp, "#!/bin/sh\necho $$ >> '" + dir.file("ostrel.pids") + "'\nexec '" + kBin +
                          "/ostrel' \"$@\" 2>> '" + dir.file("ostrel.log") + "'\n");
    chmod(mailAp.c_str(), 0755);
    // The shift file holds the post-man's clock offset in seconds, and 0 means no shift; the third
    // test writes -1320, which is 22 minutes behind.
    writeText(shiftFile, "0");
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
    key->writeString("workpath", work);
    key->writeString("backupPath", backup);
    key->writeString("MailAp", mailAp);
    // A retry interval of 0 means Corvide hands a failed job over again at every pass, with no
    // waiting on its own side.
    key->writeInteger("RetryInterval", 0);
    key->writeInteger("suspend", 0);
    registry.openKey("SOFTWARE\\Vantrel\\Corvide\\FileType", true)
        ->writeString("txt", kBin + "/faxprint");
    auto ostrel = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
    // The post-man mails to whichever sink is listening on the fixture's port.
    ostrel->writeString("SmtpServer", "127.0.0.1:" + std::to_string(port));
    ostrel->writeString("LOGINID", "gateway.test");
  }

  ~MailRoadProcessTest() override {
    // Corvide goes first, so it starts no more post-men while the pid list is being read.
    corvide.reset();
    // The post-man outlives Corvide by design; end the ones this test's Corvide started.
    std::istringstream pids(readText(dir.file("ostrel.pids")));
    for (pid_t pid = 0; pids >> pid;) {
      // A recorded pid is ended only while it is alive and its environment still names this test's
      // shift file. A pid that has been reused by an unrelated process is therefore left alone.
      if (pid > 1 && kill(pid, 0) == 0 && std::filesystem::exists("/proc/" + std::to_string(pid)) &&
          readText("/proc/" + std::to_string(pid) + "/environ").find(shiftFile) !=
              std::string::npos) {
        kill(pid, SIGTERM);
        waitUntil([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(10));
      }
    }
  }

  std::map<std::string, std::string> environment() const {
    // Every program gets the test's registry folder and temp folder. The post-man also gets the
    // shift file that moves its clock.
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
            {"XDG_RUNTIME_DIR", run},
            {"TMPDIR", tmp},
            {"OSTREL_TEST_CLOCK_SHIFT_FILE", shiftFile}};
  }

  void startCorvide() {
    corvide = std::make_unique<ChildProcess>(kBin + "/corvide", std::vector<std::string>{},
                                             environment(), dir.file("corvide.log"));
    // Waits, with waitUntil's default timeout, until Corvide's log says it is running, so the jobs
    // submitted after this are picked up.
    ASSERT_TRUE(waitUntil([&] {
      return readText(dir.file("corvide.log")).find("corvide: running") != std::string::npos;
    }));
  }

  // Drops a job; its name in the work directory.
  std::string submit(const std::vector<std::string>& options, const std::string& document) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"--workdir", work, document});
    std::string base;
    EXPECT_EQ(testsupport::runProgram(kBin + "/faxsubmit", arguments, environment(), &base), 0)
        << base;
    // faxsubmit prints the job's base path followed by one character, the line end; that character
    // is cut and only the file name is kept.
    return std::filesystem::path(base.substr(0, base.size() - 1)).filename();
  }

  std::string status(const std::string& ticket, const std::string& key) {
    auto document = platform::profile::IniDocument::parse(readText(ticket));
    // Reads one key of the ticket's [Status] section and gives an empty string when the key is
    // absent.
    return document.value("Status", key).value_or("");
  }

  std::string logs() {
    return readText(dir.file("corvide.log")) + "\n--- ostrel:\n" + readText(dir.file("ostrel.log"));
  }

  bool picturesLeft() const {
    // Temp files whose names contain "~tmpmail" or begin with "ostrel-mail-" count as pictures the
    // post-man left behind.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp)) {
      if (entry.path().filename().string().find("~tmpmail") != std::string::npos ||
          entry.path().filename().string().rfind("ostrel-mail-", 0) == 0) {
        return true;
      }
    }
    return false;
  }

  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string backup = dir.path() + "backup/";
  std::string run = dir.path() + "run";
  std::string mails = dir.path() + "mails/";
  std::string tmp = dir.path() + "tmp";
  std::string mailAp = dir.path() + "mailap";
  std::string shiftFile = dir.path() + "clock-shift";
  // Chosen once per test, so a sink started again later in the same test listens where the
  // post-man looks.
  int port = freeLoopbackPort();
  platform::Registry registry{dir.path() + "registry"};
  std::unique_ptr<ChildProcess> corvide;
};

// Heights of the pages of a fax file as the post-man's pictures have them: 40 % of the
// delivered rows (standard rows count twice), 102/256 of a row each, whole rows only.
std::vector<int> expectedPictureHeights(const std::string& apf, const std::string& scratch) {
  std::string info;
  testsupport::runProgram(kBin + "/apftool", {"info", apf}, {}, &info);
  testsupport::runProgram(kBin + "/apftool", {"topbm", apf, scratch}, {}, nullptr);
  const std::string pbm = readText(scratch);
  std::vector<int> heights;
  std::size_t at = 0;
  std::istringstream lines(info);
  std::vector<bool> fine;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("page ", 0) == 0) {
      // Pages that apftool lists with "fine" already have full resolution; every other page is
      // treated as standard.
      fine.push_back(line.find("fine") != std::string::npos);
    }
  }
  for (std::size_t page = 0; page < fine.size(); ++page) {
    // Each page in the PBM output begins with "P4", followed by its width and row count. The
    // position is then moved past that page's packed rows, at width/8 bytes per row.
    at = pbm.find("P4", at);
    if (at == std::string::npos) {
      break;
    }
    std::istringstream header(pbm.substr(at + 2, 32));
    int width = 0;
    int rows = 0;
    header >> width >> rows;
    const int delivered = fine[page] ? rows : rows * 2;
    // For example, a standard page of 1100 rows counts as 2200 delivered rows, and 2200 * 102 /
    // 256 = 876 after integer division.
    heights.push_back(delivered * 102 / 256);
    at += 2 + static_cast<std::size_t>(width / 8) * static_cast<std::size_t>(rows);
  }
  return heights;
}

TEST_F(MailRoadProcessTest, AMailJobEndsAsOneGifPerFaxPageAndIsArchived) {
  GateSink sink(mails, port, false, dir.file("sink.log"));
  startCorvide();
  writeText(dir.file("letter.txt"), "Dear Bob,\n\nthe offer stands.\n\nAnn\n");
  const std::string name =
      submit({"--to", "bob@example.com", "--title", "Offer", "--sender", "ann@example.com",
              "--receiver", "Bob <evil@example.com>", "--cover-text", "For $R from $F"},
             dir.file("letter.txt"));

  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(backup + name + ".ini"); },
                        std::chrono::seconds(90)))
      << logs();
  EXPECT_EQ(status(backup + name + ".ini", "FaxProgress"), "100");
  EXPECT_EQ(status(backup + name + ".ini", "InFax"), "0");
  EXPECT_TRUE(std::filesystem::exists(backup + name + ".txt"));
  // Nothing is left but the server's lock on the folder.
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    // The lock file is the only entry allowed to stay behind.
    EXPECT_EQ(entry.path().filename(), ".corvide.lock") << logs();
  }

  ASSERT_TRUE(std::filesystem::exists(mails + "1.eml")) << logs();
  EXPECT_FALSE(std::filesystem::exists(mails + "2.eml")) << "mailed once";
  // The envelope file lists the sender first and then the recipient.
  EXPECT_EQ(readText(mails + "1.env"), "ann@example.com\nbob@example.com\n");
  const mailtest::ParsedMail mail = mailtest::parseWithPython(mails + "1.eml");
  ASSERT_TRUE(mail.ok) << mail.error;
  EXPECT_TRUE(mail.defects.empty()) << mail.defects.front();
  std::map<std::string, std::string> headers(mail.headers.begin(), mail.headers.end());
  EXPECT_EQ(headers["Subject"], "Offer");
  EXPECT_EQ(headers["From"], "ann@example.com");
  EXPECT_EQ(headers["To"], "\"Bob (evil@example.com)\" <bob@example.com>");
  EXPECT_FALSE(headers["Date"].empty());
  EXPECT_FALSE(headers["Message-ID"].empty());

  // The cover page and the letter: one picture each, of the size their rows give.
  const std::vector<int> heights =
      expectedPictureHeights(backup + name + ".apf", dir.file("p.pbm"));
  ASSERT_EQ(heights.size(), 2u);
  std::vector<std::string> gifs;
  for (const auto& part : mail.parts) {
    if (part.filename.find(".gif") != std::string::npos) {
      gifs.push_back(part.payload);
    }
  }
  ASSERT_EQ(gifs.size(), heights.size());
  for (std::size_t page = 0; page < gifs.size(); ++page) {
    const std::string& gif = gifs[page];
    ASSERT_GE(gif.size(), 10u);
    EXPECT_TRUE(gif.substr(0, 6) == "GIF87a" || gif.substr(0, 6) == "GIF89a");
    const auto byte = [&](int i) { return static_cast<unsigned char>(gif[i]); };
    // Bytes 6 and 7 of a GIF hold its width, low byte first, and bytes 8 and 9 hold its height.
    // Every page is expected to be 688 pixels wide.
    EXPECT_EQ(byte(6) | byte(7) << 8, 688) << "page " << page + 1;
    EXPECT_EQ(byte(8) | byte(9) << 8, heights[page]) << "page " << page + 1;
  }
  EXPECT_FALSE(picturesLeft());
}

TEST_F(MailRoadProcessTest, AnOriginalDocumentArrivesByteForByte) {
  GateSink sink(mails, port, false, dir.file("sink.log"));
  startCorvide();
  // 150000 bytes from seed 11, so every run mails the same content.
  const std::string document = mailtest::randomBytes(150000, 11);
  writeText(dir.file("report.pdf"), document);
  const std::string name = submit({"--to", "carl@example.com", "--title", "Report", "--sender",
                                   "ann@example.com", "--original"},
                                  dir.file("report.pdf"));
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(backup + name + ".ini"); },
                        std::chrono::seconds(60)))
      << logs();
  EXPECT_EQ(status(backup + name + ".ini", "FaxProgress"), "100");
  ASSERT_TRUE(std::filesystem::exists(mails + "1.eml")) << logs();
  const mailtest::ParsedMail mail = mailtest::parseWithPython(mails + "1.eml");
  ASSERT_TRUE(mail.ok) << mail.error;
  EXPECT_TRUE(mail.defects.empty()) << mail.defects.front();
  std::map<std::string, std::string> headers(mail.headers.begin(), mail.headers.end());
  EXPECT_EQ(headers["To"], "carl@example.com");
  EXPECT_EQ(headers["Subject"], "Report");
  int documents = 0;
  for (const auto& part : mail.parts) {
    // The attachment is named after the job, not after the submitted file.
    if (part.filename == name + ".pdf") {
      ++documents;
      EXPECT_TRUE(part.payload == document) << "the document changed on its way";
    }
  }
  EXPECT_EQ(documents, 1) << "parts: " << mail.parts.size();
  // The archived copy is also unchanged.
  EXPECT_EQ(readText(backup + name + ".pdf"), document);
}

TEST_F(MailRoadProcessTest, AFailedMailWaitsForTheGateAndThenGoesThrough) {
  // The post-man's clock starts 22 minutes behind and is moved on 11 minutes at a time, so
  // its 10-minute gate passes twice without waiting; what it writes lies in Corvide's past,
  // which hands the job over again at every pass (retry interval 0).
  writeText(shiftFile, "-1320");
  // This sink rejects the recipient, so the first attempt fails.
  auto refusing = std::make_unique<GateSink>(mails, port, true, dir.file("sink.log"));
  startCorvide();
  writeText(dir.file("note.pdf"), "%PDF-1.4 a short note\n");
  const std::string name = submit(
      {"--to", "dora@example.com", "--title", "Note", "--sender", "ann@example.com", "--original"},
      dir.file("note.pdf"));
  const std::string ticket = work + name + ".ini";
  // Counts the post-man's failure lines for this ticket; repeated attempts add one line each.
  const auto failures = [&] {
    return count(readText(dir.file("ostrel.log")), "Mail Fail: " + ticket);
  };

  // The server refuses the recipient: tried, not done, and held for 10 minutes.
  ASSERT_TRUE(waitUntil([&] { return failures() == 1; }, std::chrono::seconds(60))) << logs();
  EXPECT_EQ(status(ticket, "InFax"), "0");
  EXPECT_NE(status(ticket, "FaxProgress"), "100");
  EXPECT_FALSE(status(ticket, "FaxTime").empty());
  ASSERT_TRUE(waitUntil([&] {
    return readText(dir.file("ostrel.log"))
               .find("Not mailing " + ticket + " now: last tried less than 10 minutes ago") !=
           std::string::npos;
  })) << logs();
  // While the gate holds, the job is not tried again.
  EXPECT_EQ(failures(), 1u);

  // The server is down; eleven minutes later the job is tried again and fails again.
  refusing.reset();
  // Moving from -1320 to -660 s puts the post-man's clock 11 minutes later, past its 10-minute
  // gate.
  writeText(shiftFile, "-660");
  ASSERT_TRUE(waitUntil([&] { return failures() == 2; }, std::chrono::seconds(60))) << logs();
  EXPECT_TRUE(std::filesystem::exists(ticket));
  EXPECT_EQ(status(ticket, "InFax"), "0");
  EXPECT_NE(status(ticket, "FaxProgress"), "100");
  EXPECT_FALSE(std::filesystem::exists(mails + "1.eml"));

  // Back up, and past the gate once more: mailed once and archived.
  GateSink sink(mails, port, false, dir.file("sink2.log"));
  // Another 11 minutes later the gate passes again, and this time the sink accepts the mail.
  writeText(shiftFile, "0");
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(backup + name + ".ini"); },
                        std::chrono::seconds(60)))
      << logs();
  EXPECT_EQ(status(backup + name + ".ini", "FaxProgress"), "100");
  // Failed mails count like failed faxes, so a limit on failures ends mail jobs too.
  EXPECT_EQ(status(backup + name + ".ini", "FailTimes"), "2");
  EXPECT_EQ(status(backup + name + ".ini", "Outcome"), "sent");
  EXPECT_EQ(status(backup + name + ".ini", "Reason"), "") << "a sent job keeps no old reason";
  EXPECT_TRUE(std::filesystem::exists(mails + "1.eml"));
  EXPECT_FALSE(std::filesystem::exists(mails + "2.eml"));
  EXPECT_EQ(failures(), 2u);
}

}  // namespace
