#pragma once

#include <string_view>

// What the gateway makes of one part of a mail that is to be faxed, from its content type
// (type/subtype, any case, without parameters) and its file name (may be empty): the one
// list both the mail's intake and its rendering go by.
enum class MailPartKind {
  PlainText,   // text/plain: laid out as text
  Html,        // text/html: rendered as a page
  Pdf,         // application/pdf
  PostScript,  // application/postscript
  Office,      // word processor documents: ODT, DOCX, DOC, RTF
  Image,       // JPEG, PNG, TIFF, GIF, PBM/PGM/PPM: scaled to fit the page
  Skipped,     // signatures, TNEF (winmail.dat), calendar and key parts: left out with a note
  Unknown,     // anything else: a job with such an attachment fails, naming it
};

MailPartKind classifyMailPart(std::string_view contentType, std::string_view fileName);

const char* mailPartKindName(MailPartKind kind);
