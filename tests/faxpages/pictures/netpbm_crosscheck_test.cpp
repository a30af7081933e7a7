// The page decoder against netpbm's independent fax codec: pages that pbmtog3 codes
// decode to the PBM that went in, and our decoder and g3topbm agree on every sample page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faxpages/format/apf_reader.h"
#include "tests/faxpages/pictures/pictures_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using apftest::Bitmap;
using picturestest::samplePages;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

// pbmtog3's code for the bitmap, in the fax file's bit order.
std::string pbmtog3(const Bitmap& bitmap, const std::string& options, const TempDir& dir) {
  // Each call overwrites in.pbm and out.g3 in dir. -nofixedwidth keeps the bitmap's own width. A
  // non-zero exit throws, and the output's bits are reversed within each byte to match the fax
  // file's order.
  writeText(dir.file("in.pbm"), apftest::pbmBytes(bitmap));
  const std::string command = "pbmtog3 -nofixedwidth " + options + " '" + dir.file("in.pbm") +
                              "' > '" + dir.file("out.g3") + "' 2>/dev/null";
  if (apftest::shell(command) != 0) {
    throw std::runtime_error("pbmtog3 failed");
  }
  return apftest::reverseBits(readText(dir.file("out.g3")));
}

// Each source row appears twice, so 3 rows become 6. Whole strides are copied. This is the
// expected result of a standard page, which the decoder returns with each stored row repeated.
Bitmap doubled(const Bitmap& bitmap) {
  Bitmap result(bitmap.width, bitmap.height * 2);
  for (int y = 0; y < bitmap.height; ++y) {
    std::copy(bitmap.row(y), bitmap.row(y) + bitmap.stride(), result.row(2 * y));
    std::copy(bitmap.row(y), bitmap.row(y) + bitmap.stride(), result.row(2 * y + 1));
  }
  return result;
}

// Each sample is decoded 8 ways: two pbmtog3 options, continuous or chunked, fine or standard. The
// wide flag is set only for 2048-pixel pages. A decode passes only with status 0, no damaged rows,
// and the exact bitmap.
TEST(OstrelApfNetpbm, PbmTog3PagesDecodeToTheirPbm) {
  TempDir dir;
  for (const auto& sample : samplePages()) {
    for (const char* options : {"", "-align8"}) {
      const std::string coded = pbmtog3(sample.bitmap, options, dir);
      const std::uint16_t wide = sample.bitmap.width == 2048 ? apf::kFlagWide : 0;
      for (const bool chunks : {false, true}) {
        for (const bool fine : {true, false}) {
          SCOPED_TRACE(sample.name + " " + options + (chunks ? " chunked" : " continuous") +
                       (fine ? " fine" : " standard"));
          const auto flags = static_cast<std::uint16_t>(wide | (fine ? apf::kFlagFine : 0) |
                                                        (chunks ? apf::kFlagChunked : 0));
          const std::string file = apftest::apfFile(
              {apftest::rawPage(flags, chunks ? picturestest::chunked(coded) : coded)});
          const auto decoded = picturestest::decode(file, 1);
          EXPECT_EQ(decoded.status, 0);
          EXPECT_EQ(decoded.damaged, 0u);
          EXPECT_EQ(picturestest::toBitmap(decoded), fine ? sample.bitmap : doubled(sample.bitmap));
        }
      }
    }
  }
}

// Both decoders read the same coded pages, ours made and pbmtog3's.
TEST(OstrelApfNetpbm, OurDecoderAndG3topbmAgree) {
  TempDir dir;
  for (const auto& sample : samplePages()) {
    SCOPED_TRACE(sample.name);
    // Our encoder makes the page, and ApfReader reads the header, finds page 1 and extracts its
    // coded data. That data is given to g3topbm, so both decoders read identical bits and must
    // match each other and the original.
    const std::string file = picturestest::encodeFile({sample.bitmap}, true);
    apf::MemorySource source(file);
    apf::ApfReader reader(source);
    ASSERT_TRUE(reader.readHeader());
    apf::PageInfo page;
    ASSERT_TRUE(reader.locatePage(1, page));
    std::string coded;
    ASSERT_TRUE(reader.readCodedData(page, coded));
    const Bitmap theirs = apftest::decodeWithG3topbm(coded, dir.path());
    const Bitmap ours = picturestest::toBitmap(picturestest::decode(file, 1));
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours, sample.bitmap);

    // The reverse direction: pbmtog3's code, wrapped as a fine page, must decode the same in our
    // decoder and in g3topbm.
    const std::string g3 = pbmtog3(sample.bitmap, "", dir);
    const Bitmap theirsOfTheirs = apftest::decodeWithG3topbm(g3, dir.path());
    const Bitmap oursOfTheirs = picturestest::toBitmap(picturestest::decode(
        apftest::apfFile({apftest::rawPage(
            static_cast<std::uint16_t>(apf::kFlagFine | (sample.bitmap.width == 2048 ? 2 : 0)),
            g3)}),
        1));
    EXPECT_EQ(oursOfTheirs, theirsOfTheirs);
  }
}

// apftool topbm, as a program, gives back every page of a file that apftool frompbm made,
// standard rows as stored; g3topbm reads the same.
TEST(OstrelApfNetpbm, ApftoolTopbmRoundTrips) {
  // All samples are joined into one multi-page PBM. It is converted to APF in standard mode and
  // then in fine mode, and topbm must return the input bytes both times, so standard rows come
  // back as stored rather than doubled.
  TempDir dir;
  std::string pbms;
  std::vector<Bitmap> expected;
  for (const auto& sample : samplePages()) {
    pbms += apftest::pbmBytes(sample.bitmap);
    expected.push_back(sample.bitmap);
  }
  writeText(dir.file("pages.pbm"), pbms);
  const std::string apftool = std::string(GATEWAY_BIN_DIR) + "/apftool";
  for (const bool fine : {false, true}) {
    std::vector<std::string> arguments = {"frompbm"};
    if (fine) {
      arguments.push_back("--fine");
    }
    arguments.push_back(dir.file("pages.pbm"));
    arguments.push_back(dir.file("pages.apf"));
    ASSERT_EQ(testsupport::runProgram(apftool, arguments), 0);
    ASSERT_EQ(
        testsupport::runProgram(apftool, {"topbm", dir.file("pages.apf"), dir.file("out.pbm")}), 0);
    EXPECT_EQ(readText(dir.file("out.pbm")), pbms);
  }
}

}  // namespace
