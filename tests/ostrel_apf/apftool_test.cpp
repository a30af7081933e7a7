// apftool topbm and togif as an administrator runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ostrel_apf/ostrel_apf_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::runProgram;
using testsupport::TempDir;

// Runs the built apftool program on APF files made by the test helpers and checks its exit status,
// its messages and the files it writes. togif writes one GIF per page, named by a prefix plus the
// page number and optionally scaled; topbm writes a PBM to a file, a named pipe or standard
// output. Bad arguments exit with 2, and missing, non-APF or truncated input exits with 1. A
// function-local static builds the program's path once.
const std::string& apftool() {
  static const std::string path = std::string(GATEWAY_BIN_DIR) + "/apftool";
  return path;
}

TEST(ApftoolPictures, ToGifWritesEveryPage) {
  TempDir dir;
  testsupport::writeText(
      dir.file("fax.apf"),
      ostrelapftest::encodeFile({apftest::textLikePage(1728, 300, 1), apftest::Bitmap(2048, 100)},
                                false));
  // Without --scale the pictures are reduced; with --scale 100 they keep the page width. The sizes
  // are checked below.
  EXPECT_EQ(runProgram(apftool(), {"togif", dir.file("fax.apf"), dir.file("page")}), 0);
  EXPECT_EQ(
      runProgram(apftool(), {"togif", "--scale", "100", dir.file("fax.apf"), dir.file("full")}), 0);
  // Two prefixes with page numbers starting at 1 give four GIFs beside the input.
  EXPECT_EQ(
      apftest::listDirectory(dir.path()),
      (std::vector<std::string>{"fax.apf", "full1.gif", "full2.gif", "page1.gif", "page2.gif"}));
  // giftopnm and pamfile report the GIF's size, and grep -q makes the status 0 only if that size
  // matches.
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
  testsupport::writeText(dir.file("fax.apf"), ostrelapftest::encodeFile({page}, true));
  std::string output;
  // "-" sends the PBM to standard output, which is captured and must equal the helper's PBM bytes
  // for the page.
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
                         ostrelapftest::encodeFile({apftest::Bitmap(1728, 4)}, true));
  // 80 bytes of text are not an APF file; cut.apf is the first 90 bytes of a valid file, cut off
  // inside page 1.
  testsupport::writeText(dir.file("text.apf"), std::string(80, 't'));
  testsupport::writeText(dir.file("cut.apf"),
                         ostrelapftest::encodeFile({apftest::Bitmap(1728, 4)}, true).substr(0, 90));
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
    // The trace names the command and its first argument, which tells the cases apart.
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

}  // namespace
