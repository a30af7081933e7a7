/*
 * Makes test fax pages 1728 pixels wide, writes them as raw PBM images and reads pages back from
 * TIFF files through libtiff, besides giving apftool's path and a sorted folder listing. A page is
 * its row count plus rows of kRowBytes bytes with the leftmost pixel in bit 7, the layout that
 * writePbm writes and readTiff fills. Because of this, a page sent through any fax path and read
 * back can be compared with the original byte for byte. makePage is deterministic for a given
 * seed.
 */
#include "tests/faxserverd/line_test_support.h"

#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace faxlinetest {

Page makePage(int rows, unsigned seed, int speckleRows) {
  Page page{rows, std::vector<std::uint8_t>(static_cast<std::size_t>(rows) * kRowBytes, 0)};
  // Seeded generator: the same seed always yields the same speckle, so expected and received pages
  // can be rebuilt alike.
  std::mt19937 random(seed);
  const auto set = [&](int x, int y) {
    // x=9 sets byte 1 of the row with mask 0x80>>1 = 0x40.
    page.bits[static_cast<std::size_t>(y) * kRowBytes + x / 8] |= 0x80 >> (x % 8);
  };
  for (int y = 0; y < rows; ++y) {
    set(0, y);
    set(kWidth - 1, y);
    for (int x = 0; x < kWidth; ++x) {
      const bool frame = y < 2 || y >= rows - 2;
      // The bars widen across the page: below x=200 the divisor is 1, so single pixels alternate;
      // from 200 to 399 it is 2, so the bars are 2 pixels wide, and so on.
      const bool bars = y > 20 && y < 60 && (x / (1 + x / 200)) % 2 == 0;
      const bool checker = y > 80 && y < 140 && x > 400 && x < 900 && ((x / 7) + (y / 5)) % 2;
      // Because of &&, random() is called only inside the speckle rows, so the rows outside them
      // draw no numbers.
      const bool speckle = y > 150 && y < 150 + speckleRows && random() % 3 == 0;
      if (frame || bars || checker || speckle) {
        set(x, y);
      }
    }
  }
  return page;
}

void writePbm(const std::string& path, const std::vector<Page>& pages) {
  std::ofstream out(path, std::ios::binary);
  for (const Page& page : pages) {
    // Each page gets its own P4 header, and the pages follow one another in one file.
    out << "P4\n" << kWidth << " " << page.rows << "\n";
    out.write(reinterpret_cast<const char*>(page.bits.data()),
              static_cast<std::streamsize>(page.bits.size()));
  }
}

std::vector<Page> readTiff(const std::string& path, std::vector<float>* yResolutions) {
  std::vector<Page> pages;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) {
    return pages;
  }
  do {
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    float yResolution = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &rows);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yResolution);
    if (yResolutions != nullptr) {
      yResolutions->push_back(yResolution);
    }
    Page page{static_cast<int>(rows), {}};
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
    // A page of another width keeps its row count but gets no bits, so a comparison with a made
    // page fails rather than reading a foreign layout.
    for (std::uint32_t y = 0; y < rows && width == kWidth; ++y) {
      if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) {
        break;
      }
      for (int x = 0; x < kRowBytes; ++x) {
        // MINISBLACK rows are inverted so that a set bit means black in either case.
        page.bits.push_back(photometric == PHOTOMETRIC_MINISWHITE ? row[x] : ~row[x]);
      }
    }
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return pages;
}

std::string apftool() {
  return std::string(GATEWAY_BIN_DIR) + "/apftool";
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overload gives an empty list for a missing folder instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace faxlinetest
