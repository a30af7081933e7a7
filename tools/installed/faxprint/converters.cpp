#include "tools/installed/faxprint/converters.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/code_page.h"
#include "faxpages/format/apf_format.h"
#include "faxpages/format/apf_writer.h"
#include "faxpages/format/pbm.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tools/installed/faxprint/converter_run.h"
#include "tools/installed/faxprint/run_program.h"

namespace faxprint {

using platform::Status;

namespace {

// The fax page: a 1728-pixel row at 204 dpi is 8.47 inches; an A4 page is 11.69 inches
// tall, 2292 fine rows or 1146 standard ones.
constexpr int kPageWidth = apf::kStandardWidth;
// A wider page is reduced to the fax width, not sent B4-wide (2048): the fax file could
// carry it, but only a far end that offers B4 takes it, an A4-only machine refuses it in
// the middle of the call, and the cover page and the mail road's pictures are 1728 wide.
// Reduced, it reaches every fax machine. Up to twice the fax width every source pixel
// keeps a pixel of its own in each direction at least every other one; a wider page would
// lose its detail and is refused.
constexpr int kMaxReducedWidth = 2 * kPageWidth;
constexpr int kFineRows = 2292;
constexpr int kStandardRows = 1146;

// A monospaced face with Latin, Greek and Cyrillic letters and the euro sign.
constexpr const char* kTextFont = "DejaVu Sans Mono 10";

// Ghostscript reads '%' in an output file name as a page number placeholder.
std::string ghostscriptOutputName(const std::string& path) {
  std::string escaped;
  for (const char c : path) {
    escaped += c;
    if (c == '%') {
      escaped += '%';
    }
  }
  return escaped;
}

// document names the user's file in messages; input may be an intermediate made of it.
Status ghostscriptToPbm(const std::string& document, const std::string& input, bool fine,
                        const WorkFolder& work, std::string& pbmPath) {
  std::string gs;
  if (Status found = requireTool(kGhostscript, gs); !found) {
    return found;
  }
  pbmPath = work.path() + "pages.pbm";
  ProgramRun run;
  run.arguments = {
      gs,
      "-q",
      "-dSAFER",
      "-dBATCH",
      "-dNOPAUSE",
      "-sDEVICE=pbmraw",
      fine ? "-r204x196" : "-r204x98",
      "-g" + std::to_string(kPageWidth) + "x" + std::to_string(fine ? kFineRows : kStandardRows),
      "-dFIXEDMEDIA",
      "-dFitPage",
      "-sOutputFile=" + ghostscriptOutputName(pbmPath),
      "-f",
      input};
  if (Status ran = runConverter(run, kConverterLimits, work, "gs"); !ran) {
    return Status::failure("cannot render " + platform::paths::extractFileName(document) + ": " +
                           ran.message());
  }
  // Ghostscript passes over a damaged document with a warning and no pages.
  if (!platform::files::fileExists(pbmPath)) {
    const std::string said = tailOf(work.path() + "gs.log");
    return Status::failure("cannot render " + platform::paths::extractFileName(document) +
                           ": Ghostscript made no pages" + (said.empty() ? "" : " (" + said + ")"));
  }
  return Status::success();
}

// file:// URL of a local folder, every byte outside the unreserved set escaped.
std::string fileUrl(const std::string& path) {
  std::string url = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

// The profile's settings. A document (a mail's HTML above all) must not make the gateway
// load what it links to: pictures from the web, servers inside the network, the gateway's
// own files. LibreOffice blocks every link of a document from outside its trusted places,
// of which it has none, and every web address it would still fetch goes to a proxy that is
// not there. What a document shows it carries inside.
constexpr const char* kOfficeSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry">
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetProxyType" oor:op="fuse"><value>2</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPProxyName" oor:op="fuse"><value>127.0.0.1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPProxyPort" oor:op="fuse"><value>9</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPSProxyName" oor:op="fuse"><value>127.0.0.1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetHTTPSProxyPort" oor:op="fuse"><value>9</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetFTPProxyName" oor:op="fuse"><value>127.0.0.1</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetFTPProxyPort" oor:op="fuse"><value>9</value></prop></item>
<item oor:path="/org.openoffice.Inet/Settings"><prop oor:name="ooInetNoProxy" oor:op="fuse"><value></value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
)";

Status writeOfficeProfile(const std::string& profile) {
  const std::string user = profile + "/user";
  if (::mkdir(profile.c_str(), 0700) != 0 || ::mkdir(user.c_str(), 0700) != 0) {
    return Status::failure(platform::errnoText("cannot make " + user));
  }
  return platform::files::writeFileAtomically(user + "/registrymodifications.xcu", kOfficeSettings,
                                              0600);
}

// An HTML page is imported as a Writer document: the web view LibreOffice picks for it on
// its own lays out no text into the PDF.
Status officeToPdf(const std::string& document, bool html, const WorkFolder& work,
                   std::string& pdfPath) {
  std::string soffice;
  if (Status found = requireTool(kOffice, soffice); !found) {
    return found;
  }
  const std::string outFolder = work.path() + "office";
  if (Status written = writeOfficeProfile(work.path() + "profile"); !written) {
    return written;
  }
  // A profile of its own: a LibreOffice the user has open would otherwise take the job
  // over and this conversion would return without a file.
  ProgramRun run;
  run.arguments = {soffice,        "-env:UserInstallation=" + fileUrl(work.path() + "profile"),
                   "--headless",   "--norestore",
                   "--nologo",     "--nolockcheck",
                   "--convert-to", html ? "pdf:writer_pdf_Export" : "pdf",
                   "--outdir",     outFolder,
                   document};
  if (html) {
    run.arguments.insert(run.arguments.end() - 1, "--infilter=HTML (StarWriter)");
  }
  // Its own temporary files go with the rest of ours.
  const std::string officeTemp = work.path() + "office-tmp";
  if (::mkdir(officeTemp.c_str(), 0700) == 0) {
    run.environment.push_back("TMPDIR=" + officeTemp);
  }
  if (std::getenv("HOME") == nullptr) {
    run.environment.push_back("HOME=" + work.path() + "home");
  }
  if (Status ran = runConverter(run, kOfficeLimits, work, "soffice"); !ran) {
    return Status::failure("cannot convert " + platform::paths::extractFileName(document) +
                           " to PDF: " + ran.message());
  }
  // LibreOffice names the result after the document; take whatever PDF it made.
  pdfPath.clear();
  if (DIR* folder = ::opendir(outFolder.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdf") == 0) {
        pdfPath = outFolder + "/" + name;
        break;
      }
    }
    ::closedir(folder);
  }
  if (pdfPath.empty()) {
    const std::string said = tailOf(work.path() + "soffice.log");
    return Status::failure("LibreOffice made no PDF of " +
                           platform::paths::extractFileName(document) +
                           (said.empty() ? "" : " (" + said + ")"));
  }
  return Status::success();
}

// The code page text documents are written in: Corvide's "CodePage", UTF-8 unless set.
std::string textCodePage() {
  const auto key = platform::Registry::machine().openKey("SOFTWARE\\Vantrel\\Corvide", false);
  const std::string page = key ? key->readString("CodePage").value_or("") : "";
  return page.empty() ? std::string(codepage::kDefault) : page;
}

// UTF-8 text laid out by paps with Pango, which draws every script its font has.
Status utf8TextToPostScript(const std::string& document, std::string text, const WorkFolder& work,
                            std::string& psPath) {
  std::string paps;
  if (Status found = requireTool(kPaps, paps); !found) {
    return found;
  }
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    text.erase(0, 3);  // a byte order mark is no character of the page
  }
  psPath = work.path() + "text.ps";
  if (text.empty()) {
    // Nothing to print is no blank page: Ghostscript finds no pages and says so.
    return platform::files::writeFileAtomically(psPath, "%!PS-Adobe-3.0\n", 0600);
  }
  const std::string textPath = work.path() + "text.txt";
  if (Status written = platform::files::writeFileAtomically(textPath, text, 0600); !written) {
    return written;
  }
  ProgramRun run;
  run.arguments = {paps,
                   "--paper=a4",
                   "--font=" + std::string(kTextFont),
                   "--left-margin=54",
                   "--right-margin=54",
                   "--top-margin=54",
                   "--bottom-margin=54",
                   textPath};
  run.standardOutput = psPath;
  if (Status ran = runConverter(run, kConverterLimits, work, "paps"); !ran) {
    return Status::failure("cannot lay out " + platform::paths::extractFileName(document) + ": " +
                           ran.message());
  }
  return Status::success();
}

// The text is decoded into UTF-8 first (bytes the code page does not know become U+FFFD).
Status textToPostScript(const std::string& document, const WorkFolder& work, std::string& psPath) {
  std::string bytes;
  if (Status read = platform::files::readFile(document, bytes, kMaxTextBytes); !read) {
    return Status::failure("cannot read " + platform::paths::extractFileName(document) + ": " +
                           read.message());
  }
  const std::string codePage = textCodePage();
  if (!codepage::known(codePage)) {
    return Status::failure("the code page \"" + codePage +
                           "\" (CodePage of Corvide) is unknown; name one such as UTF-8");
  }
  return utf8TextToPostScript(document, codepage::toUtf8(bytes, codePage), work, psPath);
}

// A page reduced by width / kPageWidth in both directions, so it keeps its proportions. A
// reduced pixel is black when any source pixel it covers is: a thin line or a dot never
// vanishes, text grows a little bolder.
class Reduction {
 public:
  Reduction(int width, int height) : width_(width) {
    columns_.resize(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
      columns_[static_cast<std::size_t>(x)] = scaled(x);
    }
    rows_ = height > 0 ? scaled(height - 1) + 1 : 0;
  }
  int rows() const { return rows_; }
  int rowOf(int y) const { return scaled(y); }
  // ORs a source row (PBM bits) into a reduced row of kPageWidth / 8 bytes.
  void addRow(const std::uint8_t* source, std::uint8_t* reduced) const {
    const int bytes = (width_ + 7) / 8;
    for (int i = 0; i < bytes; ++i) {
      if (source[i] == 0) {
        continue;  // most of a page is white
      }
      for (int bit = 0; bit < 8 && i * 8 + bit < width_; ++bit) {
        if ((source[i] & (0x80 >> bit)) != 0) {
          const int to = columns_[static_cast<std::size_t>(i * 8 + bit)];
          reduced[to / 8] |= static_cast<std::uint8_t>(0x80 >> (to % 8));
        }
      }
    }
  }

 private:
  int scaled(int at) const {
    return static_cast<int>(static_cast<long long>(at) * kPageWidth / width_);
  }
  int width_;
  int rows_ = 0;
  std::vector<int> columns_;
};

}  // namespace

std::optional<DocumentKind> documentKind(const std::string& path) {
  const std::string name = platform::paths::extractFileName(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return std::nullopt;
  }
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const struct {
    const char* extension;
    DocumentKind kind;
  } kinds[] = {
      {"pdf", DocumentKind::Pdf},    {"ps", DocumentKind::PostScript},
      {"doc", DocumentKind::Office}, {"docx", DocumentKind::Office},
      {"odt", DocumentKind::Office}, {"txt", DocumentKind::Text},
      {"pbm", DocumentKind::Pbm},    {"eml", DocumentKind::Mail},
  };
  for (const auto& entry : kinds) {
    if (extension == entry.extension) {
      return entry.kind;
    }
  }
  return std::nullopt;
}

Status checkConverters(DocumentKind kind) {
  std::string path;
  switch (kind) {
    case DocumentKind::Office:
      if (Status found = requireTool(kOffice, path); !found) {
        return found;
      }
      return requireTool(kGhostscript, path);
    case DocumentKind::Text:
      if (Status found = requireTool(kPaps, path); !found) {
        return found;
      }
      return requireTool(kGhostscript, path);
    case DocumentKind::Pdf:
    case DocumentKind::PostScript:
      return requireTool(kGhostscript, path);
    case DocumentKind::Pbm:
      return Status::success();
    case DocumentKind::Mail:
      // What a mail needs depends on its parts; each converter names its package when the
      // part that needs it comes.
      return Status::success();
  }
  return Status::success();
}

WorkFolder::~WorkFolder() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

Status WorkFolder::create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp == '/') ? tmp : "/tmp";
  pattern += "/faxprint-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Status::failure(platform::errnoText("cannot make a temporary folder"));
  }
  path_ = pattern + "/";
  return Status::success();
}

Status WorkFolder::createIn(const WorkFolder& parent, const std::string& name) {
  const std::string path = parent.path() + name;
  if (::mkdir(path.c_str(), 0700) != 0) {
    return Status::failure(platform::errnoText("cannot make a temporary folder"));
  }
  path_ = path + "/";
  return Status::success();
}

Status renderText(const std::string& document, std::string text, bool fine, const WorkFolder& work,
                  std::string& pbmPath) {
  std::string ps;
  if (Status laidOut = utf8TextToPostScript(document, std::move(text), work, ps); !laidOut) {
    return laidOut;
  }
  return ghostscriptToPbm(document, ps, fine, work, pbmPath);
}

Status renderHtml(const std::string& html, bool fine, const WorkFolder& work,
                  std::string& pbmPath) {
  std::string pdf;
  if (Status converted = officeToPdf(html, true, work, pdf); !converted) {
    return converted;
  }
  return ghostscriptToPbm(html, pdf, fine, work, pbmPath);
}

Status renderPages(const std::string& document, DocumentKind kind, bool fine,
                   const WorkFolder& work, std::string& pbmPath) {
  switch (kind) {
    case DocumentKind::Pbm:
      pbmPath = document;
      return Status::success();
    case DocumentKind::Pdf:
    case DocumentKind::PostScript:
      return ghostscriptToPbm(document, document, fine, work, pbmPath);
    case DocumentKind::Office: {
      std::string pdf;
      if (Status converted = officeToPdf(document, false, work, pdf); !converted) {
        return converted;
      }
      return ghostscriptToPbm(document, pdf, fine, work, pbmPath);
    }
    case DocumentKind::Text: {
      std::string ps;
      if (Status laidOut = textToPostScript(document, work, ps); !laidOut) {
        return laidOut;
      }
      return ghostscriptToPbm(document, ps, fine, work, pbmPath);
    }
    case DocumentKind::Mail:
      break;
  }
  return Status::failure("no single converter renders this kind of document");
}

Status FaxFileWriter::create(const std::string& apfPath) {
  return writer_.create(apfPath);
}

Status FaxFileWriter::addPages(const std::string& pbmPath) {
  std::FILE* in = std::fopen(pbmPath.c_str(), "rb");
  if (in == nullptr) {
    return Status::failure(platform::errnoText("cannot open " + pbmPath));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, &std::fclose);
  apf::PbmReader pbm(in);
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> row(kPageWidth / 8);
  for (;;) {
    const int number = number_ + 1;
    if (stopRequested) {
      return Status::failure("stopped while writing the fax file");
    }
    bool more = false;
    if (Status next = pbm.nextImage(more); !next) {
      return Status::failure("page " + std::to_string(number) + ": " + next.message());
    }
    if (!more) {
      break;
    }
    if (pbm.width() > kMaxReducedWidth) {
      return Status::failure("page " + std::to_string(number) + " is " +
                             std::to_string(pbm.width()) + " pixels wide; a page up to " +
                             std::to_string(kMaxReducedWidth) + " is reduced to the fax width of " +
                             std::to_string(kPageWidth) + ", a wider one cannot be kept whole");
    }
    apf::PageBuilder page(fine_, false);
    image.resize(static_cast<std::size_t>(pbm.rowBytes()));
    const auto addRow = [&]() -> Status {
      if (Status added = page.addRow(row.data()); !added) {
        return Status::failure("page " + std::to_string(number) + ": " + added.message());
      }
      return Status::success();
    };
    if (pbm.width() <= kPageWidth) {
      for (int y = 0; y < pbm.height(); ++y) {
        if (Status read = pbm.readRow(image.data()); !read) {
          return Status::failure("page " + std::to_string(number) + ": " + read.message());
        }
        std::fill(row.begin(), row.end(), 0);
        std::copy(image.begin(), image.end(), row.begin());
        if (Status added = addRow(); !added) {
          return added;
        }
      }
    } else {
      const Reduction reduction(pbm.width(), pbm.height());
      std::fill(row.begin(), row.end(), 0);
      int filling = 0;
      for (int y = 0; y < pbm.height(); ++y) {
        if (Status read = pbm.readRow(image.data()); !read) {
          return Status::failure("page " + std::to_string(number) + ": " + read.message());
        }
        if (reduction.rowOf(y) != filling) {
          if (Status added = addRow(); !added) {
            return added;
          }
          std::fill(row.begin(), row.end(), 0);
          filling = reduction.rowOf(y);
        }
        reduction.addRow(image.data(), row.data());
      }
      if (pbm.height() > 0) {
        if (Status added = addRow(); !added) {
          return added;
        }
      }
    }
    std::string_view bytes;
    if (Status finished = page.finish(bytes); !finished) {
      return finished;
    }
    if (Status added = writer_.addPage(bytes); !added) {
      return added;
    }
    number_ = number;
  }
  return Status::success();
}

Status FaxFileWriter::finish() {
  if (writer_.pageCount() == 0) {
    return Status::failure("the document has no pages");
  }
  const auto now = platform::decodeDateTime(platform::systemClock().now());
  return writer_.finish(apf::dosStamp(now), {});
}

Status writeFaxFile(const std::string& pbmPath, bool fine, const std::string& apfPath, int& pages) {
  pages = 0;
  FaxFileWriter writer(fine);
  if (Status created = writer.create(apfPath); !created) {
    return created;
  }
  if (Status added = writer.addPages(pbmPath); !added) {
    return added;
  }
  if (Status finished = writer.finish(); !finished) {
    return finished;
  }
  pages = writer.pageCount();
  return Status::success();
}

}  // namespace faxprint
