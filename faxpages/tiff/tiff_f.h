#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "faxpages/decoder/mh_row_walk.h"
#include "platform/status.h"

// Fax files as TIFF Class F and back. The TIFF has one IFD per page, 1 bit, G3 (MH) coded,
// 1728 or 2048 pixels wide as in the fax, 204 x 196 (fine) or 204 x 98 (standard) dots per
// inch with the unit given, since without it a T.30 sender takes every page as standard.
// The fax file's stamp travels as the DateTime tag and its station ID as the image
// description, so a file goes there and back unchanged.

// Refuses a fax file with a page that cannot be read whole: a line must never send a page
// with rows made up. The TIFF replaces its target only when complete.
platform::Status apfToTiffF(const std::string& apfPath, const std::string& tiffPath, int& pages);

// What a TIFF document says besides its pages.
struct TiffDocument {
  std::uint32_t stamp = 0;  // the fax file's creation stamp, 0 for none
  std::string stationId;
  int pages = 0;
};

// One page as a fax file holds it, page header included.
using ApfPageSink = std::function<platform::Status(std::string_view page)>;

// What a page without a usable vertical resolution (no tag, or no unit) is taken as: a
// guess would make a fine page twice as tall or a standard one half as tall, so only the
// caller may name it.
enum class MissingResolution { Refuse, Standard, Fine };

// Reads a bilevel TIFF page by page into fax pages. Refuses what a fax line cannot carry
// (other widths, grey or colour pages, resolutions other than standard and fine) with the
// page and the reason. About 98 or 100 lines per inch (3.85 per mm) is standard, about 196
// or 200 (7.7 per mm) fine.
platform::Status tiffFToApf(const std::string& tiffPath, const std::string& apfPath, int& pages,
                            MissingResolution missing = MissingResolution::Refuse);

// Every page's rows as the columns where they change colour, given while the page is read,
// so that another form of the pages can be made in the same pass.
class PageRuns : public ostrel::mh::RowChangeSink {
 public:
  // A page of width pixels begins; rows given before for a page not ended are dropped.
  virtual void beginPage(int width) = 0;
  // The page is whole, as the fax file holds it (page header included).
  virtual platform::Status endPage(std::string_view page) = 0;
};

// tiffFToApf, giving each page's rows to runs too. A page taken as coded gives the rows
// its walk proved; a page decoded gives them from a walk over the rows coded again.
platform::Status tiffFToApf(const std::string& tiffPath, const std::string& apfPath, int& pages,
                            MissingResolution missing, PageRuns& runs);
// The same on TIFF bytes in memory: each page goes to the sink.
platform::Status readTiffPages(std::string_view bytes, const ApfPageSink& sink,
                               TiffDocument& document,
                               MissingResolution missing = MissingResolution::Refuse);
