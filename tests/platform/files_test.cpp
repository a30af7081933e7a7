// Tests of platform/files.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace platform::files {
namespace {

using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// Gives the same content for the same seed, so a failing comparison can be reproduced. Each byte
// is the low eight bits of one Mersenne Twister output, so zero bytes occur as well.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(generator() & 0xff);
  }
  return bytes;
}

// Keeps only the permission and special bits (07777) so that the file-type bits do not enter
// comparisons such as the one with 0640. A failed stat is reported and yields 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Names in dir, hidden ones included: what a failed or finished operation left behind.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* handle = ::opendir(dir.c_str());
  EXPECT_NE(handle, nullptr) << dir;
  // When opendir failed, the condition gives nullptr at once, so a missing folder yields an empty
  // set after the failed expectation.
  while (const dirent* entry = handle ? ::readdir(handle) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.insert(name);
    }
  }
  if (handle != nullptr) {
    ::closedir(handle);
  }
  return names;
}

// A directory on another file system than TempDir, removed at the end; empty when the
// machine has no such place.
class OtherFileSystemDir {
 public:
  // Uses /dev/shm only when both folders can be examined and their device numbers differ.
  // Otherwise path_ stays empty, and the tests that use it skip.
  explicit OtherFileSystemDir(const TempDir& near) {
    struct stat nearInfo {};
    struct stat shmInfo {};
    if (::stat(near.path().c_str(), &nearInfo) != 0 || ::stat("/dev/shm", &shmInfo) != 0 ||
        nearInfo.st_dev == shmInfo.st_dev) {
      return;
    }
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
    // string that is read back after the call.
    std::string pattern = "/dev/shm/gateway-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern + "/";
    }
  }
  // Removes only the files directly inside the folder and then the folder itself. The tests that
  // use it create no subfolders.
  ~OtherFileSystemDir() {
    if (!path_.empty()) {
      for (const std::string& name : entries(path_)) {
        ::unlink((path_ + name).c_str());
      }
      ::rmdir(path_.c_str());
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Links are followed: a link counts as what it points to, and a dangling link counts as nothing.
// Only "tool" has execute bits, so isExecutableFile holds for it alone.
TEST(FilesExistence, TellsFilesDirectoriesAndLinksApart) {
  TempDir dir;
  writeText(dir.file("plain"), "x");
  writeText(dir.file("tool"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.file("tool").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  // A relative link target resolves against the link's own folder, so "plain" names dir/plain
  // wherever the test runs.
  ASSERT_EQ(::symlink("plain", dir.file("to-file").c_str()), 0);
  ASSERT_EQ(::symlink("folder", dir.file("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.file("dangling").c_str()), 0);

  struct Case {
    const char* name;
    bool file;
    bool directory;
    bool executable;
  };
  const Case cases[] = {
      {"plain", true, false, false},     {"tool", true, false, true},
      {"folder", false, true, false},    {"to-file", true, false, false},
      {"to-folder", false, true, false}, {"dangling", false, false, false},
      {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileExists(dir.file(c.name)), c.file);
    EXPECT_EQ(directoryExists(dir.file(c.name)), c.directory);
    EXPECT_EQ(isExecutableFile(dir.file(c.name)), c.executable);
  }
}

// Two paths match only when both resolve. A trailing delimiter, a link or ".." makes no
// difference, but a folder that does not exist, or an empty path, never matches anything, itself
// included.
TEST(FilesSameFolder, ComparesFoldersWithTheirLinksResolved) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "work/sub");
  std::filesystem::create_symlink(dir.path() + "work", dir.path() + "linked");
  EXPECT_TRUE(sameFolder(dir.path() + "work", dir.path() + "work/"));
  EXPECT_TRUE(sameFolder(dir.path() + "linked/", dir.path() + "work"));
  EXPECT_TRUE(sameFolder(dir.path() + "work/sub/..", dir.path() + "work"));
  EXPECT_FALSE(sameFolder(dir.path() + "work/sub", dir.path() + "work"));
  EXPECT_FALSE(sameFolder(dir.path() + "gone", dir.path() + "gone")) << "unresolved is no match";
  EXPECT_FALSE(sameFolder("", dir.path() + "work"));
}

TEST(FilesMove, RenamesWithinAFileSystem) {
  TempDir dir;
  writeText(dir.file("a.ini"), "content");

  // Source and target share one TempDir, so this move stays within one file system.
  ASSERT_TRUE(moveFile(dir.file("a.ini"), dir.file("b.ini")).ok());

  EXPECT_FALSE(fileExists(dir.file("a.ini")));
  EXPECT_EQ(readText(dir.file("b.ini")), "content");
  // The exact set of names shows that no temporary file or copy was left behind.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"b.ini"});
}

TEST(FilesMove, NeverReplacesAnExistingTarget) {
  TempDir dir;
  writeText(dir.file("a"), "source");
  writeText(dir.file("b"), "target");

  const Status moved = moveFile(dir.file("a"), dir.file("b"));

  EXPECT_FALSE(moved.ok());
  // The message has the form "cannot move <from> to <to>: <system error text>"; here the error is
  // EEXIST.
  EXPECT_EQ(moved.message(),
            "cannot move " + dir.file("a") + " to " + dir.file("b") + ": File exists");
  EXPECT_EQ(readText(dir.file("a")), "source");
  EXPECT_EQ(readText(dir.file("b")), "target");
}

TEST(FilesMove, FailsForAMissingSource) {
  TempDir dir;
  const Status moved = moveFile(dir.file("missing"), dir.file("b"));
  EXPECT_FALSE(moved.ok());
  EXPECT_NE(moved.message().find(dir.file("missing")), std::string::npos);
  EXPECT_NE(moved.message().find("No such file or directory"), std::string::npos);
  // A failed move must not create the target.
  EXPECT_FALSE(fileExists(dir.file("b")));
}

// Moves from /dev/shm into the temporary folder, across devices. The size, 3 MiB plus 17 bytes,
// ends in a partial block. The mode 0640 and the old timestamps differ from what a fresh file
// would get, so checking them shows they were carried over.
TEST(FilesMove, CopiesAcrossFileSystemsAndRemovesTheSource) {
  TempDir dir;
  OtherFileSystemDir other(dir);
  if (other.path().empty()) {
    GTEST_SKIP() << "no second file system to move across";
  }
  const std::string bytes = randomBytes(3 * 1024 * 1024 + 17, 7);
  const std::string from = other.path() + "job.ini";
  writeText(from, bytes);
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  // utimensat takes the access time first and the modification time second; only the second,
  // 1200000000 seconds, is checked below.
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  ASSERT_TRUE(moveFile(from, dir.file("job.ini")).ok());

  EXPECT_FALSE(fileExists(from));
  EXPECT_EQ(readText(dir.file("job.ini")), bytes);
  EXPECT_EQ(modeOf(dir.file("job.ini")), 0640u);
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("job.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1200000000);
  // No temporary name may remain beside the moved file.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"job.ini"});
}

// The target is in the temporary folder, so the existence check must happen before anything is
// copied over it.
TEST(FilesMove, AcrossFileSystemsNeverReplacesAnExistingTarget) {
  TempDir dir;
  OtherFileSystemDir other(dir);
  if (other.path().empty()) {
    GTEST_SKIP() << "no second file system to move across";
  }
  const std::string from = other.path() + "job.ini";
  writeText(from, "source");
  writeText(dir.file("job.ini"), "target");

  const Status moved = moveFile(from, dir.file("job.ini"));

  EXPECT_FALSE(moved.ok());
  EXPECT_NE(moved.message().find("File exists"), std::string::npos);
  EXPECT_EQ(readText(from), "source");
  EXPECT_EQ(readText(dir.file("job.ini")), "target");
  // Neither the target nor any partial copy has changed.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"job.ini"});
}

TEST(FilesMove, AcrossFileSystemsUndoesTheCopyWhenTheSourceStays) {
  // Root ignores the folder's write permission and could remove the source anyway, so the failure
  // this test needs could not happen.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may remove files from a read-only folder";
  }
  TempDir dir;
  OtherFileSystemDir other(dir);
  if (other.path().empty()) {
    GTEST_SKIP() << "no second file system to move across";
  }
  const std::string from = other.path() + "job.ini";
  writeText(from, "source");
  // A read-only source folder lets the copy succeed but makes removing the source fail, so the
  // move must delete its own copy again.
  ASSERT_EQ(::chmod(other.path().c_str(), 0555), 0);

  const Status moved = moveFile(from, dir.file("job.ini"));
  ::chmod(other.path().c_str(), 0755);

  EXPECT_FALSE(moved.ok());
  EXPECT_NE(moved.message().find("cannot remove the source"), std::string::npos);
  EXPECT_EQ(readText(from), "source");
  // An empty folder shows the copy was undone.
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(FilesCopy, CopiesContentAndPermissionsOfLargeFiles) {
  TempDir dir;
  OtherFileSystemDir other(dir);
  // Within one file system the kernel may copy by itself; across them blocks are copied.
  std::vector<std::string> sources = {dir.file("source.bin")};
  // Without a second file system only the same-file-system path is tested.
  if (!other.path().empty()) {
    sources.push_back(other.path() + "source.bin");
  }
  // 5 MiB plus 3 bytes, so the last block is partial.
  const std::string bytes = randomBytes(5 * 1024 * 1024 + 3, 11);
  for (const std::string& from : sources) {
    SCOPED_TRACE(from);
    writeText(from, bytes);
    ASSERT_EQ(::chmod(from.c_str(), 0750), 0);
    const std::string to = dir.file("copy.bin");

    // The third argument true refuses an existing target, as ReplacesATargetOnlyWhenAllowed shows.
    // The copy from the previous round was deleted, so the target is free here.
    ASSERT_TRUE(copyFile(from, to, true).ok());

    EXPECT_EQ(readText(to), bytes);
    EXPECT_EQ(readText(from), bytes);
    EXPECT_EQ(modeOf(to), 0750u);
    // Deleting copy.bin keeps it from blocking the next source's copy.
    ASSERT_TRUE(deleteFile(to).ok());
  }
  // The /dev/shm source lives outside dir, so only the local source remains.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"source.bin"});
}

// The target is longer than the source, so a replacement that left the old tail behind would show
// in the comparison.
TEST(FilesCopy, ReplacesATargetOnlyWhenAllowed) {
  TempDir dir;
  writeText(dir.file("a"), "new");
  writeText(dir.file("b"), "old and longer");

  const Status refused = copyFile(dir.file("a"), dir.file("b"), true);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("File exists"), std::string::npos);
  EXPECT_EQ(readText(dir.file("b")), "old and longer");

  ASSERT_TRUE(copyFile(dir.file("a"), dir.file("b"), false).ok());
  EXPECT_EQ(readText(dir.file("b")), "new");
  // Replacing must leave no temporary file beside the target.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a", "b"}));
}

TEST(FilesCopy, FailsWithoutLeavingAnythingBehind) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  writeText(dir.file("a"), "x");

  struct Case {
    std::string from;
    std::string to;
  };
  // Each case fails at a different point: opening the source, finding it is no regular file,
  // finding a folder at the target, or finding no target folder.
  const Case cases[] = {
      {dir.file("missing"), dir.file("b")},        // no source
      {dir.file("folder"), dir.file("b")},         // not a file
      {dir.file("a"), dir.file("folder")},         // a folder in the way
      {dir.file("a"), dir.file("no/such/place")},  // no target folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const Status copied = copyFile(c.from, c.to, false);
    EXPECT_FALSE(copied.ok());
    // rfind with position 0 returns 0 only when the message begins with the given prefix, so this
    // is a prefix test.
    EXPECT_EQ(copied.message().rfind("cannot copy " + c.from + " to " + c.to + ": ", 0), 0u)
        << copied.message();
  }
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a", "folder"}));
  // The failed copy onto "folder" must not have put a file inside it.
  EXPECT_TRUE(entries(dir.file("folder")).empty());
}

TEST(FilesDelete, RemovesFilesOnly) {
  TempDir dir;
  writeText(dir.file("a"), "x");
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);

  EXPECT_TRUE(deleteFile(dir.file("a")).ok());
  EXPECT_FALSE(fileExists(dir.file("a")));

  const Status again = deleteFile(dir.file("a"));
  // A second delete gives the ENOENT text in the form "cannot delete <path>: <system error text>".
  // A folder is refused and kept.
  EXPECT_EQ(again.message(), "cannot delete " + dir.file("a") + ": No such file or directory");
  EXPECT_FALSE(deleteFile(dir.file("folder")).ok());
  EXPECT_TRUE(directoryExists(dir.file("folder")));
}

// The old content is 10000 bytes and the new one is 9, so a leftover tail would show. The new
// bytes hold a NUL and a CR LF, so any text handling would show too.
TEST(FilesWriteAtomically, ReplacesTheWholeFileWithTheGivenMode) {
  TempDir dir;
  const std::string path = dir.file("ticket.ini");
  writeText(path, std::string(10000, 'o'));
  const std::string bytes("bin\0ary\r\n", 9);
  // umask 077 would clear the group and other bits of 0664, so reading back 0664 shows that the
  // mode is applied in spite of the umask.
  const mode_t oldMask = ::umask(077);

  const Status written = writeFileAtomically(path, bytes, 0664);
  ::umask(oldMask);

  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(readText(path), bytes);
  EXPECT_EQ(modeOf(path), 0664u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"ticket.ini"});
}

TEST(FilesWriteAtomically, RemovesItsTemporaryFileOnFailure) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  writeText(dir.file("folder/inside"), "x");

  // The rename cannot replace a folder that holds something.
  const Status written = writeFileAtomically(dir.file("folder"), "data");

  EXPECT_FALSE(written.ok());
  EXPECT_EQ(written.message().rfind("cannot write " + dir.file("folder") + ": ", 0), 0u)
      << written.message();
  // The temporary file was removed again.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"folder"});
  // A missing target folder fails as well.
  EXPECT_FALSE(writeFileAtomically(dir.file("no/such/file"), "data").ok());
}

TEST(FilesWriteAtomically, NeverPutsAFileInPlaceOfAPipeOrDevice) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  // The FIFO must be left as it is rather than replaced by a regular file.
  const Status written = writeFileAtomically(dir.file("pipe"), "data");
  EXPECT_FALSE(written.ok());
  EXPECT_NE(written.message().find("not a regular file"), std::string::npos) << written.message();
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("pipe").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"pipe"});
}

// A writer thread alternates 300 KiB of 'b' and 200 KiB of 'a' 200 times while this thread reads.
// Every read must equal one whole version. A failed read also counts as torn, so the file must
// never be missing, even briefly.
TEST(FilesWriteAtomically, ReadersSeeOneWholeVersionOrTheOther) {
  TempDir dir;
  const std::string path = dir.file("ticket.ini");
  const std::string first(200 * 1024, 'a');
  const std::string second(300 * 1024, 'b');
  ASSERT_TRUE(writeFileAtomically(path, first).ok());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(writeFileAtomically(path, i % 2 == 0 ? second : first).ok());
    }
    done = true;
  });
  int reads = 0;
  int torn = 0;
  // The reads == 0 test ensures at least one read even when the writer finishes first.
  while (!done || reads == 0) {
    std::string bytes;
    // The 1 MiB limit is above both versions.
    if (!readFile(path, bytes, 1024 * 1024).ok() || (bytes != first && bytes != second)) {
      ++torn;
    }
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST(FilesRead, ReadsUpToTheLimit) {
  TempDir dir;
  const std::string bytes = randomBytes(4096, 3);
  writeText(dir.file("data"), bytes);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);

  // "stale" shows whether a call replaced the output. The success case overwrote it; the failures
  // below must not.
  std::string read = "stale";
  ASSERT_TRUE(readFile(dir.file("data"), read, bytes.size()).ok());
  EXPECT_EQ(read, bytes);

  std::string untouched = "stale";
  // A limit one byte below the size fails with "too large", so a limit equal to the size is the
  // largest file accepted.
  const Status tooLarge = readFile(dir.file("data"), untouched, bytes.size() - 1);
  EXPECT_FALSE(tooLarge.ok());
  EXPECT_NE(tooLarge.message().find("too large"), std::string::npos) << tooLarge.message();
  EXPECT_EQ(untouched, "stale");

  EXPECT_FALSE(readFile(dir.file("missing"), untouched, 100).ok());
  EXPECT_FALSE(readFile(dir.file("folder"), untouched, 100).ok());
  EXPECT_EQ(untouched, "stale");
}

TEST(FilesRead, EnforcesTheLimitOnFilesThatReportNoSize) {
  // Files in /proc claim to be empty; the limit must hold for what is actually read.
  std::string bytes;
  // /proc files report size 0 to stat, so only the bytes actually read can show that 10 is
  // exceeded.
  const Status small = readFile("/proc/self/status", bytes, 10);
  EXPECT_FALSE(small.ok());
  EXPECT_NE(small.message().find("too large"), std::string::npos);

  ASSERT_TRUE(readFile("/proc/self/status", bytes, 1024 * 1024).ok());
  // The "Name:" line shows the whole file was read once the limit allows it.
  EXPECT_NE(bytes.find("Name:"), std::string::npos);
}

TEST(FilesHiddenTempName, GivesUnusedHiddenNamesInTheFolder) {
  TempDir dir;
  // Half the calls pass the folder without its trailing delimiter, and the result must still
  // contain exactly one.
  const std::string withoutDelimiter = dir.path().substr(0, dir.path().size() - 1);
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = hiddenTempName(i % 2 ? dir.path() : withoutDelimiter, "job.ini");
    ASSERT_EQ(name.rfind(dir.path() + ".job.ini.", 0), 0u) << name;
    // The name adds 15 characters to the folder: ".job.ini." is 9, which leaves a 6-character
    // suffix.
    EXPECT_EQ(name.size(), dir.path().size() + 15) << name;
    // Nothing is created, so the 1000 distinct names cannot come from skipping names already in
    // use.
    EXPECT_FALSE(fileExists(name));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 1000u);

  // A long name is shortened so that the temporary name is still a valid file name.
  const std::string longName = hiddenTempName(dir.path(), std::string(255, 'n'));
  // Writing to the name succeeds only if the file system accepts its length.
  writeText(longName, "x");
  EXPECT_EQ(readText(longName), "x");
}

// Fixture: .ini files in three spellings, a text file, a hidden .ini file, a folder named
// folder.ini, a hidden folder named .ini, and links to a file, to a folder and to nothing.
class FilesEnumerator : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.ini", "B.INI", "c.Ini", "notes.txt", ".hidden.ini"}) {
      writeText(dir_.file(name), "x");
    }
    ASSERT_EQ(::mkdir(dir_.file("folder.ini").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.file(".ini").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("a.ini", dir_.file("link.ini").c_str()), 0);
    ASSERT_EQ(::symlink("folder.ini", dir_.file("folderlink.ini").c_str()), 0);
    ASSERT_EQ(::symlink("missing", dir_.file("dangling.ini").c_str()), 0);
  }

  // Collects every name, reporting any name yielded twice. The loop ends when findFirst or
  // findNext returns no name.
  std::set<std::string> all(DirectoryEnumerator& enumerator, const std::string& dir,
                            std::string_view pattern) {
    std::set<std::string> found;
    for (auto name = enumerator.findFirst(dir, pattern); name; name = enumerator.findNext()) {
      EXPECT_TRUE(found.insert(*name).second) << "twice: " << *name;
    }
    return found;
  }

  TempDir dir_;
};

// The pattern and names compare without regard to case. Only regular files and links to them
// match. Hidden names are left out even for "*", and '?' matches exactly one character.
TEST_F(FilesEnumerator, YieldsMatchingRegularFilesRegardlessOfCase) {
  DirectoryEnumerator enumerator;
  const std::set<std::string> expected = {"a.ini", "B.INI", "c.Ini", "link.ini"};
  const std::string withoutDelimiter = dir_.path().substr(0, dir_.path().size() - 1);

  EXPECT_EQ(all(enumerator, dir_.path(), "*.ini"), expected);
  EXPECT_EQ(all(enumerator, withoutDelimiter, "*.INI"), expected);
  // directory() reports the folder of the latest findFirst, with the missing delimiter added.
  EXPECT_EQ(enumerator.directory(), dir_.path());
  EXPECT_EQ(all(enumerator, dir_.path(), "?.ini"),
            (std::set<std::string>{"a.ini", "B.INI", "c.Ini"}));
  EXPECT_EQ(all(enumerator, dir_.path(), "*"),
            (std::set<std::string>{"a.ini", "B.INI", "c.Ini", "link.ini", "notes.txt"}));
}

// An enumeration with no more matches stays open until close(). findNext after close() yields
// nothing. findFirst on a missing folder, or on a file, yields nothing and leaves the enumerator
// closed.
TEST_F(FilesEnumerator, StartsOverAndCloses) {
  DirectoryEnumerator enumerator;
  ASSERT_TRUE(enumerator.findFirst(dir_.path(), "*.txt"));
  EXPECT_TRUE(enumerator.isOpen());
  EXPECT_FALSE(enumerator.findNext());
  EXPECT_TRUE(enumerator.isOpen());

  // A second findFirst starts a new enumeration rather than continuing the old one.
  EXPECT_EQ(enumerator.findFirst(dir_.path(), "*.txt"), "notes.txt");
  enumerator.close();
  EXPECT_FALSE(enumerator.isOpen());
  EXPECT_FALSE(enumerator.findNext());

  EXPECT_FALSE(enumerator.findFirst(dir_.file("missing"), "*"));
  EXPECT_FALSE(enumerator.isOpen());
  EXPECT_FALSE(enumerator.findFirst(dir_.file("a.ini"), "*"));
}

}  // namespace
}  // namespace platform::files
