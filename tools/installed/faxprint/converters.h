#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "faxpages/format/apf_writer.h"
#include "platform/status.h"

// Documents into 1-bit fax pages: every kind ends as a raw PBM stream, one image a page,
// which the fax file writer takes row by row.
namespace faxprint {

// Mail is a whole message (.eml): its text and attachments, each rendered as its kind.
enum class DocumentKind { Pdf, PostScript, Office, Text, Pbm, Mail };

// By the file name's extension, without regard to case; nullopt for anything else.
std::optional<DocumentKind> documentKind(const std::string& path);

// Fails, naming the package to install, when a program the kind needs is missing.
platform::Status checkConverters(DocumentKind kind);

// A private folder for the intermediate files, removed with everything in it.
class WorkFolder {
 public:
  WorkFolder() = default;
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  platform::Status create();
  // A folder of its own inside parent, for one piece of a document.
  platform::Status createIn(const WorkFolder& parent, const std::string& name);
  // With a trailing '/'.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The most text a text document may hold, in bytes.
inline constexpr std::size_t kMaxTextBytes = 64u << 20;

// Renders the document into a raw PBM stream 1728 pixels wide (fitted to an A4 page, at
// 204 x 196 dpi when fine, 204 x 98 otherwise) inside work; pbmPath names it. A PBM
// document is its own stream. A mail is rendered part by part (see mail_pages.h).
platform::Status renderPages(const std::string& document, DocumentKind kind, bool fine,
                             const WorkFolder& work, std::string& pbmPath);

// UTF-8 text laid out exactly as a text document is, after its decoding; document names
// it in messages.
platform::Status renderText(const std::string& document, std::string text, bool fine,
                            const WorkFolder& work, std::string& pbmPath);

// An HTML page and the pictures beside it that it names, through LibreOffice.
platform::Status renderHtml(const std::string& html, bool fine, const WorkFolder& work,
                            std::string& pbmPath);

// A fax file written from PBM streams one after another, the pages in the order they come;
// narrower images are padded and wider ones reduced as writeFaxFile says. The file appears
// at its path complete or not at all.
class FaxFileWriter {
 public:
  explicit FaxFileWriter(bool fine) : fine_(fine) {}
  platform::Status create(const std::string& apfPath);
  // Every image of the stream as a page.
  platform::Status addPages(const std::string& pbmPath);
  // Fails when no page was added.
  platform::Status finish();
  int pageCount() const { return writer_.pageCount(); }

 private:
  bool fine_;
  int number_ = 0;
  apf::ApfFileWriter writer_;
};

// Writes the PBM stream as a fax file, one page per image; narrower images are padded with
// white to 1728 pixels, wider ones up to 3456 reduced to 1728 as a whole (proportions kept,
// no black pixel lost), wider ones refused. The file appears at apfPath complete or not at
// all.
platform::Status writeFaxFile(const std::string& pbmPath, bool fine, const std::string& apfPath,
                              int& pages);

}  // namespace faxprint
