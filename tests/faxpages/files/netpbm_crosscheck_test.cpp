// Our coder and reader against netpbm's independent fax codec: pages we write decode
// with g3topbm to the bitmap we coded, and pages pbmtog3 codes are read back by us.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "faxpages/format/apf_reader.h"
#include "faxpages/format/apf_writer.h"
#include "tests/faxpages/files/apf_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using apftest::Bitmap;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

struct Sample {
  const char* name;
  Bitmap bitmap;
};

std::vector<Sample> samples() {
  std::vector<Sample> result;
  result.push_back({"blank", Bitmap(1728, 12)});
  Bitmap black(1728, 6);
  black.fill(0, 0, 1728, 6);
  result.push_back({"all black", black});
  Bitmap edges(1728, 8);
  // Runs that end at both row ends, single pixels, and runs around 63/64 and 1728.
  edges.fill(0, 0, 1, 1);
  edges.fill(1727, 1, 1728, 2);
  edges.fill(63, 2, 1728, 3);
  edges.fill(64, 3, 1728, 4);
  edges.fill(0, 4, 64, 5);
  edges.fill(0, 5, 1727, 6);
  edges.fill(1, 6, 1728, 7);
  result.push_back({"edge runs", edges});
  Bitmap stripes(1728, 4);
  for (int x = 0; x < 1728; x += 2) {
    stripes.fill(x, 0, x + 1, 4);
  }
  result.push_back({"every other pixel", stripes});
  // The most runs a row can have: the longest chunks the coder writes.
  Bitmap wideStripes(2048, 2);
  for (int x = 1; x < 2048; x += 2) {
    wideStripes.fill(x, 0, x + 1, 1);
    wideStripes.fill(x - 1, 1, x, 2);
  }
  result.push_back({"wide, every other pixel", wideStripes});
  std::mt19937 random(7);
  Bitmap noise(2048, 40);
  for (auto& byte : noise.bits) {
    byte = static_cast<std::uint8_t>(random() & random());
  }
  result.push_back({"wide noise", noise});
  Bitmap wideRuns(2048, 3);
  wideRuns.fill(0, 0, 2048, 1);
  wideRuns.fill(1800, 1, 2048, 2);
  wideRuns.fill(0, 2, 1900, 3);
  result.push_back({"wide long runs", wideRuns});
  result.push_back({"typed page", apftest::textLikePage(1728, 600, 3)});
  // Every code of the tables: runs of each length 1 to 63 in both colours, each make-up
  // length with a remainder, white first and black first, and on a wide page the
  // extended make-up lengths up to 2048.
  Bitmap everyCode(1728, 63 + 2 * 27);
  for (int length = 1; length <= 63; ++length) {
    for (int x = length; x < 1728; x += 2 * length) {
      everyCode.fill(x, length - 1, std::min(x + length, 1728), length);
    }
  }
  for (int m = 1; m <= 27; ++m) {
    const int run = std::min(m * 64 + m, 1728);
    everyCode.fill(run, 62 + m, 1728, 63 + m);
    everyCode.fill(0, 89 + m, run, 90 + m);
  }
  result.push_back({"every code", everyCode});
  Bitmap extended(2048, 20);
  for (int m = 28; m <= 32; ++m) {
    for (const int rest : {0, 5}) {
      const int run = std::min(m * 64 + rest, 2048);
      const int y = (m - 28) * 4 + (rest == 0 ? 0 : 2);
      extended.fill(run, y, 2048, y + 1);
      extended.fill(0, y + 1, run, y + 2);
    }
  }
  result.push_back({"extended make-up codes", extended});
  return result;
}

TEST(ApfNetpbmCrossCheck, OurPagesDecodeWithG3topbm) {
  TempDir dir;
  for (const Sample& sample : samples()) {
    for (const bool fine : {false, true}) {
      apf::ApfFileWriter writer;
      const std::string path = dir.file("ours.apf");
      ASSERT_TRUE(writer.create(path));
      ASSERT_TRUE(writer.addPage(apftest::encodePage(sample.bitmap, fine)));
      ASSERT_TRUE(writer.finish(0, "station"));

      apf::FileSource source;
      ASSERT_TRUE(source.open(path));
      apf::ApfReader reader(source);
      ASSERT_TRUE(reader.readHeader());
      apf::PageInfo page;
      ASSERT_TRUE(reader.locatePage(1, page));
      EXPECT_EQ(page.header.flags, (fine ? 1 : 0) | (sample.bitmap.width == 2048 ? 2 : 0) | 4);
      std::string coded;
      ASSERT_TRUE(reader.readCodedData(page, coded));
      EXPECT_EQ(apftest::decodeWithG3topbm(coded, dir.path()), sample.bitmap) << sample.name;
    }
  }
}

// pbmtog3 writes MSB-first rows with any alignment; turned into our bit order and put
// into pages of either layout, our reader gives back exactly that stream.
TEST(ApfNetpbmCrossCheck, PbmTog3PagesAreReadBack) {
  TempDir dir;
  std::vector<std::string> pages;
  std::vector<std::string> streams;
  std::vector<Bitmap> bitmaps;
  for (const Sample& sample : samples()) {
    writeText(dir.file("in.pbm"), apftest::pbmBytes(sample.bitmap));
    // Rows padded with fill bits to byte or word boundaries decode the same.
    const char* alignments[] = {"", " -align8", " -align16"};
    ASSERT_EQ(
        apftest::shell(std::string("pbmtog3 -nofixedwidth") + alignments[pages.size() % 3] + " '" +
                       dir.file("in.pbm") + "' > '" + dir.file("out.g3") + "' 2>/dev/null"),
        0);
    const std::string stream = apftest::reverseBits(readText(dir.file("out.g3")));
    const std::uint16_t wide = sample.bitmap.width == 2048 ? 2 : 0;
    if (pages.size() % 2 == 0) {
      pages.push_back(apftest::rawPage(wide, stream));
    } else {
      std::string chunks;
      for (std::size_t at = 0; at < stream.size(); at += 4096) {
        const std::size_t count = std::min<std::size_t>(4096, stream.size() - at);
        chunks += static_cast<char>(count & 0xFF);
        chunks += static_cast<char>(count >> 8);
        chunks += stream.substr(at, count);
      }
      pages.push_back(apftest::rawPage(static_cast<std::uint16_t>(4 | wide), chunks));
    }
    streams.push_back(stream);
    bitmaps.push_back(sample.bitmap);
  }
  writeText(dir.file("theirs.apf"), apftest::apfFile(pages));

  apf::FileSource source;
  ASSERT_TRUE(source.open(dir.file("theirs.apf")));
  apf::ApfReader reader(source);
  ASSERT_TRUE(reader.readHeader());
  ASSERT_EQ(reader.pageCount(), static_cast<int>(pages.size()));
  for (int k = 1; k <= reader.pageCount(); ++k) {
    apf::PageInfo page;
    ASSERT_TRUE(reader.locatePage(k, page));
    std::string coded;
    ASSERT_TRUE(reader.readCodedData(page, coded));
    EXPECT_EQ(coded, streams[k - 1]) << k;
    EXPECT_EQ(apftest::decodeWithG3topbm(coded, dir.path()), bitmaps[k - 1]) << k;
  }
}

}  // namespace
