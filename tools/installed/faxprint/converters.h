#pragma once

#include <optional>
#include <string>

#include "platform/status.h"

// Documents into 1-bit fax pages: every kind ends as a raw PBM stream, one image a page,
// which the fax file writer takes row by row.
namespace faxprint {

enum class DocumentKind { Pdf, PostScript, Office, Text, Pbm };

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
  // With a trailing '/'.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Renders the document into a raw PBM stream 1728 pixels wide (fitted to an A4 page, at
// 204 x 196 dpi when fine, 204 x 98 otherwise) inside work; pbmPath names it. A PBM
// document is its own stream.
platform::Status renderPages(const std::string& document, DocumentKind kind, bool fine,
                             const WorkFolder& work, std::string& pbmPath);

// Writes the PBM stream as a fax file, one page per image; narrower images are padded with
// white to 1728 pixels, wider ones up to 3456 reduced to 1728 as a whole (proportions kept,
// no black pixel lost), wider ones refused. The file appears at apfPath complete or not at
// all.
platform::Status writeFaxFile(const std::string& pbmPath, bool fine, const std::string& apfPath,
                              int& pages);

}  // namespace faxprint
