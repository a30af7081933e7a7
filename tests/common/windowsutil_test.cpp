// Tests of common/windowsutil.
#include "common/windowsutil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Names of up to 20 characters come back cut to 15. The 21-character name gives an empty result.
// Bytes after an embedded NUL are dropped.
TEST(UserNameTest, IsTheSystemsNameCutTo15Characters) {
  const struct {
    std::string system;
    std::string expected;
  } cases[] = {
      {"ann", "ann"},
      {"", ""},
      {"fifteen-chars15", "fifteen-chars15"},
      {"sixteen-chars-16", "sixteen-chars-1"},
      {"twenty-characters-20", "twenty-characte"},  // fits the buffer with its terminator
      {"twenty-one-characters", ""},                // does not fit: the system call fails
      {std::string("bob\0trailing-bytes-that-are-long", 33), "bob"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserNameFromSystem(c.system), c.expected) << c.system;
  }
}

TEST(UserNameTest, NamesTheUserRunningTheProgram) {
  const passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  // Compared with the passwd entry of the effective user, cut the same way.
  EXPECT_EQ(GetCurrentUserName(), UserNameFromSystem(entry->pw_name));
  EXPECT_FALSE(GetCurrentUserName().empty());
}

// Saves TMPDIR when built and restores or unsets it when destroyed, since these tests set it and
// later tests read it.
class TempDirTest : public ::testing::Test {
 protected:
  TempDirTest() {
    if (const char* value = std::getenv("TMPDIR")) {
      saved_ = value;
    }
  }
  ~TempDirTest() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  testsupport::TempDir dir;

 private:
  std::optional<std::string> saved_;
};

TEST_F(TempDirTest, IsTmpdirWithATrailingDelimiter) {
  // TMPDIR without its trailing slash and with it both give the path ending in one slash.
  setenv("TMPDIR", dir.path().substr(0, dir.path().size() - 1).c_str(), 1);
  EXPECT_EQ(GetTempDir("/fallback"), dir.path());
  setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(GetTempDir("/fallback"), dir.path());
}

TEST_F(TempDirTest, UnusableTmpdirFallsBackToTheSystemsFolder) {
  std::string longPath = dir.path();
  while (longPath.size() < 300) {
    longPath += "long-folder-name/";
  }
  std::filesystem::create_directories(longPath);
  const std::string readOnly = dir.path() + "read-only";
  std::filesystem::create_directories(readOnly);
  chmod(readOnly.c_str(), 0500);
  // An empty value, a missing folder, a path over 300 characters and a folder without write
  // permission each give /tmp/, not the argument passed.
  for (const std::string& tmpdir : {std::string(""), dir.path() + "missing", longPath, readOnly}) {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    // A process that can still write to the 0500 folder cannot test that case, so it is skipped.
    if (tmpdir == readOnly && access(readOnly.c_str(), W_OK) == 0) {
      continue;  // root writes anywhere
    }
    EXPECT_EQ(GetTempDir("/fallback"), "/tmp/") << tmpdir;
  }
  chmod(readOnly.c_str(), 0700);
}

}  // namespace
