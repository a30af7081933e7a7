// Who may report a finished fax and what it may name: the converter of the job under way (or
// a program it started, or the server's own window thread) and a file of the job's folder
// that is nobody's ticket, fax or document. Anything else leaves the job as it was, and the
// converter's own report is then taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "corvide/document_end.h"
#include "tests/corvide_faxroad/fax_road_support.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_application.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using faxroad::allStatuses;
using faxroad::emptyFax;
using platform::MessageSender;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// The pointer is kept only so that the registration call runs during static initialization, before
// any test in this file.
[[maybe_unused]] ::testing::Environment* const qtApplication =
    testsupport::addQtApplication<QGuiApplication>();

// Each case gets a JobLoop wired to a fake host, a fake shell and a manual clock, with a
// DocumentEnd over that same loop and host. The case rebuilds the work folder through
// startConversion and then hands a report to documentEnd.handle. The fields are initialized in
// declaration order: work and temp read dir, so dir must stay first, and loop and documentEnd hold
// the members named before them, so they must stay last.
class ReportTest : public ::testing::Test {
 protected:
  // The mail program and the txt converter are stub scripts, so their paths exist and can be run.
  // The txt entry matches the job.txt document that startConversion's ticket names.
  ReportTest() {
    settings.workPath = work;
    settings.backupPath = dir.path() + "backup/";
    settings.mailAp = executable("ostrel");
    converters.AddFileType("txt", executable("faxprint"));
    clock.setTickCount(100000);
  }

  // The script holds only a shebang line. Setting owner_all replaces every other permission bit,
  // so only the owner can read, write or run it.
  std::string executable(const std::string& name) {
    writeText(dir.file(name), "#!/bin/sh\n");
    std::filesystem::permissions(dir.file(name), std::filesystem::perms::owner_all);
    return dir.file(name);
  }

  // A fresh work folder with the conversion of job.ini under way, as the scan starts it.
  void startConversion() {
    // Clearing the folder, the fake host and any pending job first keeps files and statuses from
    // the previous case out of this one. Leftovers include job.apf, other.ini and reported files.
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(temp);
    host = faxroad::FakeHost();
    loop.clearPendingFaxJob();
    writeText(work + "job.txt", "letter");
    writeText(work + "job.ini", "[information]\nFaxNumber=555\nFaxFile=job.txt\n");
    loop.ProcessJob(work + "job.ini");
    // Both asserts confirm that ProcessJob started the conversion. A refusal is only meaningful
    // while this job is under way.
    ASSERT_TRUE(host.busy);
    ASSERT_EQ(loop.currentJob(), work + "job.ini");
  }

  // A fax file the driver wrote, with a mark of its own in the header's station field.
  std::string driverFax(const std::string& name, const std::string& mark = "GENU") {
    // Only the header bytes are written, so the file content is what readText compares before and
    // after a report.
    const apf::FileHeaderBytes header = apf::makeFileHeader(0, mark, 0, 64);
    writeText(name, std::string(header.begin(), header.end()));
    return name;
  }

  // A report counts as taken when the loop placed the reported fax as job.apf beside the ticket.
  // The second test checks that job.apf holds the reported bytes.
  bool taken() const { return std::filesystem::exists(work + "job.apf"); }

  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string temp = dir.path() + "tmp/";
  ServerSettings settings;
  ConverterTable converters;
  faxroad::FakeHost host;
  faxroad::FakeShell shell;
  platform::ManualClock clock;
  // The callback always returns true, so it never turns a report down in these tests.
  JobLoop loop{settings, converters, host, shell, shell, clock};
  DocumentEnd documentEnd{loop, host,
                          [](const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&, std::string&) { return true; },
                          temp};
};

TEST_F(ReportTest, OnlyTheConverterAProgramItStartedOrTheWindowsOwnThreadMayReport) {
  // A real converter with a program of its own, so the process tree is the kernel's.
  const std::string childFile = dir.file("child.pid");
  // The shell starts sleep in the background and forwards TERM to it. It then writes the sleep's
  // pid to a .tmp file and renames it into place, so the reader never sees a partly written
  // number. The final wait keeps the shell, which is the converter, alive.
  testsupport::ChildProcess converter(
      "/bin/sh",
      {"-c", "sleep 60 & trap 'kill $!' TERM; echo $! > '" + childFile + ".tmp'; mv '" + childFile +
                 ".tmp' '" + childFile + "'; wait"},
      {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(childFile); }));
  // This is the pid of the sleep, a child of the converter in the kernel's process tree.
  const int child = std::atoi(readText(childFile).c_str());
  ASSERT_GT(child, 0);
  // This tells the fake shell which process is running the conversion, so senders are checked
  // against this pid.
  shell.converterProcess = converter.pid();

  const struct {
    const char* name;
    MessageSender sender;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {"the converter", MessageSender::peer(converter.pid()), nullptr},
      {"a program the converter started", MessageSender::peer(child), nullptr},
      {"the server window's own thread", MessageSender::ownThread(), nullptr},
      {"another program of the user", MessageSender::peer(getpid()), "is not the converter of"},
      {"another thread of the server", MessageSender::otherThread(),
       "another thread of this program is not the converter"},
      {"a sender nobody vouches for", MessageSender{}, "its sender cannot be established"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh conversion, so a report taken by an earlier case cannot leave
    // job.apf behind.
    startConversion();
    // The reported file is a dot-named fax inside the job's folder carrying the default mark, as
    // the driver writes it.
    const std::string reported = driverFax(work + ".driver-1.apf");
    documentEnd.handle(reported, c.sender);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(taken()) << allStatuses(host.statuses);
      EXPECT_FALSE(host.busy);
      continue;
    }
    // On a refusal the reported file stays, no job.apf appears, and the host stays busy. The
    // status names both the refusal and its reason.
    EXPECT_FALSE(taken());
    EXPECT_TRUE(std::filesystem::exists(reported));
    EXPECT_TRUE(host.busy) << "the conversion goes on";
    EXPECT_NE(allStatuses(host.statuses).find("Reported fax file refused: "), std::string::npos)
        << allStatuses(host.statuses);
    EXPECT_NE(allStatuses(host.statuses).find(c.refusal), std::string::npos)
        << allStatuses(host.statuses);
  }
}

// Every file here is reported from the window's own thread, a sender the first test accepts, so
// only what the file is can cause the refusal. After each refusal a genuine report must still be
// taken, which shows the refusal left the job open.
TEST_F(ReportTest, ATicketAnotherJobsFaxOrADocumentATicketNamesIsNeverTheJobsFax) {
  const std::string outside = dir.path() + "outside/";
  const struct {
    const char* name;
    std::function<std::string()> prepare;  // the file reported
    const char* refusal;
  } cases[] = {
      {"a ticket", [this] { return driverFax(work + "other.ini", "FORG"); }, "is a ticket"},
      {"a ticket in other letters", [this] { return driverFax(work + ".x.INI", "FORG"); },
       "is a ticket"},
      {"another job's fax file",
       [this] {
         // other.ini makes other.apf the fax of another job, even though its own document is
         // other.txt.
         writeText(work + "other.ini", "[information]\nFaxNumber=1\nFaxFile=other.txt\n");
         return driverFax(work + "other.apf", "FORG");
       },
       "belongs to another job"},
      {"a document another ticket names",
       [this] {
         // Here the reported name is the FaxFile of another ticket, although it looks like a
         // driver's fax.
         writeText(work + "other.ini", "[information]\nFaxNumber=1\nFaxFile=.scan.apf\n");
         return driverFax(work + ".scan.apf", "FORG");
       },
       "is the document of"},
      {"the job's own document", [this] { return driverFax(work + "job.txt", "FORG"); },
       "is the document of"},
      {"a file outside the job's folder",
       [&] {
         std::filesystem::create_directories(outside);
         return driverFax(outside + ".x.apf", "FORG");
       },
       "lies outside the job's folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startConversion();
    const std::string reported = c.prepare();
    // The bytes are saved before the report so the check below can show that the refused file was
    // neither moved nor changed.
    const std::string before = readText(reported);
    documentEnd.handle(reported, MessageSender::ownThread());
    EXPECT_FALSE(taken());
    EXPECT_EQ(readText(reported), before) << "the file stays where it was";
    EXPECT_TRUE(host.busy);
    EXPECT_NE(allStatuses(host.statuses).find(c.refusal), std::string::npos)
        << allStatuses(host.statuses);

    // The converter's own report is still taken.
    const std::string genuine = driverFax(work + ".driver-1.apf");
    const std::string expected = readText(genuine);
    documentEnd.handle(genuine, MessageSender::ownThread());
    ASSERT_TRUE(taken()) << allStatuses(host.statuses);
    // The taken fax keeps the genuine file's bytes, and the refused file is still untouched
    // afterwards.
    EXPECT_EQ(readText(work + "job.apf"), expected);
    EXPECT_EQ(readText(reported), before);
  }
}

}  // namespace
