// TIFF pages to fax pages.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/format/apf_format.h"
#include "faxpages/format/apf_writer.h"
#include "faxpages/tiff/g3_rows.h"
#include "faxpages/tiff/tiff_f.h"
#include "faxpages/tiff/tiff_handle.h"

namespace {

using platform::Status;

constexpr int kMaxPages = 65535;  // a fax file counts its pages in 16 bits

// "YYYY:MM:DD HH:MM:SS" as the fax file's packed stamp; 0 when it is anything else.
std::uint32_t stampOf(const char* text) {
  platform::DateTimeParts parts;
  char end = 0;
  // sscanf returns 7 when anything follows the seconds, because %c then fills end, so trailing
  // text gives 0 just as a missing field does.
  if (text == nullptr ||
      std::sscanf(text, "%4d:%2d:%2d %2d:%2d:%2d%c", &parts.year, &parts.month, &parts.day,
                  &parts.hour, &parts.minute, &parts.second, &end) != 6) {
    return 0;
  }
  const std::uint32_t stamp = apf::dosStamp(parts);
  // A field out of range would wrap into its neighbours.
  return apf::parseDosStamp(stamp) ? stamp : 0;
}

// Lines per inch of the page, or 0 when the file does not say: no resolution, or one
// without a unit, which is only a proportion.
double linesPerInch(TIFF* tiff) {
  float y = 0;
  std::uint16_t unit = RESUNIT_INCH;
  // A missing, zero, negative or NaN resolution gives 0; the negated test also catches NaN, which
  // fails every comparison.
  if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) != 1 || !(y > 0)) {
    return 0;
  }
  // An absent unit tag reads as the TIFF default, inches; only an explicit RESUNIT_NONE or an
  // unknown value gives 0 below.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (unit == RESUNIT_CENTIMETER) {
    // Centimetres convert by 2.54: fine's 77 lines per cm gives 195.58 per inch, and standard's
    // 38.5 gives 97.79, both inside the ranges readPage accepts.
    return y * 2.54;
  }
  return unit == RESUNIT_INCH ? y : 0;
}

// A page coded as a fax line sends it: G3 one-dimensional, white as 0. Its rows can be
// taken as they are coded.
bool isPlainG3(TIFF* tiff, std::uint16_t photometric) {
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t options = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  // Anything but G3 with 0 bits as white goes through decoding, G4 and uncompressed pages
  // included.
  if (compression != COMPRESSION_CCITTFAX3 || photometric != PHOTOMETRIC_MINISWHITE) {
    return false;
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_GROUP3OPTIONS, &options);
  // Two-dimensional or uncompressed-mode rows cannot be taken as one-dimensional rows; fill bits
  // and other option bits are allowed.
  return (options & (GROUP3OPT_2DENCODING | GROUP3OPT_UNCOMPRESSED)) == 0;
}

// Takes every strip's rows as coded; false when a strip is anything but plain rows, and the
// page must be decoded instead.
bool copyCodedRows(TIFF* tiff, std::uint32_t rows, apf::PageBuilder& page, PageRuns* runs) {
  // With the tag absent, one strip holds every row.
  std::uint32_t rowsPerStrip = rows;
  std::uint16_t fillOrder = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
  if (rowsPerStrip == 0) {
    return false;
  }
  const std::uint32_t strips = TIFFNumberOfStrips(tiff);
  // The strip count must fit the rows exactly: 2200 rows at 1000 per strip need 3 strips, since
  // 3000 covers them and 2000 does not; a count off either way falls back to decoding.
  if (strips == 0 || static_cast<std::uint64_t>(strips) * rowsPerStrip < rows ||
      static_cast<std::uint64_t>(strips - 1) * rowsPerStrip >= rows) {
    return false;
  }
  std::string raw;
  std::string scratch;
  for (std::uint32_t strip = 0; strip < strips; ++strip) {
    const std::uint64_t size = TIFFGetStrileByteCount(tiff, strip);
    // An empty strip, or one over 64 MiB, is not copied; decoding then decides.
    if (size == 0 || size > (64u << 20)) {
      return false;
    }
    raw.resize(size);
    if (TIFFReadRawStrip(tiff, strip, raw.data(), static_cast<tmsize_t>(size)) !=
        static_cast<tmsize_t>(size)) {
      return false;
    }
    // Every strip but the last holds rowsPerStrip rows: with 2200 rows at 1000 per strip, strip 2
    // starts at row 2000 and holds 200.
    const std::uint32_t first = strip * rowsPerStrip;
    const std::uint32_t count = std::min(rowsPerStrip, rows - first);
    // The bit order is passed as whether it is MSB first, and runs is passed on as given, possibly
    // null.
    if (!apf::g3::copyStripRows(raw, fillOrder == FILLORDER_MSB2LSB, count, page, scratch, runs)) {
      return false;
    }
  }
  return true;
}

// Gives the runs the page's rows and its end, taking the rows from the page as built.
Status giveCodedAgainRows(std::string_view page, int width, PageRuns& runs) {
  // The page's coded rows follow its fixed-size header; eight zero bytes go after them, while the
  // walk is given only the unpadded size.
  std::string padded(page.substr(apf::kPageHeaderSize));
  const std::size_t size = padded.size();
  padded.append(8, '\0');
  runs.beginPage(width);
  if (!ostrel::mh::walkChunkedRows(reinterpret_cast<const std::uint8_t*>(padded.data()), size,
                                   width, &runs)) {
    return Status::failure("a page coded again does not walk as one row per chunk");
  }
  return runs.endPage(page);
}

// Checks one directory's size, colour and resolution, then builds a fax page either by copying
// plain G3 rows or by decoding every row through libtiff, hands the finished bytes to sink and
// feeds runs when given. Any failed check returns before the sink sees the page.
Status readPage(TiffHandle& handle, const std::string& which, const ApfPageSink& sink,
                MissingResolution missing, PageRuns* runs) {
  TIFF* tiff = handle.get();
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  std::uint16_t bits = 1;
  std::uint16_t samples = 1;
  std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &rows) != 1) {
    return Status::failure(which + " has no size");
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  // With no photometric tag, the page counts as min-is-white.
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  if (bits != 1 || samples != 1 ||
      (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK)) {
    return Status::failure(which + " is not black and white (" + std::to_string(bits) + " bits, " +
                           std::to_string(samples) + " samples per pixel)");
  }
  if (width != apf::kStandardWidth && width != apf::kWideWidth) {
    return Status::failure(which + " is " + std::to_string(width) +
                           " pixels wide; a fax line sends pages of 1728 or 2048 pixels only");
  }
  if (rows == 0 || rows > TKwFaxUnpacker::kMaxPageRows) {
    return Status::failure(which + " has " + std::to_string(rows) + " rows; a fax page has 1 to " +
                           std::to_string(TKwFaxUnpacker::kMaxPageRows));
  }
  if (TIFFIsTiled(tiff)) {
    return Status::failure(which + " is stored in tiles; a fax page is stored in strips");
  }
  // Standard is 3.85 lines per mm (98 per inch), fine 7.7 (196); 100 and 200 per inch are
  // the same classes in inch-based terminals.
  const double lpi = linesPerInch(tiff);
  // With no usable resolution, missing decides: Refuse stops here, Fine makes the page fine, and
  // any other value makes it standard.
  if (lpi == 0 && missing == MissingResolution::Refuse) {
    return Status::failure(which +
                           " does not say its resolution (no vertical resolution with a unit); "
                           "name it with --fine or --standard");
  }
  // Given a resolution, 180 to 210 lines per inch is fine and 90 to 110 standard: 200 is fine, 100
  // standard, and 150 falls between and is refused below.
  const bool fine = lpi == 0 ? missing == MissingResolution::Fine : lpi >= 180 && lpi <= 210;
  if (lpi != 0 && !fine && !(lpi >= 90 && lpi <= 110)) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", lpi);
    return Status::failure(which + " has " + text +
                           " lines per inch; a fax page has 98 (standard) or 196 (fine)");
  }
  // One bit per pixel and no padding: 1728 pixels give 216 bytes, 2048 give 256, the size of row
  // below.
  if (TIFFScanlineSize(tiff) != static_cast<tmsize_t>(width / 8)) {
    return Status::failure(which + " has rows of an unexpected size");
  }
  apf::PageBuilder page(fine, width == apf::kWideWidth);
  if (isPlainG3(tiff, photometric)) {
    // The runs begin the page before copying because copyCodedRows hands them rows as it copies.
    if (runs != nullptr) {
      runs->beginPage(static_cast<int>(width));
    }
    // A false return can come after some strips were already added to page, which is why page is
    // rebuilt before decoding.
    if (copyCodedRows(tiff, rows, page, runs)) {
      std::string_view bytes;
      if (Status finished = page.finish(bytes); !finished) {
        return finished;
      }
      if (Status taken = sink(bytes); !taken) {
        return taken;
      }
      // On the copy path the runs already hold every row, so only the page's end is given.
      return runs != nullptr ? runs->endPage(bytes) : Status::success();
    }
    // Whatever the strips hold, decoding decides: it reads what libtiff reads and refuses
    // rows it cannot.
    page = apf::PageBuilder(fine, width == apf::kWideWidth);
  }
  std::vector<std::uint8_t> row(width / 8);
  // Warnings are counted against the number before the first row, so one decoder warning on any
  // row ends the page.
  const int warningsBefore = handle.damageWarnings();
  for (std::uint32_t y = 0; y < rows; ++y) {
    if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) {
      return Status::failure(which + ": row " + std::to_string(y + 1) + " cannot be read (" +
                             handle.error("no reason given") + ")");
    }
    if (handle.damageWarnings() != warningsBefore) {
      // libtiff makes up what it cannot decode; a fax file gets no invented rows.
      return Status::failure(which + ": row " + std::to_string(y + 1) + " is damaged (" +
                             handle.warning() + ")");
    }
    // Min-is-black rows are inverted so that 0 bits are white, as in min-is-white rows.
    if (photometric == PHOTOMETRIC_MINISBLACK) {
      for (std::uint8_t& byte : row) {
        byte = static_cast<std::uint8_t>(~byte);
      }
    }
    if (Status added = page.addRow(row.data()); !added) {
      return added;
    }
  }
  std::string_view bytes;
  if (Status finished = page.finish(bytes); !finished) {
    return finished;
  }
  if (Status taken = sink(bytes); !taken) {
    return taken;
  }
  // After decoding, the runs take their rows from the page as the builder coded it, not from the
  // TIFF.
  return runs != nullptr ? giveCodedAgainRows(bytes, static_cast<int>(width), *runs)
                         : Status::success();
}

// Takes the date and description from the first directory only, then reads directories in order
// until the last; the description is cut to 20 characters.
Status readPages(TiffHandle& handle, const std::string& name, const ApfPageSink& sink,
                 TiffDocument& document, MissingResolution missing, PageRuns* runs = nullptr) {
  TIFF* tiff = handle.get();
  char* text = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_DATETIME, &text) == 1) {
    // A date that does not parse leaves stamp 0.
    document.stamp = stampOf(text);
  }
  if (TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text != nullptr) {
    document.stationId = std::string(text).substr(0, 20);
  }
  for (int number = 1;; ++number) {
    // Checked before reading, so at most 65535 pages reach the sink and a 65536th is refused.
    if (number > kMaxPages) {
      return Status::failure(name + " has more than " + std::to_string(kMaxPages) +
                             " pages, the most a fax file holds");
    }
    if (Status read =
            readPage(handle, name + ": page " + std::to_string(number), sink, missing, runs);
        !read) {
      return read;
    }
    // Counts only pages the sink took.
    ++document.pages;
    // Checked after reading, so a file of one directory ends after page 1 without reading another.
    if (TIFFLastDirectory(tiff)) {
      return Status::success();
    }
    if (TIFFReadDirectory(tiff) != 1) {
      return Status::failure(name + ": page " + std::to_string(number + 1) + " cannot be read (" +
                             handle.error("its directory is damaged") + ")");
    }
  }
}

}  // namespace

namespace {

// pages stays 0 unless every page was written and the writer finished; each page goes to
// writer.addPage as soon as it is read.
Status readToApf(const std::string& tiffPath, const std::string& apfPath, int& pages,
                 MissingResolution missing, PageRuns* runs) {
  pages = 0;
  TiffHandle handle;
  if (!handle.open(tiffPath, "r")) {
    return Status::failure(tiffPath + ": not a TIFF file that can be read (" +
                           handle.error("no reason given") + ")");
  }
  apf::ApfFileWriter writer;
  if (Status created = writer.create(apfPath); !created) {
    return created;
  }
  TiffDocument document;
  const Status read = readPages(
      handle, tiffPath, [&](std::string_view page) { return writer.addPage(page); }, document,
      missing, runs);
  if (!read) {
    return read;
  }
  // The writer gets the stamp and station id taken from the first directory.
  if (Status finished = writer.finish(document.stamp, document.stationId); !finished) {
    return finished;
  }
  pages = document.pages;
  return Status::success();
}

}  // namespace

Status tiffFToApf(const std::string& tiffPath, const std::string& apfPath, int& pages,
                  MissingResolution missing) {
  return readToApf(tiffPath, apfPath, pages, missing, nullptr);
}

Status tiffFToApf(const std::string& tiffPath, const std::string& apfPath, int& pages,
                  MissingResolution missing, PageRuns& runs) {
  return readToApf(tiffPath, apfPath, pages, missing, &runs);
}

// Reads TIFF bytes held in memory; document is reset first, and no runs are collected on this
// path.
Status readTiffPages(std::string_view bytes, const ApfPageSink& sink, TiffDocument& document,
                     MissingResolution missing) {
  document = TiffDocument{};
  TiffHandle handle;
  if (!handle.openMemory(bytes)) {
    return Status::failure("not a TIFF file that can be read (" + handle.error("no reason given") +
                           ")");
  }
  return readPages(handle, "the TIFF file", sink, document, missing);
}
