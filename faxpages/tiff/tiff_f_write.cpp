// Fax pages to TIFF Class F.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "faxpages/decoder/KwFaxUnpacker.h"
#include "faxpages/format/apf_reader.h"
#include "faxpages/format/byte_io.h"
#include "faxpages/format/mh_encoder.h"
#include "faxpages/tiff/tiff_f.h"
#include "faxpages/tiff/tiff_handle.h"

namespace {

using platform::Status;

// A page's rows coded again as one G3 strip of Class F: each row an EOL that ends on a
// byte boundary, its MH codes, and fill bits; LSB first, as libtiff's FillOrder 2. The fax
// file's own coding may be any the format allows, so it is not copied.
struct PageStrip {
  std::string bytes;
  std::uint32_t rows = 0;
  std::array<std::uint8_t, apf::mh::kRowChunkCapacity> scratch;
};

int codeRow(TKwFaxUnpacker& decoder, void* userValue) {
  auto& page = *static_cast<PageStrip*>(userValue);
  // The chunk's count word is not part of the strip.
  const std::size_t used =
      apf::mh::encodeRowChunk(decoder.RowBuffer(), decoder.RowWidth(), page.scratch.data());
  page.bytes.append(reinterpret_cast<const char*>(page.scratch.data()) + 2, used - 2);
  ++page.rows;
  return kDecodeOk;
}

// The fax file's stamp as a TIFF date-time; empty for none.
std::string dateTimeOf(std::uint32_t stamp) {
  const auto parts = apf::parseDosStamp(stamp);
  if (!parts) {
    return {};
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", parts->year, parts->month,
                parts->day, parts->hour, parts->minute, parts->second);
  return text;
}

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
  if (count == 0) {
    return Status::failure(apfPath + " has no pages");
  }
  apf::OutputFile output;
  if (Status created = output.create(tiffPath); !created) {
    return created;
  }
  TiffHandle tiff;
  if (!tiff.open(output.tempPath(), "w")) {
    return Status::failure("cannot write " + tiffPath + " (" + tiff.error("no reason given") + ")");
  }
  const std::string dateTime = dateTimeOf(header.stamp);
  for (int number = 1; number <= count; ++number) {
    PageStrip page;
    decoder.PrepareDecoder(&codeRow, &page);
    int status = kPageNotFound;
    try {
      status = decoder.DecodeFilePage(apfPath, number);
    } catch (const std::exception& error) {
      decoder.ReleaseDecoder();
      return Status::failure(error.what());
    }
    const bool fine = decoder.PageHeader().fine();
    const int width = decoder.RowWidth();
    const std::uint32_t damaged = decoder.DamagedRows();
    decoder.ReleaseDecoder();
    const std::string which = apfPath + ": page " + std::to_string(number);
    if (status == kRowLimitReached) {
      return Status::failure(which + " is longer than " +
                             std::to_string(TKwFaxUnpacker::kMaxPageRows) +
                             " rows, the most a fax page has");
    }
    if (status < 0) {
      return Status::failure(which + " cannot be read: the file is damaged or cut short");
    }
    if (damaged > 0) {
      return Status::failure(which + " has " + std::to_string(damaged) +
                             " rows that cannot be read");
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
    TIFFSetField(t, TIFFTAG_YRESOLUTION, fine ? 196.0f : 98.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.rows);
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
  if (!tiff.close()) {
    return Status::failure("cannot write " + tiffPath + " (" + tiff.error("no reason given") + ")");
  }
  return output.commit();
}
