/*
 * Converts an APF fax file into a multi-page TIFF in Group 3 Class F form. The unpacker decodes
 * one page at a time and calls keepRow for each row, collecting the rows in a PageRows buffer.
 * Each page is then written as its own TIFF directory, with its width, its row count and a
 * vertical resolution taken from the page header. pages counts the directories written, including
 * when a later page fails.
 */
#include "tools/faxserverd/tiff_f.h"

#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/apf/KwFaxUnpacker.h"

namespace {

// Rows lie back to back in bits, so row r starts at r * rowBytes. rowBytes comes from the last row
// decoded.
struct PageRows {
  std::vector<std::uint8_t> bits;
  std::size_t rowBytes = 0;
  std::uint32_t rows = 0;
};

int keepRow(TKwFaxUnpacker& decoder, void* userValue) {
  auto& page = *static_cast<PageRows*>(userValue);
  page.rowBytes = static_cast<std::size_t>(decoder.RowBytes());
  page.bits.insert(page.bits.end(), decoder.RowBuffer(), decoder.RowBuffer() + page.rowBytes);
  ++page.rows;
  return kDecodeOk;
}

// unique_ptr calls TIFFClose on every return, which also flushes what was written.
struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

}  // namespace

platform::Status apfToTiffF(const std::string& apfPath, const std::string& tiffPath, int& pages) {
  using platform::Status;
  pages = 0;
  TKwFaxUnpacker decoder;
  decoder.DoubleStandardRows = false;
  // No other work waits on this thread while a page is decoded.
  decoder.OnPumpMessages = [] { return true; };
  int count = 0;
  try {
    count = decoder.ReadPageCount(apfPath);
  } catch (const std::exception& error) {
    return Status::failure(error.what());
  }
  if (count < 0) {
    return Status::failure(apfPath + " is not a fax file");
  }
  // A negative count or a zero count fails before the TIFF is created.
  if (count == 0) {
    return Status::failure(apfPath + " has no pages");
  }
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(tiffPath.c_str(), "w"));
  if (!tiff) {
    return Status::failure("cannot create " + tiffPath);
  }
  for (int number = 1; number <= count; ++number) {
    PageRows page;
    // PrepareDecoder and ReleaseDecoder bracket each page. The catch releases too, so an exception
    // never leaves the decoder prepared.
    decoder.PrepareDecoder(&keepRow, &page);
    int status = kPageNotFound;
    try {
      status = decoder.DecodeFilePage(apfPath, number);
    } catch (const std::exception& error) {
      decoder.ReleaseDecoder();
      return Status::failure(error.what());
    }
    // Read while the decoder is still prepared for this page.
    const bool fine = decoder.PageHeader().fine();
    const int width = decoder.RowWidth();
    decoder.ReleaseDecoder();
    const std::string which = apfPath + ": page " + std::to_string(number);
    // kRowLimitReached is the one negative status accepted, so the rows kept before it are still
    // written.
    if (status < 0 && status != kRowLimitReached) {
      return Status::failure(which + " cannot be read");
    }
    if (page.rows == 0) {
      return Status::failure(which + " has no rows");
    }
    TIFF* t = tiff.get();
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
    TIFFSetField(t, TIFFTAG_FAXMODE, FAXMODE_CLASSF);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
    // Across, the page is 204 dots per inch. Down, fine pages get 196 lines per inch and others
    // 98.
    TIFFSetField(t, TIFFTAG_YRESOLUTION, fine ? 196.0f : 98.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // One strip holds the whole page, since all its rows are already in memory.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.rows);
    // TIFF counts pages from 0, so page 1 of 3 is stored as 0 and 3.
    TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(number - 1),
                 static_cast<std::uint16_t>(count));
    TIFFSetField(t, TIFFTAG_SOFTWARE, "faxserverd");
    for (std::uint32_t row = 0; row < page.rows; ++row) {
      // Scanlines go in order from row 0, as libtiff requires for compressed images.
      if (TIFFWriteScanline(t, page.bits.data() + row * page.rowBytes, row, 0) < 0) {
        return Status::failure("cannot write " + tiffPath);
      }
    }
    // Closes this page's directory, so the next TIFFSetField calls describe a new page.
    if (!TIFFWriteDirectory(t)) {
      return Status::failure("cannot write " + tiffPath);
    }
    ++pages;
  }
  return Status::success();
}
