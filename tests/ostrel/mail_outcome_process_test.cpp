// The real post-man process, headless, against hostile and refusing SMTP peers: every
// attempt ends within its limits, is counted and explained in the ticket, and leaves one
// JSON line in the transfer log; a job that needs a person is held, not tried again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>

#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/small_disk.h"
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
const std::string kTests = std::string(GATEWAY_SOURCE_DIR) + "/tests/ostrel/";

// hostile_smtp.py on a loopback port of its own.
class HostilePeer {
 public:
  HostilePeer(const std::string& mode, const TempDir& dir, int refusals = -1) {
    const std::string portFile = dir.file(mode + ".port");
    std::filesystem::remove(portFile);  // a peer before this one may have left its port
    std::vector<std::string> arguments{kTests + "hostile_smtp.py", mode, portFile};
    if (refusals >= 0) {
      arguments.push_back(std::to_string(refusals));
    }
    process_ = std::make_unique<ChildProcess>("/usr/bin/python3", arguments,
                                              std::map<std::string, std::string>{},
                                              dir.file(mode + ".peer.log"));
    if (!waitUntil([&] { return std::filesystem::exists(portFile); }, 30s)) {
      throw std::runtime_error("the peer did not start: " + readText(dir.file(mode + ".peer.log")));
    }
    port_ = std::stoi(readText(portFile));
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends the peer and with it every connection it holds.
  void stop() { process_.reset(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

class MailOutcomeProcessTest : public ::testing::Test {
 protected:
  MailOutcomeProcessTest() {
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    std::filesystem::create_directories(jobs);
  }

  void configure(const std::string& smtpServer) {
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
    key->writeString("SmtpServer", smtpServer);
    key->writeString("LOGINID", "gateway.test");
    key->writeString("TransferLog", transferLog);
  }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                      const std::map<std::string, std::string>& extra = {},
                                      const std::string& log = "ostrel.log") {
    std::map<std::string, std::string> environment{
        {"QT_QPA_PLATFORM", "offscreen"},
        {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
        {"XDG_RUNTIME_DIR", run},
        {"OSTREL_TEST_CLOCK_SHIFT_FILE", dir.file("clock-shift")}};
    environment.insert(extra.begin(), extra.end());
    auto process = std::make_unique<ChildProcess>(kOstrel, arguments, environment, dir.file(log));
    EXPECT_TRUE(waitUntil([&] { return logged("ostrel: running", log); }))
        << readText(dir.file(log));
    return process;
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

  bool logged(const std::string& text, const std::string& log = "ostrel.log") const {
    return readText(dir.file(log)).find(text) != std::string::npos;
  }
  std::size_t countLogged(const std::string& text, const std::string& log = "ostrel.log") const {
    const std::string all = readText(dir.file(log));
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  // A mail job of one fax page (the fax file need not be decoded when MailOriginal is set).
  std::string job(const std::string& folder, const std::string& name,
                  const std::string& document = "report.pdf") {
    writeText(folder + name + ".ini",
              "[information]\r\nFaxTitle=Report\r\nSender=ann@example.com\r\n"
              "FaxNumber=bob@example.com\r\nFaxFile=" +
                  document + "\r\nMailOriginal=1\r\n");
    return folder + name + ".ini";
  }

  std::string status(const std::string& ticket, const std::string& key) const {
    return platform::profile::IniDocument::parse(readText(ticket))
        .value("Status", key)
        .value_or("");
  }

  // The transfer log as Python's json module reads it: one "job|kind|destination|pages|
  // result|reason" line per record; fails the test when a line is not valid.
  std::vector<std::string> transferRecords() const {
    std::string output;
    const int exit = testsupport::runProgram(
        "/usr/bin/python3", {kTests + "check_transfer_log.py", transferLog}, {}, &output);
    EXPECT_EQ(exit, 0) << output << "\n" << readText(transferLog);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(output.substr(start, end - start));
    }
    return lines;
  }

  // Lets the 10-minute gate of the post-man pass, as if that much time had gone by.
  void shiftClock(int seconds) { writeText(dir.file("clock-shift"), std::to_string(seconds)); }

  TempDir dir;
  std::string run = dir.path() + "run";
  std::string jobs = dir.path() + "jobs/";
  std::string transferLog = dir.path() + "transfer.log";
  platform::Registry registry{dir.path() + "registry"};
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = line.find('|', start)) != std::string::npos; start = end + 1) {
    fields.push_back(line.substr(start, end - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

TEST_F(MailOutcomeProcessTest, AServerSendingOneByteASecondIsCutAtTheDeadline) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> limits;
    const char* result;
    const char* reason;
  };
  const Case cases[] = {
      {"the wait for the greeting",
       {{"OSTREL_REPLY_TIMEOUT_MS", "3000"}},
       "failed",
       "no reply from the mail server within 3 seconds"},
      {"the whole session",
       {{"OSTREL_REPLY_TIMEOUT_MS", "60000"}, {"OSTREL_MAX_MAIL_SECONDS", "3"}},
       "cut",
       "no outcome from the mail server within 3 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(transferLog);
    HostilePeer peer("trickle", dir);
    configure(peer.server());
    writeText(jobs + "report.pdf", "%PDF-1.4 a document");
    const std::string ticket = job(jobs, "slow");
    const auto started = std::chrono::steady_clock::now();
    const std::string log = std::string(c.result) + ".log";
    auto ostrel = start({ticket}, c.limits, log);
    ASSERT_TRUE(waitUntil([&] { return logged("Mail Fail: " + ticket, log); }, 30s))
        << readText(dir.file(log));
    // The greeting alone would take a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(status(ticket, "FailTimes"), "1");
    EXPECT_EQ(status(ticket, "InFax"), "0");
    EXPECT_NE(status(ticket, "Reason").find(c.reason), std::string::npos)
        << status(ticket, "Reason");
    EXPECT_NE(status(ticket, "FaxProgress"), "100");
    const auto records = transferRecords();
    ASSERT_EQ(records.size(), 1u) << readText(transferLog);
    const auto fields = split(records[0]);
    ASSERT_EQ(fields.size(), 6u) << records[0];
    EXPECT_EQ(fields[0], "slow");
    EXPECT_EQ(fields[1], "mail");
    EXPECT_EQ(fields[2], "bob@example.com");
    EXPECT_EQ(fields[3], "null") << "the document itself has no pages";
    EXPECT_EQ(fields[4], c.result);
    EXPECT_NE(fields[5].find(c.reason), std::string::npos) << fields[5];
    ostrel->signal(SIGTERM);
    ASSERT_TRUE(ostrel->waitForExit(20s));
  }
}

TEST_F(MailOutcomeProcessTest, EveryFailedMailCountsAndSuccessClearsTheReason) {
  HostilePeer peer("refuse", dir, 2);
  configure(peer.server());
  writeText(jobs + "report.pdf", "%PDF-1.4 a document");
  const std::string ticket = job(jobs, "counted");
  auto ostrel = start({});

  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    shiftClock((attempt - 1) * 601);
    handOver(ticket);
    const std::string done = attempt < 3 ? "Mail Fail: " + ticket : "Mail OK";
    ASSERT_TRUE(
        waitUntil([&] { return countLogged(done) == std::size_t(attempt < 3 ? attempt : 1); }, 30s))
        << readText(dir.file("ostrel.log"));
    ASSERT_TRUE(waitUntil([&] { return transferRecords().size() == std::size_t(attempt); }));
    EXPECT_EQ(status(ticket, "InFax"), "0");
    EXPECT_FALSE(status(ticket, "FaxTime").empty());
  }
  EXPECT_EQ(status(ticket, "FailTimes"), "2") << "a success does not count";
  EXPECT_EQ(status(ticket, "FaxProgress"), "100");
  EXPECT_EQ(status(ticket, "Reason"), "") << "a sent job has no reason left";

  const auto records = transferRecords();
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto fields = split(records[i]);
    ASSERT_EQ(fields.size(), 6u) << records[i];
    EXPECT_EQ(fields[0], "counted");
    EXPECT_EQ(fields[2], "bob@example.com");
    if (i < 2) {
      EXPECT_EQ(fields[4], "failed");
      // The recipient was refused: the server took no mail.
      EXPECT_FALSE(fields[5].empty());
    } else {
      EXPECT_EQ(fields[4], "sent");
      EXPECT_EQ(fields[5], "");
    }
  }
}

TEST_F(MailOutcomeProcessTest, AJobWithoutItsDocumentIsHeldUntilSomebodyChangesIt) {
  const std::string search = dir.path() + "search/";
  std::filesystem::create_directories(search);
  auto key = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
  key->writeString("SearchPath", search);
  key->writeInteger("AutoSearch", 1);
  configure("127.0.0.1:1");
  const std::string ticket = job(search, "held", "missing.pdf");
  // Refused on every pass of the search, it shows each pass in the log.
  writeText(search + "marker.ini", std::string("[information]\r\n\0", 16));
  auto ostrel = start({});

  const std::string held = "Held " + ticket + ": the document " + search + "missing.pdf is missing";
  ASSERT_TRUE(waitUntil([&] { return logged(held); }, 30s)) << readText(dir.file("ostrel.log"));
  EXPECT_NE(status(ticket, "Reason").find("put it there or correct FaxFile"), std::string::npos)
      << status(ticket, "Reason");
  EXPECT_EQ(status(ticket, "InFax"), "") << "nothing was sent";
  EXPECT_EQ(status(ticket, "FailTimes"), "");

  // Two more passes over the whole folder: the held job is passed by without a word.
  const std::size_t mentions = countLogged(ticket);
  const std::size_t passes = countLogged("Refused " + search + "marker.ini");
  ASSERT_TRUE(waitUntil(
      [&] { return countLogged("Refused " + search + "marker.ini") >= passes + 2; }, 30s));
  EXPECT_EQ(countLogged(held), 1u) << readText(dir.file("ostrel.log"));
  EXPECT_EQ(countLogged(ticket), mentions) << "neither taken nor noted again";

  // Touched, it is looked at again: still without its document, it is held again.
  ASSERT_EQ(::utimensat(AT_FDCWD, ticket.c_str(), nullptr, 0), 0);
  ASSERT_TRUE(waitUntil([&] { return countLogged(held) == 2; }, 30s))
      << readText(dir.file("ostrel.log"));
  // With its document in place, even at once, it goes out (and fails: nobody listens on
  // port 1).
  writeText(search + "missing.pdf", "%PDF-1.4 found again");
  ASSERT_TRUE(waitUntil([&] { return logged("Mail Fail: " + ticket); }, 30s))
      << readText(dir.file("ostrel.log")) << readText(ticket);
  EXPECT_EQ(status(ticket, "FailTimes"), "1");
  EXPECT_EQ(status(ticket, "Reason").find("missing"), std::string::npos)
      << "the reason is that of the last attempt";
  const auto records = transferRecords();
  ASSERT_EQ(records.size(), 1u) << "holding is no attempt";
  EXPECT_EQ(split(records[0])[4], "failed");
}

TEST_F(MailOutcomeProcessTest, TheTicketOfASlowMailIsTouchedWhileNoValueChanges) {
  HostilePeer peer("silent", dir);
  configure(peer.server());
  writeText(jobs + "report.pdf", "%PDF-1.4 a document");
  const std::string ticket = job(jobs, "alive");
  auto ostrel =
      start({ticket}, {{"VANTREL_HEARTBEAT_MS", "200"}, {"OSTREL_REPLY_TIMEOUT_MS", "60000"}});
  ASSERT_TRUE(waitUntil([&] { return status(ticket, "InFax") == "1"; }))
      << readText(dir.file("ostrel.log"));
  const std::string claimed = readText(ticket);
  // As if nobody had written the ticket for two hours.
  const std::time_t past = std::time(nullptr) - 2 * 3600;
  const timespec times[2] = {{past, 0}, {past, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ticket.c_str(), times, 0), 0);
  ASSERT_TRUE(waitUntil([&] {
    struct stat info {};
    return ::stat(ticket.c_str(), &info) == 0 && std::time(nullptr) - info.st_mtime < 60;
  })) << "the ticket of a live mail was not touched";
  EXPECT_EQ(readText(ticket), claimed) << "only its time changes";

  // The server goes away: the attempt ends and says so.
  peer.stop();
  ASSERT_TRUE(waitUntil([&] { return logged("Mail Fail: " + ticket); }, 30s))
      << readText(dir.file("ostrel.log"));
  EXPECT_EQ(status(ticket, "InFax"), "0");
  EXPECT_EQ(status(ticket, "FailTimes"), "1");
}

TEST_F(MailOutcomeProcessTest, ATicketRemovedDuringTheSendIsNotMadeAgain) {
  HostilePeer peer("silent", dir);
  configure(peer.server());
  writeText(jobs + "report.pdf", "%PDF-1.4 a document");
  const std::string ticket = job(jobs, "removed");
  auto ostrel = start({ticket}, {{"OSTREL_REPLY_TIMEOUT_MS", "3000"}});
  ASSERT_TRUE(waitUntil([&] { return status(ticket, "InFax") == "1"; }))
      << readText(dir.file("ostrel.log"));
  ASSERT_TRUE(std::filesystem::remove(ticket));
  ASSERT_TRUE(
      waitUntil([&] { return logged("The outcome of " + ticket + " is not recorded"); }, 30s))
      << readText(dir.file("ostrel.log"));
  EXPECT_FALSE(std::filesystem::exists(ticket)) << readText(ticket);
  const auto records = transferRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(split(records[0])[4], "failed");
  // The post-man goes on with the next job.
  EXPECT_FALSE(ostrel->waitForExit(0ms));
}

// The disk fills up while the server takes the mail. The outcome waits, the ticket is kept
// fresh and the job is not taken again; then the disk has room again (the outcome lands, the
// mail went once) or the post-man is stopped first (it says what it leaves unwritten).
TEST_F(MailOutcomeProcessTest, AFullDiskAfterTheMailKeepsTheOutcomeUntilItFitsAndSendsOnce) {
  for (const bool stopWhileFull : {false, true}) {
    SCOPED_TRACE(stopWhileFull ? "stopped while the disk is full" : "room again");
    const std::string round = stopWhileFull ? "stopped" : "room";
    const std::string small = dir.path() + round + "-small/";
    testsupport::SmallDisk disk(small, 1024 * 1024);
    if (!disk.mounted()) {
      GTEST_SKIP() << disk.problem();
    }
    const std::string mails = dir.path() + round + "-mails/";
    std::filesystem::create_directories(mails);
    const std::string filler = small + "filler";
    const std::string portFile = dir.file(round + ".port");
    const std::string log = round + ".log";
    ChildProcess peer("/usr/bin/python3", {kTests + "filling_smtp.py", mails, portFile, filler},
                      std::map<std::string, std::string>{}, dir.file(round + ".peer.log"));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(portFile); }, 30s))
        << readText(dir.file(round + ".peer.log"));
    transferLog = small + "transfer.log";  // its line waits for room too
    configure("127.0.0.1:" + readText(portFile));
    writeText(small + "report.pdf", "%PDF-1.4 a document");
    const std::string ticket = job(small, "full");
    const auto mailCount = [&] {
      std::size_t count = 0;
      for (const auto& entry : std::filesystem::directory_iterator(mails)) {
        count += entry.path().extension() == ".eml" ? 1 : 0;
      }
      return count;
    };
    const auto fresh = [&] {
      struct stat info {};
      return ::stat(ticket.c_str(), &info) == 0 && std::time(nullptr) - info.st_mtime < 60;
    };

    auto ostrel = start({ticket}, {}, log);
    ASSERT_TRUE(waitUntil(
        [&] { return logged("The outcome of " + ticket + " is not recorded yet", log); }, 30s))
        << readText(dir.file(log)) << readText(dir.file(round + ".peer.log"));
    EXPECT_EQ(mailCount(), 1u);
    EXPECT_EQ(status(ticket, "InFax"), "1");

    // While it waits, the ticket never looks abandoned: aged by hand, it is touched again.
    const std::time_t past = std::time(nullptr) - 2 * 3600;
    const timespec times[2] = {{past, 0}, {past, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ticket.c_str(), times, 0), 0);
    EXPECT_TRUE(waitUntil(fresh, 30s)) << "the ticket of a kept outcome was not touched";
    // Offered again meanwhile, it is not taken.
    handOver(ticket);
    ASSERT_TRUE(waitUntil([&] { return logged("its last outcome waits to be written", log); }, 30s))
        << readText(dir.file(log));

    if (stopWhileFull) {
      ostrel->signal(SIGTERM);
      ASSERT_TRUE(ostrel->waitForExit(20s));
      EXPECT_TRUE(logged("Closing with the outcome of " + ticket + " unwritten", log))
          << readText(dir.file(log));
      EXPECT_EQ(status(ticket, "InFax"), "1");
      EXPECT_EQ(mailCount(), 1u);
      continue;
    }
    ASSERT_TRUE(std::filesystem::remove(filler));
    ASSERT_TRUE(waitUntil(
        [&] { return logged("The outcome of " + ticket + " is recorded now", log); }, 30s))
        << readText(dir.file(log));
    // The log's line follows the ticket's values in the same pass.
    ASSERT_TRUE(
        waitUntil([&] { return readText(transferLog).find('\n') != std::string::npos; }, 30s))
        << readText(dir.file(log));
    EXPECT_EQ(status(ticket, "InFax"), "0");
    EXPECT_EQ(status(ticket, "FaxProgress"), "100");
    const std::string written = readText(ticket);
    EXPECT_EQ(written.find("FaxProgress="), written.rfind("FaxProgress=")) << written;
    const auto records = transferRecords();
    ASSERT_EQ(records.size(), 1u) << readText(transferLog);
    EXPECT_EQ(split(records[0])[4], "sent");
    EXPECT_EQ(countLogged("The outcome of " + ticket + " is not recorded yet", log), 1u)
        << "said once, not on every pass";

    // Offered once more, it is done: the one mail stays the only one.
    handOver(ticket);
    ASSERT_TRUE(
        waitUntil([&] { return logged("Not mailing " + ticket + " now: already sent", log); }, 30s))
        << readText(dir.file(log));
    EXPECT_EQ(mailCount(), 1u);
    ostrel->signal(SIGTERM);
    EXPECT_TRUE(ostrel->waitForExit(20s));
    EXPECT_FALSE(logged("Closing with the outcome", log)) << readText(dir.file(log));
  }
}

}  // namespace
