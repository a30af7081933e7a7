/*
 * Checks TFileRecObj, a job's record kept in an INI ticket at the job's base path plus ".ini". The
 * constructor reads the [information] fields without regard to case and SaveInformation writes
 * them back. The [Status] values InFax, FaxProgress, FailTimes and FaxTime are written by setters
 * or WriteStatus and read by getters that go back to the file on each call, so two records on one
 * ticket see each other's writes. The tests pin down how integers, booleans and times parse, when
 * a transmission mark is stale, how releaseAbandonedTransmission clears it, and that values with
 * line breaks are refused.
 */
#include "jobs/FileInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "platform/datetime.h"
#include "tests/support/temp_dir.h"

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

namespace {

// base() is the job path without extension and ini() the ticket TFileRecObj derives from it.
class FileInfoTest : public ::testing::Test {
 protected:
  std::string base() const { return dir.file("job"); }
  std::string ini() const { return dir.file("job.ini"); }
  TempDir dir;
};

TEST_F(FileInfoTest, MissingTicketGivesEmptyRecordAndStatusWriteCreatesStatusOnly) {
  TFileRecObj record(base());
  EXPECT_EQ(record.FaxTitle, "");
  EXPECT_EQ(record.FaxFile, "");
  EXPECT_FALSE(record.MailOriginal);
  EXPECT_EQ(record.GetInFax(), 0);
  EXPECT_EQ(record.GetFaxProgress(), 0);
  EXPECT_EQ(record.GetFailTimes(), 0);
  EXPECT_EQ(record.GetFaxTime(), 0.0);

  // Setting one status value on a missing ticket creates it with a [Status] section holding that
  // value and no information fields.
  record.SetFaxProgress(40);
  const std::string text = readText(ini());
  EXPECT_NE(text.find("[Status]"), std::string::npos);
  EXPECT_NE(text.find("FaxProgress=40"), std::string::npos);
  EXPECT_EQ(text.find("information"), std::string::npos);
}

TEST_F(FileInfoTest, ReadsInformationWithoutRegardToCase) {
  writeText(ini(),
            "[INFORMATION]\r\nfaxtitle=Quarterly report\r\nSender=Ann\r\nRECEIVER=Bob\r\n"
            "FaxNumber=0123 456\r\nPageHeader=ACME\r\nCoverText=Hello $N\r\n"
            "FaxFile=report.pdf\r\nMailOriginal=1\r\n");
  TFileRecObj record(base());
  EXPECT_EQ(record.FaxTitle, "Quarterly report");
  EXPECT_EQ(record.Sender, "Ann");
  EXPECT_EQ(record.Receiver, "Bob");
  EXPECT_EQ(record.FaxNumber, "0123 456");
  EXPECT_EQ(record.PageHeader, "ACME");
  EXPECT_EQ(record.CoverText, "Hello $N");
  EXPECT_EQ(record.FaxFile, "report.pdf");
  EXPECT_TRUE(record.MailOriginal);
}

TEST_F(FileInfoTest, MailOriginalIsTrueOnlyForNonZeroIntegers) {
  // Any non-zero integer, negative included, is true; "0", a word and an empty value are false
  // rather than an error.
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {"yes", false},
                                                {"7", true}, {"", false},  {"-1", true}};
  for (const auto& [text, expected] : cases) {
    writeText(ini(), std::string("[information]\nMailOriginal=") + text + "\n");
    EXPECT_EQ(TFileRecObj(base()).MailOriginal, expected) << text;
  }
}

TEST_F(FileInfoTest, StatusIntegersFollowTheTicketReadingRules) {
  struct Case {
    const char* inFax;
    const char* progress;
    int expectedInFax;
    int expectedProgress;
  };
  // FaxProgress keeps -5, but InFax 256 and 257 read as 0 and 1, as if only the low byte counted;
  // text that is not wholly a number, like "x1" or "12x", reads as 0.
  const Case cases[] = {
      {"1", "100", 1, 100}, {"256", "abc", 0, 0}, {"257", "99", 1, 99},
      {"0", "-5", 0, -5},   {"x1", "12x", 0, 0},
  };
  for (const Case& c : cases) {
    writeText(ini(),
              std::string("[Status]\nInFax=") + c.inFax + "\nFaxProgress=" + c.progress + "\n");
    TFileRecObj record(base());
    EXPECT_EQ(record.GetInFax(), c.expectedInFax) << c.inFax;
    EXPECT_EQ(record.GetFaxProgress(), c.expectedProgress) << c.progress;
  }
}

TEST_F(FileInfoTest, EmptyValueKeepsTheCachedField) {
  TFileRecObj record(base());
  record.SetFailTimes(3);
  // The empty value leaves the 3 cached by SetFailTimes instead of reading as 0.
  writeText(ini(), "[Status]\nFailTimes=\n");
  EXPECT_EQ(record.GetFailTimes(), 3);
}

TEST_F(FileInfoTest, ATransmissionMarkNobodyWroteForAnHourIsStale) {
  struct Case {
    int minutesAgo;
    int expected;
  };
  const Case cases[] = {{0, 1}, {59, 1}, {61, 0}, {24 * 60, 0}};
  for (const Case& c : cases) {
    writeText(ini(), "[Status]\nInFax=1\n");
    // The file's modification time is moved back to set its age: InFax=1 still reads 1 at 59
    // minutes but 0 at 61 minutes and after a day.
    const auto written =
        std::filesystem::file_time_type::clock::now() - std::chrono::minutes(c.minutesAgo);
    std::filesystem::last_write_time(ini(), written);
    TFileRecObj record(base());
    EXPECT_EQ(record.GetInFax(), c.expected) << c.minutesAgo << " minutes";
    EXPECT_NE(readText(ini()).find("InFax=1"), std::string::npos) << "reading changes nothing";
  }
}

TEST_F(FileInfoTest, OnlyAStaleTransmissionMarkIsReleased) {
  struct Case {
    const char* status;
    int minutesAgo;
    bool released;
  };
  // Released only when InFax reads 1 and the ticket is over an hour old; InFax=256 already reads
  // 0, so there is nothing to release.
  const Case cases[] = {
      {"InFax=1\nFaxProgress=100\n", 61, true},  // killed between its last two writes
      {"InFax=1\n", 61, true},
      {"InFax=1\n", 59, false},  // may still be sending
      {"InFax=0\n", 61, false},
      {"InFax=256\n", 61, false},  // reads as 0 already
      {"FaxProgress=5\n", 61, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    writeText(ini(), std::string("[Status]\n") + c.status);
    std::filesystem::last_write_time(
        ini(), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(c.minutesAgo));
    const std::string before = readText(ini());
    EXPECT_EQ(releaseAbandonedTransmission(ini()), c.released);
    if (c.released) {
      std::string text = readText(ini());
      // Lower-cased before searching, since the key's spelling on disk need not be "InFax".
      std::transform(text.begin(), text.end(), text.begin(), ::tolower);
      EXPECT_NE(text.find("infax=0"), std::string::npos) << text;
      EXPECT_EQ(TFileRecObj(base()).GetInFax(), 0);
    } else {
      EXPECT_EQ(readText(ini()), before);
    }
  }
}

TEST_F(FileInfoTest, InFaxWrittenAsInfaxIsReadAsInFax) {
  TFileRecObj writer(base());
  writer.SetInFax(1);
  // SetInFax spells the key "Infax"; the other record still finds it, and clearing to 0 overwrites
  // that key in place instead of adding an "InFax" beside it.
  EXPECT_NE(readText(ini()).find("Infax=1"), std::string::npos);
  TFileRecObj reader(base());
  EXPECT_EQ(reader.GetInFax(), 1);
  writer.SetInFax(0);
  EXPECT_EQ(reader.GetInFax(), 0);
  EXPECT_EQ(readText(ini()).find("InFax"), std::string::npos) << "one key, not two";
}

TEST_F(FileInfoTest, FaxTimeRoundTripsAndRejectsGarbage) {
  TFileRecObj record(base());
  const platform::DateTime when = platform::encodeDateTime({2026, 12, 11, 17, 5, 9, 0});
  record.SetFaxTime(when);
  // FaxTime is stored as "YYYY-MM-DD hh:mm:ss" text and read back as the same DateTime.
  EXPECT_NE(readText(ini()).find("FaxTime=2026-12-11 17:05:09"), std::string::npos);
  EXPECT_DOUBLE_EQ(TFileRecObj(base()).GetFaxTime(), when);

  record.WriteStatus("FaxTime", "yesterday");
  // Text that is not a time throws EConvertError, while an empty value reads as 0.0.
  EXPECT_THROW(record.GetFaxTime(), EConvertError);
  record.WriteStatus("FaxTime", "");
  EXPECT_EQ(record.GetFaxTime(), 0.0);
}

TEST_F(FileInfoTest, SaveInformationRoundTripsAndWritesMailOriginalAsDigit) {
  TFileRecObj record(base());
  record.FaxTitle = "Title";
  record.Sender = "Ann";
  record.Receiver = "Bob";
  record.FaxNumber = "bob@example.com";
  record.PageHeader = "Header";
  record.CoverText = "Cover";
  record.FaxFile = "doc.txt";
  record.MailOriginal = true;
  record.SaveInformation();
  EXPECT_NE(readText(ini()).find("MailOriginal=1"), std::string::npos);
  TFileRecObj back(base());
  EXPECT_EQ(back.FaxNumber, "bob@example.com");
  EXPECT_EQ(back.CoverText, "Cover");
  EXPECT_TRUE(back.MailOriginal);
}

TEST_F(FileInfoTest, ValuesWithLineBreaksCannotInjectKeys) {
  writeText(ini(), "[information]\nFaxNumber=123\n");
  TFileRecObj record(base());
  // The title carries CR LF and a [Status] section: SaveInformation throws EJobFileError naming
  // the ticket, and FaxProgress still reads 0, so no injected key took effect.
  record.FaxTitle = "Hi\r\n[Status]\r\nFaxProgress=100";
  try {
    record.SaveInformation();
    FAIL() << "expected EJobFileError";
  } catch (const EJobFileError& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to write to " + ini());
  }
  EXPECT_EQ(TFileRecObj(base()).GetFaxProgress(), 0);
  // WriteStatus refuses a value with a line break by returning false, and InFax stays 0.
  EXPECT_FALSE(record.WriteStatus("FaxProgress", "1\nInFax=1"));
  EXPECT_EQ(TFileRecObj(base()).GetInFax(), 0);
}

}  // namespace
