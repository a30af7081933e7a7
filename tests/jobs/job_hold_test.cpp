/*
 * Tests job_hold, which marks a job's ticket as held with a one-line reason; isHeld stays true
 * until the ticket or one of the job's files changes in any way, even with the same content, and
 * release ends the hold and clears the reason. job_files::holdFiles lists a job's files for a
 * ticket, and a ticket that is gone is neither held nor created anew.
 */
#include "jobs/job_hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "jobs/job_files.h"
#include "platform/profile.h"
#include "tests/support/temp_dir.h"

using testsupport::TempDir;
using testsupport::writeText;

namespace {

class JobHoldTest : public ::testing::Test {
 public:
  JobHoldTest() {
    writeText(ticket, "[information]\nFaxFile=job.txt\n");
    writeText(document, "letter");
  }

  TempDir dir;
  std::string ticket = dir.file("job.ini");
  std::string document = dir.file("job.txt");
};

TEST_F(JobHoldTest, AHoldLastsUntilTheTicketOrAFileOfTheJobChanges) {
  struct Case {
    const char* name;
    std::function<void(const JobHoldTest&)> change;
  };
  // Each change keeps the content or is small: the ticket rewritten as it was, a new time stamp
  // from utimensat with a null time list, the document rewritten with the same text, removed or
  // given a new mode, or job.apf appearing; each must end the hold.
  const Case cases[] = {
      {"the ticket is edited",
       [](const JobHoldTest& t) {
         platform::profile::writeString(t.ticket, "information", "FaxFile", "job.txt");
         writeText(t.ticket, testsupport::readText(t.ticket));
       }},
      {"the ticket is touched",
       [](const JobHoldTest& t) { ::utimensat(AT_FDCWD, t.ticket.c_str(), nullptr, 0); }},
      {"the document is rewritten at once",
       [](const JobHoldTest& t) { writeText(t.document, "letter"); }},
      {"the document goes", [](const JobHoldTest& t) { std::filesystem::remove(t.document); }},
      {"the fax file appears", [](const JobHoldTest& t) { writeText(t.dir.file("job.apf"), "x"); }},
      {"the document is made readable",
       [](const JobHoldTest& t) { ::chmod(t.document.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the starting files, since the previous case changed one of them.
    writeText(ticket, "[information]\nFaxFile=job.txt\n");
    writeText(document, "letter");
    std::filesystem::remove(dir.file("job.apf"));
    ::chmod(document.c_str(), 0644);
    TFileRecObj record(dir.file("job"));
    ASSERT_TRUE(job_hold::hold(record, "the document\nis bad"));
    // The line break in the reason is stored as a space.
    EXPECT_EQ(record.GetReason(), "the document is bad") << "one line";
    EXPECT_TRUE(job_hold::isHeld(record));
    EXPECT_TRUE(job_hold::isHeld(record)) << "looking changes nothing";
    c.change(*this);
    EXPECT_FALSE(job_hold::isHeld(record));
  }
}

TEST_F(JobHoldTest, ReleaseEndsTheHoldAndClearsTheReason) {
  TFileRecObj record(dir.file("job"));
  ASSERT_TRUE(job_hold::hold(record, "no converter"));
  ASSERT_TRUE(job_hold::release(record));
  EXPECT_FALSE(job_hold::isHeld(record));
  EXPECT_EQ(record.GetReason(), "");
  // Held again, it is held again.
  ASSERT_TRUE(job_hold::hold(record, "no converter"));
  EXPECT_TRUE(job_hold::isHeld(record));
}

TEST_F(JobHoldTest, BothProgramsSeeTheSameFilesOfAJob) {
  writeText(ticket, "[information]\nFaxFile=/elsewhere/report.pdf\n");
  const TFileRecObj record(dir.file("job"));
  // An absolute FaxFile gives three files: job.apf beside the ticket, a file of the document's
  // name beside the ticket, and the path as written.
  EXPECT_EQ(job_files::holdFiles(record.IniFileName(), record.FaxFile),
            (std::vector<std::string>{dir.file("job.apf"), dir.file("report.pdf"),
                                      "/elsewhere/report.pdf"}));
  writeText(ticket, "[information]\nFaxFile=\n");
  const TFileRecObj bare(dir.file("job"));
  EXPECT_EQ(job_files::holdFiles(bare.IniFileName(), bare.FaxFile),
            std::vector<std::string>{dir.file("job.apf")})
      << "a ticket without a document has no folder for a document";
}

TEST_F(JobHoldTest, AGoneTicketIsNeitherHeldNorMadeAgain) {
  TFileRecObj record(dir.file("job"));
  std::filesystem::remove(ticket);
  // hold reports false when the ticket has gone and does not create it again.
  EXPECT_FALSE(job_hold::hold(record, "why"));
  EXPECT_FALSE(std::filesystem::exists(ticket));
}

}  // namespace
