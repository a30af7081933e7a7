// Faxes coming in, with the real programs: faxserverd's line answers a software fax machine
// that calls it, files the fax in the receive folder, Corvide routes it by the number that
// was called and hands it to Ostrel, who mails it once as a PDF to both routed addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/faxclient/fax_server.h"
#include "tests/mail/mail_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/pdf_pages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using faxtest::FaxServer;
using testsupport::ChildProcess;
using testsupport::readText;
using testsupport::runProgram;
using testsupport::waitUntil;
using testsupport::writeText;

// This is the directory holding the built programs. Both the mail wrapper and the tool calls are
// built from it.
const std::string kBin = GATEWAY_BIN_DIR;

// A fine fax page as a raw PBM image, with marks of its own.
std::string pbmPage(int page) {
  // This is a raw PBM header for 1728 by 200 dots, 1728 dots being the width of a standard fax
  // line. Each row that follows takes 1728 / 8 = 216 bytes, one bit per dot.
  std::string data = "P4\n1728 200\n";
  for (int row = 0; row < 200; ++row) {
    std::string bits(1728 / 8, '\0');
    for (int x = 0; x < 1728 / 8; ++x) {
      // Marked rows come in bands whose height depends on the page. For page 1, rows 0 to 3 are
      // marked, rows 4 to 11 are blank and rows 12 to 15 are marked. Within a marked row, bytes
      // where (x*5 + row*page) % 13 < 4 are set.
      if ((row / (3 + page)) % 3 == 0 && (x * 5 + row * page) % 13 < 4) {
        // The shift gives each page its own byte value, so pages cannot be mistaken for one
        // another. Page 1 gets 0xF0 >> 1 = 0x78, and page 3 gets 0xF0 unshifted.
        bits[x] = static_cast<char>(0xF0 >> (page % 3));
      }
    }
    data += bits;
  }
  return data;
}

// Each test gets a temporary folder, a registry and a local SMTP server of its own. The server
// runs as a child process whose settings are read from that registry.
class ReceivedFaxProcessTest : public ::testing::Test {
 protected:
  ReceivedFaxProcessTest() {
    for (const auto& folder : {work, backup, receive, run}) {
      std::filesystem::create_directories(folder);
    }
    ::chmod(run.c_str(), 0700);
    // The mail program is started through this wrapper script. The wrapper appends its own pid to
    // ostrel.pids and then execs the real program. Because exec keeps the pid, the recorded pid
    // belongs to the mail program, and its stderr is collected in ostrel.log for failure messages.
    writeText(mailAp, "#!/bin/sh\necho $$ >> '" + dir.file("ostrel.pids") + "'\nexec '" + kBin +
                          "/ostrel' \"$@\" 2>> '" + dir.file("ostrel.log") + "'\n");
    ::chmod(mailAp.c_str(), 0755);
    auto key = registry.openKey("SOFTWARE\\Vantrel\\Corvide", true);
    key->writeString("workpath", work);
    key->writeString("backupPath", backup);
    key->writeString("MailAp", mailAp);
    key->writeString("ReceivePath", receive);
    key->writeString("TransferLog", transferLog);
    // A retry interval of 0 and suspend 0 let the server work at once. Without them it would start
    // suspended.
    key->writeInteger("RetryInterval", 0);
    key->writeInteger("suspend", 0);
    // One route sends faxes called on 100 to two comma-separated addresses. The first test expects
    // both addresses on a single mail.
    registry.openKey("SOFTWARE\\Vantrel\\Corvide\\Routes", true)
        ->writeString("called:100", "reception@example.com,boss@example.com");
    auto ostrel = registry.openKey("SOFTWARE\\Vantrel\\Ostrel", true);
    // The mail program is pointed at this test's SMTP server, which listens on a local port of its
    // own.
    ostrel->writeString("SmtpServer", "127.0.0.1:" + std::to_string(smtp.port()));
    ostrel->writeString("LOGINID", "gateway.test");
    ostrel->writeString("MailFrom", "fax@gateway.test");
    ostrel->writeString("TransferLog", transferLog);
  }

  // The server is stopped first, so it cannot start more mail programs while they are being
  // cleaned up.
  ~ReceivedFaxProcessTest() override {
    corvide.reset();
    std::istringstream pids(readText(dir.file("ostrel.pids")));
    for (pid_t pid = 0; pids >> pid;) {
      // A recorded pid is only signalled if it is above 1, still exists, and carries this test's
      // runtime folder in its environment. Pids 0 and 1 would reach the process group or init. The
      // environment check keeps a reused pid of an unrelated process from being killed.
      if (pid > 1 && ::kill(pid, 0) == 0 &&
          readText("/proc/" + std::to_string(pid) + "/environ").find(run) != std::string::npos) {
        ::kill(pid, SIGTERM);
        // The destructor waits up to 10 s for each such process to end before the temporary folder
        // goes away.
        waitUntil([&] { return ::kill(pid, 0) != 0; }, 10s);
      }
    }
  }

  // This environment is given to every child. The registry directory variable makes the child read
  // the same registry as the registry member, and the destructor looks for the runtime folder in
  // the environment.
  std::map<std::string, std::string> environment() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"VANTREL_REGISTRY_DIR", dir.path() + "registry"},
            {"XDG_RUNTIME_DIR", run}};
  }

  // The fax the calling machine sends: 3 fine pages, as TIFF Class F.
  std::string makeFax(int pages) {
    // The pages are joined into one PBM file and converted in two steps: first to the fine-mode
    // intermediate format, then to TIFF. Each call overwrites sent.tif.
    std::string pbm;
    for (int page = 1; page <= pages; ++page) {
      pbm += pbmPage(page);
    }
    writeText(dir.file("sent.pbm"), pbm);
    std::string output;
    // EXPECT is used here rather than ASSERT because an ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_EQ(
        runProgram(kBin + "/apftool",
                   {"frompbm", "--fine", dir.file("sent.pbm"), dir.file("sent.apf")}, {}, &output),
        0)
        << output;
    EXPECT_EQ(runProgram(kBin + "/apftool", {"totiff", dir.file("sent.apf"), dir.file("sent.tif")},
                         {}, &output),
              0)
        << output;
    return dir.file("sent.tif");
  }

  // Each start logs to a file of its own, so that a restart waits for its own start.
  void startCorvide() {
    // The counter is incremented before the log name is made, so the first start writes
    // corvide1.log.
    const std::string log = corvideLog(++starts);
    corvide = std::make_unique<ChildProcess>(kBin + "/corvide", std::vector<std::string>{},
                                             environment(), log);
    // The helper waits for "corvide: running" in this start's own log. A failed ASSERT here only
    // leaves the helper; the test itself goes on.
    ASSERT_TRUE(
        waitUntil([&] { return readText(log).find("corvide: running") != std::string::npos; }));
  }

  std::string corvideLog(int start) const {
    return dir.file("corvide" + std::to_string(start) + ".log");
  }

  std::string logs() {
    // This joins the latest start's log with the mail program's stderr, to be shown when an
    // assertion fails.
    return readText(corvideLog(starts)) + "\n--- ostrel:\n" + readText(dir.file("ostrel.log"));
  }

  // The folder is declared first, so it exists before the paths and registry built from it.
  // Members are constructed in declaration order.
  testsupport::TempDir dir;
  std::string work = dir.path() + "work/";
  std::string backup = dir.path() + "backup/";
  std::string receive = dir.path() + "received/";
  std::string run = dir.path() + "run";
  std::string mailAp = dir.path() + "mailap";
  std::string transferLog = dir.path() + "transfer.log";
  platform::Registry registry{dir.path() + "registry"};
  mailtest::RealSmtpServer smtp{{"strict"}};
  std::unique_ptr<ChildProcess> corvide;
  int starts = 0;
};

TEST_F(ReceivedFaxProcessTest, ACalledNumberRoutesTheFaxToTwoAddressesAsOnePdfMail) {
  // The PDF checks below rely on these two programs, so the test is skipped without them.
  if (!std::filesystem::exists("/usr/bin/pdftoppm") || !std::filesystem::exists("/usr/bin/qpdf")) {
    GTEST_SKIP() << "qpdf and pdftoppm (packages qpdf, poppler-utils) are not installed";
  }
  const std::string fax = makeFax(3);
  startCorvide();
  // This software fax machine calls the server's loopback line and sends the TIFF. It presents the
  // caller number, the called number 100 and a station name.
  FaxServer line("ok", {"--line", "loopback", "--inbox", dir.file("fax-machine"), "--receive",
                        receive, "--call-in", fax, "--caller", "0301234567", "--called", "100",
                        "--station", "ACME Legal"});

  // The wait is for the first mail, for up to 180 s.
  const std::string eml = smtp.waitForMail(1, 180s);
  ASSERT_FALSE(eml.empty()) << logs();
  const mailtest::ParsedMail mail = mailtest::parseWithPython(eml);
  ASSERT_TRUE(mail.ok) << mail.error;
  EXPECT_TRUE(mail.defects.empty()) << mail.defects.front();
  // The envelope file sits beside the .eml, whose last four characters are replaced. Its lines are
  // the sender followed by both recipients. This shows that both routed addresses were served by
  // one message.
  EXPECT_EQ(readText(eml.substr(0, eml.size() - 4) + ".env"),
            "fax@gateway.test\nreception@example.com\nboss@example.com\n");
  const std::map<std::string, std::string> headers(mail.headers.begin(), mail.headers.end());
  // The subject combines the station name, the caller number and the page count from the received
  // fax.
  EXPECT_EQ(headers.at("Subject"), "Fax from ACME Legal (0301234567), 3 pages");
  ASSERT_EQ(mail.parts.size(), 2u);
  EXPECT_NE(mail.parts[0].payload.find("Called:       100"), std::string::npos);
  EXPECT_EQ(mail.parts[1].contentType, "application/pdf");
  EXPECT_TRUE(mail.parts[1].filename.starts_with("fax-") &&
              mail.parts[1].filename.ends_with("-0301234567.pdf"))
      << mail.parts[1].filename;

  const std::string pdf = dir.file("mailed.pdf");
  writeText(pdf, mail.parts[1].payload);
  EXPECT_EQ(testsupport::pdfCheckProblem(pdf), "");
  for (int page = 1; page <= 3; ++page) {
    // Each page is rendered at 196 dpi, the fine fax resolution, and must equal byte for byte the
    // PBM page it was made from.
    EXPECT_TRUE(testsupport::drawnPdfPage(pdf, page, 196, dir.file("drawn")) == pbmPage(page))
        << "page " << page << " differs";
  }

  // Archived as sent, once: one mail, the job in the backup folder with the TIFF.
  const std::string jobIni = testsupport::waitForFileIn(backup, ".ini", 60s);
  // The job's .ini name without its extension is the job name used in the checks below.
  ASSERT_FALSE(jobIni.empty()) << logs();
  const std::string job = std::filesystem::path(jobIni).stem();
  EXPECT_EQ(platform::profile::readString(backup + job + ".ini", "Status", "Outcome").value_or(""),
            "sent");
  EXPECT_TRUE(std::filesystem::exists(backup + job + ".tif"));
  // After the job is archived as sent, the receive folder is left empty.
  EXPECT_TRUE(std::filesystem::is_empty(receive));
  // No second mail may arrive within 3 s, which shows the fax was mailed once.
  EXPECT_EQ(smtp.waitForMail(2, 3s), "");

  const std::string log = readText(transferLog);
  // The transfer log must record both the incoming fax and the incoming mail.
  EXPECT_NE(log.find("\"kind\":\"fax\",\"direction\":\"in\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"kind\":\"mail\",\"direction\":\"in\""), std::string::npos) << log;

  std::string listing;
  // The listing tool is given the same three folders as the server. Its JSON output must show the
  // archived job as an incoming job in state sent.
  EXPECT_EQ(runProgram(kBin + "/faxstat",
                       {"--received", "--all", "--json", "--workdir", work, "--backup", backup,
                        "--receive", receive},
                       environment(), &listing),
            0)
      << listing;
  EXPECT_NE(listing.find("\"name\":\"" + job + "\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("\"direction\":\"in\",\"state\":\"sent\""), std::string::npos) << listing;
}

TEST_F(ReceivedFaxProcessTest, AFaxNobodyRoutesIsHeldAndTheAdministratorTold) {
  // With its only route removed, nothing matches the called number 555.
  registry.openKey("SOFTWARE\\Vantrel\\Corvide\\Routes", true)->deleteValue("called:100");
  const std::string notify = dir.file("notify");
  // The notify program appends its first argument to the file "notified", one line per call.
  writeText(notify, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir.file("notified") + "'\n");
  ::chmod(notify.c_str(), 0755);
  registry.openKey("SOFTWARE\\Vantrel\\Corvide", true)->writeString("NotifyAp", notify);
  const std::string fax = makeFax(1);
  startCorvide();
  FaxServer line("ok", {"--line", "loopback", "--inbox", dir.file("fax-machine"), "--receive",
                        receive, "--call-in", fax, "--caller", "040999", "--called", "555"});
  // The wait is until the administrator is told, for up to 120 s.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir.file("notified")); }, 120s))
      << logs();
  const std::string record = readText(dir.file("notified"));
  // The notice names a file in the receive folder, so the held fax stays where it arrived.
  EXPECT_TRUE(record.starts_with(receive)) << record;
  // The trailing newline written by printf is cut off before the named file is read. Its Status
  // section must give the reason.
  EXPECT_NE(platform::profile::readString(record.substr(0, record.size() - 1), "Status", "Reason")
                .value_or("")
                .find("no route matches"),
            std::string::npos);
  std::string listing;
  EXPECT_EQ(runProgram(kBin + "/faxstat", {"--received", "--workdir", work, "--receive", receive},
                       environment(), &listing),
            0);
  EXPECT_NE(listing.find("held"), std::string::npos) << listing;
  EXPECT_NE(listing.find("no route matches"), std::string::npos) << listing;

  // A route added and the settings reloaded: the fax goes out.
  registry.openKey("SOFTWARE\\Vantrel\\Corvide\\Routes", true)
      ->writeString("caller:040*", "hamburg@example.com");
  // SIGHUP makes the running server reread its settings. The new caller route then matches the
  // held fax, and a mail must follow.
  corvide->signal(SIGHUP);
  EXPECT_FALSE(smtp.waitForMail(1, 120s).empty()) << logs();
}

}  // namespace

namespace {

// Twenty faxes are placed straight into the receive folder. The server is then started and killed
// at random moments until that folder is empty. In the end there must be exactly one job per fax,
// with no loss and no duplicate.
TEST_F(ReceivedFaxProcessTest, KilledAtAnyMomentTheIntakeMakesEveryFaxExactlyOneJob) {
  // The mail program does nothing, so every job the intake makes stays in the work folder.
  writeText(mailAp, "#!/bin/sh\nexit 0\n");
  // A four-page TIFF is made once and copied for every fax.
  makeFax(4);
  const std::string tiff = readText(dir.file("sent.tif"));
  constexpr int kFaxes = 20;
  for (int n = 0; n < kFaxes; ++n) {
    const std::string name = receive + "rx-" + std::to_string(n);
    writeText(name + ".tif", tiff);
    // Each fax gets a caller number of its own, so duplicated or lost jobs show up in the set of
    // callers.
    writeText(name + ".json",
              "{\"caller\":\"0301000" + std::to_string(n) + "\",\"called\":\"100\"}");
  }
  // The generator has a fixed seed, so the kill timing is the same on every run.
  std::mt19937 random(4242);
  int kills = 0;
  // At most 200 rounds are run. The loop stops early once the receive folder is empty.
  for (int round = 0; round < 200 && !std::filesystem::is_empty(receive); ++round) {
    startCorvide();
    // The kill comes 0 to 59 ms after the server reports running.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    corvide->signal(SIGKILL);
    // Waiting for the killed process to exit keeps two servers from working on the folders at
    // once.
    corvide->waitForExit(10s);
    corvide.reset();
    ++kills;
  }
  // The last start finishes whatever the last kill interrupted.
  startCorvide();
  // The final start gets up to 60 s to take in what is left. Any remaining names are listed in the
  // failure message.
  const bool emptied = waitUntil([&] { return std::filesystem::is_empty(receive); }, 60s);
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(receive)) {
    left += entry.path().filename().string() + " ";
  }
  ASSERT_TRUE(emptied) << "left in the receive folder: " << left << "\n" << logs();
  std::set<std::string> callers;
  int tickets = 0;
  // Every .ini in the work folder counts as one job, and it must have both its .tif and its .apf
  // beside it.
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    if (entry.path().extension() == ".ini") {
      ++tickets;
      callers.insert(
          platform::profile::readString(entry.path(), "Received", "Caller").value_or(""));
      EXPECT_TRUE(std::filesystem::exists(work + entry.path().stem().string() + ".tif"));
      EXPECT_TRUE(std::filesystem::exists(work + entry.path().stem().string() + ".apf"));
    }
  }
  // How far each start got: the kills are to meet the intake at work, not only starts.
  int interrupted = 0;
  // The final start is left out of this count, because it was never killed.
  for (int start = 1; start < starts; ++start) {
    const std::string log = readText(corvideLog(start));
    // A log naming a received fax shows that the kill came after the intake had begun work, not
    // merely at start.
    interrupted += log.find("Received rx-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(tickets, kFaxes) << "after " << kills << " kills";
  EXPECT_GE(interrupted, 2) << "too few kills met the intake at work";
  // Twenty distinct callers across twenty jobs means each fax became exactly one job.
  EXPECT_EQ(callers.size(), static_cast<std::size_t>(kFaxes));
}

}  // namespace
