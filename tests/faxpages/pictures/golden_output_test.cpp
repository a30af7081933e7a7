// The pictures, PBM images and joined files that apftool makes from a fixed fax file stay
// byte for byte what they were when the fixture was made: making them faster must not
// change a single byte. Every GIF is also read back by giflib.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faxpages/pictures/ApfImgInterface.h"
#include "tests/faxpages/files/apf_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::runProgram;
using testsupport::TempDir;

const std::string kFixtures =
    std::string(GATEWAY_SOURCE_DIR) + "/tests/faxpages/pictures/fixtures/";
const std::string kGoldenFax = kFixtures + "golden.apf";
const std::vector<int> kScales = {1, 10, 25, 33, 40, 50, 70, 90, 100, 255};
constexpr int kGoldenPages = 5;

std::string apftool() {
  return std::string(GATEWAY_BIN_DIR) + "/apftool";
}

// Name of the output -> its SHA-256 in hex, as sha256sum lists them.
std::map<std::string, std::string> expectedSums() {
  std::map<std::string, std::string> sums;
  std::ifstream list(kFixtures + "golden.sha256");
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string sum;
    std::string name;
    fields >> sum >> name;
    sums[name] = sum;
  }
  return sums;
}

std::string sumOf(const std::string& path) {
  const std::string bytes = testsupport::readText(path);
  return QCryptographicHash::hash(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// giflib reads the file back: one image of the width the scale gives.
void expectReadable(const std::string& path, int scale, int page) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  ASSERT_NE(gif, nullptr) << path;
  EXPECT_EQ(DGifSlurp(gif), GIF_OK) << path;
  EXPECT_EQ(gif->ImageCount, 1) << path;
  const int pageWidth = page == 2 ? 2048 : 1728;
  const int percent = scale > 100 ? 100 : scale;
  if (gif->ImageCount == 1 && percent != 40) {
    EXPECT_GT(gif->SavedImages[0].ImageDesc.Width, 0) << path;
    EXPECT_LE(gif->SavedImages[0].ImageDesc.Width, pageWidth) << path;
  } else if (gif->ImageCount == 1) {
    EXPECT_EQ(gif->SavedImages[0].ImageDesc.Width, pageWidth == 2048 ? 816 : 688) << path;
  }
  DGifCloseFile(gif, &error);
}

TEST(GoldenOutput, FixtureIsListed) {
  const auto sums = expectedSums();
  EXPECT_EQ(sums.size(), 2u + kScales.size() * kGoldenPages);
  EXPECT_TRUE(sums.count("topbm.pbm"));
  EXPECT_TRUE(sums.count("combine.apf"));
}

TEST(GoldenOutput, ToPbmIsUnchanged) {
  TempDir dir;
  EXPECT_EQ(runProgram(apftool(), {"topbm", kGoldenFax, dir.file("topbm.pbm")}), 0);
  EXPECT_EQ(sumOf(dir.file("topbm.pbm")), expectedSums()["topbm.pbm"]);
  // Through a pipe, as a script reads it.
  ASSERT_EQ(apftest::shell("'" + apftool() + "' topbm '" + kGoldenFax +
                           "' - 2>/dev/null | cat > '" + dir.file("streamed.pbm") + "'"),
            0);
  EXPECT_EQ(sumOf(dir.file("streamed.pbm")), expectedSums()["topbm.pbm"]);
}

TEST(GoldenOutput, ToGifIsUnchangedAtEveryScale) {
  TempDir dir;
  const auto sums = expectedSums();
  for (const int scale : kScales) {
    const std::string prefix = "s" + std::to_string(scale) + "-p";
    EXPECT_EQ(runProgram(apftool(),
                         {"togif", "--scale", std::to_string(scale), kGoldenFax, dir.file(prefix)}),
              0)
        << scale;
    for (int page = 1; page <= kGoldenPages; ++page) {
      const std::string name = prefix + std::to_string(page) + ".gif";
      EXPECT_EQ(sumOf(dir.file(name)), sums.at(name)) << name;
      expectReadable(dir.file(name), scale, page);
    }
  }
}

// The post-man makes its pictures in process, through the same code as the tool.
TEST(GoldenOutput, InProcessPicturesAreUnchanged) {
  TempDir dir;
  const auto sums = expectedSums();
  ostrel::GifPagesReport report;
  ASSERT_EQ(ostrel::ApfToGifPages(kGoldenFax, dir.file("s40-p"), 40, &report), kGoldenPages);
  EXPECT_TRUE(report.failed.empty());
  for (int page = 1; page <= kGoldenPages; ++page) {
    const std::string name = "s40-p" + std::to_string(page) + ".gif";
    EXPECT_EQ(sumOf(dir.file(name)), sums.at(name)) << name;
  }
}

TEST(GoldenOutput, CombineIsUnchanged) {
  TempDir dir;
  ASSERT_EQ(runProgram(apftool(), {"combine", kGoldenFax, kGoldenFax, "3", dir.file("out.apf")}),
            0);
  EXPECT_EQ(sumOf(dir.file("out.apf")), expectedSums()["combine.apf"]);
}

}  // namespace
