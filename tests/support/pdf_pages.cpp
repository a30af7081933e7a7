/*
 * Runs the pdftoppm and qpdf command-line tools through runProgram, to turn a fax PDF back into a
 * bitmap and to judge its structure.
 */
#include "tests/support/pdf_pages.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

std::string drawnPdfPage(const std::string& pdf, int page, int rowsPerInch,
                         const std::string& scratchPrefix) {
  std::string output;
  const std::string number = std::to_string(page);
  // -f and -l both equal page, so only that page is drawn. -singlefile drops pdftoppm's
  // page-number suffix, which is why the result is read from scratchPrefix plus ".pbm".
  if (runProgram("/usr/bin/pdftoppm",
                 {"-mono", "-rx", "204", "-ry", std::to_string(rowsPerInch), "-f", number, "-l",
                  number, "-singlefile", pdf, scratchPrefix},
                 {}, &output) != 0) {
    return "pdftoppm failed: " + output;
  }
  return readText(scratchPrefix + ".pbm");
}

std::string pdfCheckProblem(const std::string& pdf) {
  std::string check;
  const int status = runProgram("/usr/bin/qpdf", {"--check", pdf}, {}, &check);
  // A pass needs all three: exit status 0, qpdf's all-clear sentence, and no WARNING anywhere.
  // Otherwise the whole output is returned as the problem.
  const bool sound = status == 0 &&
                     check.find("No syntax or stream encoding errors found") != std::string::npos &&
                     check.find("WARNING") == std::string::npos;
  return sound ? std::string() : check;
}

}  // namespace testsupport
