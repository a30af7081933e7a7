// Fax pages to TIFF Class F.
#include <cstdint>
#include <cstdio>
#include <string>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/decoder/recoded_page.h"
#include "faxpages/format/apf_reader.h"
#include "faxpages/format/byte_io.h"
#include "faxpages/tiff/tiff_f.h"
#include "faxpages/tiff/tiff_handle.h"

namespace {

using platform::Status;

// The fax file's stamp as a TIFF date-time; empty for none.
std::string dateTimeOf(std::uint32_t stamp) {
  // A stamp that parseDosStamp rejects gives an empty text, and apfToTiffF then leaves DATETIME
  // out.
  const auto parts = apf::parseDosStamp(stamp);
  if (!parts) {
    return {};
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", parts->year, parts->month,
                parts->day, parts->hour, parts->minute, parts->second);
  return text;
}

// Only the file header is read here, for its stamp and station id; each page is read later by
// recodePage.
Status readHeader(const std::string& apfPath, apf::FileHeader& header) {
  apf::FileSource source;
  if (Status opened = source.open(apfPath); !opened) {
    return opened;
  }
  apf::ApfReader reader(source);
  if (Status read = reader.readHeader(); !read) {
    return Status::failure(apfPath + ": " + read.message());
  }
  header = reader.header();
  return Status::success();
}

}  // namespace

Status apfToTiffF(const std::string& apfPath, const std::string& tiffPath, int& pages) {
  pages = 0;
  apf::FileHeader header;
  if (Status read = readHeader(apfPath, header); !read) {
    return read;
  }
  TKwFaxUnpacker decoder;
  int count = 0;
  try {
    // ReadPageCount can throw; its message becomes the failure.
    count = decoder.ReadPageCount(apfPath);
  } catch (const std::exception& error) {
    return Status::failure(error.what());
  }
  // A negative count means the file is not a fax file, and zero pages are refused as well.
  if (count < 0) {
    return Status::failure(apfPath + " is not a fax file");
  }
  if (count == 0) {
    return Status::failure(apfPath + " has no pages");
  }
  apf::OutputFile output;
  if (Status created = output.create(tiffPath); !created) {
    return created;
  }
  TiffHandle tiff;
  // The TIFF is written to the output's temporary path and committed only after every page is
  // written and the close has flushed; every earlier return skips the commit.
  if (!tiff.open(output.tempPath(), "w")) {
    return Status::failure("cannot write " + tiffPath + " (" + tiff.error("no reason given") + ")");
  }
  const std::string dateTime = dateTimeOf(header.stamp);
  for (int number = 1; number <= count; ++number) {
    // Coded again rather than copied: the fax file's own coding may be any the format
    // allows, and Class F wants each row's EOL on a byte boundary, LSB first (FillOrder 2).
    apf::RecodedPage page;
    if (Status read = apf::recodePage(apfPath, number, page); !read) {
      return read;
    }
    const bool fine = page.fine;
    const int width = page.width;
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
    // Horizontal resolution is 204 per inch on every page; vertical is 196 for fine and 98 for
    // standard.
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, fine ? 196.0f : 98.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // The whole page is one strip, written raw as strip 0 below.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.rows);
    // Page numbers are zero-based and carry the total: page 1 of 3 is written as 0 and 3.
    TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(number - 1),
                 static_cast<std::uint16_t>(count));
    TIFFSetField(t, TIFFTAG_SOFTWARE, "vantrel");
    if (!dateTime.empty()) {
      TIFFSetField(t, TIFFTAG_DATETIME, dateTime.c_str());
    }
    if (!header.stationId.empty()) {
      TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, header.stationId.c_str());
    }
    if (TIFFWriteRawStrip(t, 0, page.bytes.data(), static_cast<tmsize_t>(page.bytes.size())) < 0 ||
        !TIFFWriteDirectory(t)) {
      return Status::failure("cannot write " + tiffPath + " (" + tiff.error("no reason given") +
                             ")");
    }
    ++pages;
  }
  // close reports a failed flush, which TIFFClose alone cannot.
  if (!tiff.close()) {
    return Status::failure("cannot write " + tiffPath + " (" + tiff.error("no reason given") + ")");
  }
  return output.commit();
}
