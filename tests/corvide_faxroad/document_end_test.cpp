// The driver's finished document: taken only for the conversion under way, renamed to the
// job's fax file, given its cover page, and passed on to the fax or the mail road.
#include "corvide/document_end.h"

#include "faxpages/combine/combinefiles.h"
#include "faxpages/format/apf_reader.h"
#include "tests/corvide_faxroad/fax_road_support.h"
#include "tests/support/qt_application.h"

namespace {

using faxroad::allStatuses;
using faxroad::emptyFax;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// The call runs during static initialisation, before any test in this file, so every test has a
// QGuiApplication. The variable exists only to make that call.
[[maybe_unused]] ::testing::Environment* const qtApplication =
    testsupport::addQtApplication<QGuiApplication>();

// Wires a real JobLoop and DocumentEnd to fakes, so each test can see the busy flag, the statuses,
// the posted fax jobs and the program starts. Each test gets its own TempDir.
class DocumentEndTest : public ::testing::Test {
 protected:
  // The setup gives settings.mailAp a program to name and maps "txt" to a converter, so a job
  // whose FaxFile is job.txt can start converting.
  DocumentEndTest() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(temp);
    settings.workPath = work;
    settings.backupPath = dir.path() + "backup/";
    settings.mailAp = executable("ostrel");
    converters.AddFileType("txt", executable("faxprint"));
    clock.setTickCount(100000);
  }

  // Writes a script that holds only a shebang and makes it executable. It is never run, because
  // FakeShell only records starts.
  std::string executable(const std::string& name) {
    writeText(dir.file(name), "#!/bin/sh\n");
    chmod(dir.file(name).c_str(), 0755);
    return dir.file(name);
  }

  // Starts the conversion of a job, as the scan does.
  std::string startConversion(const std::string& number, const std::string& coverText) {
    writeText(work + "job.txt", "letter");
    // The ticket's FaxNumber decides between fax and mail, and CoverText is what the cover
    // callback later receives through a file.
    writeText(work + "job.ini", "[information]\nFaxNumber=" + number + "\nFaxFile=job.txt\n" +
                                    "CoverText=" + coverText + "\nFaxTitle=Offer\n");
    loop.ProcessJob(work + "job.ini");
    // These checks confirm that ProcessJob marked the host busy and made this ticket the current
    // job, which is the state in which DocumentEnd accepts a report.
    EXPECT_TRUE(host.busy);
    EXPECT_EQ(loop.currentJob(), work + "job.ini");
    return work + "job.ini";
  }

  // Writes a zero-page fax under a dot name in the work folder and returns its absolute path.
  std::string driverFax(const std::string& name = ".driver-1.apf") {
    writeText(work + name, emptyFax());
    return work + name;
  }

  // Declaration order matters: dir must come before work and temp, which read dir.path(). Likewise
  // loop and coverCalls must come before documentEnd, which captures them.
  TempDir dir;
  std::string work = dir.path() + "work/";
  std::string temp = dir.path() + "tmp/";
  ServerSettings settings;
  ConverterTable converters;
  faxroad::FakeHost host;
  faxroad::FakeShell shell;
  platform::ManualClock clock;
  // shell is passed twice, once as platform::Shell and once as ConverterRunner, because FakeShell
  // implements both.
  JobLoop loop{settings, converters, host, shell, shell, clock};
  std::vector<std::string> coverCalls;
  bool throwFromCover = false;
  // The cover callback records the contents of the cover text file it is given, throws when
  // throwFromCover is set, and otherwise adds a real cover page using the fixture's clock. Cover
  // text files go in temp.
  DocumentEnd documentEnd{
      loop, host,
      [this](const std::string& fax, const std::string& coverText, const std::string& subject,
             const std::string& sender, const std::string& receiver, std::string& error) {
        coverCalls.push_back(readText(coverText));
        if (throwFromCover) {
          throw std::runtime_error("no font");
        }
        return AddCoverPage(fax, coverText, subject, sender, receiver, clock, &error);
      },
      temp};
};

TEST_F(DocumentEndTest, TheFaxFileBecomesTheJobsFaxWithItsCoverAndIsQueued) {
  startConversion("555", "Dear $R, about $S");
  // Handling the report ends the conversion: the driver file is renamed to the job's fax file, a
  // cover is added, and the fax job is posted.
  documentEnd.handle(driverFax());
  EXPECT_FALSE(host.busy);
  EXPECT_TRUE(std::filesystem::exists(work + "job.apf"));
  EXPECT_FALSE(std::filesystem::exists(work + ".driver-1.apf"));
  // The stream text explains the 1: the fax had 0 pages, and the cover page makes it 1.
  EXPECT_EQ(apf::DeclaredPageCount(work + "job.apf"), 1)
      << "a fax of no pages still gets its cover";
  // The file handed to the callback holds the ticket's text with a CRLF line end, and $R and $S
  // are left as written.
  EXPECT_EQ(coverCalls, std::vector<std::string>{"Dear $R, about $S\r\n"});
  EXPECT_TRUE(std::filesystem::is_empty(temp)) << "the cover text file is removed";
  EXPECT_EQ(host.faxJobsPosted, 1);
  EXPECT_EQ(loop.pendingFaxJob(), work + "job.ini");
  EXPECT_NE(allStatuses(host.statuses).find("get apf file"), std::string::npos);
}

// Two ways the cover can fail: the callback throws, or the temp folder is gone, so the cover text
// cannot be written. In both cases the fax is posted with 0 pages.
TEST_F(DocumentEndTest, ACoverPageThatFailsNeverStopsTheJob) {
  struct Case {
    const char* name;
    bool coverThrows;
    bool noTemporaryFolder;
    const char* shown;
  };
  const Case cases[] = {
      {"cover raises", true, false, "No cover page"},
      {"no folder for the cover text", false, true, "Cannot write the cover text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(temp);
    // A fresh FakeHost per case, so the count of posted fax jobs and the status list start empty.
    host = faxroad::FakeHost();
    // Without this, the previous case's pending fax job would still be queued.
    loop.clearPendingFaxJob();
    throwFromCover = c.coverThrows;
    if (c.noTemporaryFolder) {
      // temp is created above and then removed, so only this case lacks it.
      std::filesystem::remove_all(temp);
    }
    startConversion("555", "Dear $R");
    documentEnd.handle(driverFax());
    EXPECT_FALSE(host.busy);
    EXPECT_EQ(host.faxJobsPosted, 1) << "the fax goes on without its cover";
    EXPECT_EQ(apf::DeclaredPageCount(work + "job.apf"), 0);
    EXPECT_NE(allStatuses(host.statuses).find(c.shown), std::string::npos)
        << allStatuses(host.statuses);
    // Either way, no cover text file is left behind.
    EXPECT_TRUE(!std::filesystem::exists(temp) || std::filesystem::is_empty(temp));
  }
}

TEST_F(DocumentEndTest, AFaxOfAJobThatEndedDuringItsConversionIsDropped) {
  // A job can end during conversion in two ways: its ticket is removed, or its outcome is set to
  // cancelled. In both, the driver's file is deleted and nothing is posted.
  for (const bool ticketGone : {false, true}) {
    SCOPED_TRACE(ticketGone ? "ticket archived" : "cancelled");
    startConversion("555", "");
    if (ticketGone) {
      std::filesystem::remove(work + "job.ini");
    } else {
      TFileRecObj(work + "job").SetOutcome(TFileRecObj::kOutcomeCancelled);
    }
    const std::string reported = driverFax();
    documentEnd.handle(reported);
    EXPECT_FALSE(host.busy);
    EXPECT_FALSE(std::filesystem::exists(work + "job.apf"));
    EXPECT_FALSE(std::filesystem::exists(reported));
    EXPECT_EQ(host.faxJobsPosted, 0);
  }
}

TEST_F(DocumentEndTest, AMailJobGoesToThePostManAndNoCoverWithoutCoverText) {
  startConversion("bob@example.com", "");
  // ProcessJob's converter start is recorded too, so the list is cleared to count only the starts
  // made by handle.
  shell.started.clear();
  documentEnd.handle(driverFax());
  EXPECT_TRUE(coverCalls.empty());
  EXPECT_EQ(apf::DeclaredPageCount(work + "job.apf"), 0);
  ASSERT_EQ(shell.started.size(), 1u);
  // An address in FaxNumber sends the document to the mail program instead of posting a fax job,
  // and with an empty CoverText no cover is asked for.
  EXPECT_EQ(shell.started[0].first, settings.mailAp);
  EXPECT_EQ(host.faxJobsPosted, 0);
  EXPECT_FALSE(host.busy);
}

TEST_F(DocumentEndTest, AReportWithoutAConversionUnderWayIsIgnored) {
  const std::string reported = driverFax();
  // With no conversion under way, the report is left alone and the file is kept.
  documentEnd.handle(reported);
  EXPECT_TRUE(std::filesystem::exists(reported));

  // A late report of a conversion that the watchdog already gave up on.
  startConversion("555", "");
  host.SetBusy(false);
  // Ending the conversion by hand makes the later report stale. It must be ignored and must say so
  // in a status.
  loop.conversionEnded();
  documentEnd.handle(reported);
  EXPECT_TRUE(std::filesystem::exists(reported));
  EXPECT_FALSE(std::filesystem::exists(work + "job.apf"));
  EXPECT_EQ(host.faxJobsPosted, 0);
  EXPECT_NE(allStatuses(host.statuses).find("ignored"), std::string::npos);
}

TEST_F(DocumentEndTest, UntrustedPathsAreRefusedAndTheConversionGoesOn) {
  const std::string real = driverFax();
  std::filesystem::create_symlink(real, work + ".link.apf");
  // The .apf name and the length keep the case about content: the file is refused as not a fax
  // file.
  writeText(work + ".text.apf", "not a fax file at all, though long enough to be one....");
  std::filesystem::create_directories(work + ".dir.apf");
  struct Case {
    std::string path;
    const char* why;
  };
  // Each path is paired with text its refusal status must contain. A relative path, a symlink, a
  // directory, a missing file, a non-fax file and a path with an embedded NUL are each refused.
  const Case cases[] = {
      {"", "no fax file"},
      {"work/.driver-1.apf", "absolute"},
      {work + ".link.apf", "regular"},
      {work + ".text.apf", "not a fax file"},
      {work + ".dir.apf", "regular"},
      {work + ".missing.apf", "No such file"},
      {real + std::string(1, '\0') + "x", "absolute"},
  };
  // All cases run against one conversion, so host.busy staying true shows that a refusal leaves
  // the conversion running.
  startConversion("555", "");
  for (const Case& c : cases) {
    // Cleared per case, so the search sees only this case's refusal.
    host.statuses.clear();
    documentEnd.handle(c.path);
    EXPECT_TRUE(host.busy) << c.why;
    EXPECT_FALSE(std::filesystem::exists(work + "job.apf")) << c.why;
    EXPECT_NE(allStatuses(host.statuses).find(c.why), std::string::npos)
        << allStatuses(host.statuses);
  }
}

TEST_F(DocumentEndTest, AnExistingFaxFileOfTheJobIsNeverReplaced) {
  startConversion("555", "");
  // A fax file already under the job's name blocks the rename. The earlier file and the driver's
  // file are both kept, and nothing is posted.
  writeText(work + "job.apf", "earlier fax");
  const std::string reported = driverFax();
  documentEnd.handle(reported);
  EXPECT_EQ(readText(work + "job.apf"), "earlier fax");
  EXPECT_TRUE(std::filesystem::exists(reported));
  EXPECT_TRUE(host.busy) << "the watchdog ends this conversion";
  EXPECT_EQ(host.faxJobsPosted, 0);
}

}  // namespace
