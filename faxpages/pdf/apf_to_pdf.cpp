// Fax pages to PDF.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "faxpages/format/apf_reader.h"
#include "faxpages/format/byte_io.h"
#include "faxpages/pdf/fax_pdf.h"
#include "faxpages/pdf/g4_coder.h"
#include "faxpages/pdf/page_image.h"
#include "faxpages/pdf/pdf_file.h"
#include "faxpages/pdf/pdf_pages.h"

namespace {

using platform::Status;

// Fax resolution in dots per inch; a page's size in points is dots / dpi * 72.
constexpr double kHorizontalDpi = 204.0;
constexpr double kFineDpi = 196.0;
constexpr double kStandardDpi = 98.0;

// Objects: 1 the catalogue, 2 the page tree, then three for each page.
int pageObject(int index) {
  // Page 0 uses objects 3, 4 and 5 and page 2 uses 9, 10 and 11; writePdf reserves 2 + 3 * count
  // objects to match.
  return 3 + 3 * index;
}
int contentsObject(int index) {
  return pageObject(index) + 1;
}
int imageObject(int index) {
  return pageObject(index) + 2;
}

std::string reference(int number) {
  return std::to_string(number) + " 0 R";
}

Status writePage(apf::pdf::PdfFile& pdf, int index, const apf::pdf::PageImage& image) {
  // 1728 dots across give 1728 / 204 * 72, about 609.9 points; 2200 fine rows give about 808
  // points down.
  const double width = image.width / kHorizontalDpi * 72.0;
  const double height = image.rows / (image.fine ? kFineDpi : kStandardDpi) * 72.0;
  const std::string w = apf::pdf::points(width);
  const std::string h = apf::pdf::points(height);
  if (Status written =
          pdf.object(pageObject(index), "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " +
                                            h + "] /Resources << /XObject << /Im0 " +
                                            reference(imageObject(index)) + " >> >> /Contents " +
                                            reference(contentsObject(index)) + " >>");
      !written) {
    return written;
  }
  // The image is one unit square; the matrix stretches it over the whole page.
  const std::string contents = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q";
  if (Status written = pdf.stream(contentsObject(index), "", contents); !written) {
    return written;
  }
  const std::string columns = std::to_string(image.width);
  const std::string rows = std::to_string(image.rows);
  // BlackIs1 stays false: the filter then gives black as 0, which DeviceGray draws black.
  const std::string layout =
      image.twoDimensional ? "/K -1" : "/K 0 /EndOfLine true /EncodedByteAlign true";
  // /K -1 selects two-dimensional (T.6) decoding; /K 0 with EndOfLine and EncodedByteAlign decodes
  // one-dimensional rows that each begin after an EOL, byte aligned.
  const std::string dictionary =
      "/Type /XObject /Subtype /Image /Width " + columns + " /Height " + rows +
      " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter "
      "/CCITTFaxDecode /DecodeParms << " +
      layout + " /Columns " + columns + " /Rows " + rows + " /BlackIs1 false >>";
  // The page's coded rows become the stream data that CCITTFaxDecode decodes.
  return pdf.stream(imageObject(index), dictionary, image.coded);
}

}  // namespace

namespace apf::pdf {

// Writes the PDF of count pages, each image asked for in turn, so that only one page needs
// to be in memory at a time. The output is dropped unless every page is whole.
Status writePdf(const std::string& pdfPath, int count,
                const std::function<Status(int index, PageImage& image)>& pageAt) {
  apf::OutputFile output;
  if (Status created = output.create(pdfPath); !created) {
    return created;
  }
  // The object count must agree with the numbering above: 2 fixed objects plus 3 per page.
  PdfFile pdf(output, 2 + 3 * count);
  if (Status begun = pdf.begin(); !begun) {
    return begun;
  }
  if (Status written = pdf.object(1, "<< /Type /Catalog /Pages 2 0 R >>"); !written) {
    return written;
  }
  std::string kids;
  // The page tree lists every page object before any page is read, because the numbers follow from
  // the index alone.
  for (int index = 0; index < count; ++index) {
    kids += (index == 0 ? "" : " ") + reference(pageObject(index));
  }
  if (Status written = pdf.object(
          2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
      !written) {
    return written;
  }
  // Each PageImage lives for one iteration, so only one page's coded rows are held at a time. Any
  // failure returns before commit, and the output's destructor removes the temporary.
  for (int index = 0; index < count; ++index) {
    PageImage image;
    if (Status read = pageAt(index, image); !read) {
      return read;
    }
    if (Status written = writePage(pdf, index, image); !written) {
      return written;
    }
  }
  if (Status finished = pdf.finish(); !finished) {
    return finished;
  }
  return output.commit();
}

}  // namespace apf::pdf

Status apfToPdf(const std::string& apfPath, const std::string& pdfPath, int& pages, bool compact) {
  // pages stays 0 unless the whole PDF was written and committed.
  pages = 0;
  apf::FileSource source;
  if (Status opened = source.open(apfPath); !opened) {
    return opened;
  }
  apf::ApfReader reader(source);
  if (Status read = reader.readHeader(); !read) {
    return Status::failure(apfPath + ": " + read.message());
  }
  std::vector<apf::PageInfo> infos;
  // All pages are walked first, so their count is known before the page tree is written.
  if (Status walked = reader.pages(infos); !walked) {
    return Status::failure(apfPath + ": " + walked.message());
  }
  if (infos.empty()) {
    return Status::failure(apfPath + " has no pages");
  }
  const auto coding =
      compact ? apf::pdf::ImageCoding::TwoDimensional : apf::pdf::ImageCoding::KeepRows;
  // The lambda holds reader and infos by reference; both outlive writePdf, which is the only
  // caller.
  const Status written = apf::pdf::writePdf(
      pdfPath, static_cast<int>(infos.size()), [&](int index, apf::pdf::PageImage& image) {
        return apf::pdf::readPageImage(apfPath, reader, infos[static_cast<std::size_t>(index)],
                                       image, coding);
      });
  if (written) {
    pages = static_cast<int>(infos.size());
  }
  return written;
}
