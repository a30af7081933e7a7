// apftool topbm and togif as an administrator runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "faxpages/format/apf_format.h"
#include "tests/faxpages/pictures/pictures_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::runProgram;
using testsupport::TempDir;

const std::string& apftool() {
  static const std::string path = std::string(GATEWAY_BIN_DIR) + "/apftool";
  return path;
}

TEST(ApftoolPictures, ToGifWritesEveryPage) {
  TempDir dir;
  testsupport::writeText(
      dir.file("fax.apf"),
      picturestest::encodeFile({apftest::textLikePage(1728, 300, 1), apftest::Bitmap(2048, 100)},
                               false));
  EXPECT_EQ(runProgram(apftool(), {"togif", dir.file("fax.apf"), dir.file("page")}), 0);
  EXPECT_EQ(
      runProgram(apftool(), {"togif", "--scale", "100", dir.file("fax.apf"), dir.file("full")}), 0);
  EXPECT_EQ(
      apftest::listDirectory(dir.path()),
      (std::vector<std::string>{"fax.apf", "full1.gif", "full2.gif", "page1.gif", "page2.gif"}));
  EXPECT_EQ(apftest::shell("giftopnm '" + dir.file("page2.gif") +
                           "' 2>/dev/null | pamfile | grep -q '816 by 79'"),
            0);
  EXPECT_EQ(apftest::shell("giftopnm '" + dir.file("full1.gif") +
                           "' 2>/dev/null | pamfile | grep -q '1728 by 600'"),
            0);
}

// A PBM for a pipe or a device is written into it, never renamed over it; '-' is
// standard output.
TEST(ApftoolPictures, ToPbmWritesIntoPipesAndStandardOutput) {
  TempDir dir;
  const apftest::Bitmap page = apftest::textLikePage(1728, 300, 6);
  testsupport::writeText(dir.file("fax.apf"), picturestest::encodeFile({page}, true));
  std::string output;
  ASSERT_EQ(runProgram(apftool(), {"topbm", dir.file("fax.apf"), "-"}, {}, &output), 0);
  EXPECT_EQ(output, apftest::pbmBytes(page));
  // The reader takes everything the writer puts into the pipe; both end by themselves.
  EXPECT_EQ(apftest::shell("cd '" + dir.path() + "' && mkfifo pipe && { '" + apftool() +
                           "' topbm fax.apf pipe & writer=$!; timeout 20 cat pipe > out.pbm; "
                           "wait $writer; } && test -p pipe"),
            0);
  EXPECT_EQ(testsupport::readText(dir.file("out.pbm")), apftest::pbmBytes(page));
}

TEST(ApftoolPictures, RefusesBadArgumentsAndFiles) {
  TempDir dir;
  testsupport::writeText(dir.file("fax.apf"),
                         picturestest::encodeFile({apftest::Bitmap(1728, 4)}, true));
  testsupport::writeText(dir.file("text.apf"), std::string(80, 't'));
  testsupport::writeText(dir.file("cut.apf"),
                         picturestest::encodeFile({apftest::Bitmap(1728, 4)}, true).substr(0, 90));
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } cases[] = {
      {{"togif", "--scale", "0", dir.file("fax.apf"), dir.file("P")}, 2, "--scale must be"},
      {{"togif", "--scale", "256", dir.file("fax.apf"), dir.file("P")}, 2, "--scale must be"},
      {{"togif", dir.file("fax.apf")}, 2, "togif takes"},
      {{"topbm", dir.file("fax.apf")}, 2, "topbm takes"},
      {{"togif", dir.file("text.apf"), dir.file("P")}, 1, "not an APF file"},
      {{"topbm", dir.file("text.apf"), dir.file("out.pbm")}, 1, "not an APF file"},
      {{"togif", dir.file("missing.apf"), dir.file("P")}, 1, "missing.apf"},
      {{"topbm", dir.file("missing.apf"), dir.file("out.pbm")}, 1, "missing.apf"},
      {{"togif", dir.file("cut.apf"), dir.file("P")}, 1, "page 1"},
      {{"topbm", dir.file("cut.apf"), dir.file("out.pbm")}, 1, "page 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    std::string output;
    EXPECT_EQ(runProgram(apftool(), c.arguments, {}, &output), c.status);
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
  // Nothing was written for any of them but the (empty) PBM of the cut file.
  for (const std::string& name : apftest::listDirectory(dir.path())) {
    EXPECT_EQ(name.find(".gif"), std::string::npos) << name;
  }
}

// Bits of one-dimensionally coded rows, the first bit of a code in bit 0 of its byte.
class CodeBits {
 public:
  void add(const char* code) {
    for (const char* bit = code; *bit != '\0'; ++bit) {
      if (used_ % 8 == 0) {
        bytes_ += '\0';
      }
      if (*bit == '1') {
        bytes_.back() = static_cast<char>(bytes_.back() | (1 << (used_ % 8)));
      }
      ++used_;
    }
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t used_ = 0;
};

// A fax file of continuous-layout fine pages, each holding bytesPerPage of the coded text.
std::string faxOfCodedPages(const std::string& coded, int pages) {
  const auto header =
      apf::makeFileHeader(0, "", static_cast<std::uint16_t>(pages), apf::kFirstPageOffset);
  std::string bytes(header.begin(), header.end());
  apf::PageHeader page;
  page.dataLength = static_cast<std::int32_t>(coded.size());
  page.flags = apf::kFlagFine;
  const auto pageHeader = apf::makePageHeader(page);
  for (int i = 0; i < pages; ++i) {
    bytes.append(pageHeader.begin(), pageHeader.end());
    bytes += coded;
  }
  return bytes;
}

// Empty rows: nothing but EOLs, and blank rows: a white run across the row, then an EOL.
std::string emptyRows(std::size_t bytes) {
  CodeBits bits;
  while (bits.bytes().size() < bytes) {
    bits.add("000000000001");
  }
  return bits.bytes();
}
std::string blankRows(std::size_t bytes, std::size_t* rows = nullptr) {
  CodeBits bits;
  bits.add("000000000001");
  std::size_t count = 0;
  while (bits.bytes().size() < bytes) {
    bits.add("010011011");  // white make-up 1728
    bits.add("00110101");   // white 0
    bits.add("000000000001");
    ++count;
  }
  if (rows != nullptr) {
    *rows = count;
  }
  return bits.bytes();
}

// Peak resident memory of apftool writing its output to /dev/null, in KiB; -1 when it
// could not run or failed otherwise than with the expected status.
long peakKibOf(const std::vector<std::string>& arguments, int expectedStatus) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(apftool().c_str()));
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != expectedStatus) {
    return -1;
  }
  return usage.ru_maxrss;
}

// A small file may code millions of rows; a page is cut at 65535 rows and the rows are
// written as they are decoded, so neither a page nor the file is ever held in memory.
TEST(ApftoolPictures, ToPbmOfEightMegabytesOfRowsStaysUnderSixtyFourMebibytes) {
  TempDir dir;
  constexpr long kLimitKib = 64 * 1024;
  const struct {
    const char* what;
    std::string file;
    int status;  // 1: a page was cut
  } cases[] = {
      {"end-of-line codes only", faxOfCodedPages(emptyRows(2 << 20), 4), 0},
      {"blank rows", faxOfCodedPages(blankRows(2 << 20), 4), 1},
      {"blank rows in one page", faxOfCodedPages(blankRows(8 << 20), 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.file.size(), 8u << 20);
    testsupport::writeText(dir.file("rows.apf"), c.file);
    const long peak = peakKibOf({"topbm", dir.file("rows.apf"), "-"}, c.status);
    ASSERT_GT(peak, 0) << "apftool did not run as expected";
    EXPECT_LT(peak, kLimitKib) << "peak RSS " << peak << " KiB";
    std::cout << "[ measure  ] apftool topbm, 8 MB of " << c.what << ": peak RSS " << peak
              << " KiB\n";
  }
}

// A page's rows are held until it ends and written at once; a page longer than that
// budget is decoded again to write it. Both give the same image.
TEST(ApftoolPictures, ToPbmOfShortAndLongPagesGivesEveryRow) {
  TempDir dir;
  const std::vector<apftest::Bitmap> pages = {apftest::textLikePage(1728, 300, 3),
                                              apftest::textLikePage(1728, 24000, 4),
                                              apftest::textLikePage(2048, 120, 5)};
  testsupport::writeText(dir.file("fax.apf"), picturestest::encodeFile(pages, true));
  ASSERT_EQ(runProgram(apftool(), {"topbm", dir.file("fax.apf"), dir.file("fax.pbm")}), 0);
  std::string expected;
  for (const apftest::Bitmap& page : pages) {
    expected += apftest::pbmBytes(page);
  }
  EXPECT_TRUE(testsupport::readText(dir.file("fax.pbm")) == expected);
}

TEST(ApftoolPictures, ToPbmCutsAPageAt65535RowsAndSaysSo) {
  TempDir dir;
  std::size_t rows = 0;
  const std::string coded = blankRows(300000, &rows);
  ASSERT_GT(rows, 70000u);
  testsupport::writeText(dir.file("long.apf"), faxOfCodedPages(coded, 2));
  std::string output;
  EXPECT_EQ(
      runProgram(apftool(), {"topbm", dir.file("long.apf"), dir.file("long.pbm")}, {}, &output), 1);
  EXPECT_NE(output.find("page 1 is cut at 65535 rows"), std::string::npos) << output;
  EXPECT_NE(output.find("page 2 is cut at 65535 rows"), std::string::npos) << output;
  const std::string pbm = testsupport::readText(dir.file("long.pbm"));
  const std::string image = "P4\n1728 65535\n" + std::string(216u * 65535, '\0');
  EXPECT_EQ(pbm.size(), 2 * image.size());
  EXPECT_TRUE(pbm == image + image) << "two blank pages of 65535 rows";
}

TEST(ApftoolPictures, AFaxFileBehindASymbolicLinkIsNotRead) {
  TempDir dir;
  testsupport::writeText(dir.file("fax.apf"),
                         picturestest::encodeFile({apftest::Bitmap(1728, 4)}, true));
  ASSERT_EQ(::symlink(dir.file("fax.apf").c_str(), dir.file("link.apf").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("pipe.apf").c_str(), 0600), 0);
  for (const char* verb : {"topbm", "togif"}) {
    for (const auto& [file, says] : {std::pair{"link.apf", "is a symbolic link"},
                                     std::pair{"pipe.apf", "is not a regular file"}}) {
      SCOPED_TRACE(std::string(verb) + " " + file);
      std::string output;
      EXPECT_EQ(runProgram(apftool(), {verb, dir.file(file), dir.file("out")}, {}, &output), 1);
      EXPECT_NE(output.find(says), std::string::npos) << output;
    }
  }
}

}  // namespace
