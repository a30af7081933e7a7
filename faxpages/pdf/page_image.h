#pragma once

#include <cstdint>
#include <string>

#include "faxpages/format/apf_reader.h"
#include "platform/status.h"

// A fax page's rows as a CCITTFaxDecode stream takes them: /K 0, each row an EOL that
// ends on a byte boundary, its MH codes and 0 fill bits (/EndOfLine and
// /EncodedByteAlign true), closed by the page's end mark.
namespace apf::pdf {

// How the rows go into the image: their MH codes as they are, or two-dimensionally (T.6),
// which a page of text takes about half the bytes for.
enum class ImageCoding { KeepRows, TwoDimensional };

struct PageImage {
  std::string coded;  // MSB first, as PDF filters read bits
  int width = 0;
  std::uint32_t rows = 0;
  bool fine = false;
  bool twoDimensional = false;  // T.6 (/K -1), without EOLs
  bool passedThrough = false;   // false: the page was decoded and its rows coded again
};

// Reverses the bit order of every byte: the fax file stores codes LSB first.
void mirrorBits(std::string& bytes);

// True when a page's chunked data already has the layout above: every chunk but the last
// one row beginning with a 16-bit EOL, the last the end-of-page mark. rows is the number
// of row chunks.
bool hasFilterLayout(const std::string& chunked, std::uint32_t& rows);

// Reads page number (from 1) of the fax file whole. The page's own codes are used when
// they have the layout and each row's codes make exactly one row (kept as they are, or
// their runs coded two-dimensionally); otherwise the page is decoded and its rows coded
// again. A page that cannot be read whole is an error.
platform::Status readPageImage(const std::string& apfPath, const ApfReader& reader, int number,
                               PageImage& image, ImageCoding coding = ImageCoding::KeepRows);
// The same for a page already located: a caller going through all pages saves walking the
// page headers again for each one.
platform::Status readPageImage(const std::string& apfPath, const ApfReader& reader,
                               const PageInfo& info, PageImage& image, ImageCoding coding);

}  // namespace apf::pdf
