#include "ostrel/picture_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::writeText;

// The id of a process that has ended and been reaped.
pid_t endedProcess() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

TEST(PictureFolder, IsPrivateAndNamedAfterItsPostMan) {
  TempDir temp;
  const std::string folder = ostrel::makePictureFolder(temp.path());
  ASSERT_FALSE(folder.empty());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.rfind(temp.path() + "ostrel-mail-" + std::to_string(::getpid()) + "-", 0), 0u);
}

TEST(PictureFolder, NoFolderInAMissingTemporaryFolder) {
  EXPECT_EQ(ostrel::makePictureFolder("/nonexistent-folder/"), "");
}

TEST(PictureFolder, OnlyFoldersOfStoppedPostMenAreRemoved) {
  TempDir temp;
  const std::string dead = std::to_string(endedProcess());
  const std::string abandoned = temp.file("ostrel-mail-" + dead + "-abc123");
  std::filesystem::create_directories(abandoned + "/inner");
  writeText(abandoned + "/~tmpmail1.gif", "GIF87a");
  const std::string own = ostrel::makePictureFolder(temp.path());
  writeText(own + "/~tmpmail2.gif", "GIF87a");

  // Names that look alike but are not folders of a stopped post-man of ours stay.
  const std::string target = temp.file("target");
  std::filesystem::create_directory(target);
  writeText(target + "/keep.gif", "GIF87a");
  const std::string link = temp.file("ostrel-mail-" + dead + "-link");
  std::filesystem::create_directory_symlink(target, link);
  const std::string plainFile = temp.file("ostrel-mail-" + dead + "-file");
  writeText(plainFile, "x");
  const std::string living = temp.file("ostrel-mail-1-living");  // init is always alive
  std::filesystem::create_directory(living);
  const std::string oldStyle = temp.file("ostrel-mail-Ab12Cd");
  std::filesystem::create_directory(oldStyle);
  const std::string otherTool = temp.file("other-mail-" + dead + "-x");
  std::filesystem::create_directory(otherTool);

  EXPECT_EQ(ostrel::removeAbandonedPictureFolders(temp.path()), 1);
  EXPECT_FALSE(exists(abandoned));
  for (const auto& kept : {own, own + "/~tmpmail2.gif", target + "/keep.gif", link, plainFile,
                           living, oldStyle, otherTool}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_EQ(ostrel::removeAbandonedPictureFolders(temp.path()), 0);
}

}  // namespace
