// Scaled page pictures: pixel for pixel against a reference written plainly from the
// shrinking's rules (scale_reference.py), and the sizes, greys and limits of the pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "faxpages/format/apf_writer.h"
#include "faxpages/pictures/VelnixUnpack.h"
#include "tests/faxpages/pictures/pictures_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using apftest::Bitmap;
using testsupport::TempDir;

// Holds 8-bit pixels row after row with no padding, so the defaulted == holds only when both sizes
// and every pixel match.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const Grey&, const Grey&) = default;
};

// Copies Width bytes of each row, leaving out any padding a row holds beyond Width.
Grey fromPicture(const TGreyPicture& picture) {
  Grey grey{picture.Width, picture.Height, {}};
  for (int y = 0; y < picture.Height; ++y) {
    grey.pixels.insert(grey.pixels.end(), picture.Row(y), picture.Row(y) + picture.Width);
  }
  return grey;
}

// After the whitespace-separated header, in.get() skips the single byte after the maximum so the
// read starts at the first pixel. Only P5 pictures with a maximum of 255 are accepted. A short
// read leaves the remaining pixels at 0 from resize.
Grey parsePgm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  Grey grey;
  int maximum = 0;
  in >> magic >> grey.width >> grey.height >> maximum;
  in.get();
  if (magic != "P5" || maximum != 255) {
    throw std::runtime_error("not a raw PGM picture");
  }
  grey.pixels.resize(static_cast<std::size_t>(grey.width) * grey.height);
  in.read(reinterpret_cast<char*>(grey.pixels.data()),
          static_cast<std::streamsize>(grey.pixels.size()));
  return grey;
}

// Writes the page as PBM, then runs scale_reference.py under python3 with the page path, the
// scale, "fine" or "standard", and the output path, each path single-quoted. A nonzero exit throws
// before any PGM is read.
Grey reference(const Bitmap& page, int scale, bool fine, const TempDir& dir) {
  testsupport::writeText(dir.file("page.pbm"), apftest::pbmBytes(page));
  const std::string command = "/usr/bin/python3 '" + std::string(GATEWAY_SOURCE_DIR) +
                              "/tests/faxpages/pictures/scale_reference.py' '" +
                              dir.file("page.pbm") + "' " + std::to_string(scale) +
                              (fine ? " fine" : " standard") + " '" + dir.file("ref.pgm") + "'";
  if (apftest::shell(command) != 0) {
    throw std::runtime_error("the reference failed");
  }
  return parsePgm(testsupport::readText(dir.file("ref.pgm")));
}

// Scale is set before SourcePageToBitmap. status is written from LastStatus only when a pointer is
// given, and the tests below expect a null picture on failure.
std::unique_ptr<TGreyPicture> render(const std::string& file, int page, int scale,
                                     int* status = nullptr) {
  apf::MemorySource source(file);
  TVelnixUnpacker decoder;
  decoder.Scale = static_cast<std::uint16_t>(scale);
  auto picture = decoder.SourcePageToBitmap(source, page);
  if (status != nullptr) {
    *status = decoder.LastStatus();
  }
  return picture;
}

// Copies stride * count bytes from row from as one block. This works because rows are contiguous
// and part has page's width, so both share the same stride.
Bitmap rowsOf(const Bitmap& page, int from, int count) {
  Bitmap part(page.width, count);
  std::copy(page.row(from), page.row(from) + static_cast<std::ptrdiff_t>(page.stride()) * count,
            part.row(0));
  return part;
}

TEST(VelnixUnpacker, MatchesTheReferencePixelForPixel) {
  TempDir dir;
  // Short pages keep the plain reference quick; they still hold every kind of column and
  // row that the shrinking treats differently.
  const auto samples = picturestest::samplePages();
  const auto sample = [&](const std::string& name) {
    return std::find_if(samples.begin(), samples.end(),
                        [&](const auto& s) { return s.name == name; })
        ->bitmap;
  };
  struct Case {
    std::string name;
    Bitmap page;
    bool fine;
    std::vector<int> scales;
  };
  const std::vector<Case> cases = {
      {"typed text", rowsOf(sample("typed text"), 110, 100), true, {40, 100, 1, 33, 90, 3}},
      {"typed text", rowsOf(sample("typed text"), 150, 50), false, {40, 100, 1}},
      {"lines", rowsOf(sample("lines"), 0, 70), true, {40, 1, 60}},
      {"random noise", rowsOf(sample("random noise"), 0, 40), false, {40, 100, 25}},
      // All black fills every column count to its most: 3 % has the most pixels per column
      // in fractional mode.
      {"all black", sample("all black"), true, {40, 1, 3, 100}},
      {"wide noise", rowsOf(sample("wide noise"), 0, 40), true, {40, 100, 1, 11, 99, 12, 50}},
      {"wide text with a black edge",
       rowsOf(sample("wide text with a black edge"), 120, 50),
       false,
       {40, 1}},
  };
  for (const Case& c : cases) {
    const std::string file = picturestest::encodeFile({c.page}, c.fine);
    for (const int scale : c.scales) {
      SCOPED_TRACE(c.name + (c.fine ? " fine" : " standard") + " at " + std::to_string(scale));
      const auto picture = render(file, 1, scale);
      ASSERT_NE(picture, nullptr);
      const Grey expected = reference(c.page, scale, c.fine, dir);
      const Grey ours = fromPicture(*picture);
      EXPECT_EQ(ours.width, expected.width);
      EXPECT_EQ(ours.height, expected.height);
      EXPECT_TRUE(ours == expected) << "the pictures differ";
      // At 40 % the width is N * 102 / 256: 1728 gives 688.5, taken down to 688, and 2048 gives
      // 816.
      if (scale == 40) {
        EXPECT_EQ(picture->Width, c.page.width == 2048 ? 816 : 688);
      }
    }
  }
}

// Fractional scales give N * S / 256; at 40, S is 102, so 100 fine rows give 39 and 100 standard
// rows count as 200, giving 79. Whole-number scales give N / d: 50 gives 1728 / 2 = 864 and 101 /
// 2 = 50. Both 33 and 34 divide by 3, so 2048 gives 682. A scale of 1 divides by 100, giving 17 by
// 2. 90 uses S = 230, so 1728 gives 1552.
TEST(VelnixUnpacker, PictureSizesFollowTheScale) {
  struct Case {
    int scale;
    int pageWidth;
    bool fine;
    int rows;
    int width;
    int height;
  } cases[] = {
      {40, 1728, true, 100, 688, 100 * 102 / 256},  // fractional: N x S div 256
      {40, 2048, true, 100, 816, 39},
      {40, 1728, false, 100, 688, 200 * 102 / 256},  // standard rows count twice
      {50, 1728, true, 101, 864, 50},                // whole-number: N div d
      {33, 1728, true, 100, 576, 33},
      {34, 2048, true, 100, 682, 33},
      {100, 1728, true, 7, 1728, 7},
      {100, 2048, false, 7, 2048, 14},
      {150, 2048, true, 7, 2048, 7},  // above 100 acts as 100
      {255, 1728, true, 7, 1728, 7},
      {95, 1728, true, 7, 1728, 7},  // 91 to 100 give full size
      {90, 1728, true, 100, 1552, 100 * 230 / 256},
      {1, 1728, true, 250, 17, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scale) + "% of " + std::to_string(c.pageWidth));
    const std::string file = picturestest::encodeFile({Bitmap(c.pageWidth, c.rows)}, c.fine);
    const auto picture = render(file, 1, c.scale);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->Width, c.width);
    EXPECT_EQ(picture->Height, c.height);
    // ScanSize rounds the width up to a multiple of 4, so 17 becomes 20 and 682 becomes 684.
    EXPECT_EQ(picture->ScanSize, (c.width + 3) / 4 * 4);
  }
}

// Every pixel is checked: white stays 255 at 40, 50 and 100 but reads 138 at 1, and black is 0 at
// both 40 and 1.
TEST(VelnixUnpacker, GreysOfWhiteAndBlack) {
  Bitmap black(1728, 300);
  black.fill(0, 0, 1728, 300);
  struct Case {
    const char* name;
    Bitmap page;
    int scale;
    int grey;
  } cases[] = {
      {"white at 40", Bitmap(1728, 300), 40, 255},
      {"white at 100", Bitmap(1728, 300), 100, 255},
      {"white at 50", Bitmap(1728, 300), 50, 255},
      {"white at 1 is grey", Bitmap(1728, 300), 1, 138},
      {"black at 40", black, 40, 0},
      {"black at 1", black, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = render(picturestest::encodeFile({c.page}, true), 1, c.scale);
    ASSERT_NE(picture, nullptr);
    ASSERT_GT(picture->Height, 0);
    for (int y = 0; y < picture->Height; ++y) {
      for (int x = 0; x < picture->Width; ++x) {
        ASSERT_EQ(picture->Row(y)[x], c.grey) << x << "," << y;
      }
    }
  }
}

// Both pages are rendered by the same decoder object. The second page still gets 816, so the first
// page's width is not carried over.
TEST(VelnixUnpacker, PagesOfOneFileKeepTheirOwnWidths) {
  const std::string file = picturestest::encodeFile({Bitmap(1728, 10)}, true);
  const std::string wide = picturestest::encodeFile({Bitmap(2048, 10)}, true);
  const std::string both =
      apftest::apfFile({apftest::pageBlobs(file)[0], apftest::pageBlobs(wide)[0]});
  apf::MemorySource source(both);
  TVelnixUnpacker decoder;
  decoder.Scale = 40;
  EXPECT_EQ(decoder.SourcePageToBitmap(source, 1)->Width, 688);
  EXPECT_EQ(decoder.SourcePageToBitmap(source, 2)->Width, 816);
}

TEST(VelnixUnpacker, EmptyPagesAndFailures) {
  // A page of only its end-of-page mark: a picture without rows.
  const std::string empty = apftest::apfFile(
      {apftest::rawPage(apf::kFlagFine, picturestest::BitWriter().eol().endOfPage().bytes())});
  auto picture = render(empty, 1, 40);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->Width, 688);
  EXPECT_EQ(picture->Height, 0);
  // A missing page, or a page whose data end early, gives none.
  int status = 0;
  EXPECT_EQ(render(empty, 2, 40, &status), nullptr);
  EXPECT_EQ(status, kPageNotFound);
  // The chunk header announces 0xFF + 0x00 * 256 = 255 bytes but only 100 follow, so the data end
  // early.
  const std::string cut = apftest::apfFile({apftest::rawPage(
      apf::kFlagFine | apf::kFlagChunked, std::string("\xFF\x00", 2) + std::string(100, '\0'))});
  EXPECT_EQ(render(cut, 1, 40, &status), nullptr);
  EXPECT_EQ(status, kPageNotFound);
  // A scale of 0 is refused.
  apf::MemorySource source(empty);
  TVelnixUnpacker decoder;
  decoder.Scale = 0;
  // 0 throws, while 4000 is accepted and the decoder's Scale field is written back as 100.
  EXPECT_THROW(decoder.SourcePageToBitmap(source, 1), std::invalid_argument);
  // Above 100 the scale becomes 100.
  decoder.Scale = 4000;
  EXPECT_NE(decoder.SourcePageToBitmap(source, 1), nullptr);
  EXPECT_EQ(decoder.Scale, 100);
}

// Adds all-white 216-byte rows, 1728 pixels each, to a page that is not wide, ignoring each call's
// result, and wraps the finished bytes in a one-page file.
std::string whitePage(int rows, bool fine) {
  apf::PageBuilder page(fine, false);
  const std::vector<std::uint8_t> white(216);
  for (int y = 0; y < rows; ++y) {
    (void)page.addRow(white.data());
  }
  std::string_view bytes;
  (void)page.finish(bytes);
  return apftest::apfFile({std::string(bytes)});
}

// Long pages are cut at the decoder's 65535th row, and a picture never passes 65535 rows,
// even where standard rows, delivered twice, would make more.
TEST(VelnixUnpacker, LongPagesAreCut) {
  int status = 0;
  auto picture = render(whitePage(70000, true), 1, 40, &status);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(status, kRowLimitReached);
  // Grey rows are made where the vertical position passes 256; the cut comes with the
  // first one made at or after the decoder's row 65535.
  int rows = 0;
  // Repeats the vertical step at 40 %: 102 is added for each decoder row, and a grey row is made
  // each time the position reaches 256. The loop stops at the first grey row made at or after row
  // 65535.
  for (int position = 0, row = 0;; ++row) {
    position += 102;
    if (position >= 256) {
      position -= 256;
      ++rows;
      if (row >= 65535) {
        break;
      }
    }
  }
  EXPECT_EQ(picture->Height, rows);
  EXPECT_EQ(picture->Row(picture->Height - 1)[0], 255);
  // Room for 916 rows at first, then 50 more each time it is full.
  const std::string longPage = whitePage(70000, true);
  apf::MemorySource source(longPage);
  TVelnixUnpacker decoder;
  decoder.Scale = 40;
  ASSERT_TRUE(decoder.RenderSourcePage(source, 1));
  // The expected count is 916 plus enough 50-row steps to pass rows. Example: with 1000 rows, (84
  // / 50 + 1) = 2 steps give 1016.
  EXPECT_EQ(decoder.RowsAllocated(),
            916u + 50u * ((static_cast<unsigned>(rows) - 916u) / 50u + 1u));

  // 40000 standard rows delivered twice would make 80000 rows, so at 100 % the height stops at
  // 65535 while the width stays 1728.
  picture = render(whitePage(40000, false), 1, 100, &status);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(status, kRowLimitReached);
  EXPECT_EQ(picture->Height, 65535);
  EXPECT_EQ(picture->Width, 1728);
}

}  // namespace
