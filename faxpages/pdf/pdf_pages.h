#pragma once

#include <functional>
#include <string>

#include "faxpages/pdf/page_image.h"
#include "platform/status.h"

namespace apf::pdf {

// Writes the PDF of count pages, each image asked for in turn, so that only one page needs
// to be in memory at a time. The output is dropped unless every page is whole.
platform::Status writePdf(
    const std::string& pdfPath, int count,
    const std::function<platform::Status(int index, PageImage& image)>& pageAt);

}  // namespace apf::pdf
