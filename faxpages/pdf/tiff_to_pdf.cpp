// A received TIFF to a fax file and its compact PDF in one pass.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "faxpages/format/apf_format.h"
#include "faxpages/pdf/fax_pdf.h"
#include "faxpages/pdf/g4_coder.h"
#include "faxpages/pdf/page_image.h"
#include "faxpages/pdf/pdf_pages.h"
#include "faxpages/tiff/tiff_f.h"

namespace {

using platform::Status;

// Each page's rows coded two-dimensionally as the TIFF reader proves them.
class CompactPages final : public PageRuns {
 public:
  // A fresh coder for every page, sized by that page's width; emplace drops the previous page's
  // coder.
  void beginPage(int width) override {
    coder_.emplace(width);
    rows_ = 0;
  }
  // Valid only between beginPage and endPage: outside them coder_ holds no coder.
  std::uint16_t* nextRow() override { return coder_->nextRow(); }
  void addRow(int count) override {
    coder_->addRow(count);
    ++rows_;
  }
  // The page's first bytes are its header as the fax file stores it; copy_n takes the header's
  // size from them, so page must be at least that long.
  platform::Status endPage(std::string_view page) override {
    apf::pdf::PageImage image;
    const apf::PageHeaderBytes headerBytes = [&] {
      apf::PageHeaderBytes bytes{};
      std::copy_n(page.begin(), bytes.size(), reinterpret_cast<char*>(bytes.data()));
      return bytes;
    }();
    const apf::PageHeader header = apf::parsePageHeader(headerBytes);
    image.width = header.width();
    image.fine = header.fine();
    image.rows = rows_;
    image.twoDimensional = true;
    image.passedThrough = true;
    // finish leaves the coder spent, so it is dropped here and beginPage makes the next one.
    image.coded = coder_->finish();
    coder_.reset();
    rows_ = 0;
    // Every page's coded image stays in memory until the PDF is written.
    images_.push_back(std::move(image));
    return Status::success();
  }

  std::vector<apf::pdf::PageImage>& images() { return images_; }

 private:
  std::optional<apf::pdf::G4Coder> coder_;
  std::uint32_t rows_ = 0;
  std::vector<apf::pdf::PageImage> images_;
};

}  // namespace

// pages is set only once the PDF is written, and then to the count the TIFF reader gave, not to
// the number of images.
Status tiffToApfAndPdf(const std::string& tiffPath, const std::string& apfPath,
                       const std::string& pdfPath, int& pages, MissingResolution missing) {
  pages = 0;
  CompactPages compact;
  int read = 0;
  if (Status converted = tiffFToApf(tiffPath, apfPath, read, missing, compact); !converted) {
    return converted;
  }
  std::vector<apf::pdf::PageImage>& images = compact.images();
  const Status written = apf::pdf::writePdf(
      pdfPath, static_cast<int>(images.size()), [&](int index, apf::pdf::PageImage& image) {
        // Each image is moved out as writePdf asks for it, leaving an empty image in the vector.
        image = std::move(images[static_cast<std::size_t>(index)]);
        return Status::success();
      });
  if (written) {
    pages = read;
  }
  return written;
}
