// The intake of received faxes: each complete fax becomes one mail job, exactly once, even
// across a crash; what cannot be read or routed is held where it lies and reported once.
#include "receiving/fax_intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "faxpages/format/apf_reader.h"
#include "faxpages/format/apf_writer.h"
#include "faxpages/tiff/tiff_f.h"
#include "jobs/ticket_keys.h"
#include "platform/profile.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;
namespace fs = std::filesystem;

// Keeps every callback in arrival order, so tests can count how often news, a problem or a held
// fax was reported; held stores the path of each held fax's record.
class RecordingHost : public IntakeHost {
 public:
  void intakeNews(const std::string& text) override { news.push_back(text); }
  void intakeProblem(const std::string& text) override { problems.push_back(text); }
  void receivedFaxHeld(const std::string& record) override { held.push_back(record); }
  std::vector<std::string> news;
  std::vector<std::string> problems;
  std::vector<std::string> held;
};

// A TIFF Class F fax of pages of speckle, as a receiver files it.
std::string makeTiff(const std::string& folder, int pages, int rows = 40) {
  // The fax is built as an APF file first and then converted, so the TIFF is what the converter
  // produces, and source.tif is left in the folder for later comparison.
  const std::string apf = folder + "source.apf";
  apf::ApfFileWriter writer;
  EXPECT_TRUE(writer.create(apf));
  // A constant seed makes equal page and row counts give identical TIFF bytes, so the tests can
  // file the same fax again.
  std::mt19937 random(7);
  for (int p = 0; p < pages; ++p) {
    apf::PageBuilder page(true, false);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(page.rowBytes()));
    for (int y = 0; y < rows; ++y) {
      for (auto& byte : row) {
        // About one byte in seven gets a random value and the rest stay zero, giving sparse rows.
        byte = static_cast<std::uint8_t>(random() % 7 == 0 ? random() : 0);
      }
      EXPECT_TRUE(page.addRow(row.data()));
    }
    std::string_view bytes;
    EXPECT_TRUE(page.finish(bytes));
    EXPECT_TRUE(writer.addPage(bytes));
  }
  EXPECT_TRUE(writer.finish(0, "REMOTE"));
  const std::string tiff = folder + "source.tif";
  int written = 0;
  EXPECT_TRUE(apfToTiffF(apf, tiff, written));
  return readText(tiff);
}

class FaxIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"in", "work", "backup"}) {
      fs::create_directory(dir_.file(folder));
    }
    // By default only called number 100 has a route and there is no default address, so faxes to
    // any other number are held.
    configure({{"called:100", "reception@example.com,boss@example.com"}}, "");
  }

  void configure(const std::vector<std::pair<std::string, std::string>>& rules,
                 const std::string& defaultMailTo) {
    IntakeSettings settings;
    settings.receivePath = in();
    settings.workPath = work();
    settings.backupPath = backup();
    settings.defaultMailTo = defaultMailTo;
    settings.admin = "fax-admin@example.com";
    settings.transferLog = dir_.file("transfer.log");
    // Rule problems are dropped here; the routing tests check them on FaxRoutes directly.
    std::vector<std::string> problems;
    settings.routes = FaxRoutes(rules, problems);
    // Tests call configure again in the middle to stand for a reload; the same FaxIntake object,
    // and what it has already reported, stays in place.
    intake_.configure(std::move(settings));
  }

  std::string in() const { return dir_.file("in/"); }
  std::string work() const { return dir_.file("work/"); }
  std::string backup() const { return dir_.file("backup/"); }

  // Files a fax as the folder's contract says: the TIFF, then the record.
  void file(const std::string& name, const std::string& tiff,
            const std::string& record = R"({"caller":"0301234567","called":"100",
              "station":"ACME Legal","pages":2,"received":"2026-12-13T15:30:00Z"})") {
    // The default record routes to number 100 and carries the caller and received time from which
    // the job name is formed.
    writeText(in() + name + ".tif", tiff);
    writeText(in() + name + ".json", record);
  }

  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // Sorting makes the comparisons independent of directory order; in the crash tests it also
    // puts the .ini at index 1, between .apf and .tif.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string value(const std::string& ticket, const char* section, const char* key) const {
    return platform::profile::readString(ticket, section, key).value_or("<none>");
  }

  TempDir dir_;
  RecordingHost host_;
  // intake_ is declared after host_, so host_ is built first and is destroyed after it.
  FaxIntake intake_{host_};
};

TEST_F(FaxIntakeTest, ACompleteFaxBecomesOneMailJobAndLeavesTheFolder) {
  const std::string tiff = makeTiff(dir_.path(), 2);
  file("rx-1", tiff);
  // takeNext returns true when it took or held a fax, and false when nothing was done: an empty
  // folder here, a full disk in a later test.
  ASSERT_TRUE(intake_.takeNext(1'800'000'000));
  EXPECT_FALSE(intake_.takeNext(1'800'000'000));

  EXPECT_TRUE(files(in()).empty());
  // The job name is formed from the record's received time and caller.
  const std::string job = "fax-20261213-153000-0301234567";
  // A job is three files: the converted APF pages, the INI ticket and a copy of the received TIFF.
  ASSERT_EQ(files(work()), (std::vector<std::string>{job + ".apf", job + ".ini", job + ".tif"}));
  const std::string ticket = work() + job + ".ini";
  using namespace ticket_keys;
  EXPECT_EQ(value(ticket, kInformation, kFaxNumber), "reception@example.com,boss@example.com");
  EXPECT_EQ(value(ticket, kInformation, kFaxTitle), "Fax from ACME Legal (0301234567), 2 pages");
  EXPECT_EQ(value(ticket, kInformation, kFaxFile), job + ".tif");
  EXPECT_EQ(value(ticket, kInformation, kMailOriginal), "0");
  EXPECT_EQ(value(ticket, kInformation, kMailFormat), "pdf");
  EXPECT_EQ(value(ticket, kInformation, kSender), "fax-admin@example.com");
  EXPECT_EQ(value(ticket, kReceived, kCalled), "100");
  EXPECT_EQ(value(ticket, kReceived, kPages), "2");
  EXPECT_EQ(readText(work() + job + ".tif"), tiff);
  // The APF declares the same 2 pages as the filed TIFF.
  EXPECT_EQ(apf::DeclaredPageCount(work() + job + ".apf"), 2);

  const std::string log = readText(dir_.file("transfer.log"));
  EXPECT_NE(log.find("\"direction\":\"in\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"result\":\"received\""), std::string::npos) << log;
  EXPECT_TRUE(host_.held.empty());
  ASSERT_EQ(host_.news.size(), 1u);
}

TEST_F(FaxIntakeTest, TwoFaxesOfTheSameSecondAndCallerGetTwoJobs) {
  const std::string tiff = makeTiff(dir_.path(), 1);
  file("rx-1", tiff);
  // Both faxes share the TIFF and the record, so both would get the same name; the second must get
  // a name of its own rather than replace the first.
  file("rx-2", tiff);
  EXPECT_TRUE(intake_.takeNext(0));
  EXPECT_TRUE(intake_.takeNext(0));
  EXPECT_FALSE(intake_.takeNext(0));
  const std::vector<std::string> jobs = files(work());
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(),
                          [](const std::string& name) { return name.ends_with(".ini"); }),
            2);
}

TEST_F(FaxIntakeTest, AnIncompleteFaxIsLeftToItsReceiver) {
  writeText(in() + "rx-1.tif", makeTiff(dir_.path(), 1));
  // The dot-named .tmp file is a record still being written, so rx-1.tif has no record and nothing
  // is taken or held.
  writeText(in() + ".rx-2.json.tmp", "{}");
  EXPECT_FALSE(intake_.takeNext(0));
  EXPECT_TRUE(files(work()).empty());
  EXPECT_TRUE(host_.held.empty());
}

TEST_F(FaxIntakeTest, AFaxWithoutARouteIsHeldOnceAndTakenWhenARouteComes) {
  // Called number 555 has no rule and there is no default, so this fax cannot be routed.
  file("rx-1", makeTiff(dir_.path(), 1), R"({"called":"555","caller":"040"})");
  EXPECT_TRUE(intake_.takeNext(0));
  EXPECT_FALSE(intake_.takeNext(0));
  EXPECT_TRUE(files(work()).empty());
  // The held fax's record is written as rx-1.ini beside it in the receive folder, and that path is
  // what receivedFaxHeld gets.
  const std::string record = in() + "rx-1.ini";
  ASSERT_EQ(host_.held, std::vector<std::string>{record});
  using namespace ticket_keys;
  EXPECT_NE(value(record, kStatus, kReason).find("no route matches"), std::string::npos);
  EXPECT_EQ(value(record, kStatus, kOutcome), "held");
  EXPECT_EQ(value(record, kInformation, kSender), "fax-admin@example.com");
  EXPECT_NE(readText(dir_.file("transfer.log")).find("\"result\":\"held\""), std::string::npos);

  // A reload with nothing new: looked at again, but not reported again.
  configure({{"called:100", "reception@example.com"}}, "");
  // After the reload the held fax is looked at again and still has no route, yet held keeps its
  // single entry.
  EXPECT_TRUE(intake_.takeNext(0));
  EXPECT_EQ(host_.held.size(), 1u);

  // The ";gif" after the address picks the mail format; now the fax is taken and the receive
  // folder is emptied, held record included.
  configure({{"called:555", "hamburg@example.com;gif"}}, "");
  EXPECT_TRUE(intake_.takeNext(0));
  EXPECT_TRUE(files(in()).empty());
  ASSERT_EQ(files(work()).size(), 3u);
}

TEST_F(FaxIntakeTest, WhatCannotBeReadIsHeldWithTheReason) {
  struct Case {
    const char* what;
    std::function<void(const std::string& base)> make;
    const char* reason;
  };
  const std::string tiff = makeTiff(dir_.path(), 2);
  const std::string record = R"({"called":"100"})";
  // Each case makes one unusable fax, which the intake must hold with a reason containing the
  // given text.
  const Case cases[] = {
      {"a corrupt strip",
       [&](const std::string& base) {
         std::string broken = tiff;
         // Bytes 300 to 699 (those within the file) are overwritten, which keeps the file a TIFF
         // but with a broken strip.
         for (std::size_t i = 300; i < 700 && i < broken.size(); ++i) {
           broken[i] = static_cast<char>(0xFF);
         }
         writeText(base + ".tif", broken);
         writeText(base + ".json", record);
       },
       "cannot be read"},
      {"no TIFF at all",
       [&](const std::string& base) {
         writeText(base + ".tif", "GIF89a");
         writeText(base + ".json", record);
       },
       "cannot be read"},
      {"the TIFF is missing", [&](const std::string& base) { writeText(base + ".json", record); },
       ".tif is missing"},
      {"a record that is no JSON",
       [&](const std::string& base) {
         writeText(base + ".tif", tiff);
         writeText(base + ".json", "caller=030");
       },
       "it is no JSON"},
      {"a record of megabytes",
       [&](const std::string& base) {
         writeText(base + ".tif", tiff);
         // 3 << 20 is 3 MiB of x's, well above the size a record may have.
         writeText(base + ".json", "{\"x\":\"" + std::string(3 << 20, 'x') + "\"}");
       },
       "is too large"},
      {"the record is a link",
       [&](const std::string& base) {
         writeText(base + ".tif", tiff);
         writeText(dir_.file("elsewhere.json"), record);
         fs::create_symlink(dir_.file("elsewhere.json"), base + ".json");
       },
       "symbolic link"},
      {"the TIFF is a link to another file",
       [&](const std::string& base) {
         writeText(dir_.file("secret.tif"), tiff);
         // A link is refused even though its target is a valid TIFF.
         fs::create_symlink(dir_.file("secret.tif"), base + ".tif");
         writeText(base + ".json", record);
       },
       "symbolic link"},
      {"the TIFF is a pipe nobody writes",
       [&](const std::string& base) {
         // A FIFO that no one writes would block a plain open for reading, so the case also shows
         // that the intake does not hang on it.
         ASSERT_EQ(::mkfifo((base + ".tif").c_str(), 0600), 0);
         writeText(base + ".json", record);
       },
       "not a regular file"},
      {"the TIFF has a second name",
       [&](const std::string& base) {
         writeText(dir_.file("other.tif"), tiff);
         // The hard link gives the TIFF a link count of two.
         fs::create_hard_link(dir_.file("other.tif"), base + ".tif");
         writeText(base + ".json", record);
       },
       "more than one name"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each base name contains a newline, so the test also checks that neither the reason nor any
    // problem text carries a line break taken from a file name.
    const std::string name = "rx-" + std::to_string(++n) + "\nline";
    c.make(in() + name);
    // Cleared for each case, so held[0] is the record of this case.
    host_.held.clear();
    EXPECT_TRUE(intake_.takeNext(0));
    ASSERT_EQ(host_.held.size(), 1u);
    const std::string reason = value(host_.held[0], ticket_keys::kStatus, ticket_keys::kReason);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos);
    EXPECT_TRUE(files(work()).empty());
  }
  for (const std::string& problem : host_.problems) {
    EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
  }
}

TEST_F(FaxIntakeTest, AFaxOfTooManyPagesIsHeld) {
  // Two rows per page keep the file small while the page count is one over the limit; the expected
  // reason names 1000 pages.
  file("rx-1", makeTiff(dir_.path(), kMaxReceivedPages + 1, 2), R"({"called":"100"})");
  EXPECT_TRUE(intake_.takeNext(0));
  ASSERT_EQ(host_.held.size(), 1u);
  EXPECT_NE(value(host_.held[0], ticket_keys::kStatus, ticket_keys::kReason).find("more than 1000"),
            std::string::npos);
  EXPECT_TRUE(files(work()).empty());
}

TEST_F(FaxIntakeTest, ACrashAfterTheJobWasMadeNeverMakesASecond) {
  file("rx-1", makeTiff(dir_.path(), 1));
  // The job was made and its name written down, but the folder was not cleared.
  ASSERT_TRUE(intake_.takeNext(0));
  const std::vector<std::string> made = files(work());
  // Then the state after a crash is rebuilt: the same fax is filed again, and rx-1.job holds the
  // job's name and a newline. made[1] is the .ini, and dropping its four-character extension
  // leaves the bare name.
  file("rx-1", makeTiff(dir_.path(), 1));
  writeText(in() + "rx-1.job", made[1].substr(0, made[1].size() - 4) + "\n");
  // The intake sees that the named job exists, makes no second one and only clears the receive
  // folder.
  EXPECT_TRUE(intake_.takeNext(0));
  EXPECT_EQ(files(work()), made);
  EXPECT_TRUE(files(in()).empty());

  // ... also when the job has gone to the backup folder meanwhile.
  for (const std::string& name : made) {
    // The job moves to the backup folder; it must still be found there, so again nothing new is
    // made.
    fs::rename(work() + name, backup() + name);
  }
  file("rx-1", makeTiff(dir_.path(), 1));
  writeText(in() + "rx-1.job", made[1].substr(0, made[1].size() - 4) + "\n");
  EXPECT_TRUE(intake_.takeNext(0));
  EXPECT_TRUE(files(work()).empty());
  EXPECT_TRUE(files(in()).empty());

  // Only the name left, without the record: nothing more to do.
  writeText(in() + "rx-9.job", "fax-x\n");
  EXPECT_TRUE(intake_.takeNext(0));
  EXPECT_TRUE(files(in()).empty());
}

TEST_F(FaxIntakeTest, ACrashBeforeTheTicketMakesTheJobUnderTheNameWrittenDown) {
  file("rx-1", makeTiff(dir_.path(), 1));
  writeText(in() + "rx-1.job", "fax-chosen-before\n");
  // Only a partial TIFF copy exists and there is no ticket, so the job must be completed under the
  // written name, with the partial copy replaced.
  writeText(work() + "fax-chosen-before.tif", "half a copy");
  EXPECT_TRUE(intake_.takeNext(0));
  EXPECT_EQ(files(work()),
            (std::vector<std::string>{"fax-chosen-before.apf", "fax-chosen-before.ini",
                                      "fax-chosen-before.tif"}));
  // source.tif is the TIFF that makeTiff produced last, byte for byte the one that was filed.
  EXPECT_EQ(readText(work() + "fax-chosen-before.tif"), readText(dir_.file("source.tif")));
}

TEST_F(FaxIntakeTest, AWrittenJobNameThatIsNoneOfOursIsNotFollowed) {
  // None of these is a name the intake would choose: a path into another folder, a blank, a line
  // break, and an empty name. Each is ignored, a fresh name is derived from the record, and
  // nothing appears in backup.
  for (const char* forged : {"../backup/forged", "forged name", "forged\nname", ""}) {
    SCOPED_TRACE(forged);
    file("rx-1", makeTiff(dir_.path(), 1));
    writeText(in() + "rx-1.job", std::string(forged) + "\n");
    EXPECT_TRUE(intake_.takeNext(1'800'000'000));
    EXPECT_TRUE(files(in()).empty());
    EXPECT_TRUE(files(backup()).empty());
    const std::vector<std::string> made = files(work());
    ASSERT_EQ(made.size(), 3u);
    EXPECT_TRUE(made[0].starts_with("fax-20261213-153000-0301234567")) << made[0];
    for (const std::string& name : made) {
      // The work folder is emptied so that the next case starts clean.
      fs::remove(work() + name);
    }
  }
}

TEST_F(FaxIntakeTest, OnlyItsOwnLeftoversAreRemovedWhenItStarts) {
  // A job name half written when the intake was killed, and a receiver's files in the
  // making, which are not the intake's to touch.
  writeText(in() + ".rx-1.job.Ab12Cd", "fax-x");
  writeText(in() + ".rx-2.tif", "half a fax");
  writeText(in() + ".rx-2.json.tmp", "{");
  writeText(in() + ".notes.job", "someone's");
  // The cleanup is expected to run during configure, the only call made here.
  configure({}, "all@example.com");
  EXPECT_EQ(files(in()), (std::vector<std::string>{".notes.job", ".rx-2.json.tmp", ".rx-2.tif"}));
}

TEST_F(FaxIntakeTest, AFullDiskLeavesTheFaxWhereItIsAndSaysSoOnce) {
  // A 4 MiB filesystem is mounted for the test; the test is skipped where it cannot be mounted.
  testsupport::SmallDisk disk(dir_.file("small/"), 4 * 1024 * 1024);
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.problem();
  }
  fs::create_directory(dir_.file("small/work"));
  IntakeSettings settings;
  settings.receivePath = in();
  settings.workPath = dir_.file("small/work/");
  settings.defaultMailTo = "all@example.com";
  // The work folder lies on the small disk, while the receive folder stays outside it.
  intake_.configure(settings);
  // Eight pages of 400 rows make the copy need real space.
  file("rx-1", makeTiff(dir_.path(), 8, 400));
  // The small disk is filled, so writing the job into work fails.
  ASSERT_TRUE(testsupport::SmallDisk::fill(dir_.file("small/filler")));
  EXPECT_FALSE(intake_.takeNext(0));
  // The second attempt also fails, yet problems stays at one: a full disk is reported once, and it
  // does not cause a hold.
  EXPECT_FALSE(intake_.takeNext(0));
  EXPECT_EQ(host_.problems.size(), 1u);
  EXPECT_TRUE(host_.held.empty());
  EXPECT_TRUE(fs::exists(in() + "rx-1.json"));
  EXPECT_TRUE(fs::exists(in() + "rx-1.tif"));
  EXPECT_FALSE(fs::exists(dir_.file("small/work/") + "fax-00000000-000000.ini"));

  fs::remove(dir_.file("small/filler"));
  // Once the filler is removed, the same fax is taken; on failure the last problem text is
  // printed.
  EXPECT_TRUE(intake_.takeNext(0)) << (host_.problems.empty() ? "" : host_.problems.back());
  EXPECT_TRUE(files(in()).empty());
  EXPECT_EQ(files(dir_.file("small/work/")).size(), 3u);
}

}  // namespace
