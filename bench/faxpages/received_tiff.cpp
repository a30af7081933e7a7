// Writes a received fax as a fax modem's software stores it: TIFF Class F, one strip per
// page, G3 one-dimensional with byte-aligned EOLs, LSB first, 1728 wide, fine. The pages
// are text: lines of a PBM text sheet (pbmtext's output, read from standard input) drawn
// twice its size, each page starting at a different line of the sheet, under a ruled
// letterhead.
//
//   received_tiff OUT.tif PAGES < sheet.pbm
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "faxpages/format/pbm.h"

namespace {

constexpr int kWidth = 1728;
constexpr int kRows = 2200;  // A4 at 196 lines per inch
constexpr int kMargin = 120;

struct Sheet {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bits;  // one byte per pixel, 1 black

  bool black(int x, int y) const {
    return bits[static_cast<std::size_t>(y % height) * width + x % width] != 0;
  }
};

bool readSheet(Sheet& sheet) {
  apf::PbmReader reader(stdin);
  bool more = false;
  if (!reader.nextImage(more) || !more) {
    return false;
  }
  sheet.width = reader.width();
  sheet.height = reader.height();
  sheet.bits.resize(static_cast<std::size_t>(sheet.width) * sheet.height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(reader.rowBytes()));
  for (int y = 0; y < sheet.height; ++y) {
    if (!reader.readRow(row.data())) {
      return false;
    }
    for (int x = 0; x < sheet.width; ++x) {
      sheet.bits[static_cast<std::size_t>(y) * sheet.width + x] = (row[x / 8] >> (7 - x % 8)) & 1;
    }
  }
  return sheet.width > 0 && sheet.height > 0;
}

void drawPage(const Sheet& sheet, int page, std::vector<std::uint8_t>& pixels) {
  pixels.assign(static_cast<std::size_t>(kWidth / 8) * kRows, 0);
  auto set = [&](int x, int y) {
    pixels[static_cast<std::size_t>(y) * (kWidth / 8) + x / 8] |=
        static_cast<std::uint8_t>(0x80 >> (x % 8));
  };
  // A letterhead: a thick rule and a thin one.
  for (int y = 80; y < 100; ++y) {
    for (int x = kMargin; x < kWidth - kMargin; ++x) {
      set(x, y);
    }
  }
  for (int x = kMargin; x < kWidth - kMargin; ++x) {
    set(x, 110);
  }
  // The text, doubled, from a line of the sheet that moves with the page.
  const int textWidth = std::min(sheet.width * 2, kWidth - 2 * kMargin);
  const int offset = (page * 37) % sheet.height;
  for (int y = 160; y < kRows - 100; ++y) {
    const int sy = offset + (y - 160) / 2;
    for (int x = 0; x < textWidth; ++x) {
      if (sheet.black(x / 2, sy)) {
        set(kMargin + x, y);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: received_tiff OUT.tif PAGES < sheet.pbm\n");
    return 2;
  }
  const int pages = std::atoi(argv[2]);
  Sheet sheet;
  if (pages < 1 || !readSheet(sheet)) {
    std::fprintf(stderr, "received_tiff: no pages, or no PBM sheet on standard input\n");
    return 2;
  }
  TIFF* tiff = TIFFOpen(argv[1], "w");
  if (tiff == nullptr) {
    return 1;
  }
  std::vector<std::uint8_t> pixels;
  for (int page = 0; page < pages; ++page) {
    drawPage(sheet, page, pixels);
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kRows);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kRows);
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, page, pages);
    for (int y = 0; y < kRows; ++y) {
      if (TIFFWriteScanline(tiff, pixels.data() + static_cast<std::size_t>(y) * (kWidth / 8), y,
                            0) < 0) {
        TIFFClose(tiff);
        return 1;
      }
    }
    if (!TIFFWriteDirectory(tiff)) {
      TIFFClose(tiff);
      return 1;
    }
  }
  TIFFClose(tiff);
  return 0;
}
