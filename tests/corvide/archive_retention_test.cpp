#include "corvide/archive_retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "corvide/server_settings.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

constexpr std::time_t kDay = 24 * 60 * 60;
constexpr std::uint32_t kKeepDays = 30;

class ArchiveRetentionTest : public ::testing::Test {
 protected:
  ArchiveRetentionTest() {
    fs::create_directories(backup);
    fs::create_directories(work);
  }

  // Gives the entry itself (a link too, never what it points at) a time this long ago.
  static void age(const std::string& path, std::time_t seconds) {
    const timespec then{std::time(nullptr) - seconds, 0};
    const timespec times[2] = {then, then};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  void ticket(const std::string& name, const std::string& faxFile, std::time_t seconds) {
    writeText(backup + name, "[information]\r\nFaxNumber=0123\r\nFaxFile=" + faxFile +
                                 "\r\n[Status]\r\nOutcome=sent\r\n");
    age(backup + name, seconds);
  }
  void file(const std::string& path) { writeText(path, "bytes of " + path); }

  RetentionOutcome prune(std::uint32_t keepDays = kKeepDays) {
    return removeExpiredJobs({backup, work, backup + "transfer.log", keepDays}, std::time(nullptr));
  }

  TempDir dir;
  std::string backup = dir.path() + "backup/";
  std::string work = dir.path() + "work/";
};

TEST_F(ArchiveRetentionTest, RemovesOnlyExpiredJobsWholeAndNothingElse) {
  const std::time_t old = (kKeepDays + 1) * kDay;
  const std::time_t young = (kKeepDays - 1) * kDay;
  // An old job with document and fax file, and a young one.
  ticket("old.ini", "old letter.pdf", old);
  file(backup + "old letter.pdf");
  file(backup + "old.apf");
  ticket("young.ini", "young.pdf", young);
  file(backup + "young.pdf");
  file(backup + "young.apf");
  // Ages are the ticket's alone: an old document of a young job stays.
  age(backup + "young.pdf", 10 * old);
  // Just inside and just beyond the limit.
  ticket("edge-in.ini", "", kKeepDays * kDay - 3600);
  ticket("edge-out.ini", "", kKeepDays * kDay + 3600);
  // A ticket in capitals with its fax file, and one whose document was never archived.
  ticket("CAPS.INI", "caps.doc", old);
  file(backup + "CAPS.apf");
  ticket("nodoc.ini", "gone.pdf", old);
  // Documents named elsewhere: only the name's file beside the ticket could be the job's.
  ticket("climb.ini", "../outside.txt", old);
  file(dir.path() + "outside.txt");
  ticket("abs.ini", dir.path() + "absolute.txt", old);
  file(dir.path() + "absolute.txt");
  // A document name that is another job's ticket or fax file, a hidden file, the log.
  ticket("names-ticket.ini", "young.ini", old);
  ticket("names-fax.ini", "young.apf", old);
  ticket("names-hidden.ini", ".corvide.lock", old);
  file(backup + ".corvide.lock");
  ticket("names-log.ini", "transfer.log", old);
  file(backup + "transfer.log");
  // One document of two jobs: it stays while the young one names it; two old ones share
  // another, which goes with the second.
  ticket("shared-old.ini", "shared.pdf", old);
  ticket("shared-young.ini", "shared.pdf", young);
  file(backup + "shared.pdf");
  ticket("pair-a.ini", "pair.pdf", old);
  ticket("pair-b.ini", "pair.pdf", old);
  file(backup + "pair.pdf");
  // Links are never followed nor deleted: a linked document, a linked fax file, a linked
  // ticket (its target is old too).
  ticket("linkdoc.ini", "linked.pdf", old);
  file(dir.path() + "target.pdf");
  fs::create_symlink(dir.path() + "target.pdf", backup + "linked.pdf");
  ticket("linkfax.ini", "", old);
  file(dir.path() + "target.apf");
  fs::create_symlink(dir.path() + "target.apf", backup + "linkfax.apf");
  writeText(dir.path() + "elsewhere.ini", "[information]\r\nFaxFile=young.pdf\r\n");
  age(dir.path() + "elsewhere.ini", old);
  fs::create_symlink(dir.path() + "elsewhere.ini", backup + "linked.ini");
  age(backup + "linked.ini", old);
  // A fax file name taken by a folder, and a file that belongs to no ticket.
  ticket("folder.ini", "", old);
  fs::create_directories(backup + "folder.apf");
  file(backup + "orphan.pdf");
  age(backup + "orphan.pdf", old);

  const RetentionOutcome outcome = prune();
  EXPECT_TRUE(outcome.problems.empty()) << outcome.problems.front();

  struct Case {
    std::string path;
    bool stays;
  };
  const Case cases[] = {
      {backup + "old.ini", false},          {backup + "old letter.pdf", false},
      {backup + "old.apf", false},          {backup + "young.ini", true},
      {backup + "young.pdf", true},         {backup + "young.apf", true},
      {backup + "edge-in.ini", true},       {backup + "edge-out.ini", false},
      {backup + "CAPS.INI", false},         {backup + "CAPS.apf", false},
      {backup + "nodoc.ini", false},        {backup + "climb.ini", false},
      {dir.path() + "outside.txt", true},   {backup + "abs.ini", false},
      {dir.path() + "absolute.txt", true},  {backup + "names-ticket.ini", false},
      {backup + "names-fax.ini", false},    {backup + "names-hidden.ini", false},
      {backup + ".corvide.lock", true},     {backup + "names-log.ini", false},
      {backup + "transfer.log", true},      {backup + "shared-old.ini", false},
      {backup + "shared-young.ini", true},  {backup + "shared.pdf", true},
      {backup + "pair-a.ini", false},       {backup + "pair-b.ini", false},
      {backup + "pair.pdf", false},         {backup + "linkdoc.ini", false},
      {backup + "linked.pdf", true},        {dir.path() + "target.pdf", true},
      {backup + "linkfax.ini", false},      {backup + "linkfax.apf", true},
      {dir.path() + "target.apf", true},    {backup + "linked.ini", true},
      {dir.path() + "elsewhere.ini", true}, {backup + "folder.ini", false},
      {backup + "folder.apf", true},        {backup + "orphan.pdf", true},
  };
  std::size_t tickets = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.stays) << c.path;
    tickets += !c.stays && c.path.ends_with(".ini");
    tickets += !c.stays && c.path.ends_with(".INI");
  }
  EXPECT_EQ(outcome.removedJobs, tickets);
  EXPECT_EQ(readText(dir.path() + "target.pdf"), "bytes of " + dir.path() + "target.pdf");
}

TEST_F(ArchiveRetentionTest, KeepsEverythingWhenItHasNoDaysOrNoArchiveOfItsOwn) {
  ticket("ancient.ini", "ancient.pdf", 3650 * kDay);
  file(backup + "ancient.pdf");
  // 0 keeps for ever.
  RetentionOutcome outcome = prune(0);
  EXPECT_EQ(outcome.removedJobs, 0u);
  EXPECT_TRUE(outcome.problems.empty());
  // A backup folder that is the work folder holds jobs still to do.
  outcome = removeExpiredJobs({backup, backup, "", 1}, std::time(nullptr));
  EXPECT_EQ(outcome.removedJobs, 0u);
  ASSERT_EQ(outcome.problems.size(), 1u);
  EXPECT_NE(outcome.problems[0].find("is the work folder"), std::string::npos);
  // A missing backup folder is said, not guessed.
  outcome = removeExpiredJobs({dir.path() + "nowhere/", work, "", 1}, std::time(nullptr));
  ASSERT_EQ(outcome.problems.size(), 1u);
  EXPECT_NE(outcome.problems[0].find("does not exist"), std::string::npos);
  EXPECT_TRUE(fs::exists(backup + "ancient.ini"));
  EXPECT_TRUE(fs::exists(backup + "ancient.pdf"));
  // Days beyond any clock's reach keep everything too.
  outcome = prune(0xFFFFFFFFu);
  EXPECT_EQ(outcome.removedJobs, 0u);
  EXPECT_TRUE(fs::exists(backup + "ancient.ini"));
}

TEST_F(ArchiveRetentionTest, ATicketLeftByACutPassIsFinishedWithItsFilesNextTime) {
  // A pass that stopped after the document left the fax file and the ticket.
  ticket("half.ini", "half.pdf", 100 * kDay);
  file(backup + "half.apf");
  const RetentionOutcome outcome = prune();
  EXPECT_EQ(outcome.removedJobs, 1u);
  EXPECT_FALSE(fs::exists(backup + "half.apf"));
  EXPECT_FALSE(fs::exists(backup + "half.ini"));
}

TEST_F(ArchiveRetentionTest, AStoppedPassRemovesNothingMore) {
  ticket("old.ini", "old.pdf", 100 * kDay);
  file(backup + "old.pdf");
  const std::atomic<bool> stop{true};
  const RetentionOutcome outcome =
      removeExpiredJobs({backup, work, "", kKeepDays}, std::time(nullptr), &stop);
  EXPECT_EQ(outcome.removedJobs, 0u);
  EXPECT_TRUE(fs::exists(backup + "old.ini"));
  EXPECT_TRUE(fs::exists(backup + "old.pdf"));
}

TEST_F(ArchiveRetentionTest, KeepDaysIsASettingLikeTheOthers) {
  const platform::Registry registry{dir.path() + "registry"};
  const std::string key = registry.keyFile(kCorvideKey).string();
  fs::create_directories(fs::path(key).parent_path());
  struct Case {
    const char* line;
    std::uint32_t keepDays;
    bool unreadable;
  };
  const Case cases[] = {
      {"", 0, false},  // absent: keep for ever
      {"\"KeepDays\"=dword:0000005a\n", 90, false},
      {"\"keepdays\"=dword:00000000\n", 0, false},
      {"\"KeepDays\"=\"90\"\n", 0, true},  // a text is not taken for a number
  };
  for (const Case& c : cases) {
    writeText(key, std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n") + c.line);
    ServerSettings settings;
    ConverterTable table;
    loadSettings(registry, settings, table);
    EXPECT_EQ(settings.keepDays, c.keepDays) << c.line;
    EXPECT_EQ(settings.unreadable.contains("KeepDays"), c.unreadable) << c.line;
  }
  // A fresh key gets the value the server ran with.
  fs::remove(key);
  ServerSettings settings;
  settings.keepDays = 30;
  ASSERT_TRUE(saveSettings(registry, settings, ConverterTable()));
  EXPECT_NE(readText(key).find("\"KeepDays\"=dword:0000001e"), std::string::npos) << readText(key);
}

TEST(ArchiveRetentionSummary, SaysHowManyJobsAndDays) {
  EXPECT_EQ(retentionSummary(12, 90), "Removed 12 archived jobs older than 90 days");
  EXPECT_EQ(retentionSummary(1, 1), "Removed 1 archived job older than 1 day");
  EXPECT_EQ(retentionSummary(0, 30), "Removed 0 archived jobs older than 30 days");
}

}  // namespace
