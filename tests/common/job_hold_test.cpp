/*
 * Checks job_hold, whose hold files a one-line reason on a job's record and whose isHeld reports
 * whether the hold still stands. Under these tests a hold ends once the ticket or any listed file
 * changes, and release ends it at once. The fixture writes a ticket naming job.txt and that
 * document. files() lists the document and job.apf, which is absent at first, so a file appearing
 * counts as a change too.
 */
#include "common/job_hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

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
  // The document and job.apf; the second does not exist until a case writes it.
  std::vector<std::string> files() const { return {document, dir.file("job.apf")}; }

  TempDir dir;
  std::string ticket = dir.file("job.ini");
  std::string document = dir.file("job.txt");
};

TEST_F(JobHoldTest, AHoldLastsUntilTheTicketOrAFileOfTheJobChanges) {
  struct Case {
    const char* name;
    std::function<void(const JobHoldTest&)> change;
  };
  const Case cases[] = {
      {"the ticket is edited",
       [](const JobHoldTest& t) {
         platform::profile::writeString(t.ticket, "information", "FaxFile", "job.txt");
         // The value written is the one already there, so the hold must end on the write itself
         // and not on different content.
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
  // Each change needs a fresh, unchanged job, so ticket, document, job.apf and the document's mode
  // are put back before the hold, since the previous case altered one of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(ticket, "[information]\nFaxFile=job.txt\n");
    writeText(document, "letter");
    std::filesystem::remove(dir.file("job.apf"));
    ::chmod(document.c_str(), 0644);
    TFileRecObj record(dir.file("job"));
    // The line break in the reason is stored as a space.
    ASSERT_TRUE(job_hold::hold(record, "the document\nis bad", files()));
    EXPECT_EQ(record.GetReason(), "the document is bad") << "one line";
    EXPECT_TRUE(job_hold::isHeld(record, files()));
    // isHeld must not refresh what the hold remembers, or a second look could hide a later change.
    EXPECT_TRUE(job_hold::isHeld(record, files())) << "looking changes nothing";
    c.change(*this);
    EXPECT_FALSE(job_hold::isHeld(record, files()));
  }
}

TEST_F(JobHoldTest, ReleaseEndsTheHoldAndClearsTheReason) {
  TFileRecObj record(dir.file("job"));
  ASSERT_TRUE(job_hold::hold(record, "no converter", files()));
  ASSERT_TRUE(job_hold::release(record));
  EXPECT_FALSE(job_hold::isHeld(record, files()));
  EXPECT_EQ(record.GetReason(), "");
  // Held again, it is held again.
  ASSERT_TRUE(job_hold::hold(record, "no converter", files()));
  EXPECT_TRUE(job_hold::isHeld(record, files()));
}

TEST_F(JobHoldTest, AHoldWithoutItsFilesEndsWhenAFileChangesAfterIt) {
  TFileRecObj record(dir.file("job"));
  // Held with no files listed; a file named only when asking still ends the hold once it is
  // written after the hold.
  ASSERT_TRUE(job_hold::hold(record, "missing"));
  EXPECT_TRUE(job_hold::isHeld(record, {dir.file("other.txt")}));
  writeText(dir.file("other.txt"), "arrived");
  EXPECT_FALSE(job_hold::isHeld(record, {dir.file("other.txt")}));
}

TEST_F(JobHoldTest, AGoneTicketIsNeitherHeldNorMadeAgain) {
  TFileRecObj record(dir.file("job"));
  std::filesystem::remove(ticket);
  // hold reports false and leaves no new ticket behind.
  EXPECT_FALSE(job_hold::hold(record, "why", files()));
  EXPECT_FALSE(std::filesystem::exists(ticket));
}

}  // namespace
