// apftool as a user runs it: exit status, messages and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "faxpages/format/apf_reader.h"
#include "tests/faxpages/files/apf_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using apftest::Bitmap;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// GATEWAY_BIN_DIR comes from the build and names the folder holding the built tool.
const std::string kTool = std::string(GATEWAY_BIN_DIR) + "/apftool";

int apftool(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  // The offscreen Qt platform lets the cover verb draw without a display.
  return testsupport::runProgram(kTool, arguments, {{"QT_QPA_PLATFORM", "offscreen"}}, output);
}

// Counts newline characters, so a one-line message that ends in a newline counts as 1.
int lineCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Apftool, HelpAndBadUsage) {
  std::string output;
  EXPECT_EQ(apftool({"--help"}, &output), 0);
  EXPECT_NE(output.find("usage: apftool"), std::string::npos);
  for (const char* verb : {"info", "frompbm", "topbm", "combine", "cover"}) {
    EXPECT_NE(output.find(verb), std::string::npos) << verb;
  }
  // Each of these is wrong usage: a missing or unknown verb, a wrong number of arguments, a
  // position that isn't a positive whole number, or an option out of place. Wrong usage must exit
  // with 2 and print a single line starting with "apftool: ".
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"info"},
      {"info", "a.apf", "b.apf"},
      {"frompbm", "--coarse", "a.pbm", "b.apf"},
      {"combine", "a.apf", "b.apf", "first", "out.apf"},
      {"combine", "a.apf", "b.apf", "0", "out.apf"},
      {"combine", "a.apf", "b.apf", "2x", "out.apf"},
      {"topbm", "a.apf"},
      {"cover", "--subject"},
      {"cover", "--fine", "fax.apf", "cover.txt"},
  };
  for (const auto& arguments : bad) {
    EXPECT_EQ(apftool(arguments, &output), 2) << (arguments.empty() ? "" : arguments[0]);
    EXPECT_EQ(lineCount(output), 1) << output;
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(output.rfind("apftool: ", 0), 0u) << output;
  }
}

// Only the cover verb draws: the program the other verbs run in maps no Qt, GUI or D-Bus
// library at start.
TEST(Apftool, LoadsNoQtOrGuiLibrary) {
  std::string loaded;
  // With LD_TRACE_LOADED_OBJECTS set, the glibc dynamic loader lists the libraries the program
  // maps and exits without running it, so the list shows what loads at start.
  ASSERT_EQ(testsupport::runProgram(kTool, {}, {{"LD_TRACE_LOADED_OBJECTS", "1"}}, &loaded), 0);
  EXPECT_NE(loaded.find("libc.so"), std::string::npos) << loaded;
  for (const char* library : {"libQt6", "libGL", "libdbus", "libicu", "libxcb"}) {
    EXPECT_EQ(loaded.find(library), std::string::npos) << library << " in\n" << loaded;
  }
}

TEST(Apftool, FromPbmInfoAndCombine) {
  TempDir dir;
  // Two images: a narrow one padded to 1728 and a wider one padded to 2048.
  Bitmap narrow(100, 3);
  // Row 1 of the narrow image is black; rows 0 and 2 are white.
  narrow.fill(0, 1, 100, 2);
  Bitmap wide(1800, 2);
  // Only the rightmost column, x = 1799, is black, in both rows.
  wide.fill(1799, 0, 1800, 2);
  writeText(dir.file("in.pbm"), apftest::pbmBytes(narrow) + apftest::pbmBytes(wide));
  std::string output;
  ASSERT_EQ(apftool({"frompbm", "--fine", dir.file("in.pbm"), dir.file("doc.apf")}, &output), 0)
      << output;

  const std::string file = readText(dir.file("doc.apf"));
  apf::MemorySource source(file);
  apf::ApfReader reader(source);
  ASSERT_TRUE(reader.readHeader());
  std::vector<apf::PageInfo> pages;
  ASSERT_TRUE(reader.pages(pages));
  ASSERT_EQ(pages.size(), 2u);
  // With --fine, the narrow page gets flags 5 and the page padded to 2048 gets flags 7, which info
  // spells as fine, 2048 pixels, chunked.
  EXPECT_EQ(pages[0].header.flags, 5);
  EXPECT_EQ(pages[1].header.flags, 7);
  std::string coded;
  ASSERT_TRUE(reader.readCodedData(pages[1], coded));
  // Padding adds white pixels on the right, so the decoded page must be 2048 wide with column 1799
  // still black.
  Bitmap padded(2048, 2);
  padded.fill(1799, 0, 1800, 2);
  EXPECT_EQ(apftest::decodeWithG3topbm(coded, dir.path()), padded);

  ASSERT_EQ(apftool({"info", dir.file("doc.apf")}, &output), 0) << output;
  EXPECT_NE(output.find("pages: 2"), std::string::npos) << output;
  EXPECT_NE(output.find("page 1: offset 64"), std::string::npos) << output;
  EXPECT_NE(output.find("flags 7: fine, 2048 pixels, chunked"), std::string::npos) << output;
  // frompbm leaves the station ID empty.
  EXPECT_NE(output.find("station ID: \"\""), std::string::npos) << output;

  // The output may be an input. Position 3 of a two-page file puts the copy after both pages,
  // giving 4 pages.
  ASSERT_EQ(apftool({"combine", dir.file("doc.apf"), dir.file("doc.apf"), "3", dir.file("doc.apf")},
                    &output),
            0)
      << output;
  ASSERT_EQ(apftool({"info", dir.file("doc.apf")}, &output), 0);
  EXPECT_NE(output.find("pages: 4"), std::string::npos) << output;
}

TEST(Apftool, FailuresAreOneClearLineAndStatus1) {
  TempDir dir;
  // The text is longer than 64 bytes, so it fails on the signature rather than on the length.
  writeText(dir.file("text.apf"),
            "just some text, long enough to be more than sixty-four bytes...");
  writeText(dir.file("bad.pbm"), "P1\n2 2\n0 1 1 0\n");
  // The page header claims 300 data bytes where only one follows.
  writeText(dir.file("damaged.apf"), apftest::apfFile({apftest::rawPage(300, 4, "x")}));
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"info", dir.file("missing.apf")}, "No such file"},
      {{"info", dir.file("text.apf")}, "not an APF file"},
      {{"info", dir.file("damaged.apf")}, "reach past the end"},
      {{"frompbm", dir.file("bad.pbm"), dir.file("out.apf")}, "plain PBM"},
      {{"combine", dir.file("text.apf"), dir.file("text.apf"), "1", dir.file("out.apf")},
       "not an APF file"},
  };
  for (const auto& c : cases) {
    std::string output;
    // Failures exit with 1, apart from usage errors, which exit with 2.
    EXPECT_EQ(apftool(c.arguments, &output), 1) << c.arguments[0];
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_NE(output.find("apftool: "), std::string::npos) << output;
  }
  // No output file and no temporary file remain after any of the failures.
  EXPECT_EQ(apftest::listDirectory(dir.path()),
            (std::vector<std::string>{"bad.pbm", "damaged.apf", "text.apf"}));
}

// 65535 rows is the largest page there is, and it is a whole page; a page that goes on past
// it is cut there, and said to be.
TEST(Apftool, TopbmKeepsThePageOfTheLargestSizeWholeAndCutsALongerOne) {
  TempDir dir;
  const struct {
    int rows;
    int status;
    const char* says;  // empty: nothing
  } cases[] = {
      {65535, 0, ""},
      {65536, 1, "page 1 is cut at 65535 rows"},
      {65600, 1, "page 1 is cut at 65535 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    // Marks on the first row and on the last two rows tell where the picture was cut.
    Bitmap page(1728, c.rows);
    // For 65535 rows every mark is kept. For 65536 rows, row 65535 is lost but row 65534 stays.
    // For 65600 rows, both lower marks fall past the cut.
    page.fill(0, 0, 64, 1);
    page.fill(100, c.rows - 2, 164, c.rows - 1);
    page.fill(200, c.rows - 1, 264, c.rows);
    writeText(dir.file("long.apf"), apftest::apfFile({apftest::encodePage(page, true)}));
    std::string output;
    EXPECT_EQ(apftool({"topbm", dir.file("long.apf"), dir.file("long.pbm")}, &output), c.status)
        << output;
    // find of an empty string always succeeds at 0, so only the line count checks that nothing was
    // printed.
    EXPECT_EQ(lineCount(output), *c.says == '\0' ? 0 : 1) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    Bitmap expected(1728, 65535);
    // The expected image is the first 65535 rows of the page, which for 65535 rows is all of it;
    // the PBM is written even when the status is 1.
    std::copy_n(page.bits.begin(), expected.bits.size(), expected.bits.begin());
    EXPECT_TRUE(apftest::parsePbm(readText(dir.file("long.pbm"))) == expected);
  }
}

TEST(Apftool, CoverInFrontOfAFaxAndRendered) {
  TempDir dir;
  writeText(dir.file("fax.apf"),
            apftest::apfFile({apftest::rawPage(4, "p1"), apftest::rawPage(4, "p2")}));
  writeText(dir.file("cover.txt"), "To $R from $F: $S, $N pages");
  std::string output;
  // cover puts one page in front of the fax file in place and prints nothing when it succeeds.
  ASSERT_EQ(apftool({"cover", "--subject", "Offer", "--sender", "Ann", "--receiver", "Bob",
                     dir.file("fax.apf"), dir.file("cover.txt")},
                    &output),
            0)
      << output;
  EXPECT_EQ(output, "") << "a tool that succeeds says nothing";
  EXPECT_EQ(apftest::pageBlobs(readText(dir.file("fax.apf"))).size(), 3u);

  // --render writes the cover page alone to a new file; --fine and --wide give flags 7, as frompbm
  // does for a fine 2048-pixel page.
  ASSERT_EQ(apftool({"cover", "--render", "--fine", "--wide", dir.file("cover.txt"),
                     dir.file("preview.apf")},
                    &output),
            0)
      << output;
  ASSERT_EQ(apftool({"info", dir.file("preview.apf")}, &output), 0);
  EXPECT_NE(output.find("pages: 1"), std::string::npos) << output;
  EXPECT_NE(output.find("flags 7"), std::string::npos) << output;
  // No temporary file remains beside the outputs.
  EXPECT_EQ(apftest::listDirectory(dir.path()),
            (std::vector<std::string>{"cover.txt", "fax.apf", "preview.apf"}));
}

// A join that fails part-way (the file size limit stands in for a full disk) is reported,
// leaves the fax byte for byte as it was and takes the temporary cover file with it.
TEST(Apftool, CoverJoinFailingMidCopyLeavesTheFaxAsItWas) {
  TempDir dir;
  std::vector<std::string> pages;
  // Six pages of 16 + 40000 bytes make the fax 240160 bytes with its header.
  for (int i = 0; i < 6; ++i) {
    pages.push_back(apftest::rawPage(4, std::string(40000, static_cast<char>('a' + i))));
  }
  const std::string fax = apftest::apfFile(pages);
  writeText(dir.file("fax.apf"), fax);
  writeText(dir.file("cover.txt"), "To $R: $N pages");
  // 200 blocks are 100 or 200 KB, whichever the shell counts in: room for the cover file,
  // not for the joined fax. An ignored SIGXFSZ stays ignored in the program.
  std::string output;
  // sh gets the tool as $0 and the remaining arguments as $@. It sets the signal and the limit for
  // itself, then execs the tool in its place, so the exit status is the tool's own.
  EXPECT_EQ(testsupport::runProgram(
                "/bin/sh",
                {"-c", "trap '' XFSZ; ulimit -f 200; exec \"$0\" \"$@\"", kTool, "cover",
                 "--receiver", "Bob", dir.file("fax.apf"), dir.file("cover.txt")},
                {{"QT_QPA_PLATFORM", "offscreen"}}, &output),
            1)
      << output;
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG, whose message is "File too
  // large", instead of ending the program.
  EXPECT_NE(output.find("File too large"), std::string::npos) << output;
  EXPECT_EQ(readText(dir.file("fax.apf")), fax);
  EXPECT_EQ(apftest::listDirectory(dir.path()), (std::vector<std::string>{"cover.txt", "fax.apf"}));
}

}  // namespace
