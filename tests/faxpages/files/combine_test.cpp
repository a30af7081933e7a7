/*
 * Tests CombineApf, which joins two APF files by inserting the second file's pages into the first
 * at a 1-based position, and CopyApfPages, which checks and copies pages from a source. Inputs are
 * built with the apftest helpers and written into the fixture's TempDir, and after each join the
 * folder is listed to show that no temporary file stayed. Results are checked byte for byte
 * against expectedJoin and page by page through pageBlobs. Refused inputs, missing files and a
 * write cut short by a file size limit must all leave the inputs and any existing output
 * unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "faxpages/combine/combinefiles.h"
#include "faxpages/format/apf_format.h"
#include "tests/faxpages/files/apf_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using apftest::apfFile;
using apftest::pageBlobs;
using apftest::rawPage;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// Pages get flags 5 and 4 in turn (4 | i % 2) and data such as "a1." and "a2..", so each page's
// size and bytes differ.
std::vector<std::string> pagesNamed(const std::string& prefix, int count) {
  std::vector<std::string> pages;
  for (int i = 1; i <= count; ++i) {
    pages.push_back(
        rawPage(static_cast<std::uint16_t>(4 | (i % 2)),
                prefix + std::to_string(i) + std::string(static_cast<std::size_t>(i), '.')));
  }
  return pages;
}

// What a join must give: the first file's header with the new count and offset 64, and
// the pages in order, each as it was.
std::string expectedJoin(const std::string& first, const std::vector<std::string>& pages) {
  apf::FileHeaderBytes header{};
  // Only the first 64 bytes of the first file are kept, so gap bytes before its first page and
  // junk after its last page are dropped.
  std::copy(first.begin(), first.begin() + 64, header.begin());
  apf::setPageCount(header, static_cast<std::uint16_t>(pages.size()));
  apf::setFirstPageOffset(header, 64);
  std::string result(header.begin(), header.end());
  for (const std::string& page : pages) {
    result += page;
  }
  return result;
}

std::vector<std::string> inserted(std::vector<std::string> first,
                                  const std::vector<std::string>& second, int position) {
  // position is 1-based: 1 puts the second file's pages first, and size + 1 appends them. With
  // three pages in first, position 4 gives a1 a2 a3 b1 b2.
  first.insert(first.begin() + (position - 1), second.begin(), second.end());
  return first;
}

// Works in another folder for one scope; an empty folder changes nothing.
class CurrentFolder {
 public:
  // The saved descriptor is restored with fchdir in the destructor, so the change lasts only for
  // the object's scope; saved_ stays -1 when nothing was changed.
  explicit CurrentFolder(const std::string& folder) {
    if (!folder.empty()) {
      saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_GE(saved_, 0);
      EXPECT_EQ(::chdir(folder.c_str()), 0) << folder;
    }
  }
  ~CurrentFolder() {
    if (saved_ >= 0) {
      EXPECT_EQ(::fchdir(saved_), 0);
      ::close(saved_);
    }
  }
  // A copy would close the same saved descriptor twice.
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  int saved_ = -1;
};

class CombineTest : public ::testing::Test {
 protected:
  // names must be sorted, as listDirectory returns them.
  void expectOnly(const std::vector<std::string>& names) {
    EXPECT_EQ(apftest::listDirectory(dir.path()), names) << "a temporary file stayed behind";
  }
  TempDir dir;
};

TEST_F(CombineTest, JoinsAtAnyPosition) {
  const std::vector<std::string> a = pagesNamed("a", 3);
  const std::vector<std::string> b = pagesNamed("b", 2);
  // Empty pages must be copied as 16-byte headers with no data.
  const std::vector<std::string> withZeroLength = {rawPage(4, ""), rawPage(5, "x"), rawPage(4, "")};
  const struct {
    const char* name;
    std::string first;
    std::vector<std::string> firstPages;
    std::string second;
    std::vector<std::string> secondPages;
    int position;
  } cases[] = {
      {"position 1", apfFile(a), a, apfFile(b), b, 1},
      {"middle", apfFile(a), a, apfFile(b), b, 2},
      {"end", apfFile(a), a, apfFile(b), b, 4},
      {"empty second file", apfFile(a), a, apfFile({}), {}, 2},
      {"empty first file", apfFile({}), {}, apfFile(b), b, 1},
      {"zero-length pages", apfFile(withZeroLength), withZeroLength, apfFile(b), b, 3},
      {"first page offsets not 64", apfFile(a, -1, 200, std::string(136, 'g')), a,
       apfFile(b, -1, 65, "h"), b, 2},
      {"junk after the last page", apfFile(a) + "junk", a, apfFile(b) + "more", b, 4},
  };
  // Each case rewrites both inputs, but out.apf is kept from case to case, so later cases write
  // over an existing output.
  for (const auto& c : cases) {
    writeText(dir.file("a.apf"), c.first);
    writeText(dir.file("b.apf"), c.second);
    const platform::Status status =
        CombineApf(dir.file("a.apf"), dir.file("b.apf"), dir.file("out.apf"), c.position);
    ASSERT_TRUE(status) << c.name << ": " << status.message();
    const std::string out = readText(dir.file("out.apf"));
    // First page offsets of 200 and 65 and trailing junk in the inputs must not reach the output,
    // whose first page sits at 64.
    EXPECT_EQ(out, expectedJoin(c.first, inserted(c.firstPages, c.secondPages, c.position)))
        << c.name;
    EXPECT_EQ(pageBlobs(out), inserted(c.firstPages, c.secondPages, c.position)) << c.name;
    // Both inputs stay byte for byte as they were.
    EXPECT_EQ(readText(dir.file("a.apf")), c.first) << c.name;
    EXPECT_EQ(readText(dir.file("b.apf")), c.second) << c.name;
    expectOnly({"a.apf", "b.apf", "out.apf"});
  }
  // A new output gets the permissions of any new file; later joins keep them.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask is read above by setting umask to 0 and putting it back at once; a new file gets 0666
  // less the mask.
  struct stat info {};
  ASSERT_EQ(::stat(dir.file("out.apf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

// The output may be either input, under any spelling: the join is written beside it and
// renamed over it, so the inputs are never written while read.
TEST_F(CombineTest, OutputMayBeAnInputUnderAnySpelling) {
  const std::vector<std::string> a = pagesNamed("a", 2);
  const std::vector<std::string> b = pagesNamed("b", 1);
  // link.apf points at a.apf by absolute path, so the join must write through the link and leave
  // the link itself in place.
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.file("a.apf").c_str(), dir.file("link.apf").c_str()), 0);
  const struct {
    const char* name;
    std::string output;
    bool intoFirst;
    bool relative;  // output relative to the current folder, which is then dir
  } cases[] = {
      {"output is the first", dir.file("a.apf"), true, false},
      {"output is the second", dir.file("b.apf"), false, false},
      {"output through a symlink", dir.file("link.apf"), true, false},
      {"output with dot segments", dir.file("sub/../a.apf"), true, false},
      {"output with a doubled slash", dir.path() + "/a.apf", true, false},
      {"output as a relative path", "a.apf", true, true},
      {"output relative through a symlink", "./sub/../link.apf", true, true},
  };
  for (const auto& c : cases) {
    // Both inputs are rewritten for each case, and a.apf is given mode 0640 so that the test can
    // see the join keep that mode.
    writeText(dir.file("a.apf"), apfFile(a));
    writeText(dir.file("b.apf"), apfFile(b));
    ::chmod(dir.file("a.apf").c_str(), 0640);
    // status starts as a failure, so a case that never sets it can't pass.
    platform::Status status = platform::Status::failure("not run");
    {
      // Relative outputs are resolved against dir. The old folder is restored at the end of this
      // block, before the results are read by absolute path.
      const CurrentFolder folder(c.relative ? dir.path() : std::string());
      status = CombineApf(dir.file("a.apf"), dir.file("b.apf"), c.output, 1);
    }
    ASSERT_TRUE(status) << c.name << ": " << status.message();
    const std::string joined = readText(dir.file(c.intoFirst ? "a.apf" : "b.apf"));
    // At position 1 the second file's pages come first: b1 a1 a2.
    EXPECT_EQ(pageBlobs(joined), inserted(a, b, 1)) << c.name;
    // The input that isn't the output stays unchanged.
    EXPECT_EQ(readText(dir.file(c.intoFirst ? "b.apf" : "a.apf")), apfFile(c.intoFirst ? b : a))
        << c.name;
    struct stat info {};
    ASSERT_EQ(::lstat(dir.file("link.apf").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.name << ": the symlink was replaced";
    if (c.intoFirst) {
      ASSERT_EQ(::stat(dir.file("a.apf").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0640u) << c.name << ": the permissions changed";
    }
    expectOnly({"a.apf", "b.apf", "link.apf", "sub"});
  }
}

// Refused joins write nothing: the output keeps its bytes and no temporary file stays.
TEST_F(CombineTest, RefusesBeforeWritingAnything) {
  // good has two pages, so the valid positions are 1 to 3.
  const std::string good = apfFile(pagesNamed("a", 2));
  const struct {
    const char* name;
    std::string first;
    std::string second;
    int position;
    const char* message;
  } cases[] = {
      {"first not an APF file", "plain text, not a fax", good, 1, "first file: not an APF file"},
      {"second has a wrong signature", good, "APF11" + good.substr(5), 1,
       "second file: not an APF file"},
      {"page count sum above 65535", apfFile({rawPage(4, "x")}, 65535), good, 1, "65537 pages"},
      {"position 0", good, good, 0, "insert position 0"},
      {"position past the end", good, good, 4, "insert position 4"},
      {"negative position", good, good, -3, "insert position -3"},
      {"page data past the end of first", apfFile({rawPage(4, "x"), rawPage(999, 4, "y")}), good, 1,
       "first file: damaged APF file"},
      {"negative data length in second", good, apfFile({rawPage(-16, 4, "")}), 3,
       "second file: damaged APF file"},
      {"first page offset inside the header", apfFile({rawPage(4, "x")}, 1, 32), good, 1,
       "inside the file header"},
  };
  // Each case runs once with a separate output and once with the first input as output, and both
  // must be left untouched. Counts of 65535 and 2 sum to 65537, past 16 bits. The damaged-second
  // case uses position 3, a valid one, so the refusal comes from the damage.
  for (const auto& c : cases) {
    writeText(dir.file("a.apf"), c.first);
    writeText(dir.file("b.apf"), c.second);
    writeText(dir.file("out.apf"), "old output");
    for (const std::string& output : {dir.file("out.apf"), dir.file("a.apf")}) {
      const platform::Status status =
          CombineApf(dir.file("a.apf"), dir.file("b.apf"), output, c.position);
      EXPECT_FALSE(status) << c.name;
      EXPECT_NE(status.message().find(c.message), std::string::npos)
          << c.name << ": " << status.message();
      EXPECT_EQ(readText(dir.file("out.apf")), "old output") << c.name;
      EXPECT_EQ(readText(dir.file("a.apf")), c.first) << c.name;
      expectOnly({"a.apf", "b.apf", "out.apf"});
    }
  }
}

TEST_F(CombineTest, MissingInputsAndUnwritableOutputsAreReported) {
  // none.apf doesn't exist, so the message must name it.
  writeText(dir.file("a.apf"), apfFile(pagesNamed("a", 1)));
  const platform::Status missing =
      CombineApf(dir.file("a.apf"), dir.file("none.apf"), dir.file("out.apf"), 1);
  EXPECT_FALSE(missing);
  EXPECT_NE(missing.message().find("none.apf"), std::string::npos);
  // An output in a missing folder and an output that is a folder both fail, and nothing new is
  // left in dir.
  const platform::Status noFolder =
      CombineApf(dir.file("a.apf"), dir.file("a.apf"), dir.file("nowhere/out.apf"), 1);
  EXPECT_FALSE(noFolder);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  EXPECT_FALSE(CombineApf(dir.file("a.apf"), dir.file("a.apf"), dir.file("folder"), 1));
  expectOnly({"a.apf", "folder"});
}

TEST_F(CombineTest, AFileJoinedWithItself) {
  const std::vector<std::string> a = pagesNamed("a", 2);
  writeText(dir.file("a.apf"), apfFile(a));
  // Both inputs and the output are one file; the join uses the file as it was, giving a1 a1 a2 a2
  // at position 2.
  ASSERT_TRUE(CombineApf(dir.file("a.apf"), dir.file("a.apf"), dir.file("a.apf"), 2));
  EXPECT_EQ(pageBlobs(readText(dir.file("a.apf"))), inserted(a, a, 2));
}

// A write that fails part-way (the file size limit stands in for a full disk) leaves the
// output as it was, even when the output is the first input.
TEST_F(CombineTest, FailureMidCopyLeavesTheOutputIntact) {
  std::vector<std::string> big;
  // Six pages of 40016 bytes make a.apf 240160 bytes, past the 100000-byte limit below.
  for (int i = 0; i < 6; ++i) {
    big.push_back(rawPage(4, std::string(40000, static_cast<char>('a' + i))));
  }
  const std::string first = apfFile(big);
  const std::string second = apfFile(pagesNamed("b", 3));
  writeText(dir.file("a.apf"), first);
  writeText(dir.file("b.apf"), second);

  // Each join runs in a child process so that the file size limit and the ignored signal don't
  // reach the test process.
  for (const char* output : {"a.apf", "b.apf"}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {100000, 100000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      const platform::Status status =
          CombineApf(dir.file("a.apf"), dir.file("b.apf"), dir.file(output), 2);
      // _exit leaves without running the test framework's exit handlers in the child. Exit code 10
      // means the join succeeded, 20 a failure reported as too large, and 30 any other failure.
      const bool reported = !status && status.message().find("File too large") != std::string::npos;
      ::_exit(status ? 10 : (reported ? 20 : 30));
    }
    int waited = 0;
    ASSERT_EQ(::waitpid(child, &waited, 0), child);
    ASSERT_TRUE(WIFEXITED(waited));
    EXPECT_EQ(WEXITSTATUS(waited), 20) << output << ": the failure was not reported";
    EXPECT_EQ(readText(dir.file("a.apf")), first) << output;
    EXPECT_EQ(readText(dir.file("b.apf")), second) << output;
    expectOnly({"a.apf", "b.apf"});
  }
}

// CopyApfPages reads count pages starting at position, advances position past them and reports how
// many it handled. The last call shows that nothing reaches the sink unless every page asked for
// is there.
TEST(CopyApfPages, ChecksAndCopiesPagesInOnePiece) {
  const std::vector<std::string> pages = pagesNamed("p", 3);
  const std::string file = apfFile(pages);
  apf::MemorySource source(file);
  // 64 is where the first page starts in apfFile's default layout.
  std::uint64_t position = 64;
  apf::MemorySink sink;
  int handled = -1;
  ASSERT_TRUE(CopyApfPages(source, position, &sink, 2, &handled));
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(sink.bytes(), pages[0] + pages[1]);
  EXPECT_EQ(position, 64 + pages[0].size() + pages[1].size());

  // A count of 0 or below handles nothing, and the sink may be null there.
  ASSERT_TRUE(CopyApfPages(source, position, nullptr, 0, &handled));
  EXPECT_EQ(handled, 0);
  ASSERT_TRUE(CopyApfPages(source, position, nullptr, -5, &handled));
  EXPECT_EQ(handled, 0);

  apf::MemorySink none;
  // Only one page remains past position, so asking for two fails after handling one and writes
  // nothing to the sink.
  EXPECT_FALSE(CopyApfPages(source, position, &none, 2, &handled));
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(none.bytes().empty());
}

}  // namespace
