/*
 * Sorts a mail part into one kind by its lowercased content type, cut at ';', and the extension
 * after the last dot of its file name. The checks run in a fixed order and the first match wins:
 * parts to skip, then PDF, PostScript, office documents, images, HTML and plain text; anything
 * left over is Unknown. mailPartKindName gives the word used for each kind in messages.
 */
#include "common/mail_part_kind.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string extensionOf(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  // A name without a dot has no extension; "report.PDF" gives "pdf" and "archive.tar.gz" gives
  // "gz".
  return dot == std::string_view::npos ? std::string() : lower(fileName.substr(dot + 1));
}

bool oneOf(const std::string& value, std::initializer_list<const char*> choices) {
  return std::any_of(choices.begin(), choices.end(),
                     [&](const char* choice) { return value == choice; });
}

}  // namespace

MailPartKind classifyMailPart(std::string_view contentType, std::string_view fileName) {
  const std::string type = lower(contentType.substr(0, contentType.find(';')));
  const std::string extension = extensionOf(fileName);
  const std::string name = lower(fileName);
  // Skipped parts are checked first, so "invite.ics" is left out even when it is sent as
  // text/plain.
  if (name == "winmail.dat" ||
      oneOf(type, {"application/ms-tnef", "application/vnd.ms-tnef", "application/pkcs7-signature",
                   "application/x-pkcs7-signature", "application/pgp-signature",
                   "application/pgp-keys", "text/calendar", "text/vcard", "text/x-vcard"}) ||
      oneOf(extension, {"p7s", "asc", "sig", "ics", "vcf"})) {
    return MailPartKind::Skipped;
  }
  // A name says more than the generic types mail programs put on attachments.
  if (extension == "pdf" || type == "application/pdf") {
    return MailPartKind::Pdf;
  }
  if (oneOf(extension, {"ps", "eps"}) || type == "application/postscript") {
    return MailPartKind::PostScript;
  }
  if (oneOf(extension, {"odt", "docx", "doc", "rtf"}) ||
      oneOf(type, {"application/vnd.oasis.opendocument.text",
                   "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                   "application/msword", "application/rtf", "text/rtf"})) {
    return MailPartKind::Office;
  }
  if (oneOf(extension, {"jpg", "jpeg", "png", "tif", "tiff", "gif", "pbm", "pgm", "ppm"}) ||
      oneOf(type, {"image/jpeg", "image/png", "image/tiff", "image/gif", "image/x-portable-bitmap",
                   "image/x-portable-graymap", "image/x-portable-pixmap"})) {
    return MailPartKind::Image;
  }
  if (type == "text/html" || oneOf(extension, {"html", "htm"})) {
    return MailPartKind::Html;
  }
  // A part with neither type nor name is taken as text; a named part with no type and an unlisted
  // extension falls through to Unknown.
  if (type == "text/plain" || extension == "txt" || (type.empty() && fileName.empty())) {
    return MailPartKind::PlainText;
  }
  return MailPartKind::Unknown;
}

const char* mailPartKindName(MailPartKind kind) {
  switch (kind) {
    case MailPartKind::PlainText:
      return "text";
    case MailPartKind::Html:
      return "HTML";
    case MailPartKind::Pdf:
      return "PDF";
    case MailPartKind::PostScript:
      return "PostScript";
    case MailPartKind::Office:
      return "document";
    case MailPartKind::Image:
      return "picture";
    case MailPartKind::Skipped:
      return "left out";
    case MailPartKind::Unknown:
      return "unknown";
  }
  // Reached only for a value outside the listed kinds.
  return "unknown";
}
