// Received G3 pages taken into fax files with their row codes as they are: the pages
// decode to the very pixels the decoding road gives, and a damaged strip is refused as
// that road refuses it.
#include "faxpages/tiff/g3_rows.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "faxpages/tiff/tiff_f.h"
#include "faxpages/tiff/tiff_handle.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;

enum class Kind { Text, BlankRow, BlackRows };

struct Picture {
  int width;
  int rows;
  std::string bits;  // rows of width / 8 bytes, set bits black, as a raw PBM holds them

  char* row(int y) { return bits.data() + static_cast<std::size_t>(y) * (width / 8); }
};

// Text-like lines of small glyph blocks with gaps between words; an empty row in the
// middle of a text line; or full black rows between text lines, one run the whole width.
Picture makePicture(Kind kind, int width, int rows, unsigned seed) {
  Picture picture{width, rows, std::string(static_cast<std::size_t>(rows) * (width / 8), '\0')};
  std::mt19937 random(seed);
  for (int line = 8; line + 24 < rows; line += 32) {
    for (int x = 60; x + 16 < width - 60; x += 16) {
      if (random() % 6 == 0) {
        continue;  // a space between words
      }
      const unsigned glyph = random();
      for (int y = line; y < line + 20; ++y) {
        for (int dx = 0; dx < 12; ++dx) {
          if ((glyph >> ((y - line) % 5 * 3 + dx % 3 + dx / 4)) & 1) {
            picture.row(y)[(x + dx) / 8] |= static_cast<char>(0x80 >> ((x + dx) % 8));
          }
        }
      }
    }
  }
  if (kind == Kind::BlankRow) {
    std::fill_n(picture.row(18), width / 8, '\0');
  }
  if (kind == Kind::BlackRows) {
    for (int y = 2; y < rows; y += 32) {
      std::fill_n(picture.row(y), width / 8, '\xFF');
      std::fill_n(picture.row(y + 1), width / 8, '\xFF');
    }
  }
  return picture;
}

struct Coding {
  bool fine = true;
  std::uint16_t compression = COMPRESSION_CCITTFAX3;
  std::uint32_t g3Options = 0;
  std::uint16_t fillOrder = FILLORDER_MSB2LSB;
  std::uint32_t rowsPerStrip = 0;  // 0: the whole page in one strip
};

// Pages coded by libtiff, as a fax modem's software stores them.
void writeTiff(const std::string& path, const std::vector<Picture>& pages, const Coding& coding) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  for (const Picture& picture : pages) {
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.rows);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, coding.compression);
    if (coding.compression == COMPRESSION_CCITTFAX3) {
      TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, coding.g3Options);
    }
    TIFFSetField(tiff, TIFFTAG_FILLORDER, coding.fillOrder);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, coding.fine ? 196.0f : 98.0f);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                 coding.rowsPerStrip == 0 ? picture.rows : coding.rowsPerStrip);
    std::string row;
    for (int y = 0; y < picture.rows; ++y) {
      row.assign(picture.bits, static_cast<std::size_t>(y) * (picture.width / 8),
                 picture.width / 8);
      ASSERT_GE(TIFFWriteScanline(tiff, row.data(), y, 0), 0);
    }
    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
  }
  TIFFClose(tiff);
}

// A one-page TIFF of 1728 pixels whose only strip holds the given bytes as they are.
void writeRawTiff(const std::string& path, int rows, const std::string& strip,
                  std::uint16_t fillOrder = FILLORDER_MSB2LSB) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 1728);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, 0);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, fillOrder);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0f);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 196.0f);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
  ASSERT_GE(TIFFWriteRawStrip(tiff, 0, const_cast<char*>(strip.data()),
                              static_cast<tmsize_t>(strip.size())),
            0);
  TIFFClose(tiff);
}

// Every strip of every page as stored, with the rows it holds and its fill order.
struct Strip {
  std::string bytes;
  std::uint32_t rows;
  bool msbFirst;
  bool wide;
};

std::vector<Strip> readStrips(const std::string& path) {
  std::vector<Strip> strips;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tiff, nullptr);
  do {
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
    std::uint32_t perStrip = 0;
    std::uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &rows);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &perStrip);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
      std::string bytes(TIFFGetStrileByteCount(tiff, s), '\0');
      TIFFReadRawStrip(tiff, s, bytes.data(), static_cast<tmsize_t>(bytes.size()));
      strips.push_back({bytes, std::min(perStrip, rows - s * perStrip),
                        fillOrder == FILLORDER_MSB2LSB, width == 2048});
    }
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return strips;
}

bool everyStripTakenAsCoded(const std::string& path) {
  std::string scratch;
  for (const Strip& strip : readStrips(path)) {
    apf::PageBuilder page(true, strip.wide);
    if (!apf::g3::copyStripRows(strip.bytes, strip.msbFirst, strip.rows, page, scratch)) {
      return false;
    }
  }
  return true;
}

// Code words of T.4 written MSB first, each given as its bits.
std::string bitsToBytes(const std::vector<std::string_view>& codes) {
  std::string bytes;
  int filled = 0;
  for (std::string_view code : codes) {
    for (char bit : code) {
      if (filled % 8 == 0) {
        bytes.push_back('\0');
      }
      if (bit == '1') {
        bytes.back() = static_cast<char>(bytes.back() | (0x80 >> (filled % 8)));
      }
      ++filled;
    }
  }
  return bytes;
}

constexpr std::string_view kEol = "000000000001";
constexpr std::string_view kWhite0 = "00110101";
constexpr std::string_view kWhite1 = "000111";
constexpr std::string_view kWhite62 = "00110011";
constexpr std::string_view kWhite64 = "11011";
constexpr std::string_view kWhite1664 = "011000";
constexpr std::string_view kWhite1728 = "010011011";
constexpr std::string_view kBlack0 = "0000110111";
constexpr std::string_view kBlack1 = "010";
constexpr std::string_view kNoWhiteCode = "00000001001";

class G3Rows : public ::testing::Test {
 protected:
  // The fax file fromtiff makes of the TIFF, or "" with the reason in failure.
  std::string fromTiff(const std::string& tif, const std::string& name, std::string& failure) {
    const std::string apf = dir_.file(name);
    int pages = 0;
    const platform::Status read = tiffFToApf(tif, apf, pages);
    failure = read.message();
    return read ? readText(apf) : std::string();
  }

  // All pages of the fax file as a raw PBM stream.
  std::string pixels(const std::string& apfName) {
    std::string output;
    EXPECT_EQ(runProgram(std::string(GATEWAY_BIN_DIR) + "/apftool",
                         {"topbm", dir_.file(apfName), dir_.file("pages.pbm")}, {}, &output),
              0)
        << output;
    return readText(dir_.file("pages.pbm"));
  }

  TempDir dir_;
};

std::string pbmOf(const std::vector<Picture>& pages) {
  std::string pbm;
  for (const Picture& page : pages) {
    pbm += "P4\n" + std::to_string(page.width) + " " + std::to_string(page.rows) + "\n" + page.bits;
  }
  return pbm;
}

TEST_F(G3Rows, ReceivedPagesKeepTheirCodesAndDecodeAsDecodingWouldGiveThem) {
  const std::uint32_t fill = GROUP3OPT_FILLBITS;
  const struct {
    const char* name;
    int width;
    std::vector<Kind> pages;
    Coding coding;
  } cases[] = {
      {"fine, 1728, MSB first", 1728, {Kind::Text, Kind::Text}, {true, 3, 0, 1, 0}},
      {"standard, 1728, LSB first", 1728, {Kind::Text}, {false, 3, 0, 2, 0}},
      {"fine, 2048, byte-aligned EOLs", 2048, {Kind::Text}, {true, 3, fill, 1, 0}},
      {"standard, 2048, LSB first, byte-aligned EOLs", 2048, {Kind::Text}, {false, 3, fill, 2, 0}},
      {"strips of 7 rows", 1728, {Kind::Text, Kind::BlankRow}, {true, 3, fill, 2, 7}},
      {"strips of 64 rows, MSB first", 2048, {Kind::BlackRows}, {true, 3, 0, 1, 64}},
      {"a blank row", 1728, {Kind::BlankRow}, {true, 3, 0, 2, 0}},
      {"rows black the whole width",
       1728,
       {Kind::BlackRows, Kind::BlackRows},
       {true, 3, fill, 1, 0}},
      {"rows black the whole width, 2048", 2048, {Kind::BlackRows}, {false, 3, 0, 2, 0}},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Picture> pictures;
    for (Kind kind : c.pages) {
      pictures.push_back(makePicture(kind, c.width, 150, seed++));
    }
    const std::string tif = dir_.file("in.tif");
    writeTiff(tif, pictures, c.coding);
    ASSERT_TRUE(everyStripTakenAsCoded(tif));

    std::string failure;
    const std::string taken = fromTiff(tif, "taken.apf", failure);
    ASSERT_FALSE(taken.empty()) << failure;
    // The decoding road, forced by a copy libtiff stored uncompressed.
    std::string output;
    ASSERT_EQ(
        runProgram("/usr/bin/tiffcp", {"-c", "none", tif, dir_.file("plain.tif")}, {}, &output), 0)
        << output;
    const std::string decoded = fromTiff(dir_.file("plain.tif"), "decoded.apf", failure);
    ASSERT_FALSE(decoded.empty()) << failure;

    // libtiff codes runs as the fax file's coder does, so the files agree byte for byte.
    EXPECT_TRUE(taken == decoded);
    EXPECT_TRUE(pixels("taken.apf") == pbmOf(pictures));
  }
}

TEST_F(G3Rows, CodesOfTheLongerFormAreKeptAsTheyAre) {
  // A white row as two make-up codes and a terminating 0; a row with runs of 0 between.
  const std::string strip =
      bitsToBytes({kEol, kWhite1664, kWhite64, kWhite0, kEol, kWhite1, kBlack0, kWhite0, kBlack1,
                   kWhite1664, kWhite62, kEol, kWhite1728, kWhite0, kEol, kEol, kEol});
  for (std::uint16_t fillOrder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
    SCOPED_TRACE(fillOrder);
    std::string stored = strip;
    if (fillOrder == FILLORDER_LSB2MSB) {
      TIFFReverseBits(reinterpret_cast<std::uint8_t*>(stored.data()),
                      static_cast<tmsize_t>(stored.size()));
    }
    writeRawTiff(dir_.file("odd.tif"), 3, stored, fillOrder);
    std::string failure;
    const std::string taken = fromTiff(dir_.file("odd.tif"), "taken.apf", failure);
    ASSERT_FALSE(taken.empty()) << failure;

    Picture expected{1728, 3, std::string(3 * 216, '\0')};
    expected.row(1)[0] = 0x40;  // pixel 1 of the second row
    EXPECT_TRUE(pixels("taken.apf") == pbmOf({expected}));
    // The decoding road codes the same pixels shorter.
    std::string output;
    ASSERT_EQ(runProgram("/usr/bin/tiffcp",
                         {"-c", "none", dir_.file("odd.tif"), dir_.file("plain.tif")}, {}, &output),
              0)
        << output;
    const std::string decoded = fromTiff(dir_.file("plain.tif"), "decoded.apf", failure);
    EXPECT_GT(taken.size(), decoded.size());
    EXPECT_TRUE(pixels("decoded.apf") == pbmOf({expected}));
  }
}

TEST_F(G3Rows, ADamagedStripIsRefusedAndLeavesNoFaxFile) {
  const auto blank = [](int rows) {
    std::vector<std::string_view> codes;
    for (int y = 0; y < rows; ++y) {
      codes.insert(codes.end(), {kEol, kWhite1728, kWhite0});
    }
    return codes;
  };
  const auto withRow = [&](std::vector<std::string_view> row) {
    std::vector<std::string_view> codes = blank(3);
    codes.push_back(kEol);
    codes.insert(codes.end(), row.begin(), row.end());
    const std::vector<std::string_view> after = blank(3);
    codes.insert(codes.end(), after.begin(), after.end());
    return bitsToBytes(codes);
  };
  // A good page of text, coded by libtiff, cut in the middle of its strip.
  writeTiff(dir_.file("text.tif"), {makePicture(Kind::Text, 1728, 150, 7)}, Coding{});
  const std::string text = readStrips(dir_.file("text.tif"))[0].bytes;

  const struct {
    const char* name;
    std::string strip;
    int rows;
  } cases[] = {
      {"a strip cut short", text.substr(0, text.size() / 2), 150},
      {"a row too short", withRow({kWhite1664, kWhite0}), 7},
      {"a row too long", withRow({kWhite1728, kWhite1}), 7},
      {"a code no table has", withRow({kNoWhiteCode, kWhite1728, kWhite0}), 7},
      {"a row without its EOL", bitsToBytes({kEol, kWhite1728, kWhite0, kWhite1728, kWhite0}), 2},
      {"fewer rows than the page has", bitsToBytes(blank(5)), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scratch;
    apf::PageBuilder page(true, false);
    EXPECT_FALSE(
        apf::g3::copyStripRows(c.strip, true, static_cast<std::uint32_t>(c.rows), page, scratch));

    writeRawTiff(dir_.file("bad.tif"), c.rows, c.strip);
    std::string failure;
    EXPECT_TRUE(fromTiff(dir_.file("bad.tif"), "bad.apf", failure).empty());
    EXPECT_NE(failure.find("page 1: row "), std::string::npos) << failure;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("bad.apf")));
  }
}

// Bits flipped one at a time all over a page's strip: fromtiff takes the page only when
// libtiff reads every row whole too, and then with libtiff's pixels.
TEST_F(G3Rows, AStripWithAFlippedBitIsTakenOnlyAsLibtiffReadsIt) {
  const int rows = 40;
  writeTiff(dir_.file("text.tif"), {makePicture(Kind::Text, 1728, rows, 11)}, Coding{});
  const std::string strip = readStrips(dir_.file("text.tif"))[0].bytes;
  std::mt19937 random(5);
  int taken = 0;
  int refused = 0;
  for (int trial = 0; trial < 150; ++trial) {
    std::string hit = strip;
    const std::size_t bit = random() % (hit.size() * 8);
    hit[bit / 8] = static_cast<char>(hit[bit / 8] ^ (0x80 >> (bit % 8)));
    const std::string tif = dir_.file("hit.tif");
    writeRawTiff(tif, rows, hit);
    SCOPED_TRACE("bit " + std::to_string(bit));

    // libtiff's own reading, and whether it had to make a row up.
    TiffHandle handle;
    ASSERT_TRUE(handle.open(tif, "r"));
    Picture read{1728, rows, std::string(static_cast<std::size_t>(rows) * 216, '\0')};
    bool whole = true;
    for (int y = 0; y < rows && whole; ++y) {
      whole = TIFFReadScanline(handle.get(), read.row(y), static_cast<std::uint32_t>(y), 0) >= 0 &&
              handle.damageWarnings() == 0;
    }

    std::string failure;
    const std::string apf = fromTiff(tif, "hit.apf", failure);
    if (!whole) {
      EXPECT_TRUE(apf.empty());
      EXPECT_NE(failure.find("page 1: row "), std::string::npos) << failure;
      ++refused;
      continue;
    }
    ASSERT_FALSE(apf.empty()) << failure;
    EXPECT_TRUE(pixels("hit.apf") == pbmOf({read}));
    ++taken;
  }
  // Most flips break a row; some only change a run's length in a way that still adds up.
  EXPECT_GT(refused, 100);
  EXPECT_GT(taken, 0);
}

TEST_F(G3Rows, PagesCodedOtherwiseAreDecodedToTheSameFaxFile) {
  const std::vector<Picture> pictures = {makePicture(Kind::Text, 1728, 120, 3)};
  writeTiff(dir_.file("one.tif"), pictures, Coding{});
  std::string failure;
  const std::string taken = fromTiff(dir_.file("one.tif"), "one.apf", failure);
  ASSERT_FALSE(taken.empty()) << failure;
  const struct {
    const char* name;
    Coding coding;
  } cases[] = {
      {"G3 two-dimensional", {true, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, 1, 0}},
      {"G4", {true, COMPRESSION_CCITTFAX4, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTiff(dir_.file("other.tif"), pictures, c.coding);
    EXPECT_TRUE(fromTiff(dir_.file("other.tif"), "other.apf", failure) == taken) << failure;
  }
}

}  // namespace
