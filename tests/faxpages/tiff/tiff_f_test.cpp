// apftool totiff and fromtiff: fax files as TIFF Class F and back, checked with libtiff's
// own tools.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "faxpages/format/apf_format.h"
#include "faxpages/format/apf_writer.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::runProgram;
using testsupport::TempDir;

// One page for makeApf to build: its width in pixels, whether it is fine or standard resolution,
// and how many rows pageRows draws for it.
struct PageShape {
  int width;
  bool fine;
  int rows;
};

// Rows no coder makes short work of: bars, a frame and random speckle, different per page.
std::vector<std::uint8_t> pageRows(const PageShape& shape, unsigned seed) {
  // Bytes per packed row. Both fax widths are multiples of 8, so no row ends in a partial byte:
  // 1728 gives 216 and 2048 gives 256.
  const int rowBytes = shape.width / 8;
  // Starts all white (zero bits). The buffer holds rowBytes * rows bytes, for example 216 * 300 =
  // 64800 for a fine 1728 page of 300 rows.
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(rowBytes) * shape.rows, 0);
  // Seeded per page, so each page gets different speckle, while the same seed redraws the same
  // page on every run and the round trip stays reproducible.
  std::mt19937 random(seed);
  for (int y = 0; y < shape.rows; ++y) {
    for (int x = 0; x < shape.width; ++x) {
      // The outermost columns and rows, so the first and last pixel of every row carry ink.
      const bool frame = x == 0 || x == shape.width - 1 || y == 0 || y == shape.rows - 1;
      // Rows 11 to 29 get stripes whose width, 3 + y % 7, changes from row to row. For y = 12 the
      // stripes are 8 pixels wide: x 0 to 7 are black, 8 to 15 are white, and so on.
      const bool bars = y > 10 && y < 30 && (x / (3 + y % 7)) % 2 == 0;
      // From row 41 on, about one pixel in five is black. The && skips the draw for earlier rows,
      // so the random sequence is only used there.
      const bool speckle = y > 40 && random() % 5 == 0;
      if (frame || bars || speckle) {
        // Packs pixels most significant bit first, with a set bit for ink. For x = 9 that is byte
        // 1 of the row and mask 0x80 >> 1 = 0x40.
        bits[static_cast<std::size_t>(y) * rowBytes + x / 8] |= 0x80 >> (x % 8);
      }
    }
  }
  return bits;
}

// The apftool binary in the build's bin directory, which GATEWAY_BIN_DIR names at compile time.
std::string apftool() {
  return std::string(GATEWAY_BIN_DIR) + "/apftool";
}

// Each test gets its own TempDir, and every file it writes or converts lives there.
class TiffF : public ::testing::Test {
 protected:
  // A fax file as the gateway writes them, with a stamp and a station ID.
  std::string makeApf(const std::vector<PageShape>& shapes, const std::string& name = "doc.apf") {
    // Encodes the given pages and writes them as one fax file under dir_, returning its path.
    apf::ApfFileWriter writer;
    // EXPECT rather than ASSERT, because the function returns a value; a failure is reported and
    // the test goes on to its own checks.
    EXPECT_TRUE(writer.create(dir_.file(name)));
    // Page seeds start at 1 and count up, so page n of every case draws the same rows.
    unsigned seed = 1;
    for (const PageShape& shape : shapes) {
      // A page counts as wide only when its width equals apf::kWideWidth; any other width is built
      // as a standard-width page.
      apf::PageBuilder page(shape.fine, shape.width == apf::kWideWidth);
      const std::vector<std::uint8_t> bits = pageRows(shape, seed++);
      for (int y = 0; y < shape.rows; ++y) {
        // Row y starts at byte y * width / 8. For a 1728 page, y = 2 starts at byte 432.
        EXPECT_TRUE(page.addRow(bits.data() + static_cast<std::size_t>(y) * shape.width / 8));
      }
      // finish fills this view with the page's encoded bytes, and addPage takes them at once,
      // before the next PageBuilder exists.
      std::string_view bytes;
      EXPECT_TRUE(page.finish(bytes));
      EXPECT_TRUE(writer.addPage(bytes));
    }
    // A fixed timestamp, converted by apf::dosStamp, so the DateTime that tiffinfo shows can be
    // checked against a known value below.
    platform::DateTimeParts when;
    when.year = 2026;
    when.month = 3;
    when.day = 14;
    when.hour = 15;
    when.minute = 9;
    when.second = 26;
    // The stamp and station ID are written into the file, and the round trip below requires them
    // to come back byte for byte.
    EXPECT_TRUE(writer.finish(apf::dosStamp(when), "+49 40 1234567"));
    // Every call writes to the same name unless told otherwise, so each case replaces the previous
    // doc.apf.
    return dir_.file(name);
  }

  // Runs apftool with no extra environment and returns its exit status. The combined output is
  // handed back only when the caller asks for it.
  int run(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::string text;
    const int status = runProgram(apftool(), arguments, {}, &text);
    if (output != nullptr) {
      *output = text;
    }
    return status;
  }

  TempDir dir_;
};

// Counts occurrences of part in text. The search resumes one character past each hit, so overlaps
// count: "aa" occurs 3 times in "aaaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

TEST_F(TiffF, FaxFilesGoToTiffAndBackByteForByte) {
  struct Case {
    std::string name;
    std::vector<PageShape> pages;
  };
  // Both fax widths at both resolutions, one- and two-page files, and a file whose pages change
  // width and resolution from page to page.
  const Case cases[] = {
      {"fine, 1728", {{1728, true, 300}, {1728, true, 120}}},
      {"standard, 1728", {{1728, false, 150}}},
      {"fine, 2048", {{2048, true, 200}}},
      {"standard, 2048", {{2048, false, 100}, {2048, false, 80}}},
      {"mixed widths and resolutions", {{2048, true, 90}, {1728, false, 70}, {1728, true, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string apf = makeApf(c.pages);
    std::string output;
    // totiff must succeed before libtiff's tools can judge the result. On failure its output is
    // shown.
    ASSERT_EQ(run({"totiff", apf, dir_.file("doc.tif")}, &output), 0) << output;

    // libtiff reads every page as it was.
    std::string info;
    // tiffinfo lists each directory of the file; everything checked below comes from its text.
    ASSERT_EQ(runProgram("/usr/bin/tiffinfo", {dir_.file("doc.tif")}, {}, &info), 0) << info;
    // One TIFF directory per fax page, each marked Group 3 compressed and each with a resolution.
    EXPECT_EQ(count(info, "TIFF Directory at offset"), c.pages.size()) << info;
    EXPECT_EQ(count(info, "CCITT Group 3"), c.pages.size()) << info;
    EXPECT_EQ(count(info, "pixels/inch"), c.pages.size()) << info;
    // The search position only moves forward, so page i's size must appear after page i-1's. This
    // proves the pages keep their order.
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      const PageShape& page = c.pages[i];
      // For example "Image Width: 1728 Image Length: 300" for the first fine page of the first
      // case.
      const std::string size = "Image Width: " + std::to_string(page.width) +
                               " Image Length: " + std::to_string(page.rows);
      at = info.find(size, at);
      ASSERT_NE(at, std::string::npos) << "page " << i + 1 << ": " << info;
      const std::string resolution =
          std::string("Resolution: 204, ") + (page.fine ? "196" : "98") + " pixels/inch";
      // The first Resolution line after this page's size must be the expected one: 204 across,
      // with 196 down for fine pages and 98 for standard ones. A match from a later page cannot
      // count.
      EXPECT_EQ(info.find(resolution, at), info.find("Resolution:", at)) << info;
      // Page numbers are zero-based and give the total, so the two pages of the first case are
      // "0-2" and "1-2".
      EXPECT_NE(
          info.find("Page Number: " + std::to_string(i) + "-" + std::to_string(c.pages.size())),
          std::string::npos)
          << info;
    }
    EXPECT_NE(info.find("DateTime: 2026:03:14 15:09:26"), std::string::npos) << info;

    // Back: the very bytes, stamp and station ID included.
    ASSERT_EQ(run({"fromtiff", dir_.file("doc.tif"), dir_.file("back.apf")}, &output), 0) << output;
    // The whole file is compared as bytes, so header, stamp, station ID and every page must be
    // rebuilt exactly.
    EXPECT_TRUE(readText(dir_.file("back.apf")) == readText(apf));

    // The same after libtiff decoded and stored the pages uncompressed.
    ASSERT_EQ(runProgram("/usr/bin/tiffcp",
                         {"-c", "none", dir_.file("doc.tif"), dir_.file("plain.tif")}, {}, &output),
              0)
        << output;
    ASSERT_EQ(run({"fromtiff", dir_.file("plain.tif"), dir_.file("plain.apf")}, &output), 0)
        << output;
    EXPECT_TRUE(readText(dir_.file("plain.apf")) == readText(apf));
  }
}

// Writes a one-page TIFF with libtiff, uncompressed.
// A yResolution of 0 writes no resolution tags at all.
void writeTiff(const std::string& path, std::uint32_t width, std::uint16_t bits,
               std::uint16_t photometric, float yResolution,
               const std::vector<std::uint8_t>& rows = {}, std::uint16_t unit = RESUNIT_INCH) {
  // Opened for writing, which replaces any file already at path. The ASSERT returns from this void
  // helper when libtiff cannot open it.
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  // Every page this helper writes is 20 rows tall, in one strip.
  const std::uint32_t height = 20;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  if (yResolution > 0) {
    // The horizontal resolution is 204 per inch or 80.3 per centimetre, to match the unit passed
    // in.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, unit == RESUNIT_CENTIMETER ? 80.3f : 204.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, yResolution);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, unit);
  }
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  // Bytes per row, rounded up. A 1000-pixel 1-bit row takes 125 bytes, and a 1728-pixel 8-bit row
  // takes 1728.
  const std::size_t rowBytes = (static_cast<std::size_t>(width) * bits + 7) / 8;
  // With no rows given, every row is 0x55, alternating pixels.
  std::vector<std::uint8_t> row(rowBytes, 0x55);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (!rows.empty()) {
      // rows must hold height * rowBytes bytes. For a 1-bit 1728 page that is 20 * 216 = 4320.
      std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(y * rowBytes), rowBytes, row.begin());
    }
    TIFFWriteScanline(tiff, row.data(), y, 0);
  }
  // Closing writes the directory; until then the file is not a complete TIFF.
  TIFFClose(tiff);
}

// Each case must end fromtiff with status 1, print exactly one line containing the reason, and
// leave no fax file behind.
TEST_F(TiffF, WhatAFaxLineCannotCarryIsRefusedWithTheReason) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a page 1000 pixels wide",
       [](const std::string& path) { writeTiff(path, 1000, 1, PHOTOMETRIC_MINISWHITE, 196); },
       "page 1 is 1000 pixels wide; a fax line sends pages of 1728 or 2048 pixels only"},
      {"a page 2432 pixels wide",
       [](const std::string& path) { writeTiff(path, 2432, 1, PHOTOMETRIC_MINISWHITE, 98); },
       "page 1 is 2432 pixels wide"},
      {"a grey page",
       [](const std::string& path) { writeTiff(path, 1728, 8, PHOTOMETRIC_MINISBLACK, 196); },
       "page 1 is not black and white (8 bits, 1 samples per pixel)"},
      {"a page of 300 lines per inch",
       [](const std::string& path) { writeTiff(path, 1728, 1, PHOTOMETRIC_MINISWHITE, 300); },
       "page 1 has 300 lines per inch; a fax page has 98 (standard) or 196 (fine)"},
      {"no TIFF at all",
       [](const std::string& path) { testsupport::writeText(path, "P4\n1728 1\n"); },
       "not a TIFF file that can be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tif = dir_.file("in.tif");
    // Each case writes the same in.tif, replacing the previous case's input.
    c.make(tif);
    std::string output;
    EXPECT_EQ(run({"fromtiff", tif, dir_.file("out.apf")}, &output), 1) << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    // One newline in the whole output means the refusal is a single line.
    EXPECT_EQ(count(output, "\n"), 1u) << output;
    // A refused conversion must not leave a partial fax file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("out.apf")));
  }
}

// A page's resolution comes from its TIFF tags when they give one with a unit; otherwise only
// --fine or --standard can decide it.
TEST_F(TiffF, AResolutionIsTakenOnlyFromTheFileOrFromTheCaller) {
  const struct {
    const char* name;
    float y;
    std::uint16_t unit;
    const char* option;
    const char* becomes;  // "fine", "standard", or nullptr when refused
  } cases[] = {
      {"no resolution", 0, RESUNIT_INCH, nullptr, nullptr},
      {"no resolution, fine named", 0, RESUNIT_INCH, "--fine", "fine"},
      {"no resolution, standard named", 0, RESUNIT_INCH, "--standard", "standard"},
      {"a resolution without a unit", 196, RESUNIT_NONE, nullptr, nullptr},
      {"a resolution without a unit, fine named", 196, RESUNIT_NONE, "--fine", "fine"},
      {"200 dpi", 200, RESUNIT_INCH, nullptr, "fine"},
      {"196 dpi", 196, RESUNIT_INCH, nullptr, "fine"},
      {"100 dpi", 100, RESUNIT_INCH, nullptr, "standard"},
      {"98 dpi", 98, RESUNIT_INCH, nullptr, "standard"},
      {"7.7 lines per mm", 77, RESUNIT_CENTIMETER, nullptr, "fine"},
      {"3.85 lines per mm", 38.5f, RESUNIT_CENTIMETER, nullptr, "standard"},
      {"the file's own word wins over the option", 196, RESUNIT_INCH, "--standard", "fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tif = dir_.file("in.tif");
    const std::string apf = dir_.file("out.apf");
    // Removed first, so a case that should be refused cannot pass on the file an earlier case
    // wrote.
    std::filesystem::remove(apf);
    // A y value of 0 writes no resolution tags. With RESUNIT_NONE the value is there but has no
    // unit, and the test expects it to be treated as not given.
    writeTiff(tif, 1728, 1, PHOTOMETRIC_MINISWHITE, c.y, {}, c.unit);
    std::vector<std::string> arguments{"fromtiff"};
    if (c.option != nullptr) {
      arguments.push_back(c.option);
    }
    // Options go before the two paths, as in fromtiff [option] input output.
    arguments.insert(arguments.end(), {tif, apf});
    std::string output;
    if (c.becomes == nullptr) {
      // Without a usable resolution and without an option, fromtiff must refuse in one line that
      // names both options, and write nothing.
      EXPECT_EQ(run(arguments, &output), 1) << output;
      EXPECT_NE(output.find("page 1 does not say its resolution"), std::string::npos) << output;
      EXPECT_NE(output.find("name it with --fine or --standard"), std::string::npos) << output;
      EXPECT_EQ(count(output, "\n"), 1u) << output;
      EXPECT_FALSE(std::filesystem::exists(apf));
      continue;
    }
    ASSERT_EQ(run(arguments, &output), 0) << output;
    // The info verb reports each page as "fine, 1728" or "standard, 1728". 77 per centimetre
    // (about 196 per inch) must read as fine, and 38.5 per centimetre (about 98 per inch) as
    // standard.
    ASSERT_EQ(run({"info", apf}, &output), 0) << output;
    EXPECT_NE(output.find(std::string(c.becomes) + ", 1728"), std::string::npos) << output;
  }
  std::string output;
  // Naming both resolutions is a usage error, status 2, before any file is read.
  EXPECT_EQ(
      run({"fromtiff", "--fine", "--standard", dir_.file("in.tif"), dir_.file("x.apf")}, &output),
      2)
      << output;
}

// In a MinIsBlack TIFF a zero bit is black, while a PBM uses one for black. After fromtiff and
// topbm, every byte must come back inverted.
TEST_F(TiffF, AMinIsBlackPageIsReadWithItsColoursTurned) {
  // 20 rows of 216 bytes, the size writeTiff writes for a 1-bit page 1728 pixels wide.
  std::vector<std::uint8_t> rows(20 * 216);
  std::mt19937 random(9);
  for (std::uint8_t& byte : rows) {
    byte = static_cast<std::uint8_t>(random());
  }
  // 98 lines per inch, so the page is read as standard.
  writeTiff(dir_.file("black.tif"), 1728, 1, PHOTOMETRIC_MINISBLACK, 98, rows);
  std::string output;
  ASSERT_EQ(run({"fromtiff", dir_.file("black.tif"), dir_.file("black.apf")}, &output), 0)
      << output;
  ASSERT_EQ(run({"topbm", dir_.file("black.apf"), dir_.file("black.pbm")}, &output), 0) << output;
  const std::string pbm = readText(dir_.file("black.pbm"));
  const std::string header = "P4\n1728 20\n";
  ASSERT_EQ(pbm.substr(0, header.size()), header);
  // The PBM holds exactly the header and 20 * 216 = 4320 bytes of rows.
  ASSERT_EQ(pbm.size(), header.size() + rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Byte by byte, the PBM equals the complement of what was written, so every pixel's colour was
    // turned and none moved.
    ASSERT_EQ(static_cast<std::uint8_t>(pbm[header.size() + i]),
              static_cast<std::uint8_t>(~rows[i]))
        << "byte " << i;
  }
}

TEST_F(TiffF, DamagedPagesAreRefusedBothWays) {
  // A fax file cut inside its second page: no TIFF with made-up rows.
  const std::string apf = makeApf({{1728, true, 100}, {1728, true, 100}});
  const std::string bytes = readText(apf);
  // Cutting the last 600 bytes leaves a file whose second page ends early.
  testsupport::writeText(dir_.file("cut.apf"), bytes.substr(0, bytes.size() - 600));
  std::string output;
  // totiff must refuse, name page 2, and write no TIFF rather than fill the missing rows in.
  EXPECT_EQ(run({"totiff", dir_.file("cut.apf"), dir_.file("cut.tif")}, &output), 1) << output;
  EXPECT_NE(output.find("page 2"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("cut.tif")));

  // G3 data hit in the middle of the strip: libtiff would make the rows up.
  ASSERT_EQ(run({"totiff", apf, dir_.file("doc.tif")}, &output), 0) << output;
  TIFF* tiff = TIFFOpen(dir_.file("doc.tif").c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  std::uint64_t* offsets = nullptr;
  std::uint64_t* sizes = nullptr;
  // libtiff returns pointers to the first directory's strip arrays; the middle of page 1's data is
  // worked out before TIFFClose frees them.
  ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets), 1);
  ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &sizes), 1);
  // The middle of page 1's only strip, so the damage falls inside coded rows rather than in the
  // header or the directory.
  const std::uint64_t middle = offsets[0] + sizes[0] / 2;
  TIFFClose(tiff);
  std::string tif = readText(dir_.file("doc.tif"));
  // Forty bytes of coded data are overwritten with 0xA5, which a Group 3 decoder cannot read as
  // the rows that stood there.
  for (std::uint64_t i = middle; i < middle + 40; ++i) {
    tif[i] = static_cast<char>(0xA5);
  }
  testsupport::writeText(dir_.file("hit.tif"), tif);
  EXPECT_EQ(run({"fromtiff", dir_.file("hit.tif"), dir_.file("hit.apf")}, &output), 1) << output;
  // fromtiff must name the page and the row where decoding failed, and must not write a fax file.
  EXPECT_NE(output.find("page 1: row "), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("hit.apf")));
}

}  // namespace
