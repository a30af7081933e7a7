#pragma once

#include <string>

namespace testsupport {

// Page `page` (from 1) of a fax PDF drawn back by pdftoppm at 204 dpi across and `rowsPerInch`
// down (196 fine, 98 standard), as a raw PBM; with the tool's complaint when it fails.
std::string drawnPdfPage(const std::string& pdf, int page, int rowsPerInch,
                         const std::string& scratchPrefix);

// What qpdf --check says of the PDF; empty when it finds it sound.
std::string pdfCheckProblem(const std::string& pdf);

}  // namespace testsupport
