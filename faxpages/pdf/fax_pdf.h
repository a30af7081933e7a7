#pragma once

#include <string>

#include "faxpages/tiff/tiff_f.h"
#include "platform/status.h"

// Fax files as PDF: one PDF page per fax page, each page's MH rows kept as they are coded
// in a CCITTFaxDecode image, drawn over the whole page. The page has the paper's shape:
// 204 dots per inch across, 196 (fine) or 98 (standard) down.

// Refuses a fax file with a page that cannot be read whole, as the TIFF writer does. The
// PDF replaces its target only when complete; on failure no file is left behind.
// compact codes the pages' rows two-dimensionally (T.6), about half the size for text,
// instead of keeping their MH codes.
platform::Status apfToPdf(const std::string& apfPath, const std::string& pdfPath, int& pages,
                          bool compact = false);

// A TIFF of fax pages read into a fax file (as tiffFToApf reads it) and, in the same pass,
// written as a compact PDF (as apfToPdf with compact writes that fax file): the rows each
// page's reading proves are coded for the PDF without being walked again. Neither file is
// left when the TIFF is refused.
platform::Status tiffToApfAndPdf(const std::string& tiffPath, const std::string& apfPath,
                                 const std::string& pdfPath, int& pages, MissingResolution missing);
