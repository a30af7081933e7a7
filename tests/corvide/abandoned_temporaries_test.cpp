/*
 * Checks how the server clears temporary files that its writers left in a work folder.
 * isWorkTemporary decides by name alone. removeAbandonedTemporaries removes only entries that have
 * such a name, are regular files, are old enough at the time given and are not another user's, and
 * returns how many it removed. The sweep fixture ages files against one fixed now, so ages do not
 * drift while a test runs.
 */
#include "corvide/abandoned_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::writeText;

TEST(AbandonedTemporaries, OnlyTheTemporaryNamesOfOurWritersCount) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // A name counts only when hidden and in one of three shapes. The first is a name, a dot and
  // exactly six letters or digits. The second is a name with .ini.tmp. The third is .faxprint-,
  // decimal digits, a dash, hex digits and .apf. The part before each suffix must not be empty.
  const Case cases[] = {
      {".job.ini.a1B2c3", true},      // atomic write of a ticket
      {".Corvide.reg.Zz9yX8", true},  // any atomic write
      {".letter-4.ini.tmp", true},    // a dropped ticket before its rename
      {".faxprint-4711-0badf00d.apf", true},
      {"job.ini", false},
      {"job.apf", false},
      {"job.ini.a1B2c3", false},       // not hidden: somebody's own file
      {".corvide-converting", false},  // the server's marker
      {".job.ini.a1B2c", false},       // five characters are no mkstemp suffix
      {".job.ini.a1B2c3d", false},
      {".job.ini.a1B-c3", false},
      {"..a1B2c3", false},
      {".ini.tmp", false},
      {".faxprint--0badf00d.apf", false},
      {".faxprint-12x-0badf00d.apf", false},
      {".faxprint-12-.apf", false},
      {".faxprint-12-nothex.apf", false},
      {".", false},
      {"..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWorkTemporary(c.name), c.temporary) << c.name;
  }
}

class AbandonedTemporariesSweep : public ::testing::Test {
 protected:
  std::string make(const std::string& name, std::time_t age) {
    const std::string path = dir.file(name);
    writeText(path, "partial");
    age_(path, age);
    return path;
  }
  // Ages the entry itself, a symbolic link included, never what it points to.
  static void age_(const std::string& path, std::time_t age) {
    const timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static constexpr std::time_t kHour = 60 * 60;
  // One value shared by every test, taken at program start and passed to the sweep, so the ages
  // set by make and the sweep's clock agree.
  static inline const std::time_t now = std::time(nullptr);
  TempDir dir;
};

TEST_F(AbandonedTemporariesSweep, RemovesOnlyOldTemporariesThatAreFiles) {
  const std::string old = make(".job.ini.a1B2c3", 2 * kHour);
  const std::string oldDrop = make(".job.ini.tmp", 2 * kHour);
  const std::string oldFax = make(".faxprint-99-00ff.apf", kHour + 5);
  // The age limit lies between these: five seconds under an hour stays while an hour and five
  // seconds goes below.
  const std::string fresh = make(".other.ini.q9W8e7", kHour - 5);  // may still be written
  const std::string job = make("job.ini", 3 * kHour);
  const std::string marker = make(".corvide-converting", 3 * kHour);
  const std::string folder = dir.file(".folder.ini.x1y2z3");
  std::filesystem::create_directory(folder);
  age_(folder, 2 * kHour);
  const std::string target = make("target", 2 * kHour);
  // Old enough in itself: only its type keeps it.
  const std::string link = dir.file(".link.ini.l1n2k3");
  std::filesystem::create_symlink(target, link);
  age_(link, 2 * kHour);
  // The folder and the link have temporary names and are old, so only their type keeps them;
  // target has no temporary name.
  std::vector<std::string> keep = {fresh, job, marker, folder, target, link};
  // Another user's abandoned write is that user's to clear up.
  if (::geteuid() == 0) {
    const std::string foreign = make(".foreign.ini.f0r31g", 2 * kHour);
    // Only root can give a file to another owner, so this case runs only then.
    ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    keep.push_back(foreign);
  }

  // Exactly the old atomic write, the old dropped ticket and the fax file just over the hour are
  // removed.
  EXPECT_EQ(removeAbandonedTemporaries(dir.path(), now), 3);
  for (const auto& gone : {old, oldDrop, oldFax}) {
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  }
  for (const auto& kept : keep) {
    // symlink_status checks the link itself, which would still exist even if its target were gone.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
  }
  // A second sweep finds nothing left, and a missing folder gives 0 rather than failing.
  EXPECT_EQ(removeAbandonedTemporaries(dir.path(), now), 0);
  EXPECT_EQ(removeAbandonedTemporaries(dir.file("missing/"), now), 0);
}

}  // namespace
